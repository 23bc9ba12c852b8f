// Debug commands over the movie decoder and the injected pad input: the
// MDEC snapshot and its (empty) trace, the movie-skip state, the pad
// overrides (set_input, press, clear_input, pad_status), the rewind status,
// the scripted input route, the turbo flag and the one-shot dirty-break
// window. The override, route, turbo and window state is the debug tables'
// (diag/debug_tables.h); the pad path does not read it, so these commands
// change what pad_status and the route status report, not the emulated pads.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app/frame/accessors.h"
#include "app/debug/debug_cmd_irq_args.h"
#include "app/debug/debug_commands.h"
#include "bus/mdec.h"
#include "bus/pad.h"
#include "cdrom/cdrom.h"
#include "cdrom/cdrom_diag.h"
#include "core/host_frame.h"
#include "core/irq.h"
#include "diag/debug_server.h"
#include "diag/debug_tables.h"
#include "state/netplay_interfaces.h"

namespace {

using ull = unsigned long long;

// Answers debug-server requests that read or set the debug input tables and the dirty-break
// window, and that report decoder, disc and rewind state. A handler gets the request id and the
// raw request text, picks its arguments out by key and replies under the same id. The handlers
// keep no state of their own: overrides, route and turbo sit in debug_input_state(), the window in
// debug_trace_settings(), so a later status command shows what an earlier one stored. A route is
// cleared, appended to and then started, and append is refused while it is active. Setters check
// their arguments before the first write, so a refused request leaves the tables as they were.
constexpr const char* kPadTypeError = "pad_type must be -1 (automatic), 0, 1, or 2";
// Four axis bytes of 0x80 (128), the same centre value that set_port0_axes gives to an axis the
// request leaves out.
constexpr uint32_t kCentredAxes = 0x80808080u;

// A byte argument: negative or absent keeps def, above 255 gives 255.
int byte_arg(const char* request, const char* key, int def) {
  // The -1 default makes an absent key and a negative value look the same, so both fall back to
  // def. With def 128, a request of 300 gives 255 and one of -5 gives 128.
  const long v = debug_cmd_int(request, key, -1);
  if (v < 0) return def;
  return static_cast<int>(std::min(v, 255L));
}

// Axis i lands in bits 8*i to 8*i+7, so the first axis (lx) is the lowest byte. {0, 128, 255, 128}
// packs to 0x80FF8000. The cast to unsigned comes before the shift, because shifting a signed byte
// value by 24 could reach the sign bit.
uint32_t pack_axes(const int axes[4]) {
  uint32_t out = 0;
  for (int i = 0; i < 4; ++i) out |= static_cast<uint32_t>(axes[i] & 0xFF) << (8 * i);
  return out;
}

// The inverse of pack_axes, written as a JSON array in lx, ly, rx, ry order: 0x80FF8000 becomes
// [0,128,255,128]. The longest result, four three-digit numbers, is 17 characters, well within the
// 40-byte buffers of cmd_pad_status.
void axes_array(uint32_t packed, char* out, size_t size) {
  std::snprintf(out, size, "[%u,%u,%u,%u]", packed & 0xFF, (packed >> 8) & 0xFF, (packed >> 16) & 0xFF,
                packed >> 24);
}

// The first pad's forced sticks from lx, ly, rx, ry (set_input and press).
void set_port0_axes(const char* request) {
  static const char* const kKeys[4] = {"lx", "ly", "rx", "ry"};
  DebugInputState& s = debug_input_state();
  int axes[4];
  bool any = false;
  // One axis given is enough to force all four, with the missing ones centred. A request with just
  // lx=0 stores 0x80808000 and sets port0_analog_set. With no axis given the flag drops to 0, so a
  // new set_input or press also ends sticks forced by an earlier one.
  for (int i = 0; i < 4; ++i) {
    const long v = debug_cmd_int(request, kKeys[i], -1);
    any |= v >= 0;
    axes[i] = v < 0 ? 128 : static_cast<int>(std::min(v, 255L));
  }
  s.port0_analog_set = any ? 1 : 0;
  s.port0_analog = pack_axes(axes);
}

// Puts the first pad's override back to its unset values, where -1 marks "no buttons" and "no pad
// type". Shared by clear_input and input_route_start, so a route begins without a leftover manual
// override. Trigger and host-layer fields are not touched here.
void clear_port0(DebugInputState& s) {
  s.port0_buttons = -1;
  s.port0_frames = 0;
  s.pad_type = -1;
  s.port0_analog_set = 0;
  s.port0_analog = kCentredAxes;
}

// ---- MDEC and movies ------------------------------------------------------------

void cmd_mdec_state(int32_t id, const char*) {
  PsxMdecSnapshot m{};
  psx_mdec_state_snapshot(&m);
  // Full needs a busy decoder and a nonzero capacity. Without the capacity test, a count of 0
  // against a capacity of 0 would satisfy count >= capacity and be reported as full.
  const unsigned input_full = m.busy && m.capacity != 0 && m.count >= m.capacity;
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"command\":\"0x%08X\",\"expected_halfwords\":%u,\"input_count\":%u,"
      "\"output_size\":%u,\"output_pos\":%u,\"output_depth\":%u,\"output_signed\":%u,\"output_bit15\":%u,"
      "\"busy\":%u,\"input_full\":%u,\"enable_dma_in\":%u,\"enable_dma_out\":%u,\"last_status\":\"0x%08X\","
      "\"decode_macroblocks\":%u,\"decode_blocks\":%u,\"decode_stop_reason\":%u,\"decode_input_pos\":%u,"
      "\"decode_input_end\":%u,\"dma_in_words\":%u,\"dma_out_words\":%u,\"dma_read_underflows\":%u,"
      "\"trace_total\":%u}",
      id, m.command, m.capacity, m.count, m.out_length, m.out_position, unsigned{m.depth}, unsigned{m.signed_flag},
      unsigned{m.bit15_flag}, unsigned{m.busy}, input_full, unsigned{m.in_enable}, unsigned{m.out_enable},
      m.last_status, m.macroblocks, m.blocks, m.end_reason, m.consumed, m.supplied, m.dma_words, m.data_reads,
      m.reads_past_end, psx_mdec_trace_count());
}

