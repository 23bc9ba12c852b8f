// Render passes on the real machine running the demo disc: passes run from
// the frame hook at VBlank, on the emulation thread, in the middle of the
// demo's own run. The GL side of a pass is a recording stand-in here (the
// renderer's service cannot run passes yet); everything else is the real
// bus, devices, scheduler and GTE.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "app/machine.h"
#include "bus/bus.h"
#include "bus/dma.h"
#include "bus/mod_arena.h"
#include "core/core_links.h"
#include "core/cpu_run.h"
#include "core/dispatch.h"
#include "core/dispatch_diag.h"
#include "core/guest_memory.h"
#include "core/sched.h"
#include "gl/passes/frame_interp.h"
#include "gl/passes/render_pass.h"
#include "gte/gte.h"
#include "mods/mod_runtime_state.h"
#include "overlay/overlay_api.h"
#include "../../support/demo_picture.h"
#include "../../support/temp_dir.h"

namespace {

// ---- The recording GL side -------------------------------------------------------------

struct FakeGl {
  int begins = 0, ends = 0, local_begins = 0;
  int last_capture = -1;
  uint32_t last_flip = 0;
  std::vector<uint32_t> kept_phases;
  uint32_t leaks = 0;
};
FakeGl fake;

int32_t gl_ok(void) { return 0; }
int32_t g_gl_code = 0;  // what the GL side answers for in-between passes
int32_t gl_pass_status(void) { return g_gl_code; }
int32_t gl_pass_begin(int32_t, int32_t, int32_t, int32_t, int32_t capture, uint32_t flip, int32_t) {
  ++fake.begins;
  fake.last_capture = capture;
  fake.last_flip = flip;
  return 1;
}
int32_t gl_local_begin(int32_t, int32_t, int32_t, int32_t) {
  ++fake.local_begins;
  return 1;
}
int32_t gl_pass_end(uint32_t phase, int32_t keep) {
  ++fake.ends;
  if (keep) fake.kept_phases.push_back(phase);
  return 1;
}
int32_t gl_local_end(int32_t) { return 1; }
uint32_t gl_leaks(void) { return fake.leaks; }
uint32_t gl_plan(uint32_t, uint32_t, uint32_t* phases, uint32_t capacity, uint32_t* wanted) {
  const uint32_t table[] = {0x4000, 0x8000, 0xC000};
  *wanted = 3;
  const uint32_t n = capacity < 3 ? capacity : 3;
  for (uint32_t i = 0; i < n; ++i) phases[i] = table[i];
  return n;
}

void install_fake_gl() {
  fake = FakeGl{};
  g_gl_code = 0;
  RenderPassGlOps ops{};
  ops.pass_unavailable = gl_pass_status;
  ops.local_view_status = gl_ok;
  ops.stereo_unavailable = gl_ok;
  ops.pass_begin = gl_pass_begin;
  ops.local_view_begin = gl_local_begin;
  ops.pass_end = gl_pass_end;
  ops.local_view_end = gl_local_end;
  ops.pass_leaks = gl_leaks;
  ops.pass_plan = gl_plan;
  render_pass_set_gl_ops(&ops);
}

// ---- The machine ----------------------------------------------------------------------------

Machine* g_machine = nullptr;
void (*g_at_frame)(uint64_t frame) = nullptr;
uint64_t g_stop_frame = 0;

void frame_hook() {
  const uint64_t f = machine_frame_count();
  if (g_at_frame) g_at_frame(f);
  if (f >= g_stop_frame) psx_cpu_request_stop();
}

// Boots the demo and runs it to stop_frame with at_frame called at every
// VBlank; the picture at the stop.
tw_test::DemoPicture run_demo(uint64_t stop_frame, void (*at_frame)(uint64_t)) {
  static Machine machine;
  g_machine = &machine;
  machine.set_frame_hook(frame_hook);
  char error[512] = "";
  EXPECT_TRUE(machine.power_on(TW_BOOTROM, TW_DEMO_CUE, error, sizeof error)) << error;
  render_pass_reset();
  install_fake_gl();
  g_at_frame = at_frame;
  g_stop_frame = stop_frame;
  machine.run();
  g_at_frame = nullptr;
  EXPECT_EQ(machine_frame_count(), stop_frame);
  return tw_test::grab_demo_picture();
}

RenderPassStats stats() {
  RenderPassStats s;
  render_pass_stats_get(&s);
  return s;
}

RenderPassRequest inbetween(uint32_t phase) {
  RenderPassRequest r{};
  r.struct_size = sizeof r;
  r.argument = phase;
  r.w = 320;
  r.h = 240;
  return r;
}

// ---- A callback that touches every kind of guest access ------------------------------

constexpr uint32_t kRamWord = 0x80100000u, kScratchWord = 0x1F800010u;
enum class Ending { Keep, Discard, ReadCd, Watchdog, Leak };
Ending g_ending = Ending::Keep;
struct Seen {
  uint32_t ram = 0, scratch = 0;
};
Seen g_seen;

int access_callback(PsxCpuContext* ctx, void*, uint32_t) {
  ctx->write32(kRamWord, 0xDEADBEEFu);
  ctx->write32(kScratchWord, 0x12345678u);
  ctx->write16(0x1F801D80u, 0x3FFF);      // SPU main volume: dropped
  ctx->write32(0x1F801814u, 0x10000007u);  // GP1 0x10, GPU information: passed on
  ctx->write32(0x1F801100u, 0);            // timer 0 counter: dropped
  // I_MASK with its upper half, which reads back as stored: checkpointed.
  ctx->write32(0x1F801074u, 0xA5A50000u | (ctx->read32(0x1F801074u) & 0x7FFu));
  ctx->gpr[8] = 0x55;
  ctx->hi = 7;
  g_seen.ram = ctx->read32(kRamWord);
  g_seen.scratch = ctx->read32(kScratchWord);
  (void)ctx->read32(0x1F801810u);  // GPUREAD: allowed
  switch (g_ending) {
    case Ending::Keep:
      return 1;
    case Ending::Discard:
      return 0;
    case Ending::ReadCd:
      (void)ctx->read8(0x1F801801u);  // leaves through the escape point
      return 1;
    case Ending::Watchdog:
      for (int i = 0; i < 100000; ++i) psx_sched_add_cycles(1000);  // 10^8 cycles unless stopped
      return 1;
    case Ending::Leak:
      ++fake.leaks;  // the GL side refused a VRAM write outside the pass rectangle
      return 1;
  }
  return 1;
}

// Every ending in turn, one per frame, each from the state hash before to
// the one after.
struct PassLog {
  int runs = 0, kept = 0, hash_mismatches = 0;
  uint32_t ram_after = 0, scratch_after = 0;
  std::string first_mismatch;
};
PassLog g_log;
constexpr Ending kEndings[] = {Ending::Keep, Ending::Discard, Ending::ReadCd, Ending::Watchdog};

void passes_every_frame(uint64_t f) {
  if (f < 40 || f >= 100) return;
  PsxCpuContext& ctx = g_machine->context();
  const uint64_t before = render_pass_state_hash(&ctx);
  const uint32_t ram_before = *reinterpret_cast<uint32_t*>(psx_mem_ram() + (kRamWord & 0x1FFFFF));
  const uint32_t imask_before = psx_mmio_imask_value();
  g_ending = kEndings[f % 4];
  RenderPassRequest r = inbetween(0x8000);
  if (render_pass_run_inbetween(&ctx, &r, access_callback, nullptr)) ++g_log.kept;
  ++g_log.runs;
  const uint64_t after = render_pass_state_hash(&ctx);
  if (after != before) {
    if (g_log.first_mismatch.empty())
      g_log.first_mismatch = "frame " + std::to_string(f) + " ending " + std::to_string(int(g_ending));
    ++g_log.hash_mismatches;
  }
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(psx_mem_ram() + (kRamWord & 0x1FFFFF)), ram_before);
  EXPECT_EQ(psx_mmio_imask_value(), imask_before) << "frame " << f;
  EXPECT_EQ(g_seen.ram, 0xDEADBEEFu);
  EXPECT_EQ(g_seen.scratch, 0x12345678u);
}

