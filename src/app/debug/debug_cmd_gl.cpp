// Debug commands over the OpenGL renderer: its coherence and present rings,
// frame timing, draw-batch sites, the renderer and post-processing switches,
// frame interpolation and two read-backs comparing the GL copy of VRAM with
// the CPU copy. The renderer's operations synchronise with the render thread
// themselves.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/debug/debug_cmd_host.h"
#include "diag/debug_server.h"
#include "gl/gl_coherence.h"
#include "gl/gl_diag.h"
#include "gl/gl_present.h"
#include "gl/gl_renderer.h"
#include "gl/gl_settings.h"
#include "gl/gl_wide.h"
#include "gl/postfx.h"
#include "gpu/renderer.h"
#include "platform/sdl/sdl_host.h"

namespace {

using ull = unsigned long long;

// Kinds count from 1, so 1 is flush and 11 is diff; 0 and values above 11 give a question mark
// instead of reading outside the table. A new kind needs both a name and a higher bound.
const char* coherence_kind(uint8_t kind) {
  static const char* const kNames[] = {"flush", "fill",   "copy_src", "copy", "draw", "pack",
                                       "ensure", "present", "upload",  "peek", "diff"};
  return kind >= 1 && kind <= 11 ? kNames[kind - 1] : "?";
}

// Walks the newest n events from oldest to newest and writes each as a positional array: index,
// frame, kind and the two corners. frame_min filters within those n events only, and a negative
// value turns it off.
void cmd_gl_coh_ring(int32_t id, const char* request) {
  const int n = debug_cmd_clamp(static_cast<int32_t>(debug_cmd_int(request, "n", 200)), 8192);
  const int frame_min = static_cast<int32_t>(debug_cmd_int(request, "frame_min", -1));
  const uint64_t total = coh_total();
  // Text budget for the events, not counting the header: 64 bytes per requested event less one
  // row, so the default of 200 allows 12736.
  const size_t stop = static_cast<size_t>(n) * 64 - 64;
  std::string text = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"total\":" + std::to_string(total) + ",\"events\":[";
  const size_t head = text.size();
  bool first = true;
  // The comparison comes before the subtraction because both are unsigned: with 50 events logged
  // and n at 200, total - n would wrap to a huge index and the loop would print nothing.
  for (uint64_t i = total > static_cast<uint64_t>(n) ? total - n : 0; i < total; ++i) {
    // Testing first lets one event through whatever the budget. With n at 1 the budget is 0 and
    // would otherwise stop the loop before anything was written.
    if (text.size() - head >= stop && !first) break;
    CoherenceLogEntry e{};
    // The log may refuse an index; such an event is left out, which is why the comma follows first
    // and not the index.
    if (!coh_get(i, &e)) continue;
    if (frame_min >= 0 && e.frame < static_cast<uint32_t>(frame_min)) continue;
    char row[128];
    std::snprintf(row, sizeof row, "%s[%llu,%u,\"%s\",%d,%d,%d,%d]", first ? "" : ",", ull(i), e.frame,
                  coherence_kind(e.kind), e.x0, e.y0, e.x1, e.y1);
    text += row;
    first = false;
  }
  text += "]}";
  debug_server_reply_append(text.c_str());
}

// Unlike coherence_kind these codes count from 0, so path is used as the index directly.
const char* present_kind(uint8_t path) {
  static const char* const kNames[] = {"vram", "wide", "cpu", "blank", "interp", "stereo"};
  return path < 6 ? kNames[path] : "?";
}

// Same walk as cmd_gl_coh_ring without the frame filter, and with a budget of 112 bytes per event
// because the rows are longer. now_ms is the host tick count at the time of the reply, cut to 32
// bits.
void cmd_gl_present_ring(int32_t id, const char* request) {
  const int n = debug_cmd_clamp(static_cast<int32_t>(debug_cmd_int(request, "n", 300)), 4096);
  const uint64_t total = present_log_total();
  const size_t stop = static_cast<size_t>(n) * 112 - 64;
  std::string text = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"total\":" + std::to_string(total) +
                     ",\"now_ms\":" + std::to_string(static_cast<uint32_t>(sdl_host_ticks_ms())) + ",\"events\":[";
  const size_t head = text.size();
  bool first = true;
  for (uint64_t i = total > static_cast<uint64_t>(n) ? total - n : 0; i < total; ++i) {
    if (text.size() - head >= stop && !first) break;
    PresentLogRecord r{};
    if (!present_log_get(i, &r)) continue;
    char row[256];
    // Clients read these fields by position: index, frame, path, ticks, source rectangle, image
    // rectangle, colour, GL error, then the VRAM colour with its valid flag. Inserting a field in
    // the middle shifts those after it.
    std::snprintf(row, sizeof row, "%s[%llu,%u,\"%s\",%u,[%d,%d,%d,%d],[%d,%d,%d,%d],[%u,%u,%u],%u,[%u,%u,%u,%u]]",
                  first ? "" : ",", ull(i), r.frame, present_kind(r.path), r.ticks_ms, r.src_x, r.src_y, r.src_w,
                  r.src_h, r.img_x, r.img_y, r.img_w, r.img_h, r.r, r.g, r.b, r.gl_error, r.vram_r, r.vram_g,
                  r.vram_b, r.vram_valid);
    text += row;
    first = false;
  }
  text += "]}";
  debug_server_reply_append(text.c_str());
}

// This renderer keeps no per-frame timing aggregate (perf_aggregate reports
// no samples), so the command answers its no-samples error until one does.
void cmd_frame_perf(int32_t id, const char*) {
  GlPerfAggregate all{};
  // The test for zero frames also protects the two divisions below.
  if (!perf_aggregate(0, &all) || all.frames == 0) {
    debug_server_reply_error(id, "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)");
    return;
  }
  double tex_frac = 0;
  perf_prim_split(&tex_frac);
  BatchDiag b{};
  batch_diag(&b);
  // The aggregate holds sums over its frames, so both averages are formed here: 3000 primitives
  // over 60 frames print as 50.
  const double prims_avg = static_cast<double>(all.primitives) / static_cast<double>(all.frames);
  const double gpu_avg = all.gpu_ms / static_cast<double>(all.frames);
  // wide_frames and frames_4_3 are constants. batch_diag lists the flush total first and then the
  // eight reason counters in index order.
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"samples\":%d,\"wide_frames\":0,\"frames_4_3\":0,\"tex_frac\":%.3f,\"ws_ablate\":%d,"
      "\"batch_diag\":[%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu],\"all\":{\"scene_gpu_ms_avg\":%.3f,"
      "\"prims_avg\":%.0f}}",
      id, static_cast<int>(all.frames), tex_frac, gl_get_ws_ablate(), ull(b.flushes), ull(b.reasons[0]),
      ull(b.reasons[1]), ull(b.reasons[2]), ull(b.reasons[3]), ull(b.reasons[4]), ull(b.reasons[5]),
      ull(b.reasons[6]), ull(b.reasons[7]), gpu_avg, prims_avg);
}