// The decoder keeps no trace records in this build (its count stays 0), so
// the window is reported with an empty list.
void cmd_mdec_trace(int32_t id, const char* request) {
  // The window arithmetic treats the trace as a ring of 4096 with the newest 256 as the default
  // view. A total of 5000 would give oldest 904, seq_lo 4744 and seq_hi 5000; a total of 0 gives 0
  // for each default. The comparisons come before the subtractions because the unsigned values
  // would wrap below zero.
  const uint64_t total = psx_mdec_trace_count();
  const uint64_t oldest = total >= 4096 ? total - 4096 : 0;
  bool has_lo = false, has_hi = false;
  long lo = debug_cmd_int(request, "seq_lo", 0, &has_lo);
  long hi = debug_cmd_int(request, "seq_hi", 0, &has_hi);
  uint64_t seq_lo = has_lo && lo >= 0 ? static_cast<uint64_t>(lo) : (total >= 256 ? total - 256 : 0);
  uint64_t seq_hi = has_hi && hi >= 0 ? static_cast<uint64_t>(hi) : total;
  // Requested bounds are cut to what the ring could hold: the lower one is raised to oldest, the
  // upper one lowered to total. A seq_lo above total is passed through unchanged.
  seq_lo = std::max(seq_lo, oldest);
  seq_hi = std::min(seq_hi, total);
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[],"
      "\"emitted\":0}",
      id, static_cast<ull>(total), static_cast<ull>(oldest), static_cast<ull>(seq_lo), static_cast<ull>(seq_hi));
}

void cmd_mdec_trace_clear(int32_t id, const char*) {
  psx_mdec_trace_clear();
  debug_cmd_reply_ok(id);
}