// The guest never sees a pass: passes at every frame from 40 to 99 leave
// the machine's state hash as it was before each one, and frame 100 shows
// the picture of a run without passes.
TEST(RenderPassDemo, PassesLeaveTheMachineAsItWas) {
  tw_test::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const tw_test::DemoPicture plain = run_demo(100, nullptr);
  g_log = PassLog{};
  ::testing::internal::CaptureStderr();
  const tw_test::DemoPicture with_passes = run_demo(100, passes_every_frame);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_log.runs, 60);
  EXPECT_EQ(g_log.hash_mismatches, 0) << g_log.first_mismatch;
  // Two faults in every four passes: the sixteenth pass disables the rest.
  EXPECT_EQ(g_log.kept, 4);
  ASSERT_EQ(plain.size(), with_passes.size());
  EXPECT_TRUE(plain == with_passes);

  const RenderPassStats s = stats();
  EXPECT_EQ(s.passes, 4u);
  EXPECT_EQ(s.discarded, 4u);
  EXPECT_EQ(s.status_refused, 44u);
  // Faults: device reads and watchdog fires; the eighth disabled passes.
  EXPECT_EQ(s.device_reads + s.watchdog, 8u);
  EXPECT_EQ(s.disabled, 1);
  EXPECT_EQ(s.last_device_read, 0x1F801801u);
  EXPECT_EQ(s.last_device_read_width, 1u);
  EXPECT_GE(s.dropped[RENDER_PASS_DROP_SPU], 1u);
  EXPECT_GE(s.dropped[RENDER_PASS_DROP_TIMER], 1u);
  EXPECT_EQ(s.dropped[RENDER_PASS_DROP_GPU], 0u);  // GP1 0x10 was passed on
  EXPECT_GE(s.guest_cycles_last, 8000000u);        // a watchdog pass ran its whole limit
  EXPECT_NE(err.find("tarnwheel: render pass device read=0x1F801801"), std::string::npos) << err;
  EXPECT_NE(err.find("tarnwheel: render pass rolled back (read from an uncheckpointed device"), std::string::npos)
      << err;
  EXPECT_NE(err.find("tarnwheel: render pass rolled back (guest-cycle watchdog"), std::string::npos) << err;
  EXPECT_NE(err.find("tarnwheel: render pass watchdog pc=0x"), std::string::npos) << err;
  EXPECT_EQ(err.find("rolled back (" + std::string("VRAM")), std::string::npos) << err;
  // After the eighth fault every query answers 3, once announced.
  size_t disabled_lines = 0;
  for (size_t at = err.find("render passes disabled"); at != std::string::npos;
       at = err.find("render passes disabled", at + 1))
    ++disabled_lines;
  EXPECT_EQ(disabled_lines, 1u);
  EXPECT_NE(err.find("tarnwheel: render passes disabled for this session after 8 faults"), std::string::npos);
  EXPECT_EQ(render_pass_unavailable_reason(), RENDER_PASS_DISABLED);
  EXPECT_EQ(s.last_failure.reason, std::string("status"));  // later passes were refused
  EXPECT_EQ(s.last_failure.status, RENDER_PASS_DISABLED);
}

// Eight faults of the three kinds together disable passes: the first seven
// leave them available, the eighth answers 3 from then on. Only the first
// four rollback notes are written.
int g_fault_step = 0;
std::vector<int32_t> g_availability;
void eight_faults(uint64_t f) {
  if (f != 50) return;
  PsxCpuContext& ctx = g_machine->context();
  const Ending order[] = {Ending::Leak,  Ending::ReadCd, Ending::Watchdog, Ending::Leak,
                          Ending::ReadCd, Ending::Leak,   Ending::Watchdog, Ending::ReadCd};
  for (Ending e : order) {
    g_ending = e;
    RenderPassRequest r = inbetween(0x4000);
    EXPECT_EQ(render_pass_run_inbetween(&ctx, &r, access_callback, nullptr), 0);
    g_availability.push_back(render_pass_unavailable_reason());
  }
}