// Writes the two site tables as arrays of site and count pairs, at most 128 per table.
void cmd_batch_sites(int32_t id, const char*) {
  std::string text = "{\"id\":" + std::to_string(id) + ",\"ok\":true";
  for (int table = 0; table < 2; ++table) {
    uint32_t sites[128];
    uint64_t counts[128];
    const int n = batch_sites(table, sites, counts, 128);
    // For table 1 the text first closes the tex array and then opens flat; the bracket after the
    // loop closes flat.
    text += table == 0 ? ",\"tex\":[" : "],\"flat\":[";
    for (int i = 0; i < n; ++i) {
      char row[64];
      const int len = std::snprintf(row, sizeof row, "%s[%d,%llu]", i ? "," : "", static_cast<int>(sites[i]),
                                    ull(counts[i]));
      // Checked before appending, so a row is added whole or not at all. The break leaves only the
      // inner loop, so if the first table uses up the space the flat array is still opened and
      // closed and the JSON stays well formed.
      if (text.size() + static_cast<size_t>(len) > 8127) break;
      text += row;
    }
  }
  text += "]}";
  debug_server_reply_append(text.c_str());
}

// The pattern of the switch commands below: a negative or absent value changes nothing, and the
// reply reads the setting back from its getter after the setter ran, so it shows what is in force
// and not merely what was asked for.
void cmd_post_aa(int32_t id, const char* request) {
  const int mode = static_cast<int32_t>(debug_cmd_int(request, "mode", -1));
  if (mode >= 0) gl_set_post_aa(mode);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"mode\":%d,\"passes\":%llu,\"gpu_us\":%.1f}", id,
                            gl_get_post_aa(), ull(post_aa_stats()), gl_post_aa_gpu_us());
}