void cmd_fmv_state(int32_t id, const char*) {
  int enabled = 0;
  uint32_t table = 0, movie = 0, no_xa = 0;
  const char* path = nullptr;
  app_fmv_skip_state(&enabled, &table, &movie, &no_xa, &path);
  // At most 1,023 characters of escaped text, never ending inside an escape.
  char escaped[1024];
  debug_json_escape_into(escaped, sizeof escaped, path ? path : "(null)");
  PsxMdecSnapshot m{};
  // The macroblock and output-word figures come from this snapshot, while the decode count and the
  // CD-ROM figures are asked for separately while the reply is being built.
  psx_mdec_state_snapshot(&m);
  PsxIrqDeliveryStats d{};
  psx_irq_get_delivery_stats(&d);
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"config_path\":\"%s\",\"auto_skip_fmv\":%d,\"fmv_skip_no_xa_hold\":%d,"
      "\"fmv_skip_total_table\":%u,\"fmv_skip_movie_id\":\"0x%08X\",\"mdec_decode_count\":%u,"
      "\"mdec_decode_macroblocks\":%u,\"mdec_dma_out_words\":%u,\"xa_stream_active\":%d,\"cd_dataready_fires\":%llu,"
      "\"cd_irq_delivered\":%llu,\"pad1\":\"0x%04X\"}",
      id, escaped, enabled, static_cast<int>(no_xa), table, movie, psx_mdec_decode_count(), m.macroblocks,
      m.data_reads, psx_cdrom_xa_stream_active(), static_cast<ull>(psx_cdrom_dataready_fires()),
      static_cast<ull>(d.cdrom_deliveries), unsigned{psx_pad_buttons()});
}

// ---- Pad overrides ----------------------------------------------------------------

void cmd_set_input(int32_t id, const char* request) {
  DebugInputState& s = debug_input_state();
  char layer[17];
  // layer=host writes a separate set of fields and returns, so the port overrides stay as they
  // were. Here buttons is optional and starts as 0xFFFF, the idle word of an active-low pad,
  // whereas the port path below insists on it.
  if (debug_server_arg(request, "layer", layer, sizeof layer) && std::strcmp(layer, "host") == 0) {
    uint32_t buttons = 0xFFFF;
    debug_cmd_hex(request, "buttons", &buttons);
    const int axes[4] = {byte_arg(request, "lx", 128), byte_arg(request, "ly", 128), byte_arg(request, "rx", 128),
                         byte_arg(request, "ry", 128)};
    s.host_buttons = static_cast<uint16_t>(buttons);
    s.host_axes = pack_axes(axes);
    // Absent triggers rest at 0, unlike the sticks, which rest at 128.
    s.host_lt = static_cast<uint8_t>(byte_arg(request, "lt", 0));
    s.host_rt = static_cast<uint8_t>(byte_arg(request, "rt", 0));
    s.host_layer_set = 1;
    debug_cmd_reply_ok(id);
    return;
  }
  uint32_t buttons = 0;
  if (!debug_cmd_hex(request, "buttons", &buttons)) return debug_server_reply_error(id, "missing buttons");
  const long pad_type = debug_cmd_int(request, "pad_type", -1);
  // The pad type is checked before the port is looked at, so a bad value is refused for port 2 as
  // well, although only the first pad's branch stores it.
  if (pad_type < -1 || pad_type > 2) return debug_server_reply_error(id, kPadTypeError);
  // Only the value 2 selects the second pad; 0, 1, any other number or an absent key goes on to
  // the first. The second pad's override has buttons and frames but no sticks, triggers or type.
  if (debug_cmd_int(request, "port", 0) == 2) {
    s.port1_buttons = static_cast<int32_t>(buttons & 0xFFFF);
    s.port1_frames = 0;
    debug_cmd_reply_ok(id);
    return;
  }
  s.pad_type = static_cast<int32_t>(pad_type);
  s.port0_buttons = static_cast<int32_t>(buttons);
  // set_input stores 0 frames where press stores a count, so pad_status can tell the two kinds of
  // override apart.
  s.port0_frames = 0;
  set_port0_axes(request);
  const long lt = debug_cmd_int(request, "lt", -1), rt = debug_cmd_int(request, "rt", -1);
  // Either trigger makes the pair count as set, and the clamp turns a missing one from -1 into 0.
  // For example lt=300 without rt stores 255 and 0. With neither given the flag is cleared and
  // both bytes become 0.
  s.trigger_set = (lt >= 0 || rt >= 0) ? 1 : 0;
  s.trigger_lt = static_cast<uint8_t>(std::clamp(lt, 0L, 255L));
  s.trigger_rt = static_cast<uint8_t>(std::clamp(rt, 0L, 255L));
  debug_cmd_reply_ok(id);
}