TEST(RenderPassDemo, EightFaultsDisablePasses) {
  tw_test::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  g_availability.clear();
  ::testing::internal::CaptureStderr();
  run_demo(52, eight_faults);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(g_availability.size(), 8u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(g_availability[i], RENDER_PASS_AVAILABLE) << i;
  EXPECT_EQ(g_availability[7], RENDER_PASS_DISABLED);
  const RenderPassStats s = stats();
  EXPECT_EQ(s.vram_leaks, 3u);
  EXPECT_EQ(s.device_reads, 3u);
  EXPECT_EQ(s.watchdog, 2u);
  EXPECT_EQ(s.aborted, 8u);
  size_t notes = 0;
  for (size_t at = err.find("render pass rolled back"); at != std::string::npos;
       at = err.find("render pass rolled back", at + 1))
    ++notes;
  EXPECT_EQ(notes, 4u) << err;
  EXPECT_NE(err.find("rolled back (VRAM write outside the pass rect)"), std::string::npos) << err;
  EXPECT_NE(err.find("render passes disabled for this session after 8 faults"), std::string::npos) << err;
}

// Requests refused before anything is touched, the plan and the first
// in-between pass of a plan capturing the real frame.
std::vector<std::string> g_reasons;
std::vector<int32_t> g_statuses;
void requests_and_plan(uint64_t f) {
  if (f != 45) return;
  PsxCpuContext& ctx = g_machine->context();
  g_ending = Ending::Keep;
  auto refused = [&](RenderPassRequest r, int32_t kind) {
    EXPECT_EQ(render_pass_run(&ctx, &r, access_callback, nullptr, kind), 0);
    const RenderPassStats s = stats();
    g_reasons.push_back(s.last_failure.reason ? s.last_failure.reason : "");
    g_statuses.push_back(s.last_failure.status);
  };
  refused(inbetween(0), RENDER_PASS_KIND_INBETWEEN);
  refused(inbetween(0x10000), RENDER_PASS_KIND_INBETWEEN);
  RenderPassRequest narrow = inbetween(0x8000);
  narrow.w = 0;
  refused(narrow, RENDER_PASS_KIND_INBETWEEN);
  RenderPassRequest small = inbetween(0x8000);
  small.struct_size = 15;
  refused(small, RENDER_PASS_KIND_INBETWEEN);
  // A local view outside VRAM, and one while no netplay session runs.
  RenderPassRequest wide = inbetween(0);
  wide.x = 705;  // 705 + 320 = 1025
  EXPECT_EQ(render_pass_run_local_view(&ctx, &wide, access_callback, nullptr), 0);
  g_reasons.push_back(stats().last_failure.reason);
  g_statuses.push_back(stats().last_failure.status);
  RenderPassRequest view = inbetween(0);
  EXPECT_EQ(render_pass_run_local_view(&ctx, &view, access_callback, nullptr), 0);
  g_reasons.push_back(stats().last_failure.reason);
  g_statuses.push_back(stats().last_failure.status);
  EXPECT_EQ(fake.begins + fake.local_begins, 0);

  // The edges of the phase range pass; the plan's first pass captures.
  uint32_t phases[16];
  EXPECT_EQ(render_pass_plan(1, 9, phases, 16), 0u);
  EXPECT_EQ(render_pass_plan(0, 0, phases, 16), 0u);
  ASSERT_EQ(render_pass_plan(1, 0, phases, 16), 3u);
  RenderPassRequest r = inbetween(phases[0]);
  EXPECT_EQ(render_pass_run_inbetween(&ctx, &r, access_callback, nullptr), 1);
  EXPECT_EQ(fake.last_capture, 1);
  EXPECT_EQ(fake.last_flip, 1u);
  r.argument = 1;
  EXPECT_EQ(render_pass_run_inbetween(&ctx, &r, access_callback, nullptr), 1);
  EXPECT_EQ(fake.last_capture, 0);
  r.argument = 65535;
  EXPECT_EQ(render_pass_run_inbetween(&ctx, &r, access_callback, nullptr), 1);
}

TEST(RenderPassDemo, RefusedRequestsAndPlannedPasses) {
  tw_test::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  g_reasons.clear();
  g_statuses.clear();
  run_demo(46, requests_and_plan);
  const std::vector<std::string> reasons = {"arguments", "arguments", "arguments", "arguments", "arguments", "status"};
  EXPECT_EQ(g_reasons, reasons);
  ASSERT_EQ(g_statuses.size(), 6u);
  EXPECT_EQ(g_statuses[0], RENDER_PASS_AVAILABLE);
  EXPECT_EQ(g_statuses[4], RENDER_PASS_NOT_ALLOWED);  // local views need netplay
  EXPECT_EQ(g_statuses[5], RENDER_PASS_NOT_ALLOWED);
  const RenderPassStats s = stats();
  EXPECT_EQ(s.argument_refused, 5u);
  EXPECT_EQ(s.status_refused, 1u);
  EXPECT_EQ(s.local_attempts, 2u);
  EXPECT_EQ(s.plans, 1u);
  EXPECT_EQ(s.planned, 3u);
  EXPECT_EQ(s.wanted, 3u);
  EXPECT_EQ(s.passes, 3u);
  const std::vector<uint32_t> kept = {0x4000, 1, 65535};
  EXPECT_EQ(fake.kept_phases, kept);
}

// With PSX_RENDER_PASS_VERIFY the executor hashes the machine before and
// after each pass itself.
void verified_passes(uint64_t f) {
  if (f < 40 || f >= 48) return;
  g_ending = kEndings[f % 4];
  RenderPassRequest r = inbetween(0x2000);
  render_pass_run_inbetween(&g_machine->context(), &r, access_callback, nullptr);
}

TEST(RenderPassDemo, VerificationFindsNoDifference) {
  tw_test::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  setenv("PSX_RENDER_PASS_VERIFY", "1", 1);
  render_pass_forget_env();
  ::testing::internal::CaptureStderr();
  run_demo(50, verified_passes);
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("PSX_RENDER_PASS_VERIFY");
  render_pass_forget_env();
  const RenderPassStats s = stats();
  EXPECT_EQ(s.verify_checks, 8u);
  EXPECT_EQ(s.verify_mismatch, 0u) << err;
  EXPECT_EQ(err.find("VERIFY mismatch"), std::string::npos) << err;
}

TEST(RenderPassDemo, WatchdogLimitFromTheEnvironment) {
  const struct {
    const char* text;
    uint64_t limit;
    bool logged;
  } cases[] = {{"999", 8000000, false}, {"8000000", 8000000, false}, {"1000", 1000, true},
               {"7999999", 7999999, true}, {"-5", 8000000, false}, {"12x", 8000000, false}};
  for (const auto& c : cases) {
    setenv("PSX_RENDER_PASS_WATCHDOG", c.text, 1);
    render_pass_forget_env();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(render_pass_watchdog_limit(), c.limit) << c.text;
    EXPECT_EQ(render_pass_watchdog_limit(), c.limit) << c.text;  // read once
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("watchdog lowered to") != std::string::npos, c.logged) << c.text << ": " << err;
  }
  unsetenv("PSX_RENDER_PASS_WATCHDOG");
  render_pass_forget_env();
}