// fmv_chroma with an argument is the setter; the reply takes its state from the getter and its
// frame count from fmv_chroma_stats.
void cmd_fmv_chroma(int32_t id, const char* request) {
  const int on = static_cast<int32_t>(debug_cmd_int(request, "on", -1));
  if (on >= 0) fmv_chroma(on);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"on\":%d,\"frames\":%llu}", id, gl_get_fmv_chroma(),
                            ull(fmv_chroma_stats()));
}

void cmd_texture_lod(int32_t id, const char* request) {
  const int mode = static_cast<int32_t>(debug_cmd_int(request, "mode", -1));
  const int aniso = static_cast<int32_t>(debug_cmd_int(request, "aniso", -1));
  // One setter takes both values, so the one not given is filled in with its current setting. With
  // mode at 2, a request holding only an aniso of 8 calls texture_lod(2, 8) and leaves the mode as
  // it was.
  if (mode >= 0 || aniso >= 0) texture_lod(mode >= 0 ? mode : gl_get_texture_lod(), aniso >= 0 ? aniso : gl_get_aniso());
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"mode\":%d,\"aniso\":%d}", id, gl_get_texture_lod(),
                            gl_get_aniso());
}

void cmd_accurate_blending(int32_t id, const char* request) {
  const int on = static_cast<int32_t>(debug_cmd_int(request, "on", -1));
  if (on >= 0) accurate_blending(on);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"on\":%d}", id, gl_get_accurate_blending());
}

void cmd_texture_filter(int32_t id, const char* request) {
  const int mode = static_cast<int32_t>(debug_cmd_int(request, "mode", -1));
  // Set and read through the renderer_ functions, not through a gl_ getter as in the neighbouring
  // switches.
  if (mode >= 0) renderer_set_texture_filter(mode);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"mode\":%d}", id, renderer_get_texture_filter());
}

// A floating-point key: the number after the first colon that follows the
// quoted key; text there that is not a number reads 0, a key without a
// colon after it -1.
float float_key(const char* request, const char* key) {
  // The quotes are part of the search, so the key time would not match inside a longer name such
  // as runtime.
  const std::string quoted = std::string("\"") + key + "\"";
  const char* p = std::strstr(request, quoted.c_str());
  // An absent key gives -1 as well, the same value debug_cmd_int is given as its default in this
  // file's switches.
  if (!p) return -1.0f;
  p = std::strchr(p + quoted.size(), ':');
  if (!p) return -1.0f;
  ++p;
  while (*p == ' ') ++p;
  // Conversion stops at the first character that cannot belong to the number, so the comma or
  // brace after the value needs no handling: 0.75 followed by a comma gives 0.75.
  return std::strtof(p, nullptr);
}

// Has no test for absent values: the -1 defaults go straight to bloom_debug, which also fills the
// record. The reply is printed from that record alone, so strength and threshold are what
// bloom_debug reported, not the request's numbers.
void cmd_bloom(int32_t id, const char* request) {
  BloomDebugRecord r{};
  bloom_debug(float_key(request, "strength"), float_key(request, "threshold"),
              static_cast<int32_t>(debug_cmd_int(request, "time", -1)), &r);
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"strength\":%.3f,\"threshold\":%.3f,\"passes\":%llu,\"timed\":%llu,\"us_mean\":%.1f,"
      "\"gen_timed\":%llu,\"gen_us_mean\":%.1f,\"reused\":%llu}",
      id, r.strength, r.threshold, ull(r.runs), ull(r.timed_runs), r.mean_us, ull(r.timed_generated_runs),
      r.generated_mean_us, ull(r.reused_passes));
}

