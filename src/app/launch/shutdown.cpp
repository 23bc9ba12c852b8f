/*
 * Ends a run in one of two ways. app_run_end records where the guest stopped, prints the
 * completion lines, stops the services and closes the window; app_final_teardown serves a run that
 * ended before the guest started and also resets the netplay and presentation state, so that the
 * process can go on. Both announce their stages through step(), which an observer can follow. The
 * exit trace reads guest memory through the context, so it is written before anything is torn
 * down.
 */
#include "app/launch/shutdown.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "app/launch/launch.h"
#include "app/input/controllers.h"
#include "app/input/mouse_policy.h"
#include "app/frame/host_frame.h"
#include "app/input/host_keymap.h"
#include "app/launch/bios_choice.h"
#include "app/launch/devices.h"
#include "app/launch/disc_choice.h"
#include "app/launch/netplay_front.h"
#include "app/launch/netplay_gate.h"
#include "app/launch/video_options.h"
#include "app/launch/window.h"
#include "bus/memcard.h"
#include "core/cpu_run.h"
#include "core/dispatch_miss.h"
#include "core/precise.h"
#include "diag/diag.h"
#include "gl/display_modes.h"
#include "gl/gl_settings.h"
#include "gl/gl_rt.h"
#include "gpu/sw_raster.h"
#include "overlay/overlay_autocompile.h"
#include "overlay/overlay_capture.h"
#include "platform/atomic_file.h"
#include "spu/audio_output.h"
#include "state/netplay_options.h"

namespace {

AppShutdownObserver g_observer = nullptr;

// Steps are announced before their work is done, so the last name an observer saw is the stage
// that was running.
void step(const char* name) {
  if (g_observer) g_observer(name);
}

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would have had, so a longer text is cut: 300
  // appends the 255 characters that fit before the terminator. A negative result, an encoding
  // error, appends nothing.
  if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// The audio stream (clear, close) and the resampler's buffers.
void close_audio() {
  step("audio");
  audio_output_shutdown();
}

}  // namespace

void app_shutdown_set_observer(AppShutdownObserver fn) { g_observer = fn; }

std::string app_exit_trace_text(const PsxCpuContext& ctx) {
  std::string out;
  const uint32_t sp = ctx.gpr[29];
  const uint64_t seq = psx_dispatch_fntrace_count();
  appendf(out,
          "{\n  \"final_pc\": \"0x%08X\",\n  \"final_ra\": \"0x%08X\",\n  \"final_sp\": \"0x%08X\",\n"
          "  \"fntrace_seq\": %llu,\n  \"tail\": [\n",
          ctx.pc, ctx.gpr[31], sp, static_cast<unsigned long long>(seq));
  // With 200 calls traced, n is 128 and the loop reads records 72 to 199; with 5 it reads 0 to 4,
  // and with none the tail stays an empty array.
  const uint64_t n = seq < 128 ? seq : 128;
  for (uint64_t k = 0; k < n; ++k) {
    const uint64_t s = seq - n + k;
    PsxFnTraceRecord r{};
    psx_dispatch_fntrace_get(s, &r);
    appendf(out,
            "    {\"seq\":%llu,\"frame\":%u,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
            "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\"}%s\n",
            static_cast<unsigned long long>(s), r.frame, r.target, r.ra, r.sp, r.a0, r.a1, k + 1 < n ? "," : "");
  }
  out += "  ],\n  \"stack\": [\n";
  const uint32_t base = sp & ~3u;
  for (int off = -64; off <= 92; off += 4) {
    // The negative offsets rely on unsigned wrap-around: adding -64 converted to uint32_t
    // subtracts 64 from the base.
    const uint32_t addr = base + static_cast<uint32_t>(off);
    // A context without a read function still gives all 40 entries, each with the value 0.
    const uint32_t val = ctx.read32 ? ctx.read32(addr) : 0;
    appendf(out, "    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", addr, val, off < 92 ? "," : "");
  }
  out += "  ]\n}\n";
  return out;
}