// ---- Guest-state frame interpolation ----------------------------------------------------------

constexpr uint32_t kMatrixAt = 0x801E0000u, kAnglesAt = 0x801E0040u, kWordAt = 0x801E0060u;
FrameInterpSet* g_set = nullptr;
FrameInterpMatchStats g_match{};
struct InterpSeen {
  int16_t m[9];
  int32_t tr[3];
  uint16_t angles[3];
  uint32_t word;
};
InterpSeen g_in_pass{}, g_after_pass{};

void put16(uint32_t a, int16_t v) { std::memcpy(psx_mem_ram() + (a & 0x1FFFFF), &v, 2); }
void put32(uint32_t a, int32_t v) { std::memcpy(psx_mem_ram() + (a & 0x1FFFFF), &v, 4); }
int16_t get16(uint32_t a) {
  int16_t v;
  std::memcpy(&v, psx_mem_ram() + (a & 0x1FFFFF), 2);
  return v;
}
int32_t get32(uint32_t a) {
  int32_t v;
  std::memcpy(&v, psx_mem_ram() + (a & 0x1FFFFF), 4);
  return v;
}
InterpSeen read_seen() {
  InterpSeen s{};
  for (int i = 0; i < 9; ++i) s.m[i] = get16(kMatrixAt + 2 * i);
  for (int i = 0; i < 3; ++i) s.tr[i] = get32(kMatrixAt + 20 + 4 * i);
  for (int i = 0; i < 3; ++i) s.angles[i] = static_cast<uint16_t>(get16(kAnglesAt + 2 * i));
  s.word = static_cast<uint32_t>(get32(kWordAt));
  return s;
}

// A rotation about z by deg degrees, 4.12.
void put_rotation(double deg, int32_t tx) {
  const double r = deg * 3.14159265358979323846 / 180;
  const int16_t c = static_cast<int16_t>(std::lround(std::cos(r) * 4096)),
                s = static_cast<int16_t>(std::lround(std::sin(r) * 4096));
  const int16_t m[9] = {c, static_cast<int16_t>(-s), 0, s, c, 0, 0, 0, 4096};
  for (int i = 0; i < 9; ++i) put16(kMatrixAt + 2 * i, m[i]);
  put32(kMatrixAt + 20, tx);
  put32(kMatrixAt + 24, -100);
  put32(kMatrixAt + 28, 2000);
}

int apply_callback(PsxCpuContext*, void*, uint32_t phase) {
  frame_interp_apply(g_set, phase / 65536.0);
  g_in_pass = read_seen();
  return 1;
}

void interp_frames(uint64_t f) {
  if (f == 60) {
    put_rotation(0, 100);
    put16(kAnglesAt, 4090);
    put16(kAnglesAt + 2, 100);
    put16(kAnglesAt + 4, 0);
    put32(kWordAt, 10);
    frame_interp_begin_frame(g_set, 10);
    // The first capture of the matrix is superseded by the second.
    put32(kMatrixAt + 20, 99999);
    frame_interp_capture(g_set, FRAME_INTERP_MATRIX_TRANSLATION, kMatrixAt, 1);
    put32(kMatrixAt + 20, 100);
    frame_interp_capture(g_set, FRAME_INTERP_MATRIX_TRANSLATION, kMatrixAt, 1);
    frame_interp_capture(g_set, FRAME_INTERP_ANGLES12, kAnglesAt, 2);
    frame_interp_capture(g_set, FRAME_INTERP_WORD, kWordAt, 3);
  } else if (f == 61) {
    put_rotation(90, 300);
    put16(kAnglesAt, 5);
    put16(kAnglesAt + 2, 200);
    put16(kAnglesAt + 4, 0);
    put32(kWordAt, 30);
    frame_interp_begin_frame(g_set, 18);  // eight frames on: still matched
    frame_interp_capture(g_set, FRAME_INTERP_MATRIX_TRANSLATION, kMatrixAt, 1);
    frame_interp_capture(g_set, FRAME_INTERP_ANGLES12, kAnglesAt, 2);
    frame_interp_capture(g_set, FRAME_INTERP_WORD, kWordAt, 3);
    const FrameInterpLimits limits{0, 0};
    frame_interp_match(g_set, &limits, &g_match);
    RenderPassRequest r = inbetween(0x8000);
    EXPECT_EQ(render_pass_run_inbetween(&g_machine->context(), &r, apply_callback, nullptr), 1);
    g_after_pass = read_seen();
  }
}