void cmd_dithering(int32_t id, const char* request) {
  const int mode = static_cast<int32_t>(debug_cmd_int(request, "mode", -1));
  if (mode >= 0) dithering(mode);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"mode\":%d}", id, gl_get_dithering());
}

// The same setting appears as ws_ablate in the frame_perf reply, so timings can be matched to the
// mode they were read under.
void cmd_gl_ws_ablate(int32_t id, const char* request) {
  const int mode = static_cast<int32_t>(debug_cmd_int(request, "mode", -1));
  if (mode >= 0) set_ws_ablate(mode);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"mode\":%d}", id, gl_get_ws_ablate());
}

// Read-only. The first call fills the presentation side (switch, rates and swaps), the second the
// capture side; flip_aware is not printed as a number but chooses the source name, flip or vblank.
void cmd_gl_interp(int32_t id, const char*) {
  int enabled = 0, suspended = 0, history = 0, flip_aware = 0, flip_period = 0;
  double host_hz = 0, target_hz = 0;
  uint64_t swaps = 0, captures = 0, duplicates = 0;
  interpolation_diag(&enabled, &suspended, &history, &host_hz, &target_hz, &swaps);
  interpolation_source_diag(&flip_aware, &flip_period, &captures, &duplicates);
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"enabled\":%d,\"suspended\":%d,\"history\":%d,\"host_hz\":%.3f,\"target_hz\":%.3f,"
      "\"swaps\":%llu,\"source\":\"%s\",\"flip_period\":%u,\"captures\":%llu,\"duplicates\":%llu}",
      id, enabled, suspended, history, host_hz, target_hz, ull(swaps), flip_aware ? "flip" : "vblank",
      static_cast<unsigned>(flip_period), ull(captures), ull(duplicates));
}

void cmd_gl_wide_fast(int32_t id, const char* request) {
  const int on = static_cast<int32_t>(debug_cmd_int(request, "on", -1));
  if (on >= 0) set_wide_fast(on);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"on\":%d}", id, gl_get_wide_fast());
}

void cmd_gl_texwin_batch(int32_t id, const char* request) {
  const int on = static_cast<int32_t>(debug_cmd_int(request, "on", -1));
  if (on >= 0) set_texture_window_batching(on);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"on\":%d}", id, gl_get_texture_window_batching());
}

// Appends nothing: the client sees the connection close without a reply.
void cmd_synth_recurse(int32_t, const char*) {}

void cmd_gl_fbo_peek(int32_t id, const char* request) {
  const int x = static_cast<int32_t>(debug_cmd_int(request, "x", 0));
  const int y = static_cast<int32_t>(debug_cmd_int(request, "y", 0));
  // The 128 caps on width and height match the pixel buffer below; raising either without
  // enlarging the buffer lets the peek write past its end.
  const int w = debug_cmd_clamp(static_cast<int32_t>(debug_cmd_int(request, "w", 8)), 128);
  const int h = debug_cmd_clamp(static_cast<int32_t>(debug_cmd_int(request, "h", 1)), 128);
  // Static to keep 32 KiB off the stack. The buffer is therefore shared between calls, and this
  // handler must not run twice at once.
  static uint16_t pixels[128 * 128];
  // x and y are passed on unclamped; a rectangle that fbo_peek refuses ends in the error reply.
  if (!fbo_peek(x, y, w, h, pixels)) {
    debug_server_reply_error(id, "GL pipeline inactive or rect out of range");
    return;
  }
  int gpu_dirty = 0;
  GlPendingUploads pending{};
  GlNativeSyncBox pack{};
  // Read after the peek, so the dirty flag, pending uploads and pack box describe the state the
  // peek left behind.
  diag(&gpu_dirty, &pending, &pack);
  std::string hex;
  // Four digits per 16-bit pixel with no separators: the default 8 by 1 peek gives 32 characters,
  // the largest 65536.
  hex.reserve(static_cast<size_t>(w) * h * 4);
  for (int i = 0; i < w * h; ++i) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04x", pixels[i]);
    hex += digits;
  }
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"gpu_dirty\":%d,\"pending\":[%d,%d,%d,%d,%d],"
      "\"pack\":[%d,%d,%d,%d,%d],\"hex\":\"%s\"}",
      id, x, y, w, h, gpu_dirty, pending.count, pending.x0, pending.y0, pending.x1, pending.y1, pack.valid, pack.x0,
      pack.y0, pack.x1, pack.y1, hex.c_str());
}

