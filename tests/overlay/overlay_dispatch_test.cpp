// Guarded native dispatch and the shadow diff over fixture shards: a routine
// runs natively; a store into its code sends the next call to the
// interpreter and restoring the bytes revalidates it; a routine that writes
// its own code is blacklisted; the exit validation over hand-assembled words;
// diff mode compares 32 calls against the interpreter under the cycle
// override and then runs plainly; each mismatch kind a shard can cause is
// reported in the shadow JSON; the FP log and the other reports.
#include <dlfcn.h>

#include <nlohmann/json.hpp>

#include "bus/bus.h"
#include "core/irq.h"
#include "core/mixed_call.h"
#include "core/sched.h"
#include "overlay/overlay_shadow.h"
#include "overlay_shard_fixture.h"

using namespace overlaytest;
using nlohmann::json;

namespace {

// The routine's body with knobs the test turns through the shard's globals:
// the cycles it charges, the timing state it leaves, and a deliberate
// difference of one kind.
const char* kDiffGlobals =
    "#include <string.h>\n"
    "uint32_t g_charge = 8; int g_mode; int g_sync; int g_selfmod; void (*g_hook)(void);\n"
    "uint8_t g_overlap[33]; uint8_t g_oi, g_llr, g_plr; uint32_t g_plo;\n";
const char* kDiffBody =
    "  uint32_t v;\n"
    "  ++g_calls;\n"
    "  if (g_selfmod) c->write32(0x8010001Cu, 0);\n"
    "  if (g_hook) g_hook();\n"
    "  c->gpr[2] = c->gpr[4] + c->gpr[5];\n"
    "  c->gpr[3] = c->gpr[2] << 2;\n"
    "  c->gpr[8] = c->read32(c->gpr[6]);\n"
    "  c->gpr[2] += c->gpr[8];\n"
    "  v = c->gpr[2];\n"
    "  if (g_mode == 16) v += 1;\n"
    "  c->write32(c->gpr[6] + 4, v);\n"
    "  if (g_sync) { memcpy(c->load_overlap, g_overlap, 33); c->overlap_index = g_oi; c->last_load_reg = g_llr;\n"
    "                c->pending_load_reg = g_plr; c->pending_load_overlap = g_plo; }\n"
    "  switch (g_mode) {\n"
    "  case 2: c->gpr[9] ^= 1; break;\n"
    "  case 3: c->hi ^= 1; break;\n"
    "  case 4: c->lo ^= 1; break;\n"
    "  case 5: c->cop0[4] ^= 1; break;\n"
    "  case 6: c->gte_data[3] ^= 1; break;\n"
    "  case 7: c->gte_ctrl[3] ^= 1; break;\n"
    "  case 8: c->hilo_ready_cycle += 1; break;\n"
    "  case 9: c->gte_ready_cycle += 1; break;\n"
    "  case 10: c->load_overlap[7] ^= 1; break;\n"
    "  case 11: c->overlap_index ^= 1; break;\n"
    "  case 12: c->last_load_reg ^= 1; break;\n"
    "  case 13: c->pending_load_reg ^= 1; break;\n"
    "  case 14: c->pending_load_overlap ^= 1; break;\n"
    "  case 17: g_api->request_fallback(c, 1, 2); break;\n"
    "  default: break;\n"
    "  }\n"
    "  g_api->add_cycles(g_charge + (g_mode == 15 ? 1 : 0));\n"
    "  c->pc = 0;\n";

class OverlayDispatch : public OverlayFixture {
 protected:
  void SetUp() override {
    OverlayFixture::SetUp();
    place(kRoutine, kRoutineWords);
    ShardSpec spec;
    spec.extra = "";
    spec.funcs.push_back({kRoutine, kDiffBody});
    const std::string folder = build_dir("gcc");
    const std::string src_globals = kDiffGlobals;
    // The globals come before the functions.
    std::string source = shard_source(spec);
    source.insert(source.find("static const OverlayRuntimeApi"), src_globals);
    write_file(dir_ + "/diff.c", source);
    shard_ = folder + "/00100000_00000001.so";
    const std::string cmd = "gcc -shared -fPIC -O1 -I'" + std::string(TW_SOURCE_DIR) + "/include' -o '" + shard_ +
                            "' '" + dir_ + "/diff.c'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    write_file(folder + "/00100000_00000001.ranges", manifest_for(kRoutine, words_crc(kRoutineWords), kRoutine, 0x20));
    init_tier();
    ASSERT_EQ(overlay_load_dll(shard_.c_str(), nullptr), 1) << msg();
    handle_ = dlopen(shard_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override {
    if (handle_) dlclose(handle_);
    overlay_shadow_set_diff(0);
    OverlayFixture::TearDown();
  }
  template <typename T>
  T& var(const char* name) {
    return *static_cast<T*>(dlsym(handle_, name));
  }
  void arrange(PsxCpuContext& c) {
    c = ctx;
    c.gpr[4] = 0x1234;
    c.gpr[5] = 0x4321;
    c.gpr[6] = kData;
    c.gpr[31] = 0;
    poke(kData, 0x100);
    poke(kData + 4, 0);
    psx_cpu_wq_ready = 0;  // every call starts with the write queue drained: its timing is the same
  }
  // Runs the routine in the interpreter until its timing is steady and sets
  // the shard's knobs to leave exactly the interpreter's end state.
  void sync_with_interpreter() {
    overlay_native_set_exec(0);
    PsxCpuContext c;
    uint64_t cycles = 0;
    for (int i = 0; i < 4; ++i) {
      arrange(c);
      const uint64_t t0 = psx_sched_now();
      ASSERT_TRUE(psx_dispatch(&c, kRoutine, 0));
      cycles = psx_sched_now() - t0;
    }
    overlay_native_set_exec(1);
    var<uint32_t>("g_charge") = static_cast<uint32_t>(cycles);
    std::memcpy(&var<uint8_t>("g_overlap"), c.load_overlap, 33);
    var<uint8_t>("g_oi") = c.overlap_index;
    var<uint8_t>("g_llr") = c.last_load_reg;
    var<uint8_t>("g_plr") = c.pending_load_reg;
    var<uint32_t>("g_plo") = c.pending_load_overlap;
    var<int>("g_sync") = 1;
    interp_cycles_ = cycles;
  }
  int32_t call(PsxCpuContext& c) {
    arrange(c);
    return overlay_native_try_call(&c, kRoutine);
  }
  json shadow_json() {
    std::vector<char> buf(1 << 16);
    const int n = overlay_shadow_dump_json(buf.data(), buf.size());
    return json::parse(std::string(buf.data(), static_cast<size_t>(n)));
  }
  OverlayCandidate& cand() { return overlay_shards::reg().cands[0]; }

  static constexpr uint32_t kData = 0x80120000u;
  std::string shard_;
  void* handle_ = nullptr;
  uint64_t interp_cycles_ = 0;
};

uint64_t native_calls() {
  uint64_t n = 0;
  overlay_loader_counters(nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  return n;
}

TEST_F(OverlayDispatch, StoreIntoTheCodeSendsTheCallToTheInterpreterUntilTheBytesReturn) {
  PsxCpuContext c;
  ASSERT_EQ(call(c), 1);
  EXPECT_EQ(var<int>("g_calls"), 1);
  // The guest overwrites the routine's last word.
  psx_bus_write32(kRoutine + 0x1C, 0x24080001u);
  EXPECT_EQ(call(c), 0);
  EXPECT_EQ(cand().state, 1);
  uint64_t stale = 0, revalidations = 0;
  overlay_loader_counters(nullptr, nullptr, nullptr, nullptr, nullptr, &stale, nullptr, nullptr, nullptr, nullptr,
                          &revalidations);
  EXPECT_EQ(stale, 1u);
  EXPECT_EQ(overlay_native_registered_count(), 0);
  // Restored, the next call recomputes the CRC and runs natively again.
  psx_bus_write32(kRoutine + 0x1C, 0);
  EXPECT_EQ(call(c), 1);
  overlay_loader_counters(nullptr, nullptr, nullptr, nullptr, nullptr, &stale, nullptr, nullptr, nullptr, nullptr,
                          &revalidations);
  EXPECT_EQ(revalidations, 1u);
  EXPECT_EQ(var<int>("g_calls"), 2);
  EXPECT_EQ(overlay_native_registered_count(), 1);
  // Unchanged pages: accepted on the generation sum alone.
  const uint64_t fast = overlay_gen_fastpath_count();
  EXPECT_EQ(call(c), 1);
  EXPECT_EQ(overlay_gen_fastpath_count(), fast + 1);
}

TEST_F(OverlayDispatch, RoutineThatWritesItsOwnCodeIsBlacklisted) {
  var<int>("g_selfmod") = 1;
  PsxCpuContext c;
  EXPECT_EQ(call(c), 1) << "the running call completes";
  EXPECT_EQ(cand().state, 2);
  EXPECT_EQ(msg(), "blacklist self-mod entry 0x00100000 (write 0x0010001C)") << "the bus reports the physical address";
  var<int>("g_selfmod") = 0;
  EXPECT_EQ(call(c), 0) << "later calls are interpreted";
  EXPECT_EQ(var<int>("g_calls"), 1);
}

TEST_F(OverlayDispatch, FallbackRequestAndSwitchesLeaveTheCallToTheInterpreter) {
  PsxCpuContext c;
  var<int>("g_mode") = 17;
  const uint64_t before = native_calls();
  EXPECT_EQ(call(c), 0);
  EXPECT_EQ(native_calls(), before) << "a fallback request takes back the native count";
  var<int>("g_mode") = 0;
  overlay_native_set_exec(0);
  EXPECT_EQ(call(c), 0);
  overlay_native_set_exec(1);
  overlay_native_block_add(kRoutine);
  EXPECT_EQ(call(c), 0);
  EXPECT_EQ(overlay_native_block_hits(), 1u);
  overlay_native_block_clear();
  // A KSEG1 alias has no candidate of its segment.
  arrange(c);
  EXPECT_EQ(overlay_native_try_call(&c, kRoutine | 0x20000000u), 0);
  EXPECT_EQ(overlay_segment_alias_interp_count(), 1u);
  EXPECT_EQ(call(c), 1);
}

TEST_F(OverlayDispatch, ExitValidationOfHandAssembledWords) {
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    int ok;
  };
  const std::vector<Case> cases = {
      {"jr ra with its delay slot", {0x03E00008u, 0}, 1},
      {"delay slot past the range", {0, 0x03E00008u}, 0},
      {"branch in a delay slot", {0x10000002u, 0x03E00008u, 0}, 0},
      {"branch-likely form", {0x50000002u, 0, 0x03E00008u, 0}, 0},
      {"coprocessor branch", {0x45000002u, 0, 0x03E00008u, 0}, 0},
      {"unknown REGIMM", {0x04020002u, 0, 0x03E00008u, 0}, 0},
      {"BGEZAL with a plain slot", {0x04110002u, 0, 0x03E00008u, 0}, 1},
      {"REGIMM in a delay slot", {0x03E00008u, 0x04010000u}, 0},
      {"JAL and J", {0x0C040000u, 0, 0x08040000u, 0}, 1},
  };
  const uint32_t at = 0x80110000u;
  for (const Case& c : cases) {
    place(at, c.words);
    const uint32_t start = at, len = static_cast<uint32_t>(c.words.size() * 4);
    EXPECT_EQ(overlay_validate_exits(&start, &len, 1), c.ok) << c.what;
  }
  // A delay slot in the next range counts as inside.
  place(at, {0, 0x03E00008u});
  place(at + 8, {0});
  const uint32_t starts[2] = {at, at + 8};
  const uint32_t lens[2] = {8, 4};
  EXPECT_EQ(overlay_validate_exits(starts, lens, 2), 1);
  const uint32_t odd = at + 2, four = 4;
  EXPECT_EQ(overlay_validate_exits(&odd, &four, 1), 0) << "unaligned range";
}

TEST_F(OverlayDispatch, DiffModeComparesThirtyTwoCallsThenRunsPlainly) {
  sync_with_interpreter();
  overlay_shadow_set_diff(1);
  PsxCpuContext c;
  for (int i = 0; i < 32; ++i) {
    const uint64_t t0 = psx_sched_now();
    ASSERT_EQ(call(c), 1);
    EXPECT_EQ(psx_sched_now() - t0, interp_cycles_) << "the native half runs under the cycle override";
    EXPECT_EQ(c.gpr[2], 0x1234u + 0x4321u + 0x100u);
  }
  uint64_t calls = 0, divergences = 0;
  overlay_shadow_stats(&calls, &divergences, nullptr);
  ASSERT_EQ(divergences, 0u) << shadow_json().dump();
  EXPECT_EQ(calls, 32u);
  EXPECT_EQ(cand().diff_passes, 32u);
  EXPECT_EQ(native_calls(), 0u) << "compared calls are handled by the comparison";
  ASSERT_EQ(call(c), 1);
  overlay_shadow_stats(&calls, nullptr, nullptr);
  EXPECT_EQ(calls, 32u);
  EXPECT_EQ(native_calls(), 1u) << "the 33rd call runs natively";
  const json j = shadow_json();
  EXPECT_EQ(j["diff_mode"], 1);
  EXPECT_EQ(j["shadow_calls"], 32);
  EXPECT_TRUE(j["records"].empty());
  // A filter address naming the routine keeps comparing it.
  overlay_tier::state().diff_addr = kRoutine + 8;
  ASSERT_EQ(call(c), 1);
  overlay_shadow_stats(&calls, nullptr, nullptr);
  EXPECT_EQ(calls, 33u);
  overlay_tier::state().diff_addr = 0;
}

TEST_F(OverlayDispatch, UnwindRunsThePendingFlushHookOnce) {
  static int flushes = 0;
  flushes = 0;
  overlay_tier::state().flush_hook = [] { ++flushes; };
  overlay_shadow_on_unwind(1);
  overlay_shadow_on_unwind(1);
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(overlay_tier::state().flush_hook, nullptr);
  // After a native call the shard's own flush ran and no hook is left over.
  PsxCpuContext c;
  ASSERT_EQ(call(c), 1);
  EXPECT_EQ(var<int>("g_flushes"), 1);
  EXPECT_EQ(overlay_tier::state().flush_hook, nullptr);
}

TEST_F(OverlayDispatch, EachMismatchKindIsReportedInTheShadowJson) {
  sync_with_interpreter();
  overlay_shadow_set_diff(1);
  const std::vector<int> kinds = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  PsxCpuContext c;
  for (int kind : kinds) {
    auto& k = cand();
    k.device_touch = 0;
    k.diff_passes = 0;
    var<int>("g_mode") = kind;
    ASSERT_EQ(call(c), 1) << kind;
    EXPECT_EQ(k.device_touch, 1u) << "kind " << kind << " disables the candidate";
    EXPECT_EQ(c.gpr[2], 0x1234u + 0x4321u + 0x100u) << "the interpreter's result stands";
    EXPECT_EQ(peek(kData + 4), 0x1234u + 0x4321u + 0x100u);
  }
  const json j = shadow_json();
  ASSERT_EQ(j["records"].size(), 15u) << j.dump();
  EXPECT_EQ(j["divergences"], 15);
  for (size_t i = 0; i < kinds.size(); ++i) {
    const json& r = j["records"][i];
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["kind"], kinds[i]);
    EXPECT_EQ(r["addr"], "0x00100000");
    EXPECT_EQ(r["ram_off"], -1);
  }
  const json& reg = j["records"][0];
  EXPECT_EQ(reg["reg"], 9);
  EXPECT_EQ(reg["index"], 9);
  EXPECT_EQ(j["records"][1]["hi"], 1);
  EXPECT_EQ(j["records"][2]["lo"], 1);
  EXPECT_EQ(j["records"][8]["index"], 7) << "load-overlap byte 7";
  const json& cyc = j["records"][13];
  EXPECT_EQ(cyc["cycle_native"].get<uint64_t>(), cyc["cycle_interp"].get<uint64_t>() + 1);
  const json& mem = j["records"][14];
  EXPECT_NE(mem["trace_kind"], 0) << "the replay reported the store's value";
  // A disabled candidate falls back, and the detail report shows the first
  // divergence (register t1).
  EXPECT_EQ(call(c), 0);
  std::vector<char> buf(4096);
  const int n = overlay_shadow_detail_json(buf.data(), buf.size());
  const json d = json::parse(std::string(buf.data(), static_cast<size_t>(n)));
  EXPECT_EQ(d["captured"], 1);
  ASSERT_EQ(d["regs"].size(), 1u);
  EXPECT_EQ(d["regs"][0]["name"], "t1");
}

// An interrupt that becomes due while the native half runs is not delivered
// there: the comparison ends with kind 18 and the candidate is blacklisted.
TEST_F(OverlayDispatch, InterruptDuringTheNativeHalfBlacklistsTheCandidate) {
  sync_with_interpreter();
  overlay_shadow_set_diff(1);
  static int asked = 0;
  asked = 0;
  var<void (*)(void)>("g_hook") = [] { asked += overlay_shadow_interrupt(); };
  PsxCpuContext c;
  ASSERT_EQ(call(c), 1);
  EXPECT_EQ(asked, 1) << "only the native half is told not to deliver";
  const json j = shadow_json();
  ASSERT_EQ(j["records"].size(), 1u) << j.dump();
  EXPECT_EQ(j["records"][0]["kind"], 18);
  EXPECT_EQ(cand().state, 2);
  EXPECT_EQ(msg(), "blacklist shadow scheduler divergence 0x00100000");
  EXPECT_EQ(overlay_shadow_interrupt(), 0) << "outside a comparison nothing is held back";
  var<void (*)(void)>("g_hook") = nullptr;
  EXPECT_EQ(call(c), 0);
}

TEST_F(OverlayDispatch, ReportsBeforeAnyDivergenceAndTheNativeRing) {
  std::vector<char> buf(1 << 16);
  int n = overlay_shadow_detail_json(buf.data(), buf.size());
  json d = json::parse(std::string(buf.data(), static_cast<size_t>(n)));
  EXPECT_EQ(d["captured"], 0);
  EXPECT_EQ(d["addr"], "0x00000000");
  EXPECT_TRUE(d["regs"].empty());
  PsxCpuContext c;
  ASSERT_EQ(call(c), 1);
  ASSERT_EQ(call(c), 1);
  n = overlay_native_ring_json(buf.data(), buf.size());
  d = json::parse(std::string(buf.data(), static_cast<size_t>(n)));
  ASSERT_EQ(d["recent"].size(), 2u);
  EXPECT_EQ(d["recent"][0]["seq"], 2) << "newest first";
  EXPECT_EQ(d["recent"][0]["returned"], 1);
  EXPECT_EQ(d["calls_total"], 2);
  n = overlay_candidates_json(buf.data(), buf.size());
  d = json::parse(std::string(buf.data(), static_cast<size_t>(n)));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["match"], 1);
  n = overlay_candidates_at_json(kRoutine, buf.data(), buf.size());
  d = json::parse(std::string(buf.data(), static_cast<size_t>(n)));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["seg"], "0x80000000");
  n = overlay_lazy_entries_json(kRoutine, buf.data(), buf.size());
  d = json::parse(std::string(buf.data(), static_cast<size_t>(n)));
  ASSERT_EQ(d["entries"].size(), 1u);
  EXPECT_EQ(d["entries"][0]["loaded"], 1);
  EXPECT_EQ(d["entries"][0]["file"], "00100000_00000001.so");
}

