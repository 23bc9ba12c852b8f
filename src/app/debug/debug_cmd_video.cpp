// Debug commands over the video output: the configuration report, the HD
// texture-pack session and the dynamic-resolution governor, plus a scripted
// walk through internal scales that checks VRAM survives every switch.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/frame/accessors.h"
#include "app/debug/debug_cmd_host.h"
#include "diag/debug_server.h"
#include "gl/dynres_control.h"
#include "gl/gl_diag.h"
#include "gl/gl_renderer.h"
#include "gl/gl_scale_switch.h"
#include "gpu/display_info.h"
#include "gpu/gpu_diag.h"
#include "gpu/renderer.h"
#include "gte/widescreen.h"
#include "hd/hd_textures.h"

// Answers debug commands about the picture with JSON replies that carry the request's id. Handlers
// collect state from the GL, dynamic-resolution, display and HD texture modules; some first apply
// a change and then report what resulted. debug_cmd_video_register binds them to their command
// names. The backend name serves two of the replies, and a renderer type other than 1 or 2 reads
// as software. The scale walk depends on order: it hashes VRAM once, switches scale, synchronises,
// hashes again per step, and finally returns to the starting scale.
const char* debug_cmd_backend_name(void) {
  switch (renderer_active_type()) {
    case 1: return "opengl";
    case 2: return "vulkan";
    default: return "software";
  }
}

namespace {

// The output variables start at zero, so a source that fills in nothing shows up as zeros in the
// reply rather than as stray stack values.
void cmd_video_info(int32_t id, const char*) {
  int dynamic = 0, level = 0, floor = 0, ceiling = 0;
  dynres_video_info(&dynamic, &level, &floor, &ceiling);
  GlScaleInfo si{};
  const int gl = scale_info(&si);
  int preset = 0, lines = 0, requested = 0, hidpi = 0, ww = 0, wh = 0, dw = 0, dh = 0;
  app_video_info(&preset, &lines, &requested, &hidpi, &ww, &wh, &dw, &dh);
  const int effective = renderer_get_scale();
  PsxDisplayInfo d{};
  ws_get_display_info(&d);
  // Scales below 1 count as 1: a 240-line display gives 960 internal lines at scale 4 and 240 at
  // scale 0.
  const unsigned internal_lines = static_cast<unsigned>(effective < 1 ? 1 : effective) * static_cast<unsigned>(d.height);
  // A floor of 0 can just mean that dynamic is off, and an alloc_scale of 0 that scale_info
  // returned 0. Format specifiers and arguments pair up by position, so a new field has to go into
  // both lists at the same place.
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"dynamic\":%d,\"level\":%d,\"floor\":%d,\"alloc_scale\":%d,\"backend\":\"%s\","
      "\"preset\":%d,\"reference_lines\":%d,\"requested_scale\":%d,\"effective_scale\":%d,\"texture_filter\":%d,"
      "\"internal_lines\":%u,\"gl\":%d,\"gl_max_dim\":%d,\"gl_max_scale\":%d,\"gl_swap_interval\":%d,"
      "\"gl_clamp_reason\":%d,\"gl_alloc_retries\":%d,\"gl_budget_mib\":%d,\"fbo_w\":%d,\"fbo_h\":%d,"
      "\"hidpi_window\":%d,\"window_w\":%d,\"window_h\":%d,\"drawable_w\":%d,\"drawable_h\":%d,"
      "\"display_x\":%u,\"display_y\":%u,\"display_w\":%u,\"display_h\":%u,\"hr_scale\":%d,\"windowed\":%d,"
      "\"hires_window_x\":%d,\"hires_window_w\":%d,\"hires_fbo_w\":%d,\"hires_fbo_h\":%d,"
      "\"hires_window_grows\":%d,\"hires_window_tiles\":%d,\"hires_window_mib\":%d}",
      id, dynamic, level, dynamic ? floor : 0, gl ? si.allocation_scale : 0, debug_cmd_backend_name(), preset, lines,
      requested, effective, renderer_get_texture_filter(), internal_lines, gl, si.texture_limit, si.max_scale,
      get_swap_interval(), si.clamp_reason, si.allocation_retries, si.budget_mib, si.framebuffer_width,
      si.framebuffer_height, hidpi, ww, wh, dw, dh, static_cast<unsigned>(d.x), static_cast<unsigned>(d.y),
      static_cast<unsigned>(d.width), static_cast<unsigned>(d.height), si.scaled_target_scale, si.windowed,
      si.hires_window_x, si.hires_window_width, si.hires_window_fb_width, si.hires_window_fb_height,
      si.window_grows, si.window_count, si.window_mib);
}