// Compares the two VRAM copies and reports the mismatch count, the bounding box and up to eight
// sample points, each with its GL value before its CPU value.
void cmd_gl_vram_diff(int32_t id, const char*) {
  uint64_t count = 0;
  GlVramBox box{};
  GlVramPoint where[8]{};
  GlVramPair values[8]{};
  // The result is the number of samples plus one, which leaves 0 free to mean an inactive
  // pipeline. A result of 1 means no samples and 4 means three, hence the result - 1 in the loop.
  const int result = vram_diff(&count, &box, where, values);
  if (result == 0) {
    debug_server_reply_error(id, "GL pipeline inactive");
    return;
  }
  int gpu_dirty = 0;
  diag(&gpu_dirty, nullptr, nullptr);
  char samples[512];
  size_t used = 0;
  for (int i = 0; i < result - 1 && i < 8; ++i) {
    const int len = std::snprintf(samples + used, sizeof samples - used, "%s[%d,%d,\"0x%04X\",\"0x%04X\"]",
                                  i ? "," : "", where[i].x, where[i].y, values[i].gl, values[i].cpu);
    // snprintf returns the length it wanted, so a value reaching the end of the buffer means the
    // row was cut. used is then left alone and the partial row is dropped.
    if (len < 0 || used + static_cast<size_t>(len) >= sizeof samples) break;
    used += static_cast<size_t>(len);
  }
  // Ends the text after the last whole row, cutting off a partial one, and makes it an empty
  // string when the loop wrote nothing.
  samples[used] = '\0';
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"mismatches\":%u,\"bbox\":[%d,%d,%d,%d],\"gpu_dirty\":%d,\"samples_xy_fbo_cpu\":[%s]}",
      id, static_cast<unsigned>(count), box.x0, box.y0, box.x1, box.y1, gpu_dirty, samples);
}

}  // namespace

// Binds each command name to its handler, which cannot be reached from outside by any other route.
// The names are what clients send, so they must stay as they are even where a handler is renamed.
void debug_cmd_gl_register(void) {
  debug_server_register("gl_coh_ring", cmd_gl_coh_ring);
  debug_server_register("gl_present_ring", cmd_gl_present_ring);
  debug_server_register("frame_perf", cmd_frame_perf);
  debug_server_register("batch_sites", cmd_batch_sites);
  debug_server_register("post_aa", cmd_post_aa);
  debug_server_register("fmv_chroma", cmd_fmv_chroma);
  debug_server_register("texture_lod", cmd_texture_lod);
  debug_server_register("accurate_blending", cmd_accurate_blending);
  debug_server_register("texture_filter", cmd_texture_filter);
  debug_server_register("bloom", cmd_bloom);
  debug_server_register("dithering", cmd_dithering);
  debug_server_register("gl_ws_ablate", cmd_gl_ws_ablate);
  debug_server_register("gl_interp", cmd_gl_interp);
  debug_server_register("gl_wide_fast", cmd_gl_wide_fast);
  debug_server_register("gl_texwin_batch", cmd_gl_texwin_batch);
  debug_server_register("synth_recurse", cmd_synth_recurse);
  debug_server_register("gl_fbo_peek", cmd_gl_fbo_peek);
  debug_server_register("gl_vram_diff", cmd_gl_vram_diff);
}
