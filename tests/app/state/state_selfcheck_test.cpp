// The rollback self-check on the demo: a window of 4 frames is recorded,
// restored and replayed; the demo is deterministic, so the window passes,
// and with fault injection replay 2 reports exactly one cold mismatch, in
// the RAM digest at the middle of the window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "../../support/temp_dir.h"
#include "app/machine.h"
#include "bus/bus.h"
#include "core/cpu_run.h"
#include "core/dispatch_miss.h"
#include "core/exc.h"
#include "core/irq.h"
#include "state/savestate_slots.h"
#include "state/selfcheck.h"

namespace {

constexpr uint32_t kEntry = 0x80010000u;
constexpr uint64_t kSafePointEvery = 16384;  // idle services between periodic safe points

// The host frame: the self-check's frame step, then its present hook. The
// demo reaches the interrupt service's periodic safe point about every 240
// frames, so windows are held (as a menu would hold them) until one is near.
bool g_save_during_record = false;

void frame_hook() {
  if (g_save_during_record && rb_selfcheck_window_active() && !rb_selfcheck_replaying() &&
      !savestate_request_pending())
    savestate_request_save(0);
  if (rb_selfcheck_passes() + rb_selfcheck_fails() >= 1 || machine_frame_count() > 1500 ||
      (g_save_during_record && !rb_selfcheck_window_active() && savestate_request_pending())) {
    psx_cpu_request_stop();
    return;
  }
  psx_dispatch_set_game_entered(1);  // the launch's game-entry hook
  const uint64_t to_safe_point = kSafePointEvery - psx_irq_idle_service_count() % kSafePointEvery;
  rb_selfcheck_frame(to_safe_point > 500 ? 1 : 0);
  rb_selfcheck_on_present();
}

std::string run_window(bool fault, bool save_during_record = false) {
  g_save_during_record = save_during_record;
  tw_test::TempDir dir;
  EXPECT_EQ(chdir(dir.path().c_str()), 0);
  setenv("PSX_RB_SELFCHECK", "1", 1);
  setenv("PSX_RB_SELFCHECK_SPAN", "4", 1);
  setenv("PSX_RB_SELFCHECK_FAULT", fault ? "1" : "0", 1);
  static Machine machine;
  machine.set_frame_hook(frame_hook);
  char error[512] = "";
  EXPECT_TRUE(machine.power_on(TW_BOOTROM, TW_DEMO_CUE, error, sizeof error)) << error;
  psx_hle_set_scheduler_default(1);
  savestate_slots_reset();
  savestate_configure((dir.path() / "states").c_str(), psx_mem_bios_wordsum(), kEntry, "openbios", 0);
  testing::internal::CaptureStderr();
  rb_selfcheck_init(&machine.context(), psx_mem_bios_wordsum(), kEntry);
  machine.run();
  const std::string out = testing::internal::GetCapturedStderr();
  return out;
}

TEST(Selfcheck, DemoWindowPasses) {
  const std::string out = run_window(false);
  EXPECT_NE(out.find("tarnwheel: selfcheck enabled interval=600 span=4 fault=0 prime=1"), std::string::npos) << out;
  EXPECT_NE(out.find("ambient-prime done"), std::string::npos) << out;
  EXPECT_NE(out.find("tarnwheel: selfcheck win#1 PASS warm-resim(#2vs#3) 4/4; cold(#1vs#2) mismatched=0/4; "
                     "restore-drift 0/4 (pass=1 fail=0)"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("aborted"), std::string::npos) << out;
}

TEST(Selfcheck, InjectedFaultIsOneColdMismatchInRam) {
  const std::string out = run_window(true);
  EXPECT_NE(out.find("tarnwheel: selfcheck win#1 fault injected idx=2"), std::string::npos) << out;
  EXPECT_NE(out.find("tarnwheel: selfcheck win#1 COLD idx=2 parts=ram "), std::string::npos) << out;
  // Replay 3 matches replay 2: the window passes with the one cold mismatch.
  EXPECT_NE(out.find("tarnwheel: selfcheck win#1 PASS warm-resim(#2vs#3) 4/4; cold(#1vs#2) mismatched=1/4; "
                     "restore-drift 0/4 (pass=1 fail=0)"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("DIVERGE"), std::string::npos) << out;
}

TEST(Selfcheck, UserSaveDuringRecordAbortsTheWindow) {
  const std::string out = run_window(false, true);
  EXPECT_NE(out.find("tarnwheel: selfcheck win#1 aborted (user savestate during record)"), std::string::npos) << out;
  EXPECT_EQ(out.find("PASS"), std::string::npos) << out;
}

TEST(Selfcheck, SettingsAreClamped) {
  const struct {
    const char* var;
    const char* value;
    uint32_t RbSelfcheckSettings::*field;
    uint32_t want;
  } cases[] = {
      {"PSX_RB_SELFCHECK_SPAN", "200", &RbSelfcheckSettings::span, 120},
      {"PSX_RB_SELFCHECK_SPAN", "2", &RbSelfcheckSettings::span, 4},
      {"PSX_RB_SELFCHECK_INTERVAL", "5", &RbSelfcheckSettings::interval, 120},
      {"PSX_RB_SELFCHECK_PRIME", "9", &RbSelfcheckSettings::prime, 4},
      {"PSX_RB_SELFCHECK_MASH_RATE", "0", &RbSelfcheckSettings::mash_rate, 1},
      {"PSX_RB_SELFCHECK_MASH_SEED", "0", &RbSelfcheckSettings::mash_seed, 1},
  };
  for (const auto& c : cases) {
    setenv(c.var, c.value, 1);
    EXPECT_EQ(rb_selfcheck_read_settings().*c.field, c.want) << c.var << "=" << c.value;
    unsetenv(c.var);
  }
}

}  // namespace
