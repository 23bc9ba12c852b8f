// The diagnostic rings over a real run: the demo disc booted by the boot
// ROM with the ring links of the launch, the guest-cycle sampler installed
// in the scheduler and the per-frame debug hook called at every VBlank.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/launch/diag_rings_wiring.h"
#include "app/machine.h"
#include "bus/bus.h"
#include "core/bus_links.h"
#include "core/cpu_run.h"
#include "core/host_frame.h"
#include "core/sched.h"
#include "diag/device_trace.h"
#include "diag/diag_links.h"
#include "diag/diag.h"
#include "diag/event_ring.h"
#include "diag/frame_hook.h"
#include "diag/timing_ring.h"
#include "../support/temp_dir.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace {

constexpr uint64_t kFrames = 60;
uint64_t g_first_frame = 0;

void frame_hook() {
  if (!g_first_frame) g_first_frame = host_frame_number;
  debug_frame_hook();
  if (machine_frame_count() >= kFrames) psx_cpu_request_stop();
}

TEST(DiagRingsDemo, RingsFillOverTheDemo) {
  tw_test::TempDir dir{"tw-diagrings-demo-"};
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  static Machine machine;
  launch_install_diag_ring_links();
  machine.set_frame_hook(frame_hook);
  char error[512] = "";
  ASSERT_TRUE(machine.power_on(TW_BOOTROM, TW_DEMO_CUE, error, sizeof error)) << error;
  trace_event_clear();
  trace_gcp_reset();
  trace_dev_clear();
  trace_dev_set_armed(1);
  trace_parity_clear();
  trace_parity_configure(0, 0, 0, 0, nullptr, 0);
  trace_parity_set_armed(1);
  setenv("PSX_GCP_PERIOD", "4096", 1);  // the launch samples only when asked
  ASSERT_EQ(trace_gcp_init(), 4096u);
  trace_attach_cpu_context(&machine.context());
  const uint64_t start_cycle = psx_sched_now();
  const uint64_t timeline_before = trace_gpu_timeline_count();
  machine.run();
  trace_dev_set_armed(0);
  trace_parity_set_armed(0);
  ASSERT_EQ(machine_frame_count(), kFrames);
  const uint64_t end_frame = host_frame_number;

  // Frame history: one record per hooked frame, stamped with the host frame
  // the loop reached (the hook does not raise the counter itself).
  EXPECT_EQ(debug_frame_history_count(), end_frame + 1);
  EXPECT_EQ(debug_fingerprint_count(), kFrames);
  for (uint64_t f = g_first_frame; f <= end_frame; ++f) {
    DebugFrameRecord r{};
    ASSERT_EQ(debug_frame_history_get(f, &r), 1) << f;
    EXPECT_EQ(r.frame, static_cast<uint32_t>(f));
  }
  DebugFingerprintRecord first{}, last{};
  ASSERT_EQ(debug_fingerprint_get(0, &first), 1);
  ASSERT_EQ(debug_fingerprint_get(kFrames - 1, &last), 1);
  EXPECT_EQ(first.frame, g_first_frame + 1);
  EXPECT_EQ(last.frame, end_frame + 1);
  EXPECT_GT(last.cycle, first.cycle);
  char buf[1 << 16];
  const auto hist = nlohmann::json::parse(std::string(buf, static_cast<size_t>(debug_frame_history_json(buf, sizeof buf, 10))));
  ASSERT_EQ(hist.size(), 10u);
  EXPECT_EQ(hist.back()["frame"], end_frame);

  // The display ring holds the last frame: the demo's picture, not one colour.
  const auto png = dir.path() / "display.png";
  ASSERT_EQ(debug_display_ring_write_png(static_cast<uint32_t>(end_frame), png.c_str()), 1);
  int w = 0, h = 0, comp = 0;
  uint8_t* px = stbi_load(png.c_str(), &w, &h, &comp, 3);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  int differing = 0;
  for (int i = 1; i < w * h; ++i) differing += px[i * 3] != px[0] || px[i * 3 + 2] != px[2];
  EXPECT_GT(differing, w * h / 4);
  stbi_image_free(px);

  // Event ring: interrupts delivered, DMA kicked; the dump parses.
  EXPECT_GT(trace_event_total(), 100u);
  EXPECT_EQ(trace_event_dump_file(nullptr), static_cast<int64_t>(std::min<uint64_t>(trace_event_total(), 65536)));
  std::ifstream in(dir.path() / "event_ring.json");
  const auto events = nlohmann::json::parse(in);
  int delivered = 0, kicks = 0;
  for (const auto& e : events) {
    delivered += e["kind"] == "IRQ_DELIVER";
    kicks += e["kind"] == "DMA_KICK";
  }
  EXPECT_GT(delivered, 0);
  EXPECT_GT(kicks, 0);

  // The guest-cycle sampler covered the run: the weights add up to the
  // cycles run, one period each.
  const uint64_t cycles = psx_sched_now() - start_cycle;
  uint64_t weight = 0;
  for (uint64_t s = trace_gcp_oldest(); s < trace_gcp_total(); ++s) {
    TraceGcpRecord r{};
    ASSERT_EQ(trace_gcp_get(s, &r), 1);
    weight += r.weight;
  }
  EXPECT_NEAR(static_cast<double>(weight * 4096), static_cast<double>(cycles), 3 * 4096.0);

  // VBlank interrupts in the device trace; VBlank on the GPU timeline.
  TraceDevRecord dev[8];
  ASSERT_GT(trace_dev_copy_recent(dev, 8), 0u);
  EXPECT_GE(trace_dev_count(), kFrames);
  EXPECT_GT(trace_gpu_timeline_count(), timeline_before + kFrames);
  // Function entries of the dispatcher reach the parity trace.
  TraceParityRecord entry[1];
  ASSERT_EQ(trace_parity_copy_recent(entry, 1), 1u) << trace_parity_count();
  EXPECT_EQ(entry[0].kind, 0u);
  EXPECT_EQ(entry[0].pc, entry[0].target);

  // Guest stores reach a watched word through the bus while the trace is
  // armed, and leave the bus's plain-store path alone once it is disarmed.
  const uint32_t watch[1] = {0x80001F00};
  trace_parity_clear();
  trace_parity_configure(0, 0, 0, 0, watch, 1);
  trace_parity_set_armed(1);
  EXPECT_NE(psx_bus_links.parity_watch_write, nullptr);
  psx_last_store_pc = 0x80012340;
  psx_bus_write16(0x80001F02, 0x1234);
  trace_parity_transition(0, 0x80003000, 0, 0, 0x80003000, [](PsxCpuContext*, uint32_t) { return 0u; }, nullptr);
  TraceParityRecord watched[1];
  ASSERT_EQ(trace_parity_copy_recent(watched, 1), 1u);
  EXPECT_EQ(watched[0].last_write_pc[0], 0x80012340u);
  trace_parity_set_armed(0);
  EXPECT_EQ(psx_bus_links.parity_watch_write, nullptr);
  trace_attach_cpu_context(nullptr);
  psx_sched_set_periodic(0, nullptr);
  unsetenv("PSX_GCP_PERIOD");
  diag_set_ring_links(nullptr);
}

// One scheduler step that ends 10,000 cycles past the sample point stands
// for three sample periods: one record of weight 3.
TEST(DiagRingsDemo, SchedulerStepPastTheSamplePointWeighsThree) {
  psx_sched_reset();
  trace_gcp_reset();
  psx_sched_set_periodic(4096, trace_gcp_sample);
  psx_sched_add_cycles(1);
  psx_sched_sync();  // the first sample point is set, nothing sampled
  EXPECT_EQ(trace_gcp_total(), 0u);
  const uint64_t point = psx_sched_now() + 4096;
  psx_sched_add_cycles(static_cast<uint32_t>(point + 10000 - psx_sched_now()));
  psx_sched_sync();
  ASSERT_EQ(trace_gcp_total(), 1u);
  TraceGcpRecord r{};
  ASSERT_EQ(trace_gcp_get(0, &r), 1);
  EXPECT_EQ(r.weight, 3u);
  EXPECT_EQ(r.cycle, point + 10000);
  psx_sched_set_periodic(0, nullptr);
}

}  // namespace
