// Save-state slots on a powered-on console: slot names and folders, the
// one-time move of older states into the per-BIOS folders, thumbnails, the
// refusals of requests, a save that finds no safe resume pc for 2000 ms,
// and a load whose restored pc cannot be resumed at (undone).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../support/temp_dir.h"
#include "app/machine.h"
#include "bus/bus.h"
#include "core/exc.h"
#include "state/savestate.h"
#include "state/savestate_slots.h"
#include "state/state_digest.h"
#include "state/netplay_interfaces.h"
#include "core/irq.h"
#include "gpu/gpu.h"
#include "spu/spu.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kEntry = 0x80010000u;
constexpr uint32_t kBuiltin = 0x00C0FFEEu;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string state_head(uint32_t version, uint32_t bios) {
  uint32_t w[3] = {kSavestateMagic, version, bios};
  return std::string(reinterpret_cast<const char*>(w), sizeof w) + std::string(24, '\0');
}

class Slots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static tw_test::TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    static Machine machine;
    machine_ = &machine;
    char error[512] = "";
    ASSERT_TRUE(machine.power_on(TW_BOOTROM, TW_DEMO_CUE, error, sizeof error)) << error;
    psx_hle_set_scheduler_default(1);
  }
  void SetUp() override {
    savestate_slots_reset();
    savestate_set_disc_index(0);
  }
  static std::vector<uint8_t> raw() {
    void* p = nullptr;
    uint64_t n = 0;
    EXPECT_TRUE(savestate_write_raw_blob(&machine_->context(), psx_mem_bios_wordsum(), kEntry, &p, &n));
    std::vector<uint8_t> b(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
    std::free(p);
    return b;
  }
  tw_test::TempDir tmp_;
  static Machine* machine_;
};
Machine* Slots::machine_ = nullptr;

TEST_F(Slots, LegacyStatesMoveIntoTheBiosFoldersOnce) {
  const fs::path root = tmp_.path() / "root";
  const struct {
    const char* name;
    std::string content;
    const char* lands;  // folder under root, "" = stays
  } files[] = {
      {"state_1A2B3C4D_slot03.pst", state_head(9, kBuiltin), "openbios"},
      {"state_1A2B3C4D_slot04.pst", state_head(7, 0x12345678u), "scph1001"},
      {"state_ABC_slot11.pst", "not a state", "scph1001"},
      {"state_1A2B3C4D_disc2_slot03.pst", state_head(9, kBuiltin), ""},
      {"state_1A2B3C4D_slot5.pst", state_head(9, kBuiltin), ""},
      {"state_123456789_slot01.pst", state_head(9, kBuiltin), ""},
      {"state_1A2B3C4D_slot06.pst", state_head(9, kBuiltin), ""},  // already present in the target
  };
  put(root / "openbios" / "state_1A2B3C4D_slot06.pst", "kept");
  for (const auto& f : files) put(root / f.name, f.content);

  testing::internal::CaptureStdout();
  savestate_configure(root.c_str(), psx_mem_bios_wordsum(), kEntry, "openbios", kBuiltin);
  const std::string out = testing::internal::GetCapturedStdout();
  // What lands in the folder of the BIOS in use is then renumbered there
  // like the rest of its files (slot NN of the older numbering is NN + 1
  // now); the other BIOS folder is renumbered when that BIOS is used.
  const auto one_up = [](std::string name) {
    const size_t at = name.rfind("_slot") + 5;
    const int n = std::stoi(name.substr(at, 2)) + 1;
    name.replace(at, 2, std::string(1, char('0' + n / 10)) + char('0' + n % 10));
    return name;
  };
  for (const auto& f : files) {
    if (*f.lands)
      EXPECT_TRUE(fs::exists(root / f.lands / (std::string(f.lands) == "openbios" ? one_up(f.name) : f.name)) &&
                  !fs::exists(root / f.name))
          << f.name;
    else
      EXPECT_TRUE(fs::exists(root / f.name)) << f.name;
  }
  EXPECT_EQ(slurp(root / "openbios" / "state_1A2B3C4D_slot07.pst"), "kept");
  EXPECT_EQ(slurp(root / ".pst_bios_isolated"), "tarnwheel-pst-bios-isolated-v1\nmoved=3\nskipped=1\n");
  EXPECT_NE(out.find("tarnwheel: savestate BIOS isolate — migrated 3 legacy .pst (skipped 1) under " + root.string()),
            std::string::npos)
      << out;
  EXPECT_STREQ(savestate_state_dir(), (root / "openbios").c_str());

  // The marker makes it run once.
  put(root / "state_1A2B3C4D_slot07.pst", state_head(9, kBuiltin));
  savestate_configure(root.c_str(), psx_mem_bios_wordsum(), kEntry, "openbios", kBuiltin);
  EXPECT_TRUE(fs::exists(root / "state_1A2B3C4D_slot07.pst"));
}