// Without replacements, dump or reload this is a plain query. With one of them it applies the
// change first, then sends the same report, read afresh.
void cmd_hd_textures(int32_t id, const char* request) {
  HdDiag diag{};
  hd_diag(&diag);
  // -1 stands for "not given", so a request that sends -1 outright is treated as if the key were
  // missing. For reload, any nonzero value counts as yes.
  const int r = static_cast<int32_t>(debug_cmd_int(request, "replacements", -1));
  const int d = static_cast<int32_t>(debug_cmd_int(request, "dump", -1));
  const int reload = static_cast<int32_t>(debug_cmd_int(request, "reload", 0)) != 0;
  if (r != -1 || d != -1 || reload) {
    // Both values are checked before anything is changed: replacements 1 with dump 2 is refused
    // and the session stays as it was.
    if (r < -1 || r > 1 || d < -1 || d > 1) {
      debug_server_reply_error(id, "replacements and dump must be 0 or 1");
      return;
    }
    // Only a change needs a configured root; a plain query gets past this and reports an empty
    // root.
    if (!diag.root || !diag.root[0]) {
      debug_server_reply_error(id, "no texture pack is configured; enable the mod and click Play");
      return;
    }
    char error[512] = {};
    if (r != -1) {
      // The root text belongs to the session, which reopening replaces.
      const std::string root = diag.root;
      // Reopening keeps the current dump setting unless the request brings a new one. The reload
      // flag is not looked at on this path.
      if (!hd_session_open(root.c_str(), r, d != -1 ? d : diag.dump, error, sizeof error)) {
        debug_server_reply_error(id, error);
        return;
      }
    } else {
      if (d != -1) hd_set_dump(d);
      // The dump setting is applied before the reload, so it stays in force even when the reload
      // fails and an error is sent.
      if (reload && !hd_session_reload(error, sizeof error)) {
        debug_server_reply_error(id, error);
        return;
      }
    }
    // The first snapshot predates the change, and after a reopening its root pointer refers to
    // text of the replaced session.
    hd_diag(&diag);
  }
  const bool gl = renderer_active_type() == 1;
  // Escaped into at most 8,190 and 4,095 characters, never a cut escape.
  static char root[8191], note[4096];
  // Null texts become empty strings. Both buffers are static and therefore shared by all calls, so
  // two runs of this handler must not overlap.
  debug_json_escape_into(root, sizeof root, diag.root ? diag.root : "");
  debug_json_escape_into(note, sizeof note, diag.diagnostic ? diag.diagnostic : "");
  using ull = unsigned long long;
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"root\":\"%s\",\"active\":%s,\"replacements\":%s,\"dump\":%s,\"format\":%d,"
      "\"backend\":\"%s\",\"replacement_backend_supported\":%s,\"replacement_count\":%llu,\"draw_queries\":%llu,"
      "\"matched_draws\":%llu,\"ready_draws\":%llu,\"applied_draws\":%llu,\"dumped_textures\":%llu,"
      "\"pending_dump_sources\":%llu,\"composition_hits\":%llu,\"composition_builds\":%llu,"
      "\"composition_pixels\":%llu,\"gl_uploads\":%llu,\"gl_evictions\":%llu,\"decoded_images\":%llu,"
      "\"decode_evictions\":%llu,\"decoded_bytes\":%llu,\"diagnostic\":\"%s\"}",
      id, root, diag.active ? "true" : "false", diag.replacements ? "true" : "false",
      diag.dump ? "true" : "false", diag.format, debug_cmd_backend_name(), gl ? "true" : "false",
      ull(diag.replacement_count), ull(diag.draw_queries), ull(diag.matched_draws), ull(diag.ready_draws),
      ull(diag.applied_draws), ull(diag.dumped_textures), ull(diag.pending_dump_sources), ull(diag.composition_hits),
      ull(diag.composition_builds), ull(diag.composition_pixels), ull(diag.gl_uploads), ull(diag.gl_evictions),
      ull(diag.decoded_images), ull(diag.decode_evictions), ull(diag.decoded_bytes), note);
}

// dynres_status_json supplies bare members; the braces, the id and the comma before them come from
// the reply format here.
void cmd_dynres(int32_t id, const char*) {
  char fields[2048] = {};
  dynres_status_json(fields, sizeof fields);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,%s}", id, fields);
}