// Like the port path of set_input, but with a frame count (2 unless given) and without changing
// the trigger fields. The -1 default doubles as the missing mark, so a negative buttons value gets
// the "missing buttons" error.
void cmd_press(int32_t id, const char* request) {
  DebugInputState& s = debug_input_state();
  const long buttons = debug_cmd_int(request, "buttons", -1);
  if (buttons < 0) return debug_server_reply_error(id, "missing buttons");
  const long pad_type = debug_cmd_int(request, "pad_type", -1);
  if (pad_type < -1 || pad_type > 2) return debug_server_reply_error(id, kPadTypeError);
  const int32_t frames = static_cast<int32_t>(debug_cmd_int(request, "frames", 2));
  if (debug_cmd_int(request, "port", 0) == 2) {
    s.port1_buttons = static_cast<int32_t>(buttons & 0xFFFF);
    s.port1_frames = frames;
  } else {
    s.pad_type = static_cast<int32_t>(pad_type);
    s.port0_buttons = static_cast<int32_t>(buttons);
    s.port0_frames = frames;
    set_port0_axes(request);
  }
  debug_cmd_reply_ok(id);
}

// Resets overrides by port. Port 2 clears just the second pad and returns. An absent port or port
// 0 clears both pads, and another number, such as 1, leaves the second pad alone. Except for port
// 2, the route is also halted and the host layer reset.
void cmd_clear_input(int32_t id, const char* request) {
  DebugInputState& s = debug_input_state();
  bool found = false;
  // found is needed because the default 0 alone would not show whether the request named a port.
  const long port = debug_cmd_int(request, "port", 0, &found);
  if (found && port == 2) {
    s.port1_buttons = -1;
    s.port1_frames = 0;
    debug_cmd_reply_ok(id);
    return;
  }
  if (!found || port == 0) {
    s.port1_buttons = -1;
    s.port1_frames = 0;
  }
  // The route is halted and rewound, but route_count is kept, so its steps can be run again with
  // input_route_start. Use input_route_clear to drop them.
  s.route_active = 0;
  s.route_step = 0;
  s.route_frames_left = 0;
  clear_port0(s);
  s.host_layer_set = 0;
  s.host_buttons = 0xFFFF;
  s.host_axes = kCentredAxes;
  s.host_lt = s.host_rt = 0;
  debug_cmd_reply_ok(id);
}

// Puts two views side by side: what the pad code reports for both slots, and the override fields
// stored by the commands above. Comparing them shows whether a stored override has any counterpart
// in the pad state.
void cmd_pad_status(int32_t id, const char*) {
  const DebugInputState& s = debug_input_state();
  char text[2048];
  DebugCmdText t{text, sizeof text};
  t.add("{\"id\":%d,\"ok\":true,\"pad\":\"0x%04X\"", id, unsigned{psx_pad_buttons()});
  for (int port = 0; port < 2; ++port) {
    // The arrays start at zero so the reply has defined numbers even for bytes the getters do not
    // fill.
    uint8_t sticks[4] = {}, negcon[3] = {};
    psx_pad_get_sticks(port, sticks);
    psx_pad_get_negcon(port, negcon);
    const int type = psx_pad_get_type(port);
    t.add(",\"slot%d\":{\"buttons\":\"0x%04X\",\"connected\":%s,\"analog\":%s,\"type\":%d,\"sticks\":[%u,%u,%u,%u],"
          "\"negcon\":[%u,%u,%u],\"mode_locked\":%s}",
          port, unsigned{psx_pad_get_buttons(port)}, psx_pad_connected(port) ? "true" : "false",
          type != 0 ? "true" : "false", type, sticks[0], sticks[1], sticks[2], sticks[3], negcon[0], negcon[1],
          negcon[2], psx_pad_mode_locked(port) ? "true" : "false");
  }
  char axes[40], host_axes[40];
  axes_array(s.port0_analog, axes, sizeof axes);
  axes_array(s.host_axes, host_axes, sizeof host_axes);
  // The packed axes are printed whether or not they are in force; override_axes_valid and
  // host_layer say whether they were set.
  t.add(",\"override\":%d,\"override_frames\":%d,\"override_pad_type\":%d,\"override_p2\":%d,"
        "\"override_p2_frames\":%d,\"override_axes\":%s,\"override_axes_valid\":%s,\"host_layer\":%s,"
        "\"host_buttons\":\"0x%04X\",\"host_axes\":%s,\"host_lt\":%u,\"host_rt\":%u}",
        s.port0_buttons, s.port0_frames, s.pad_type, s.port1_buttons, s.port1_frames, axes,
        s.port0_analog_set ? "true" : "false", s.host_layer_set ? "true" : "false", unsigned{s.host_buttons},
        host_axes, unsigned{s.host_lt}, unsigned{s.host_rt});
  debug_server_reply_append(text);
}