TEST_F(OverlayDispatch, FpLogKeepsTheNewest65536Records) {
  OverlayFpSnapshot snap{};
  PsxCpuContext c = ctx;
  for (int i = 0; i < 70000; ++i) overlay_fp_record(kRoutine, &snap, &c, i & 1);
  const std::string path = dir_ + "/fp.json";
  EXPECT_EQ(overlay_fp_dump(path.c_str()), 65536);
  const json j = json::parse(slurp(path.c_str()));
  ASSERT_EQ(j.size(), 65536u);
  EXPECT_EQ(j[0]["seq"], 4464);
  EXPECT_EQ(j[0]["in_regs"].size(), 34u);
  EXPECT_EQ(overlay_fp_dump((dir_ + "/missing/fp.json").c_str()), -1);
}

// The lazy loader maps an indexed shard when execution reaches its code.
TEST_F(OverlayDispatch, LazyLoadMapsAnIndexedShardAtItsFirstCall) {
  const uint32_t entry = 0x80000400u;  // below 64 KiB: in the overlay area
  place(entry, {0x03E00008u, 0});
  ShardSpec spec;
  spec.funcs.push_back({entry, "  ++g_calls;\n  c->pc = 0;\n"});
  make_shard(build_dir("gcc"), "00000000_00000003", spec, manifest_for(entry, words_crc({0x03E00008u, 0}), entry, 8));
  overlay_rescan();
  EXPECT_TRUE(overlay_native_has_candidate(entry));
  PsxCpuContext c = ctx;
  EXPECT_EQ(overlay_native_try_call(&c, entry), 1) << msg();
  EXPECT_EQ(overlay_shards::reg().loaded.size(), 2u);
  int regions = 0;
  overlay_loader_status(nullptr, nullptr, &regions, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(regions, 1);
}

}  // namespace