TEST(RenderPassDemo, FrameInterpolationMatchesAndApplies) {
  tw_test::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  g_set = frame_interp_set_create(16);
  ASSERT_NE(g_set, nullptr);
  run_demo(62, interp_frames);
  EXPECT_EQ(g_match.entries, 3u);
  EXPECT_EQ(g_match.matched, 3u);
  EXPECT_EQ(g_match.dt, 8u);
  // Inside the pass: 45 degrees, the translation half-way, the angles
  // through the wrap (4090 -> 5 is 11 steps: 4090 + 6 = 4096 = 0), the word.
  EXPECT_EQ(g_in_pass.m[0], 2896);
  EXPECT_EQ(g_in_pass.m[1], -2896);
  EXPECT_EQ(g_in_pass.m[3], 2896);
  EXPECT_EQ(g_in_pass.m[8], 4096);
  EXPECT_EQ(g_in_pass.tr[0], 200);
  EXPECT_EQ(g_in_pass.tr[2], 2000);
  EXPECT_EQ(g_in_pass.angles[0], 0);
  EXPECT_EQ(g_in_pass.angles[1], 150);
  EXPECT_EQ(g_in_pass.word, 20u);
  // After it: the current frame's values again.
  EXPECT_EQ(g_after_pass.m[0], 0);
  EXPECT_EQ(g_after_pass.m[3], 4096);
  EXPECT_EQ(g_after_pass.tr[0], 300);
  EXPECT_EQ(g_after_pass.angles[0], 5);
  EXPECT_EQ(g_after_pass.word, 30u);
  FrameInterpValue v{};
  EXPECT_EQ(frame_interp_query(g_set, FRAME_INTERP_WORD, kWordAt, 0.25, &v), 1);
  EXPECT_EQ(v.v[0], 15);
  EXPECT_EQ(frame_interp_query(g_set, FRAME_INTERP_VECTOR32, kWordAt, 0.25, &v), -1);
  // The values go through the mod host's guarded stores: inside an own-view
  // observer hook they are dropped; outside they land.
  mod_runtime_state().own_view = true;
  mod_runtime_module().observer_depth = 1;
  frame_interp_apply(g_set, 0.25);
  EXPECT_EQ(get32(kWordAt), 30);
  mod_runtime_module().observer_depth = 0;
  mod_runtime_state().own_view = false;
  frame_interp_apply(g_set, 0.25);
  EXPECT_EQ(get32(kWordAt), 15);
  put32(kWordAt, 30);

  // Nine frames apart nothing matches; a limit on the movement rejects.
  frame_interp_begin_frame(g_set, 27);
  frame_interp_capture(g_set, FRAME_INTERP_WORD, kWordAt, 3);
  FrameInterpMatchStats st{};
  EXPECT_EQ(frame_interp_match(g_set, nullptr, &st), 0u);
  EXPECT_EQ(st.unpaired, 1u);
  EXPECT_EQ(frame_interp_query(g_set, FRAME_INTERP_WORD, kWordAt, 0.5, &v), 0);  // raw value
  EXPECT_EQ(v.v[0], 30);
  frame_interp_begin_frame(g_set, 28);
  put32(kWordAt, 40);
  frame_interp_capture(g_set, FRAME_INTERP_WORD, kWordAt, 3);
  const FrameInterpLimits tight{5, 0};
  EXPECT_EQ(frame_interp_match(g_set, &tight, &st), 0u);
  EXPECT_EQ(st.rejected, 1u);
  // A different tag is no partner.
  frame_interp_begin_frame(g_set, 29);
  frame_interp_capture(g_set, FRAME_INTERP_WORD, kWordAt, 4);
  EXPECT_EQ(frame_interp_match(g_set, nullptr, &st), 0u);
  EXPECT_EQ(st.unpaired, 1u);
  EXPECT_EQ(frame_interp_capture(g_set, 0, kWordAt, 1), 0);
  EXPECT_EQ(frame_interp_capture(g_set, 8, kWordAt, 1), 0);
  frame_interp_set_free(g_set);
  g_set = nullptr;
}