// A missing scale reads as -1 and is refused like any negative one. Scale 0 is passed on as the
// release and reported as forced 0, while scale 3 is reported as forced 1.
void cmd_dynres_force(int32_t id, const char* request) {
  const int scale = static_cast<int32_t>(debug_cmd_int(request, "scale", -1));
  if (scale < 0) {
    debug_server_reply_error(id, "need scale (0 releases)");
    return;
  }
  const int level = dynres_force(scale);
  if (level < 0) {
    debug_server_reply_error(id, "dynamic resolution is not on");
    return;
  }
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"level\":%d,\"forced\":%d}", id, level, scale != 0 ? 1 : 0);
}

// FNV-1a over every VRAM pixel, low byte then high byte, from a fixed start.
uint64_t vram_hash(void) {
  uint64_t h = 0x14650fb0739d0383ull;
  // The scan order is part of the result: rows from the top, x rising, and a pixel 0x1234 fed in
  // as 0x34 and then 0x12. One call covers 1,048,576 bytes.
  for (uint32_t y = 0; y < 512; ++y)
    for (uint32_t x = 0; x < 1024; ++x) {
      const uint16_t p = psx_gpu_vram_peek(x, y);
      h = (h ^ (p & 0xFFu)) * 0x100000001b3ull;
      h = (h ^ (p >> 8)) * 0x100000001b3ull;
    }
  return h;
}

// Takes a comma-separated list of scales in seq and compares VRAM after each switch with one
// baseline. Damage that persists therefore marks later steps too, not just the step that caused
// it.
void cmd_dynres_check(int32_t id, const char* request) {
  char seq[256];
  if (!debug_server_arg(request, "seq", seq, sizeof seq)) {
    debug_server_reply_error(id, "need seq");
    return;
  }
  GlRenderStats stats{};
  gl_render_stats_snapshot(&stats);
  if (stats.ceiling <= 1) {
    debug_server_reply_error(id, "runtime scale steps are not available");
    return;
  }
  const int restore = stats.scale;
  // sync_cpu comes before every hash in this handler, so that the baseline and the later hashes
  // are taken under the same conditions.
  sync_cpu();
  const uint64_t hash0 = vram_hash();
  int mismatches = 0;
  std::string steps = "[";
  bool first = true;
  // "2,,3" runs the steps 2, 0 and 3, because an empty entry parses as 0. A trailing comma adds no
  // step, and an empty seq leaves the list as "[]".
  for (const char* token = seq; *token;) {
    const char* end = std::strchr(token, ',');
    const size_t len = end ? static_cast<size_t>(end - token) : std::strlen(token);
    // Caps the reply: at most 3,935 characters here, plus an entry of up to 159 and the closing
    // bracket, make 4,095. Entries beyond the cap are passed over without switching scale.
    if (steps.size() < 3936) {
      int to = 0;
      // Parsing stops at the first character that is not a digit, so "4x" counts as 4 and " 4" as
      // 0.
      for (size_t i = 0; i < len && token[i] >= '0' && token[i] <= '9'; ++i) to = to * 10 + (token[i] - '0');
      const int ok = dynres_switch_scale(to);
      gl_render_stats_snapshot(&stats);
      sync_cpu();
      const bool same = vram_hash() == hash0;
      if (!same) ++mismatches;
      char entry[160];
      std::snprintf(entry, sizeof entry, "%s{\"to\":%d,\"ok\":%d,\"level\":%d,\"same\":%d,\"ms\":%.3f,\"rects\":%d}",
                    first ? "" : ",", to, ok, stats.scale, same ? 1 : 0, stats.last_ms, stats.rects_preserved);
      steps += entry;
      first = false;
    }
    if (!end) break;
    token = end + 1;
  }
  steps += "]";
  // The walk ends at the scale it began with. This last switch is checked as well, so mismatches
  // can be one higher than the number of steps marked same 0.
  dynres_switch_scale(restore);
  sync_cpu();
  if (vram_hash() != hash0) ++mismatches;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"hash0\":\"%016llx\",\"mismatches\":%d,\"restored\":%d,\"steps\":%s}",
                            id, static_cast<unsigned long long>(hash0), mismatches, restore, steps.c_str());
}

}  // namespace

// The handlers have internal linkage, so a command is reachable only through its line here.
void debug_cmd_video_register(void) {
  debug_server_register("video_info", cmd_video_info);
  debug_server_register("hd_textures", cmd_hd_textures);
  debug_server_register("dynres", cmd_dynres);
  debug_server_register("dynres_force", cmd_dynres_force);
  debug_server_register("dynres_check", cmd_dynres_check);
}