// Slot files of an older build counted from 00: the first configure of a
// state folder renames them one up (highest first, so none overwrites
// another), once; other files stay as they are.
TEST_F(Slots, OlderSlotFilesAreRenumberedFromOneOnce) {
  const fs::path dir = tmp_.path() / "states";
  const struct {
    const char* before;
    const char* after;  // nullptr: stays as it was
  } files[] = {
      {"state_80010000_slot00.pst", "state_80010000_slot01.pst"},
      {"state_80010000_slot00.thumb", "state_80010000_slot01.thumb"},
      {"state_80010000_slot01.pst", "state_80010000_slot02.pst"},
      {"state_80010000_slot11.hdres", "state_80010000_slot12.hdres"},
      {"state_80010000_disc2_slot04.pst", "state_80010000_disc2_slot05.pst"},
      {"state_80010000_slot12.pst", nullptr},  // beyond the twelve slots
      {"state_80010000_slot03.txt", nullptr},
      {"notes_slot03.pst", nullptr},
  };
  for (const auto& f : files) put(dir / f.before, f.before);
  testing::internal::CaptureStdout();
  savestate_configure(dir.c_str(), psx_mem_bios_wordsum(), kEntry, nullptr, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  for (const auto& f : files) {
    const fs::path now = dir / (f.after ? f.after : f.before);
    EXPECT_EQ(slurp(now), f.before) << f.before;
  }
  EXPECT_FALSE(fs::exists(dir / "state_80010000_slot00.pst"));
  EXPECT_EQ(slurp(dir / ".pst_slots_from_1"), "tarnwheel-pst-slots-from-1-v1\nmoved=5\nskipped=0\n");
  EXPECT_NE(out.find("save-state slot files renumbered from 01 (5 moved, 0 skipped)"), std::string::npos) << out;
  // Slot index 0 is the file the older build called slot00.
  EXPECT_EQ(savestate_slot_exists(0), 1);
  // Once: a file written since keeps its name.
  savestate_configure(dir.c_str(), psx_mem_bios_wordsum(), kEntry, nullptr, 0);
  EXPECT_EQ(slurp(dir / "state_80010000_slot01.pst"), "state_80010000_slot00.pst");
  EXPECT_EQ(slurp(dir / "state_80010000_slot02.pst"), "state_80010000_slot01.pst");
}

TEST_F(Slots, NamesFollowTheGameAndTheDisc) {
  const fs::path root = tmp_.path() / "r";
  char path[600];
  EXPECT_EQ(savestate_slot_path(0, path, sizeof path), 0);  // not configured
  savestate_configure((root.string() + "//").c_str(), psx_mem_bios_wordsum(), 0x8001ABCDu, "scph1001", 0);
  ASSERT_EQ(savestate_slot_path(0, path, sizeof path), 1);
  EXPECT_EQ(std::string(path), (root / "scph1001" / "state_8001ABCD_slot01.pst").string());
  savestate_set_disc_index(2);
  ASSERT_EQ(savestate_slot_path(11, path, sizeof path), 1);
  EXPECT_EQ(std::string(path), (root / "scph1001" / "state_8001ABCD_disc2_slot12.pst").string());
  EXPECT_EQ(savestate_slot_path(12, path, sizeof path), 0);
  EXPECT_EQ(savestate_slot_exists(11), 0);
  char why[256];
  EXPECT_EQ(savestate_slot_check(11, why, sizeof why), 0);
  EXPECT_STREQ(why, "missing");
  // A ready-made state of another game is written as it is and then named
  // by the check.
  const std::vector<uint8_t> other = raw();  // stamped with kEntry, not 0x8001ABCD
  ASSERT_EQ(savestate_write_slot_bytes(11, other.data(), other.size()), 1);
  EXPECT_EQ(savestate_slot_exists(11), 1);
  EXPECT_EQ(savestate_slot_check(11, why, sizeof why), 0);
  EXPECT_STREQ(why, "entry=80010000(want 8001ABCD)");
}

std::vector<std::string> g_toasts;
void note_toast(const char* text, uint32_t ms) { g_toasts.push_back(std::string(text) + "/" + std::to_string(ms)); }

TEST_F(Slots, RequestRefusals) {
  g_toasts.clear();
  rewind_osd_set_toast_observer(note_toast);
  EXPECT_EQ(savestate_request_save(0), 0);  // not configured
  EXPECT_FALSE(savestate_request_load(0));
  savestate_configure(tmp_.path().c_str(), psx_mem_bios_wordsum(), kEntry, "openbios", 0);
  EXPECT_EQ(savestate_request_save(12), 0);
  EXPECT_EQ(savestate_request_save(-1), 0);
  EXPECT_EQ(savestate_request_pending(), 0);
  // An empty slot by hotkey queues nothing.
  savestate_hotkey_set_slot(4);
  EXPECT_EQ(savestate_hotkey_slot_action(0), 0);
  EXPECT_EQ(savestate_request_pending(), 0);
  // Blocking abandons both pending kinds.
  EXPECT_EQ(savestate_request_save(2), 1);
  EXPECT_TRUE(savestate_request_load(3));
  char json[160];
  savestate_status_json(json, sizeof json);
  EXPECT_STREQ(json, "\"generation\":0,\"pending\":1,\"last_ok\":0,\"last_op\":\"load\",\"last_slot\":3");
  savestate_set_mode_blocked(1);
  EXPECT_EQ(savestate_request_pending(), 0);
  EXPECT_EQ(savestate_take_save_failed(), 1);
  EXPECT_EQ(savestate_take_load_failed(), 1);
  EXPECT_EQ(savestate_request_save(2), 0);
  EXPECT_EQ(savestate_hotkey_slot_action(1), 0);
  savestate_set_mode_blocked(0);
  rewind_osd_set_toast_observer(nullptr);
  EXPECT_EQ(g_toasts, (std::vector<std::string>{"Slot 5 is empty/1200",
                                                "Save states are unavailable in this game mode/1800"}));
}

TEST_F(Slots, ThumbnailsWithOtherFieldsAreRefused) {
  savestate_configure(tmp_.path().c_str(), psx_mem_bios_wordsum(), kEntry, "openbios", 0);
  ASSERT_EQ(savestate_thumb_write(5), 1);
  std::vector<uint32_t> px(128 * 96);
  EXPECT_EQ(savestate_thumb_read(5, px.data(), 128, 96), 1);
  EXPECT_EQ(px[0] >> 24, 0xFFu);
  const fs::path thumb = tmp_.path() / "openbios" / "state_80010000_slot06.thumb";
  std::string bytes = slurp(thumb);
  ASSERT_EQ(bytes.size(), 12u + 4u * 128 * 96);
  const struct {
    const char* name;
    size_t offset;
    uint32_t value;
  } cases[] = {{"magic", 0, 0x48545351u}, {"width 64", 4, 64}, {"height 48", 8, 48}};
  for (const auto& c : cases) {
    std::string bad = bytes;
    std::memcpy(bad.data() + c.offset, &c.value, 4);
    put(thumb, bad);
    EXPECT_EQ(savestate_thumb_read(5, px.data(), 128, 96), 0) << c.name;
  }
  put(thumb, bytes.substr(0, bytes.size() - 4));
  EXPECT_EQ(savestate_thumb_read(5, px.data(), 128, 96), 0) << "short";
}

// No candidate resume pc qualifies: the save defers and fails after 2000 ms.
TEST_F(Slots, SaveWithoutASafeResumePcFailsAfterTwoSeconds) {
  savestate_configure(tmp_.path().c_str(), psx_mem_bios_wordsum(), kEntry, "openbios", 0);
  PsxCpuContext ctx = machine_->context();
  ctx.pc = 0x80000080u;
  ctx.gpr[31] = 0xBFC00180u;
  ASSERT_EQ(savestate_request_save(1), 1);
  testing::internal::CaptureStderr();
  savestate_execute_pending(&ctx, 0x80000000u);
  EXPECT_EQ(savestate_request_pending(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2050));
  savestate_execute_pending(&ctx, 0x80000000u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(savestate_request_pending(), 0);
  EXPECT_EQ(savestate_take_save_failed(), 1);
  EXPECT_EQ(savestate_slot_exists(1), 0);
  EXPECT_NE(err.find("savestate: deferring slot 2 — no safe resume PC (hint=0x80000000"), std::string::npos) << err;
  EXPECT_NE(err.find("savestate: SAVE FAILED slot 2 — no safe resume PC"), std::string::npos) << err;
}

// A slot save that fails while writing (the file-size limit stops it) leaves
// the slot's previous state byte for byte.
TEST_F(Slots, FailedSaveLeavesTheOldSlot) {
  savestate_configure(tmp_.path().c_str(), psx_mem_bios_wordsum(), kEntry, "openbios", 0);
  PsxCpuContext ctx = machine_->context();
  const uint32_t pc = 0x80011210u;
  ASSERT_EQ(savestate_request_save(0), 1);
  savestate_execute_pending(&ctx, pc);
  ASSERT_EQ(savestate_slot_exists(0), 1);
  EXPECT_EQ(savestate_last_saved_pc(), pc);
  const fs::path slot = tmp_.path() / "openbios" / "state_80010000_slot01.pst";
  const std::string old = slurp(slot);

  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit saved = limit;
  const auto handler = std::signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  ctx.gpr[4] ^= 1;  // the new state would differ
  ASSERT_EQ(savestate_request_save(0), 1);
  testing::internal::CaptureStderr();
  savestate_execute_pending(&ctx, pc);
  const std::string err = testing::internal::GetCapturedStderr();
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, handler);
  EXPECT_NE(err.find("savestate: SAVE FAILED slot 1 @ pc=0x80011210 -> " + slot.string()), std::string::npos) << err;
  EXPECT_EQ(savestate_take_save_failed(), 1);
  EXPECT_EQ(savestate_last_saved_pc(), 0u);
  EXPECT_TRUE(slurp(slot) == old);
  for (const auto& e : fs::directory_iterator(slot.parent_path()))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << "left beside the slot: " << e.path();
}

// A state whose resume pc is the exception vector is loaded, found not
// resumable, and undone.
TEST_F(Slots, LoadOfAnUnresumablePcIsUndone) {
  savestate_configure(tmp_.path().c_str(), psx_mem_bios_wordsum(), kEntry, "openbios", 0);
  PsxCpuContext& ctx = machine_->context();
  PsxCpuContext bad = ctx;
  bad.pc = 0xBFC00180u;
  psx_mem_ram()[0x20000] ^= 0x55;  // the state differs from the live machine
  char path[600];
  ASSERT_EQ(savestate_slot_path(2, path, sizeof path), 1);
  ASSERT_EQ(savestate_write_file(&bad, psx_mem_bios_wordsum(), kEntry, path), 1);
  psx_mem_ram()[0x20000] ^= 0x55;
  const std::vector<uint8_t> before = raw();
  ASSERT_TRUE(savestate_request_load(2));
  testing::internal::CaptureStderr();
  savestate_execute_pending(&ctx, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("savestate: LOAD FAILED slot 3 — resume pc=0xBFC00180 (null/undispatchable)"), std::string::npos)
      << err;
  EXPECT_EQ(savestate_take_load_failed(), 1);
  EXPECT_EQ(savestate_take_loaded(), 0);
  EXPECT_TRUE(raw() == before);
}

// The post-load probe counts VBlanks without GP0 traffic as stalled and
// reports where a stall ended and whether one was still open at the end.
TEST_F(Slots, PostLoadProbeReportsStalls) {
  setenv("PSX_POST_LOAD_PROBE", "1", 1);
  testing::internal::CaptureStderr();
  savestate_post_load_begin();
  ASSERT_EQ(savestate_post_load_probe_active(), 1);
  for (int i = 0; i < 300; ++i) {
    if (i == 10) psx_gpu_gp0_write(0);  // a GP0 word (NOP) ends the first stall
    savestate_post_load_probe_tick(0, 1);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("PSX_POST_LOAD_PROBE");
  EXPECT_EQ(savestate_post_load_probe_active(), 0);
  EXPECT_NE(err.find("savestate: post_load_probe armed (300 vblanks;"), std::string::npos) << err;
  EXPECT_NE(err.find("post_load_probe STALL_END at #11 after 10 vblanks"), std::string::npos) << err;
  EXPECT_NE(err.find("post_load_probe stall_pcs (end):"), std::string::npos) << err;
  EXPECT_NE(err.find("post_load_probe stall_pcs (done-still-stalled):"), std::string::npos) << err;
  EXPECT_NE(err.find("post_load_probe DONE: n=300 "), std::string::npos) << err;
}

// Each digest part covers its own piece of the machine: changing one piece
// changes that part only, and undoing the change gives the digest back.
TEST_F(Slots, DigestPartsCoverTheirPieces) {
  PsxCpuContext& ctx = machine_->context();
  auto parts = [&] {
    RbCoreDigests c{};
    rb_digest_core(&ctx, &c);
    uint32_t sio[5] = {};
    rb_digest_sio_parts(sio);
    return std::vector<std::pair<std::string, uint32_t>>{
        {"cpu", c.cpu}, {"clk", c.clk}, {"tim", c.tim}, {"ram", c.ram}, {"dirty", c.dirty},
        {"av", rb_digest_gpu()}, {"aux", rb_digest_aux()}, {"cd", rb_digest_cd()},
        {"spad", rb_digest_scratchpad()}, {"dma", rb_digest_dma()}, {"sioR", sio[0]}, {"sioP", sio[1]},
        {"sioM", sio[2]}, {"sioT", sio[3]}};
  };
  using Flip = void (*)(PsxCpuContext&);
  const struct {
    const char* part;
    Flip flip;
  } cases[] = {
      {"cpu", [](PsxCpuContext& c) { c.gpr[5] ^= 1; }},
      {"cpu", [](PsxCpuContext& c) { c.gte_ctrl[3] ^= 0x100; }},
      {"cpu", [](PsxCpuContext& c) { c.cop0[PSX_COP0_EPC] ^= 4; }},
      {"clk", [](PsxCpuContext&) { psx_irq_set_registers(psx_irq_stat(), psx_irq_mask() ^ 0x40); }},
      // I_MASK's upper half reads back as stored: the digest sees it too.
      {"clk", [](PsxCpuContext&) { psx_mmio_imask_restore(psx_mmio_imask_value() ^ 0x00100000u); }},
      {"ram", [](PsxCpuContext&) { psx_mem_ram()[0x1FFFF0] ^= 1; }},
      {"spad", [](PsxCpuContext&) { psx_mem_scratchpad()[1023] ^= 1; }},
      {"av", [](PsxCpuContext&) { psx_gpu_vram()[1024 * 511 + 1023] ^= 1; }},
      {"aux", [](PsxCpuContext&) { psx_spu_ram()[0x7FFFF] ^= 1; }},
  };
  const auto base = parts();
  for (const auto& c : cases) {
    c.flip(ctx);
    const auto changed = parts();
    for (size_t i = 0; i < base.size(); ++i)
      EXPECT_EQ(base[i].second != changed[i].second, base[i].first == c.part) << c.part << " vs " << base[i].first;
    c.flip(ctx);
    EXPECT_TRUE(parts() == base) << c.part;
  }
  // The copy's resume pc is in the cpu part; the self-check zeroes it.
  RbCoreDigests a{}, b{};
  PsxCpuContext copy = ctx;
  copy.pc = 0;
  rb_digest_core(&copy, &a);
  copy.pc = 0x80010000u;
  rb_digest_core(&copy, &b);
  EXPECT_NE(a.cpu, b.cpu);
  EXPECT_NE(a.core, b.core);
  EXPECT_EQ(a.ram, b.ram);
}

}  // namespace