TEST(FrameInterp, RotationRules) {
  // Rows 5 % longer than 4096: not orthonormal, so no slerp.
  const int16_t longer[9] = {4301, 0, 0, 0, 4301, 0, 0, 0, 4301};
  const int16_t unit[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
  int16_t out[9];
  EXPECT_EQ(frame_interp_orthonormal(unit), 1);
  EXPECT_EQ(frame_interp_orthonormal(longer), 0);
  EXPECT_EQ(frame_interp_slerp(unit, longer, 0.5, 7, out), 0);
  // A mirror against a rotation: determinants differ.
  const int16_t mirror[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, -4096};
  EXPECT_EQ(frame_interp_slerp(unit, mirror, 0.5, 7, out), 0);
  // Two mirrors: the slerp keeps the last row negated.
  const int16_t mirror90[9] = {0, -4096, 0, 4096, 0, 0, 0, 0, -4096};
  ASSERT_EQ(frame_interp_slerp(mirror, mirror90, 0.5, 7, out), 1);
  EXPECT_EQ(out[0], 2896);
  EXPECT_EQ(out[8], -4096);
  EXPECT_EQ(frame_interp_hash3(1, 2, 3), 0x794671B5u);  // FNV-1a of 01 00 00 00 02 00 00 00 03 00 00 00
  EXPECT_NE(frame_interp_hash3(1, 2, 3), frame_interp_hash3(3, 2, 1));
}

// ---- GTE vertex capture -------------------------------------------------------------------------

GteCaptureSet* g_gte = nullptr;
struct GteSeen {
  uint32_t replayed_sxy = 0, mid_sxy = 0, plain_sxy = 0;
  uint32_t ctrl_after[8] = {};
  GteCaptureStats stats_after_first{}, stats_after_second{};
};
GteSeen g_gte_seen;
constexpr uint32_t kRtps = 0x00180001u;

void set_rotation(PsxCpuContext& ctx, const int16_t m[9]) {
  for (int i = 0; i < 4; ++i)
    ctx.gte_ctrl[i] = static_cast<uint16_t>(m[2 * i]) | (static_cast<uint32_t>(static_cast<uint16_t>(m[2 * i + 1])) << 16);
  ctx.gte_ctrl[4] = static_cast<uint32_t>(static_cast<int32_t>(m[8]));
}

const int16_t kRotA[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
const int16_t kRotB[9] = {2048, -3547, 0, 3547, 2048, 0, 0, 0, 4096};  // 60 degrees about z

// The "game's" transform: the same call site and vertex every frame, the
// rotation of that frame. The guest's registers are put back afterwards.
uint32_t our_transform(PsxCpuContext& ctx, const int16_t rot[9]) {
  set_rotation(ctx, rot);
  ctx.gte_ctrl[5] = 0;
  ctx.gte_ctrl[6] = 0;
  ctx.gte_ctrl[7] = 1000;
  ctx.gte_data[0] = (static_cast<uint32_t>(0) << 16) | 200u;  // VX0 200, VY0 0
  ctx.gte_data[1] = 0;
  ctx.gpr[31] = 0x80012340u;
  psx_gte_execute(&ctx, kRtps, 0);
  return ctx.gte_data[14];  // SXY2
}

int replay_callback(PsxCpuContext* ctx, void*, uint32_t phase) {
  frame_interp_capture_replay(g_gte, phase);
  g_gte_seen.replayed_sxy = our_transform(*ctx, kRotB);
  std::memcpy(g_gte_seen.ctrl_after, ctx->gte_ctrl, sizeof g_gte_seen.ctrl_after);
  frame_interp_capture_disarm(g_gte);
  int16_t mid[9];
  frame_interp_slerp(kRotA, kRotB, 0.5, 7, mid);
  g_gte_seen.mid_sxy = our_transform(*ctx, mid);
  g_gte_seen.plain_sxy = our_transform(*ctx, kRotB);
  return 1;
}

void gte_frames(uint64_t f) {
  PsxCpuContext& ctx = g_machine->context();
  if (f < 60 || f > 62) return;
  const PsxCpuContext saved = ctx;
  if (f == 60) {
    frame_interp_capture_record(g_gte);
    our_transform(ctx, kRotA);
  } else if (f == 61) {
    frame_interp_capture_end(g_gte, 1);
    frame_interp_capture_stats(g_gte, &g_gte_seen.stats_after_first);
    frame_interp_capture_record(g_gte);
    our_transform(ctx, kRotB);
  } else {
    frame_interp_capture_end(g_gte, 1);
    frame_interp_capture_stats(g_gte, &g_gte_seen.stats_after_second);
  }
  ctx = saved;
  if (f == 62) {
    RenderPassRequest r = inbetween(0x8000);
    EXPECT_EQ(render_pass_run_inbetween(&ctx, &r, replay_callback, nullptr), 1);
  }
}

TEST(RenderPassDemo, GteCaptureRecordsAndReplays) {
  tw_test::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_EQ(frame_interp_capture_create(0), nullptr);
  EXPECT_EQ(frame_interp_capture_create(0x40001), nullptr);
  g_gte = frame_interp_capture_create(4096);
  ASSERT_NE(g_gte, nullptr);
  g_gte_seen = GteSeen{};
  run_demo(64, gte_frames);
  // A frame of the demo: its own cube transforms besides ours.
  EXPECT_GT(g_gte_seen.stats_after_first.recorded, 1u);
  EXPECT_EQ(g_gte_seen.stats_after_first.overflowed, 0u);
  EXPECT_GT(g_gte_seen.stats_after_second.recorded, 1u);
  GteCaptureStats st{};
  frame_interp_capture_stats(g_gte, &st);
  EXPECT_EQ(st.replayed, 1u);
  // The replay drew the vertex with the rotation half-way, and the GTE put
  // the frame's own rotation back after the command.
  EXPECT_EQ(g_gte_seen.replayed_sxy, g_gte_seen.mid_sxy);
  EXPECT_NE(g_gte_seen.replayed_sxy, g_gte_seen.plain_sxy);
  EXPECT_EQ(g_gte_seen.ctrl_after[0], 0xF2250800u);  // RT11 2048, RT12 -3547
  frame_interp_reset_captures();
  EXPECT_EQ(psx_gte_transform_hook, nullptr);
  frame_interp_capture_stats(g_gte, &st);
  EXPECT_EQ(st.recorded, 0u);
  frame_interp_capture_destroy(g_gte);
  g_gte = nullptr;
}

}  // namespace

namespace {

// A pass that escapes in the middle of a shard call (its pending-cycle hook
// installed, its native stack one deeper, the phase native code) made from
// a host-to-guest call, while a DMA-like transfer and a host store are
// nested: the executor flushes the shard's cycles once after the escape,
// the rollback note lists every difference, and the restore puts it all
// back.
int g_shard_flushes = 0;
int nested_escape(PsxCpuContext* ctx, void*, uint32_t) {
  ++psx_dispatch_xprobe_depth;
  uint32_t depth = 0, at = 0;
  overlay_native_call_state(&depth, &at);
  overlay_native_set_call_state(depth + 1, 0x80012340u);
  *overlay_cycle_flush_hook() = [] { ++g_shard_flushes; };
  psx_dispatch_phase = 2;
  ++psx_dma_source.depth;
  psx_bus_set_host_store_depth(psx_bus_host_store_depth() + 1);
  (void)ctx->read32(0x1F801814u);  // GPUSTAT: allowed
  (void)ctx->read8(0x1F801801u);   // leaves through the escape point
  return 1;
}
struct NestingSeen {
  int32_t dma, host_store, call_units, phase;
  uint32_t shard_depth, shard_at;
  OverlayFlushFn hook;
};
NestingSeen nesting_now() {
  NestingSeen n{psx_dma_source.depth, psx_bus_host_store_depth(), psx_dispatch_xprobe_depth, psx_dispatch_phase,
                0, 0, *overlay_cycle_flush_hook()};
  overlay_native_call_state(&n.shard_depth, &n.shard_at);
  return n;
}
NestingSeen g_nest_before, g_nest_after;
void nested_frames(uint64_t f) {
  if (f != 50) return;
  g_nest_before = nesting_now();
  g_shard_flushes = 0;
  RenderPassRequest r = inbetween(0x8000);
  EXPECT_EQ(render_pass_run_inbetween(&g_machine->context(), &r, nested_escape, nullptr), 0);
  g_nest_after = nesting_now();
}

TEST(RenderPassDemo, EscapeReportsAndRepairsNesting) {
  tw_test::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  ::testing::internal::CaptureStderr();
  run_demo(51, nested_frames);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const NestingSeen& a = g_nest_after;
  const NestingSeen& b = g_nest_before;
  EXPECT_EQ(a.dma, b.dma);
  EXPECT_EQ(a.host_store, b.host_store);
  EXPECT_EQ(a.call_units, b.call_units);
  EXPECT_EQ(a.phase, b.phase);
  EXPECT_EQ(a.shard_depth, b.shard_depth);
  EXPECT_EQ(a.shard_at, b.shard_at);
  EXPECT_EQ(a.hook, b.hook);
  EXPECT_EQ(g_shard_flushes, 1);
  const std::string detail = "call unit +1, shard stack +1, shard cycle hook, DMA depth +1, host store depth +1, "
                             "exec phase 2->" + std::to_string(b.phase);
  EXPECT_NE(err.find("tarnwheel: render pass rolled back (read from an uncheckpointed device; restored skipped exits: " +
                     detail + ")"),
            std::string::npos)
      << err;
  const RenderPassStats s = stats();
  EXPECT_EQ(s.nesting_repairs, 1u);
  EXPECT_EQ(s.last_abort_detail[0], 0);  // emptied by the note
}

}  // namespace

namespace {

// Guest code inside a pass: a few instructions the callback places in RAM
// run through the interpreter; a second run reads the CD-ROM from guest
// code, and the pass leaves through the escape point over the
// interpreter's frames.
constexpr uint32_t kCodeAt = 0x801E1000u;
struct SpanSeen {
  int first = -1;
  uint32_t t2 = 0, stored = 0;
  bool returned_from_cd_span = false;
};
SpanSeen g_span;

int span_callback(PsxCpuContext* ctx, void*, uint32_t) {
  const uint32_t code[] = {
      0x3C088010u,  // lui   t0, 0x8010
      0x3C091234u,  // lui   t1, 0x1234
      0xAD090000u,  // sw    t1, 0(t0)
      0x240A0005u,  // addiu t2, zero, 5
      0x00000000u,  // nop
      0x3C081F80u,  // lui   t0, 0x1F80
      0x91091801u,  // lbu   t1, 0x1801(t0): CD-ROM status
      0x00000000u,  // nop
      0x00000000u,  // nop
  };
  for (uint32_t i = 0; i < sizeof code / 4; ++i) ctx->write32(kCodeAt + 4 * i, code[i]);
  g_span.first = render_pass_run_span(ctx, kCodeAt, kCodeAt + 20);
  g_span.t2 = ctx->gpr[10];
  g_span.stored = ctx->read32(0x80100000u);
  render_pass_run_span(ctx, kCodeAt + 20, kCodeAt + 36);
  g_span.returned_from_cd_span = true;
  return 1;
}

uint64_t g_span_hash[2];
void span_frames(uint64_t f) {
  if (f != 50) return;
  PsxCpuContext& ctx = g_machine->context();
  g_span_hash[0] = render_pass_state_hash(&ctx);
  RenderPassRequest r = inbetween(0x8000);
  EXPECT_EQ(render_pass_run_inbetween(&ctx, &r, span_callback, nullptr), 0);
  g_span_hash[1] = render_pass_state_hash(&ctx);
}

TEST(RenderPassDemo, GuestCodeSpansAndAnEscapeFromInsideThem) {
  tw_test::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  g_span = SpanSeen{};
  ::testing::internal::CaptureStderr();
  run_demo(70, span_frames);  // and the demo runs on after the escape
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_span.first, 1);
  EXPECT_EQ(g_span.t2, 5u);
  EXPECT_EQ(g_span.stored, 0x12340000u);
  EXPECT_FALSE(g_span.returned_from_cd_span);
  EXPECT_EQ(g_span_hash[0], g_span_hash[1]);
  const RenderPassStats s = stats();
  EXPECT_EQ(s.spans, 1u);
  EXPECT_EQ(s.device_reads, 1u);
  EXPECT_EQ(s.last_device_read, 0x1F801801u);
  EXPECT_NE(err.find("pc=0x801E10"), std::string::npos) << err;  // the guest code's pc in the log line
}

// Local views run only in a netplay session; there in-between passes need
// the session's permission.
int32_t netplay_on(void) { return 1; }
int g_local_active_in_callback = -1;
int local_callback(PsxCpuContext*, void*, uint32_t value) {
  g_local_active_in_callback = render_pass_local_view_active();
  return value == 0 ? 1 : 0;
}
int32_t g_netplay_codes[3];
void netplay_frames(uint64_t f) {
  if (f != 50) return;
  PsxCpuContext& ctx = g_machine->context();
  int32_t (*saved)(void) = psx_core_links.state.netplay_active;
  psx_core_links.state.netplay_active = netplay_on;
  g_netplay_codes[0] = render_pass_unavailable_reason();
  render_pass_set_netplay_allowed(1);
  g_netplay_codes[1] = render_pass_unavailable_reason();
  g_netplay_codes[2] = render_pass_local_view_status();
  RenderPassRequest r = inbetween(0x8000);  // the argument is not passed to a local view
  EXPECT_EQ(render_pass_run_local_view(&ctx, &r, local_callback, nullptr), 1);
  EXPECT_EQ(render_pass_local_view_active(), 0);
  psx_core_links.state.netplay_active = saved;
}

TEST(RenderPassDemo, LocalViewsInANetplaySession) {
  tw_test::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  run_demo(51, netplay_frames);
  EXPECT_EQ(g_netplay_codes[0], RENDER_PASS_NOT_ALLOWED);
  EXPECT_EQ(g_netplay_codes[1], RENDER_PASS_AVAILABLE);
  EXPECT_EQ(g_netplay_codes[2], RENDER_PASS_AVAILABLE);
  EXPECT_EQ(g_local_active_in_callback, 1);
  EXPECT_EQ(fake.local_begins, 1);
  const RenderPassStats s = stats();
  EXPECT_EQ(s.local_attempts, 1u);
  EXPECT_EQ(s.local_views, 1u);
  EXPECT_EQ(s.passes, 0u);  // local views count apart
}

}  // namespace