void app_write_exit_trace(const PsxCpuContext& ctx) {
  const std::string text = app_exit_trace_text(ctx);
  atomic_write_file(kExitTraceFile, text.data(), text.size());
}

void app_shutdown_services(void) {
  // A quit from a hotkey or the window exits right after this: no GL call
  // may still run on the render or present thread then.
  gl_stop_render_thread();
  step("mouse");
  input_mouse_reset();
  step("netplay_rewind_hooks");
  netplay_shutdown_hook();
  rewind_shutdown_hook();
  // The cards are flushed ahead of the compile job, capture store and audio steps, so a stall in
  // one of those cannot cost the player unsaved card data.
  step("memcards");
  psx_memcard_flush_all();
  step("autocompile");
  autocompile_shutdown();
  step("overlay_capture");
  overlay_capture_stop_writer();
  overlay_capture_shutdown_preserve();
  overlay_capture_dump("shutdown-or-manual");
  close_audio();
  step("controllers");
  input_close_controllers();
  step("debug_server");
  debug_server_stop();
}

int32_t app_final_teardown(void) {
  step("swap_interval");
  // The lock-step entry paced without vsync: the normal interval is back.
  DisplayPacingFlags& pacing = display_pacing_flags();
  // The flag is lowered first and the interval applied while the window is still open;
  // launch_close_window comes further down. A run that never armed lock-step leaves the interval
  // alone.
  if (pacing.lockstep_armed) {
    pacing.lockstep_armed = false;
    display_apply_swap_interval();
  }
  step("netplay_rewind_hooks");
  netplay_shutdown_hook();
  rewind_shutdown_hook();
  step("memcards");
  psx_memcard_flush_all();
  close_audio();
  step("controllers");
  input_close_controllers();
  // There is no separate renderer call: launch_close_window shuts OpenGL down before it destroys
  // the window. It also calls audio_output_shutdown again after close_audio, so that function has
  // to accept a second call.
  step("renderers");
  step("window");
  launch_close_window();
  step("presentation_modes");
  netplay_front_clear_modes();
  LaunchVideoState& video = launch_video_state();
  // These flags live as long as the process. Left set, they would carry the netplay presentation
  // mode into whatever this process runs next.
  video.dual_raster = video.netplay_sim = false;
  set_cpu_auth_dual(0);
  sw_raster_set_authoritative(0);
  step("netplay_teardown");
  // The answer is kept while the lobby hook runs and the stop request is cleared, and is returned
  // last. A request left pending would still be set when the next guest run starts.
  const int32_t answer = netplay_teardown();
  netplay_lobby_hook();
  psx_cpu_clear_stop_request();
  return answer;
}

int app_run_end(const PsxCpuContext& ctx) {
  step("exit_trace");
  app_write_exit_trace(ctx);
  // The halt comes after the trace is on disk and before any service stops, so the halted process
  // still has its debug server and guest state.
  if (app_env_switch("PSX_EXIT_HALT"))
    crash_fatal_halt("top-level dispatch returned PC=0 (abnormal boot exit \xE2\x80\x94 inspect live)");
  std::printf("tarnwheel runtime: execution completed, PC=0x%08X\n", ctx.pc);
  const PsxSliceStats s = psx_interp_precise_slice_stats();
  std::printf(
      "tarnwheel runtime: [slice diag] slice_fired=%llu slice_irq_taken=%llu dirty_insns=%llu exit_pc=0x%08X "
      "reason=%u iter=%u dispatchable=%u dirty=%u in_text=%u want=%u\n",
      static_cast<unsigned long long>(s.slices), static_cast<unsigned long long>(s.interrupts), 0ull, s.exit_pc,
      s.reason, s.iterations, unsigned{s.dispatchable}, unsigned{s.dirty}, unsigned{s.in_text},
      unsigned{s.deliverable_at_entry});
  // Flushed before the shutdown begins, so the completion lines are out even if a later step
  // hangs.
  std::fflush(stdout);
  step("shutdown_services");
  app_shutdown_services();
  step("renderers");
  step("window");
  launch_close_window();
  return 0;
}