namespace {
// The dispatcher offers a call target with a registered shard to the tier.
TEST_F(OverlayDispatch, DispatcherEntryRunsTheShard) {
  PsxCpuContext c;
  arrange(c);
  ASSERT_TRUE(psx_dispatch(&c, kRoutine, 0));
  EXPECT_EQ(var<int>("g_calls"), 1);
  EXPECT_EQ(c.pc, 0u);
  EXPECT_EQ(c.gpr[2], 0x1234u + 0x4321u + 0x100u);
  EXPECT_EQ(native_calls(), 1u);
}

// An interpreted JAL into the routine enters the shard under the call rules
// (no translation is linked): the shard runs, the call returns to the word
// after the delay slot and the caller goes on to its stop address.
TEST_F(OverlayDispatch, InterpretedCallEntersTheShard) {
  constexpr uint32_t kCaller = 0x80104100u;
  // jal kRoutine ; nop ; addiu t1,t1,1 ; (stop)
  place(kCaller, {0x0C000000u | ((kRoutine & 0x0FFFFFFFu) >> 2), 0, 0x25290001u, 0});
  PsxCpuContext c;
  arrange(c);
  c.gpr[9] = 0;
  const uint64_t before = psx_interp_mixed_counters().shard_entries;
  ASSERT_TRUE(psx_dispatch(&c, kCaller, kCaller + 12));
  EXPECT_EQ(var<int>("g_calls"), 1);
  EXPECT_EQ(native_calls(), 1u);
  EXPECT_EQ(c.pc, kCaller + 12);
  EXPECT_EQ(c.gpr[2], 0x1234u + 0x4321u + 0x100u);
  EXPECT_EQ(c.gpr[9], 1u) << "the caller went on after the call";
  EXPECT_EQ(psx_interp_mixed_counters().shard_entries - before, 1u);
}

// A device register read in the interpreted half is recorded and replayed
// into the native half: both read the same value, so the comparison finds
// the registers equal and only the timing state (which this shard does not
// keep) differs.
TEST_F(OverlayDispatch, DeviceReadOfTheInterpretedHalfIsReplayedIntoTheNativeHalf) {
  const uint32_t entry = 0x80104000u;
  const std::vector<uint32_t> words = {0x3C081F80u /* lui t0,0x1f80 */, 0x8D021070u /* lw v0,0x1070(t0) */, 0,
                                       0x03E00008u, 0};
  place(entry, words);
  ShardSpec spec;
  spec.funcs.push_back({entry, "  c->gpr[8] = 0x1F800000u;\n  c->gpr[2] = c->read32(c->gpr[8] + 0x1070u);\n  c->pc = 0;\n"});
  const std::string p = make_shard(build_dir("gcc"), "00104000_00000001", spec,
                                   manifest_for(entry, words_crc(words), entry, 4 * static_cast<uint32_t>(words.size())));
  ASSERT_EQ(overlay_load_dll(p.c_str(), nullptr), 1) << msg();
  overlay_shadow_set_diff(1);
  psx_irq_set_registers(0x5, 0);
  PsxCpuContext c = ctx;
  ASSERT_EQ(overlay_native_try_call(&c, entry), 1);
  EXPECT_EQ(c.gpr[2], 0x5u);
  const json j = shadow_json();
  ASSERT_EQ(j["records"].size(), 1u) << j.dump();
  const json& r = j["records"][0];
  EXPECT_GE(r["kind"].get<int>(), 10) << "registers, HI, LO and coprocessor state agree: " << r.dump();
  EXPECT_LE(r["kind"].get<int>(), 15);
  EXPECT_EQ(r["trace_ops"], 1);
  EXPECT_EQ(r["replay_ops"], 1);
  EXPECT_EQ(r["trace_kind"], 0);
  EXPECT_EQ(r["cycle_native"], 0);
}
}  // namespace

namespace {
// With the FP log on, the dispatcher records each call of a shard target:
// native when the shard ran it, interpreted otherwise.
TEST_F(OverlayDispatch, FpLogRecordsDispatcherCallsWithTheirNativeFlag) {
  overlay_tier::state().fp_log = 1;
  PsxCpuContext c;
  arrange(c);
  ASSERT_TRUE(psx_dispatch(&c, kRoutine, 0));
  overlay_native_set_exec(0);
  arrange(c);
  ASSERT_TRUE(psx_dispatch(&c, kRoutine, 0));
  overlay_native_set_exec(1);
  const std::string path = dir_ + "/fp.json";
  ASSERT_EQ(overlay_fp_dump(path.c_str()), 2);
  const json j = json::parse(slurp(path.c_str()));
  EXPECT_EQ(j[0]["native"], 1);
  EXPECT_EQ(j[1]["native"], 0);
  EXPECT_EQ(j[0]["addr"], "0x00100000");
  EXPECT_EQ(j[0]["out"], j[1]["out"]) << "both runs end with the same registers";
  EXPECT_EQ(j[0]["out_regs"][2], "0x00005655");
}
}  // namespace