namespace {

// ---- Entry points for mods ------------------------------------------------------------------

std::vector<std::string> g_host_calls;
const char* g_option_text = "";
int32_t host_option(const char* package, const char* feature, const char* option, char* buffer, uint32_t size) {
  g_host_calls.push_back(std::string("option ") + package + "/" + feature + "/" + option);
  std::snprintf(buffer, size, "%s", g_option_text);
  return g_option_text[0] ? 1 : 0;
}
int32_t host_source(uint32_t v) {
  g_host_calls.push_back("source " + std::to_string(v));
  return 1;
}
int32_t host_blend(uint32_t v) {
  g_host_calls.push_back("blend " + std::to_string(v));
  return 1;
}
int32_t host_rate(uint32_t v) {
  g_host_calls.push_back("rate " + std::to_string(v));
  return 1;
}
void install_host() {
  RenderPassHostLinks h{};
  h.active_option_value = host_option;
  h.set_interp_source = host_source;
  h.set_interp_blend = host_blend;
  h.set_present_blend_rate = host_rate;
  render_pass_set_host_links(&h);
}

TEST(FrameInterpMod, ConfigureReadsTheRateOption) {
  install_host();
  const struct {
    const char* option;
    const char* rate;
  } cases[] = {{"120", "rate 120"}, {"display", "rate 0"}, {"12a", "rate 0"}, {"", "rate 0"}};
  for (const auto& c : cases) {
    g_option_text = c.option;
    g_host_calls.clear();
    EXPECT_EQ(frame_interp_mod_configure("pkg", "feat", "fps", 1), 1) << c.option;
    const std::vector<std::string> want = {"option pkg/feat/fps", "source 1", "blend 2", c.rate};
    EXPECT_EQ(g_host_calls, want) << c.option;
  }
  g_host_calls.clear();
  EXPECT_EQ(frame_interp_mod_configure("pkg", "feat", "fps", 2), 0);  // flip_shown 2 is refused
  const std::vector<std::string> stopped = {"option pkg/feat/fps", "source 1"};
  EXPECT_EQ(g_host_calls, stopped);
  render_pass_set_host_links(nullptr);
}

// One guest frame's in-between passes from a mod: planned, run and kept;
// the blend switches to a crossfade once the GL side refuses passes and
// back once they are available again; a request too short for its record
// runs nothing but still switches.
uint32_t g_mod_kept[4];
std::vector<std::string> g_mod_calls[3];
int keep_callback(PsxCpuContext*, void*, uint32_t) { return 1; }
void mod_frames(uint64_t f) {
  if (f != 50) return;
  install_host();
  PsxCpuContext& ctx = g_machine->context();
  InbetweenRequest req{};
  req.struct_size = sizeof req;
  req.span = 1;
  req.w = 320;
  req.h = 240;
  g_host_calls.clear();
  g_mod_kept[0] = frame_interp_mod_inbetween(&ctx, &req, keep_callback, nullptr);
  g_mod_calls[0] = g_host_calls;
  g_gl_code = RENDER_PASS_GL_REFUSED;
  g_host_calls.clear();
  InbetweenRequest shorter = req;
  shorter.struct_size = 19;
  g_mod_kept[1] = frame_interp_mod_inbetween(&ctx, &shorter, keep_callback, nullptr);
  g_mod_kept[2] = frame_interp_mod_inbetween(&ctx, &req, keep_callback, nullptr);
  g_mod_calls[1] = g_host_calls;
  g_gl_code = 0;
  g_host_calls.clear();
  g_mod_kept[3] = frame_interp_mod_inbetween(&ctx, &req, keep_callback, nullptr);
  frame_interp_mod_inbetween(&ctx, &shorter, keep_callback, nullptr);
  g_mod_calls[2] = g_host_calls;
  render_pass_set_host_links(nullptr);
}

TEST(FrameInterpMod, InbetweenRunsThePlannedPasses) {
  tw_test::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  frame_interp_mod_reset();
  run_demo(51, mod_frames);
  EXPECT_EQ(g_mod_kept[0], 3u);
  EXPECT_TRUE(g_mod_calls[0].empty());  // available all along: no change
  EXPECT_EQ(g_mod_kept[1], 0u);
  EXPECT_EQ(g_mod_kept[2], 0u);
  EXPECT_EQ(g_mod_calls[1], std::vector<std::string>{"blend 1"});
  EXPECT_EQ(g_mod_kept[3], 3u);
  EXPECT_EQ(g_mod_calls[2], std::vector<std::string>{"blend 2"});
  const std::vector<uint32_t> phases = {0x4000, 0x8000, 0xC000, 0x4000, 0x8000, 0xC000};
  EXPECT_EQ(fake.kept_phases, phases);
}

}  // namespace

