// A save state of the running demo through a slot file, saved and loaded
// with the hotkey action: the save and the
// load happen at the interrupt service's safe points, the load restarts the
// guest at the restored pc, and the 60 frames after the load are the same
// machine, frame by frame, as the 60 frames after the save.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../../support/temp_dir.h"
#include "app/machine.h"
#include "bus/bus.h"
#include "core/cpu_run.h"
#include "core/exc.h"
#include "gpu/gpu.h"
#include "spu/spu.h"
#include "state/savestate.h"
#include "state/savestate_slots.h"
#include "state/netplay_interfaces.h"
#include "util/crc32.h"

namespace {

constexpr uint32_t kEntry = 0x80010000u;
constexpr uint64_t kSaveAt = 60;
constexpr size_t kFrames = 60;

Machine* g_machine = nullptr;
std::vector<std::string> g_toasts;

// The machine at a VBlank: registers, cycle counter, RAM, scratchpad, VRAM
// and sound RAM.
uint32_t machine_hash() {
  const PsxCpuContext& c = g_machine->context();
  uint32_t h = 0xFFFFFFFFu;
  h = crc32_update(h, reinterpret_cast<const uint8_t*>(c.gpr), sizeof c.gpr);
  h = crc32_update(h, reinterpret_cast<const uint8_t*>(&psx_cycle_count), 8);
  h = crc32_update(h, psx_mem_ram(), psx_mem_ram_size());
  h = crc32_update(h, psx_mem_scratchpad(), 1024);
  h = crc32_update(h, reinterpret_cast<const uint8_t*>(psx_gpu_vram()), 1024 * 512 * 2);
  h = crc32_update(h, psx_spu_ram(), psx_spu_ram_size());
  return ~h;
}

enum class Phase { Run, Saving, AfterSave, Loading, AfterLoad, Done };
struct Trace {
  Phase phase = Phase::Run;
  std::vector<uint32_t> after_save, after_load;
} g_trace;

void frame_hook() {
  Trace& t = g_trace;
  switch (t.phase) {
    case Phase::Run:
      if (machine_frame_count() == kSaveAt) {
        savestate_hotkey_set_slot(3);  // the save-state menu's current slot
        ASSERT_EQ(savestate_hotkey_slot_action(1), 1);
        t.phase = Phase::Saving;
      }
      break;
    case Phase::Saving:
      if (!savestate_request_pending()) t.phase = Phase::AfterSave;
      [[fallthrough]];
    case Phase::AfterSave:
      if (t.phase != Phase::AfterSave) break;
      t.after_save.push_back(machine_hash());
      if (t.after_save.size() == kFrames) {
        ASSERT_EQ(savestate_hotkey_slot_action(0), 1);
        t.phase = Phase::Loading;
      }
      break;
    case Phase::Loading:
      // The load restarted the guest; this VBlank is the first one after it.
      if (savestate_request_pending()) break;
      t.phase = Phase::AfterLoad;
      [[fallthrough]];
    case Phase::AfterLoad:
      t.after_load.push_back(machine_hash());
      if (t.after_load.size() == kFrames) {
        t.phase = Phase::Done;
        psx_cpu_request_stop();
      }
      break;
    case Phase::Done: psx_cpu_request_stop(); break;
  }
  if (machine_frame_count() > 600) psx_cpu_request_stop();
}

TEST(StateDemo, SlotRoundTripReplaysTheNextSixtyFrames) {
  tw_test::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  static Machine machine;
  g_machine = &machine;
  machine.set_frame_hook(frame_hook);
  char error[512] = "";
  ASSERT_TRUE(machine.power_on(TW_BOOTROM, TW_DEMO_CUE, error, sizeof error)) << error;
  psx_hle_set_scheduler_default(1);  // the launch's default
  savestate_slots_reset();
  const std::string root = (dir.path() / "states").string();
  savestate_configure(root.c_str(), psx_mem_bios_wordsum(), kEntry, "openbios", 0);
  g_toasts.clear();
  rewind_osd_set_toast_observer([](const char* text, uint32_t ms) {
    g_toasts.push_back(std::string(text) + "/" + std::to_string(ms));
  });
  machine.run();
  rewind_osd_set_toast_observer(nullptr);
  EXPECT_EQ(g_toasts, (std::vector<std::string>{"Saved slot 4/2000", "Loaded slot 4/2000"}));

  ASSERT_EQ(g_trace.phase, Phase::Done) << "frames seen " << machine_frame_count();
  char path[600];
  ASSERT_EQ(savestate_slot_path(3, path, sizeof path), 1);
  EXPECT_EQ(std::string(path), root + "/openbios/state_80010000_slot04.pst");
  EXPECT_EQ(savestate_slot_exists(3), 1);
  EXPECT_NE(savestate_last_saved_pc(), 0u);
  EXPECT_EQ(savestate_take_loaded(), 1);
  ASSERT_EQ(g_trace.after_save.size(), kFrames);
  ASSERT_EQ(g_trace.after_load.size(), kFrames);
  for (size_t i = 0; i < kFrames; ++i)
    EXPECT_EQ(g_trace.after_load[i], g_trace.after_save[i]) << "frame " << i << " after the load";
  // The picture moves over those frames (the comparison is not of a still).
  EXPECT_NE(g_trace.after_save.front(), g_trace.after_save.back());
  // The thumbnail beside the slot, in the BIOS folder.
  EXPECT_TRUE(std::filesystem::exists(root + "/openbios/state_80010000_slot04.thumb"));
  std::vector<uint32_t> thumb(128 * 96);
  EXPECT_EQ(savestate_thumb_read(3, thumb.data(), 128, 96), 1);
  EXPECT_EQ(savestate_thumb_read(3, thumb.data(), 64, 48), 0);
}

}  // namespace