void cmd_rewind_status(int32_t id, const char*) {
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"enabled\":%s,\"open\":%s,\"title_blocked\":%s,\"snaps\":%d}", id,
                            rewind_enabled() ? "true" : "false", rewind_overlay_open() ? "true" : "false",
                            rewind_title_blocked() ? "true" : "false", rewind_snapshot_count());
}

// ---- Input route ------------------------------------------------------------------

void cmd_input_route_clear(int32_t id, const char*) {
  DebugInputState& s = debug_input_state();
  s.route_active = 0;
  // Zeroing the count is what empties the route: the next append writes slot 0 again, and the old
  // array entries are simply overwritten.
  s.route_count = 0;
  s.route_step = 0;
  s.route_frames_left = 0;
  debug_cmd_reply_ok(id);
}

void cmd_input_route_append(int32_t id, const char* request) {
  DebugInputState& s = debug_input_state();
  // A running route must not grow, since its count and steps would change underneath it. Stop or
  // clear it first.
  if (s.route_active) return debug_server_reply_error(id, "input route is active");
  const long frames = debug_cmd_int(request, "frames", -1);
  if (frames <= 0) return debug_server_reply_error(id, "frames must be positive");
  const long buttons = debug_cmd_int(request, "buttons", -1);
  if (buttons < 0 || buttons > 0xFFFF) return debug_server_reply_error(id, "buttons must be a 16-bit pad word");
  // This check guards the two array writes below, which use route_count as their index.
  if (s.route_count >= kDebugRouteStepsMax) return debug_server_reply_error(id, "input route is full");
  s.route_frames[s.route_count] = static_cast<uint32_t>(std::min(frames, 0x7FFFFFFFL));
  s.route_buttons[s.route_count] = static_cast<uint16_t>(buttons);
  ++s.route_count;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"steps\":%u}", id, s.route_count);
}

// Arms the stored route from its first step. The empty check must come first, because
// route_frames[0] holds a real step only when the count is at least 1.
void cmd_input_route_start(int32_t id, const char* request) {
  DebugInputState& s = debug_input_state();
  if (s.route_count == 0) return debug_server_reply_error(id, "input route is empty");
  clear_port0(s);
  s.route_step = 0;
  s.route_frames_left = s.route_frames[0];
  const uint64_t now = host_frame_number;
  const long at = debug_cmd_int(request, "at_frame", 0);
  uint64_t start = now;
  // Only a frame still ahead is kept as the start; otherwise 0 is stored and the reply gives the
  // current frame. At frame 1000, at_frame=1200 stores and reports 1200, while at_frame=900 stores
  // 0 and reports 1000.
  if (at > 0 && static_cast<uint64_t>(at) > now) {
    s.route_start_frame = static_cast<uint64_t>(at);
    start = s.route_start_frame;
  } else {
    s.route_start_frame = 0;
  }
  // Set last, when the step, the frames left and the start frame already belong to the new run.
  s.route_active = 1;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"steps\":%u,\"start_frame\":%llu}", id, s.route_count,
                            static_cast<ull>(start));
}

// The step index is left in place, so input_route_status still shows where the route was halted. A
// later start goes back to step 0.
void cmd_input_route_stop(int32_t id, const char*) {
  DebugInputState& s = debug_input_state();
  s.route_active = 0;
  s.route_frames_left = 0;
  debug_cmd_reply_ok(id);
}