namespace {

// Mod-arena pages written during a pass (one of them twice) are put back by
// the restore, and the arena hash with them.
uint32_t g_arena = 0;
uint32_t g_arena_in_pass = 0, g_arena_after[2] = {};
uint64_t g_arena_hash[2] = {};
int arena_callback(PsxCpuContext* ctx, void*, uint32_t) {
  ctx->write32(g_arena, 0x11111111u);
  ctx->write32(g_arena + 4, 0x22222222u);
  ctx->write32(g_arena + 0x1000, 0x33333333u);
  g_arena_in_pass = ctx->read32(g_arena);
  return 1;
}
void arena_frames(uint64_t f) {
  if (f != 50) return;
  PsxCpuContext& ctx = g_machine->context();
  g_arena = psx_mem_mod_alloc_ext(0x2000, 0x1000);
  ASSERT_NE(g_arena, 0u);
  ctx.write32(g_arena, 0xA5A5A5A5u);
  g_arena_hash[0] = psx_mem_mod_hash();
  RenderPassRequest r = inbetween(0x8000);
  EXPECT_EQ(render_pass_run_inbetween(&ctx, &r, arena_callback, nullptr), 1);
  g_arena_after[0] = ctx.read32(g_arena);
  g_arena_after[1] = ctx.read32(g_arena + 0x1000);
  g_arena_hash[1] = psx_mem_mod_hash();
}

TEST(RenderPassDemo, ModArenaPagesComeBack) {
  tw_test::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  psx_mem_mod_reset();
  run_demo(51, arena_frames);
  EXPECT_EQ(g_arena_in_pass, 0x11111111u);
  EXPECT_EQ(g_arena_after[0], 0xA5A5A5A5u);
  EXPECT_EQ(g_arena_after[1], 0u);
  EXPECT_EQ(g_arena_hash[0], g_arena_hash[1]);
  psx_mem_mod_reset();
}

}  // namespace
