// The application's handlers for the debug command table: the liveness
// counters, the host frame and the translation's own sub-commands.
#include "app/debug/debug_commands.h"

#include "app/debug/debug_cmd_guest_trace.h"
#include "app/debug/debug_cmd_host.h"
#include "app/debug/debug_cmd_irq_args.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "core/bus_links.h"
#include "core/dispatch_miss.h"
#include "core/host_frame.h"
#include "core/memtrace.h"
#include "diag/debug_server.h"
#include "diag/debug_tables.h"
#include "diag/phase_sampler.h"
#include "diag/debug_trace.h"
#include "gte/pgxp.h"
#include "mods/mod_translate.h"
#include "psx_runtime.h"

namespace {

void cmd_ping(int32_t id, const char*) {
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"frame\":%llu,\"dispatch_miss_total\":%llu,\"dispatch_miss_unique\":%u,"
      "\"segment_miss_total\":%llu}",
      id, static_cast<unsigned long long>(host_frame_number),
      static_cast<unsigned long long>(trace_unknown_dispatch_total()), trace_unknown_dispatch_unique(),
      static_cast<unsigned long long>(psx_dispatch_miss_count()));
}

void cmd_frame(int32_t id, const char*) {
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"frame\":%llu}", id,
                            static_cast<unsigned long long>(host_frame_number));
}

// The translation writes JSON of its own; a text that did not fit its 1 MiB
// buffer is refused rather than sent cut short.
void cmd_xlate(int32_t id, const char* request) {
  constexpr int kSize = 1 << 20;
  char sub[32];
  if (!debug_server_arg(request, "sub", sub, sizeof sub)) std::strcpy(sub, "stats");
  char* text = static_cast<char*>(std::malloc(kSize));
  if (!text) {
    debug_server_reply_error(id, "oom");
    return;
  }
  const int n = TarnwheelV4::xlate_debug_command(sub, text, kSize);
  if (n >= kSize)
    debug_server_reply_error(id, "xlate text too large");
  else
    debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"xlate\":%s}", id, n > 0 ? text : "null");
  std::free(text);
}

}  // namespace

void app_debug_register_commands(void) {
  debug_server_register("ping", cmd_ping);
  debug_server_register("frame", cmd_frame);
  debug_server_register("xlate", cmd_xlate);
  app_debug_register_cpu_commands();
  app_debug_register_gpu_inspect_commands();
  app_debug_register_pgxp_commands();
  app_debug_register_ws_commands();
  app_debug_register_profile_commands();
  debug_cmd_host_register();
  debug_cmd_gl_register();
  debug_cmd_video_register();
  debug_cmd_shot_register();
  debug_cmd_pass_register();
  debug_cmd_irq_register();
  debug_cmd_cdrom_register();
  debug_cmd_sio_register();
  debug_cmd_spu_register();
  debug_cmd_freeze_register();
  app_debug_register_ring_commands();
  debug_cmd_threads_register();
  debug_cmd_dirtyram_register();
  debug_cmd_flow_register();
  debug_cmd_cardirq_register();
  debug_cmd_memwatch_register();
  debug_cmd_cycprobe_register();
  debug_cmd_input_register();
  debug_cmd_state_register();
  debug_cmd_dispatch_register();
  debug_cmd_overlay_register();
  debug_cmd_events_register();
  debug_server_set_access_marks(psx_dispatch_host_access_begin, psx_dispatch_host_access_end);
}

void app_debug_server_launch(int port) {
  app_debug_register_commands();
  debug_server_start(port);
  // The read watch is armed by the start (PSX_READ_WATCH): the bus logs
  // the record frame's RAM reads from here on.
  psx_bus_links.record_frame_read = debug_trace_settings().read_watch_active ? trace_record_frame_read : nullptr;
  int open = 0;
  debug_server_status(&open, nullptr, nullptr);
  // The geometry correction's log records carry the last store pc and the
  // frame (the low word of the host frame counter on this little-endian
  // host) once the server is up to read them.
  static_assert(std::endian::native == std::endian::little);
  if (open) pgxp_set_log_context(&psx_last_store_pc, reinterpret_cast<const uint32_t*>(&host_frame_number));
  // The phase sampler runs beside a listening server; the rings nothing
  // fills yet stay unallocated until first used.
  if (open) debug_server_phase_sampler_start();
}