void cmd_input_route_status(int32_t id, const char*) {
  const DebugInputState& s = debug_input_state();
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"active\":%s,\"steps\":%u,\"index\":%u,\"remaining\":%u}", id,
                            s.route_active ? "true" : "false", s.route_count, s.route_step, s.route_frames_left);
}

// ---- Turbo and the dirty-break window ------------------------------------------------

void cmd_turbo(int32_t id, const char* request) {
  long v = debug_cmd_int(request, "enabled", -1);
  // "on" is a second name for the same switch, read only when "enabled" is absent or negative. Any
  // positive number is stored as 1.
  if (v < 0) v = debug_cmd_int(request, "on", -1);
  if (v < 0) return debug_server_reply_error(id, "missing enabled");
  DebugInputState& s = debug_input_state();
  s.turbo = v != 0 ? 1 : 0;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, s.turbo);
}

void cmd_turbo_state(int32_t id, const char*) {
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, debug_input_state().turbo);
}

void cmd_dirty_break_range(int32_t id, const char* request) {
  uint32_t lo = 0, hi = 0;
  if (!debug_cmd_hex(request, "lo", &lo)) return debug_server_reply_error(id, "missing lo");
  if (!debug_cmd_hex(request, "hi", &hi)) return debug_server_reply_error(id, "missing hi");
  // An empty or reversed window is refused. Both bounds are held in locals up to this point, so
  // the window armed before survives a failed request.
  if (lo >= hi) return debug_server_reply_error(id, "invalid range");
  DebugTraceSettings& t = debug_trace_settings();
  t.pc_hit_lo = lo;
  t.pc_hit_hi = hi;
  // Registers captured for the previous window are wiped before arming, so dirty_break_state
  // cannot show them as a hit in the new one.
  std::memset(t.pc_hit, 0, sizeof t.pc_hit);
  t.pc_hit_armed = 1;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"active\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo, hi);
}

// Only the armed flag drops. The bounds and the captured registers stay readable through
// dirty_break_state.
void cmd_dirty_break_clear(int32_t id, const char*) {
  debug_trace_settings().pc_hit_armed = 0;
  debug_cmd_reply_ok(id);
}

void cmd_dirty_break_state(int32_t id, const char*) {
  const DebugTraceSettings& t = debug_trace_settings();
  const uint32_t* h = t.pc_hit;  // target, ra, a0, a1, a2, a3, sp, frame
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"active\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"hits\":%llu,\"target\":\"0x%08X\","
      "\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\","
      "\"frame\":%u,\"paused\":false}",
      id, t.pc_hit_armed ? "true" : "false", t.pc_hit_lo, t.pc_hit_hi, static_cast<ull>(t.pc_hit_count), h[0], h[1],
      h[2], h[3], h[4], h[5], h[6], h[7]);
}

}  // namespace

// Ties each command name to its handler. The handlers are local to this file, so a new one can be
// requested only after it gets a line here.
void debug_cmd_input_register(void) {
  debug_server_register("mdec_state", cmd_mdec_state);
  debug_server_register("mdec_trace", cmd_mdec_trace);
  debug_server_register("fmv_state", cmd_fmv_state);
  debug_server_register("mdec_trace_clear", cmd_mdec_trace_clear);
  debug_server_register("set_input", cmd_set_input);
  debug_server_register("press", cmd_press);
  debug_server_register("pad_status", cmd_pad_status);
  debug_server_register("rewind_status", cmd_rewind_status);
  debug_server_register("clear_input", cmd_clear_input);
  debug_server_register("input_route_clear", cmd_input_route_clear);
  debug_server_register("input_route_append", cmd_input_route_append);
  debug_server_register("input_route_start", cmd_input_route_start);
  debug_server_register("input_route_stop", cmd_input_route_stop);
  debug_server_register("input_route_status", cmd_input_route_status);
  debug_server_register("turbo", cmd_turbo);
  debug_server_register("turbo_state", cmd_turbo_state);
  debug_server_register("dirty_break_range", cmd_dirty_break_range);
  debug_server_register("dirty_break_clear", cmd_dirty_break_clear);
  debug_server_register("dirty_break_state", cmd_dirty_break_state);
}
