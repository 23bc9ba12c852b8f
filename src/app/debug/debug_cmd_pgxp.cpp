// Debug commands over the precision geometry engine (PGXP): its switches and
// counters, the store log, the precise records of registers and words, the
// lookup-miss ring, the host profile and the kernel check counters.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/debug/debug_cmd_args.h"
#include "app/debug/debug_commands.h"
#include "core/code_pages.h"
#include "core/dispatch_diag.h"
#include "core/host_frame.h"
#include "diag/debug_server.h"
#include "gl/gl_renderer.h"
#include "gpu/display_info.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gte/pgxp.h"
#include "gte/widescreen.h"

namespace {

// Each handler here takes a request's id and text, reads its optional arguments, queries the
// emulator and answers with one JSON object that echoes the id. Most integer options default to
// -1, so a negative value reads as "not given". The store and triangle dumps share one scheme: the
// largest sequence number gives the newest record, a walk back from it applies the filters, and
// the picks are printed oldest first. cmd_pgxp writes settings before it reports them. The shadow
// and host profile handlers keep static buffers between calls, so each needs its requests served
// one at a time.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// The display geometry, GPUSTAT (read as the guest would), GP0 counters,
// draw state, the vertical split and the widescreen engine's snapshot.
void cmd_gpu_state(int32_t id, const char*) {
  // Every output is zeroed before its query, so a field the query leaves alone prints as zero and
  // not as stack contents.
  PsxDisplayInfo di{};
  ws_get_display_info(&di);
  uint32_t hx1 = 0, hx2 = 0, vy1 = 0, vy2 = 0, hres1 = 0, hres2 = 0;
  psx_gpu_display_ranges(&hx1, &hx2, &vy1, &vy2, &hres1, &hres2);
  uint64_t nops = 0, fills = 0, draws = 0, envs = 0, copies = 0;
  psx_gpu_command_class_counts(&nops, &fills, &draws, &envs, &copies);
  // Elements 0 to 3 are printed unsigned as the draw area, 4 and 5 signed as the draw offset,
  // which can be negative.
  int32_t draw[6] = {};
  psx_gpu_get_draw_state(draw);
  int split = 0, left_age = 0, right_age = 0;
  psx_gpu_gameplay_state(&split, &left_age, &right_age);
  WsDiagnostics d{};
  ws_get_diagnostics(&d);
  const int32_t* sw = d.scroll_window;
  const int32_t* cs = d.coverage_summary;
  // One buffer holds all three pieces of the reply. n carries the write position from piece to
  // piece, so a new field has to fit in what is left of the 4096 bytes.
  char text[4096];
  // This piece leaves the outer object open and ends in a comma. It is valid JSON only once the
  // next two pieces follow.
  int n = std::snprintf(
      text, sizeof text,
      "{\"id\":%d,\"ok\":true,\"display_x\":%d,\"display_y\":%d,\"width\":%d,\"height\":%d,\"screen_offset_y\":%d,"
      "\"depth\":%d,\"depth24\":%d,\"disabled\":%d,\"h_display\":[%u,%u],\"v_display\":[%u,%u],\"hres1\":%u,"
      "\"hres2\":%u,\"gpustat\":\"0x%08X\",\"gp0_writes\":%llu,\"gp0_nop\":%llu,\"gp0_fill\":%llu,\"gp0_draw\":%llu,"
      "\"gp0_env\":%llu,\"gp0_copy\":%llu,\"draw_area\":[%u,%u,%u,%u],\"draw_offset\":[%d,%d],"
      "\"vertical_split\":{\"active\":%d,\"left_age\":%d,\"right_age\":%d},",
      id, di.x, di.y, di.width, di.height, di.y_offset, di.depth24 ? 24 : 15, di.depth24, di.disabled, hx1, hx2, vy1,
      vy2, hres1, hres2, psx_gpu_read_status(), ull(psx_gpu_gp0_write_count()), ull(nops), ull(fills), ull(draws),
      ull(envs), ull(copies), static_cast<uint32_t>(draw[0]), static_cast<uint32_t>(draw[1]),
      static_cast<uint32_t>(draw[2]), static_cast<uint32_t>(draw[3]), draw[4], draw[5], split, left_age, right_age);
  // Opens "ws" and does not close it: the last brace here ends "auto_ui" alone. The cone, terrain
  // and backdrop groups of the next piece therefore land inside "ws".
  n += std::snprintf(
      text + n, sizeof text - n,
      "\"ws\":{\"configured\":%d,\"active\":%d,\"game_mode\":%d,\"present_native_43\":%d,\"x_margin\":%d,"
      "\"activation_margin\":%d,\"squash\":[%d,%d],\"mode\":%d,\"nw_extra\":%d,\"view_anchor\":%d,\"view_left\":%d,"
      "\"view_right\":%d,\"view_shift\":%d,\"view_padding\":[%d,%d],\"bg2d_generations\":%u,\"cur_frame\":%llu,"
      "\"last_tag_frame\":%u,\"last_3d_frame\":%u,\"gte_verts\":%u,\"last_world3d_frame\":%u,\"ovh_prims\":%u,"
      "\"last_ovh_frame\":%u,\"auto_ui\":{\"configured\":%d,\"in_place\":%d,\"dense\":%d,\"ot_rank\":%u,"
      "\"candidates\":%llu,\"transforms\":%llu},",
      d.squash_configured, d.projection_active, d.gameplay_gate, d.frame_vanilla, d.cull_margin, d.bias, d.B, d.W,
      d.mode, d.nw_extra_total, d.scroll_window_active, sw[0], sw[1], sw[2], sw[3], sw[4],
      static_cast<uint32_t>(d.scroll_recompute_count), ull(d.frame), static_cast<uint32_t>(d.last_sprite_tag_frame),
      static_cast<uint32_t>(d.last_shaded_frame), static_cast<uint32_t>(d.prev_vertex_count),
      static_cast<uint32_t>(d.last_consecutive_3d_frame), static_cast<uint32_t>(d.prev_overflow_count),
      static_cast<uint32_t>(d.last_overflow_frame), d.auto_ui_squash, d.auto_ui_anchor, d.prescan_dense,
      static_cast<uint32_t>(d.prescan_front_rank), ull(d.ui_counters[0]), ull(d.ui_counters[1]));
  // The three braces at the end close "backdrop", "ws" and the whole reply, in that order. n is
  // not advanced because nothing is appended after this.
  std::snprintf(
      text + n, sizeof text - n,
      "\"aspect_cone\":{\"calls\":%llu,\"identity_43\":%llu,\"vanilla_keep\":%llu,\"visible_keep\":%llu,"
      "\"guard_keep\":%llu,\"hysteresis_keep\":%llu,\"outside_reject\":%llu,\"queue_reject\":%llu,"
      "\"queue_highwater\":[%u,%u,%u]},\"terrain_angle\":{\"calls\":%llu,\"identity_43\":%llu,\"max_vanilla\":%u,"
      "\"max_widened\":%u},\"backdrop\":{\"veto\":%d,\"eval_frame\":%u,\"rects\":%u,\"full\":%d,\"short\":%d,"
      "\"x\":[%d,%d],\"reveal\":%d,\"canon_pct\":%u,\"left_pct\":%u,\"right_pct\":%u,\"last_short\":%u,"
      "\"evaluations\":%llu,\"short_frames\":%llu}}}",
      ull(d.cone_totals[0]), ull(d.cone_totals[1]), ull(d.cone_totals[2]), ull(d.cone_totals[3]),
      ull(d.cone_totals[4]), ull(d.cone_totals[5]), ull(d.cone_totals[6]), ull(d.cone_totals[7]),
      d.cone_queue_max[0], d.cone_queue_max[1], d.cone_queue_max[2], ull(d.angle_calls), ull(d.angle_vanilla),
      d.angle_max_in, d.angle_max_out, d.coverage_repeat, static_cast<uint32_t>(cs[0]), static_cast<uint32_t>(cs[1]),
      cs[2], cs[3], cs[4], cs[5], cs[6], static_cast<uint32_t>(cs[7]), static_cast<uint32_t>(cs[8]),
      static_cast<uint32_t>(cs[9]), 0u, 0ull, ull(d.coverage_summary_wide));
  debug_server_reply_append(text);
}

// Applies whichever switches the request names, then reports the resulting state, so a request
// without arguments is a plain query. The order matters: the geometry switch goes first because
// the texture setting is applied again after it.
void cmd_pgxp(int32_t id, const char* request) {
  // -1 marks an absent key, so 0 can still mean "off". With "geometry":0 the test below passes and
  // the engine is turned off; without the key it is left alone.
  const long geometry = debug_cmd_int(request, "geometry", -1);
  if (geometry >= 0) pgxp_geom_set_enabled(geometry != 0);
  const long texture = debug_cmd_int(request, "texture", -1);
  if (texture >= 0)
    psx_gpu_set_texture_correction(texture != 0);
  else if (geometry >= 0)
    psx_gpu_set_texture_correction(psx_gpu_texture_correction());  // re-applied after a geometry change
  // Pairs a request key with its setter, so that an on/off option needs one table row and no code
  // of its own.
  struct Switch {
    const char* key;
    void (*set)(int);
  };
  static const Switch kSwitches[] = {{"cpu_mode", pgxp_set_cpu_mode},
                                     {"position_fallback", pgxp_set_position_fallback},
                                     {"preserve_projection", pgxp_set_preserve_projection},
                                     {"culling", pgxp_set_culling}};
  for (const Switch& s : kSwitches) {
    const long v = debug_cmd_int(request, s.key, -1);
    // Setters from the table get 0 or 1 whatever number was sent: 5 becomes 1, while a negative
    // number is ignored like a missing key.
    if (v >= 0) s.set(v != 0);
  }
  // The tolerance is a fraction, which the integer argument reader cannot deliver, so it is parsed
  // by hand from the raw request text.
  if (const char* p = std::strstr(request, "\"tolerance\"")) {
    // 11 is the length of the key with both its quotes. The loop then steps over spaces, the colon
    // and an opening quote, so 0.5 and "0.5" are both accepted.
    p += 11;
    while (*p == ' ' || *p == ':' || *p == '"') ++p;
    // The first character must be able to start a number. Otherwise strtof would return 0 for text
    // such as null, and the tolerance would be overwritten by it.
    if ((*p >= '0' && *p <= '9') || *p == '.' || *p == '-') pgxp_set_tolerance(std::strtof(p, nullptr));
  }
  // The counters are fetched after the setters have run, so they and the switch values in the
  // reply describe the state this request leaves behind.
  uint64_t prepared = 0, clears = 0, seams = 0, reasons[5] = {};
  pgxp_render_stats(&prepared, &clears, &seams);
  pgxp_depth_clear_reasons(reasons);
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,\"position_fallback\":%d,"
      "\"preserve_projection\":%d,\"culling\":%d,\"suppress\":%u,\"active\":%d,\"depth_buffer\":%d,"
      "\"depth_tris\":%llu,\"depth_clears\":%llu,\"seam_tris\":%llu,\"depth_clear_reasons\":{\"config\":%llu,"
      "\"area\":%llu,\"fill\":%llu,\"threshold\":%llu,\"present\":%llu}}",
      id, pgxp_enabled(), pgxp_cpu_mode(), static_cast<double>(pgxp_tolerance()), pgxp_position_fallback(),
      pgxp_preserve_projection(), pgxp_culling(), pgxp_suspend_depth(), pgxp_tracking_active(), gl_get_pgxp_depth(),
      static_cast<unsigned long long>(prepared), static_cast<unsigned long long>(clears),
      static_cast<unsigned long long>(seams), static_cast<unsigned long long>(reasons[0]),
      static_cast<unsigned long long>(reasons[1]), static_cast<unsigned long long>(reasons[2]),
      static_cast<unsigned long long>(reasons[3]), static_cast<unsigned long long>(reasons[4]));
}

// Gathers counters from three sources into one reply. "lookups" appears twice with different
// origins: at the top level it comes from pgxp_geom_stats, inside "pgxp" it is the first entry of
// the lookup statistics.
void cmd_geom_correction(int32_t id, const char*) {
  uint32_t lookups = 0, hits = 0, stale = 0, ambiguous = 0;
  pgxp_geom_stats(&lookups, &hits, &stale, &ambiguous);
  uint64_t tc[5] = {};
  psx_gpu_texcorr_stats(&tc[0], &tc[1], &tc[2], &tc[3], &tc[4]);
  // One flat array of 27 counters: 0 to 20 are named by kNames, and 21 to 26 by kWord. The names
  // match by position alone, so a counter inserted in the engine's array needs its name at the
  // same place here.
  uint64_t st[27] = {};
  pgxp_get_lookup_stats(st);
  static const char* const kNames[21] = {
      "lookups",    "dataflow_hit", "fallback_hit", "native",       "value_mismatch", "trunc_reject", "tolerance_reject",
      "depth_only", "w_valid",      "produced",     "swc2_stores",  "ppp_produced",   "ppp_window_fallback",
      "tri_precise", "tri_mixed",   "tri_native",   "rect_bypass",  "rect_partial",   "nclip_precise",
      "nclip_disagree", "nclip_corrected"};
  static const char* const kWord[6] = {"lookups", "hit", "untracked", "mismatch", "partial", "no_z"};
  char text[4096];
  // Stops inside the "pgxp" object, right after "culling", so the loop below can go on adding
  // members to it.
  int n = std::snprintf(
      text, sizeof text,
      "{\"id\":%d,\"ok\":true,\"geometry_correction\":%d,\"texture_correction\":%d,\"geometry_vertex_hits\":%u,"
      "\"perspective_triangles\":%u,\"texcorr\":{\"attempts\":%llu,\"armed\":%llu,\"no_correction\":%llu,"
      "\"no_source\":%llu,\"no_depth\":%llu},\"lookups\":%u,\"miss_unrecorded\":%u,\"miss_ambiguous\":%u,"
      "\"pgxp\":{\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,\"position_fallback\":%d,"
      "\"preserve_projection\":%d,\"culling\":%d",
      id, pgxp_geom_enabled(), psx_gpu_texture_correction(), hits,
      static_cast<uint32_t>(psx_gpu_perspective_triangle_count()), static_cast<unsigned long long>(tc[0]),
      static_cast<unsigned long long>(tc[1]), static_cast<unsigned long long>(tc[2]),
      static_cast<unsigned long long>(tc[3]), static_cast<unsigned long long>(tc[4]), lookups, stale, ambiguous,
      pgxp_enabled(), pgxp_cpu_mode(), static_cast<double>(pgxp_tolerance()), pgxp_position_fallback(),
      pgxp_preserve_projection(), pgxp_culling());
  // Each name brings its own leading comma, since "culling" always stands before it.
  for (int i = 0; i < 21; ++i)
    n += std::snprintf(text + n, sizeof text - n, ",\"%s\":%llu", kNames[i], static_cast<unsigned long long>(st[i]));
  n += std::snprintf(text + n, sizeof text - n, ",\"word\":{");
  // "word" is a fresh object, so its first member goes without a comma. Index i reads st[21 + i]:
  // "hit", at i = 1, is st[22].
  for (int i = 0; i < 6; ++i)
    n += std::snprintf(text + n, sizeof text - n, "%s\"%s\":%llu", i ? "," : "", kWord[i],
                       static_cast<unsigned long long>(st[21 + i]));
  // Closes "word", "pgxp" and the reply.
  std::snprintf(text + n, sizeof text - n, "}}}");
  debug_server_reply_append(text);
}

// Hexadecimal address argument with a default.
uint32_t hex_or(const char* request, const char* key, uint32_t def, bool* given = nullptr) {
  uint32_t v = def;
  const bool have = debug_cmd_hex(request, key, &v);
  if (given) *given = have;
  return have ? v : def;
}

// Dumps the newest stores that pass the frame, address and pc filters. The log is used in place
// through a pointer, and only slot numbers are collected before the text is built.
void cmd_pgxp_store_ring(int32_t id, const char* request) {
  const PgxpStoreLogEntry* base = nullptr;
  uint32_t capacity = 0;
  const uint32_t held = pgxp_store_log(&base, &capacity);
  // An absent log is answered with an error and not an empty list. It also keeps a zero capacity
  // out of the modulo below.
  if (!base || !capacity) {
    debug_server_reply_error(id, "pgxp store ring not allocated (engine never armed)");
    return;
  }
  // The address range is half open: addr_lo 0x1000 with addr_hi 0x1004 matches 0x1000 to 0x1003.
  // Without arguments it covers everything but 0xFFFFFFFF itself.
  const uint32_t lo = hex_or(request, "addr_lo", 0), hi = hex_or(request, "addr_hi", 0xFFFFFFFF);
  bool pc_given = false;
  // Zero is a legitimate pc to search for, so the filter depends on whether the key was given and
  // not on its value.
  const uint32_t pc = hex_or(request, "pc", 0, &pc_given);
  const long frame = debug_cmd_int(request, "frame", -1);
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 1024), 65536);
  // The log keeps its sequence in each record: the newest is the largest.
  uint64_t total = 0;
  // total is the newest sequence number plus one, that is, how many stores were logged, including
  // those since overwritten. An empty log leaves it at 0 and the walk below does nothing.
  for (uint32_t i = 0; i < held; ++i)
    if (base[i].seq + 1 > total) total = base[i].seq + 1;
  uint32_t* picked = static_cast<uint32_t*>(std::malloc(static_cast<size_t>(count) * 8));
  if (!picked) {
    debug_server_reply_error(id, "oom");
    return;
  }
  long selected = 0;
  const uint64_t walk = total < capacity ? total : capacity;
  // Going from newest to oldest makes count keep the latest matches. The record with sequence s
  // sits in slot s % capacity: with total 10 and capacity 8 the walk visits slots 1, 0, 7 and so
  // on down to 2, sequences 9 to 2.
  for (uint64_t k = 0; k < walk && selected < count; ++k) {
    const uint32_t slot = static_cast<uint32_t>((total - 1 - k) % capacity);
    const PgxpStoreLogEntry& e = base[slot];
    if (frame >= 0 && e.frame != static_cast<uint32_t>(frame)) continue;
    if (e.addr < lo || e.addr >= hi) continue;
    if (pc_given && e.pc != pc) continue;
    picked[selected++] = slot;
  }
  // Room for 200 bytes a record plus 256 for the wrapper. snprintf returns the length it wanted,
  // not what it wrote, so n stays inside the buffer only while records keep to that budget; a new
  // field may mean raising it.
  const size_t size = static_cast<size_t>(selected) * 200 + 256;
  char* text = static_cast<char*>(std::malloc(size));
  if (!text) {
    std::free(picked);
    debug_server_reply_error(id, "oom");
    return;
  }
  int n = std::snprintf(text, size, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%ld,\"stores\":[", id,
                        static_cast<unsigned long long>(total), selected);
  // The picks were collected newest first, so reading them backwards prints the stores in the
  // order they happened. The first one printed is therefore the one at selected - 1, which goes
  // without a comma.
  for (long i = selected - 1; i >= 0; --i) {
    const PgxpStoreLogEntry& e = base[picked[i]];
    n += std::snprintf(text + n, size - n,
                       "%s{\"seq\":%llu,\"f\":%u,\"pc\":\"0x%08X\",\"a\":\"0x%08X\",\"v\":\"0x%08X\",\"op\":\"0x%02X\","
                       "\"reg\":%u,\"src_live\":%u,\"src_flags\":%u,\"dst_flags\":%u,\"x16\":%d,\"y16\":%d}",
                       i == selected - 1 ? "" : ",", static_cast<unsigned long long>(e.seq), e.frame, e.pc, e.addr,
                       e.value, e.op, e.reg, e.src_live, e.src_flags, e.dst_flags, e.x16, e.y16);
  }
  std::snprintf(text + n, size - n, "]}");
  debug_server_reply_append(text);
  std::free(text);
  std::free(picked);
}

// The triangle ring's 80-byte records: sequence (0), frame (8), packet
// address (12), command byte (16), pass flag (17), final 16.16 positions
// (20), depths (44), vertex words (56), word indices (68), lookup results (71).
struct TriVertex {
  uint32_t index, word;
  int32_t nx, ny, fx, fy;
  uint32_t result, depth;
};

// Unpacks corner k, 0 to 2, of the record at r. For k = 1 the position is at byte 28, the depth at
// 48, the vertex word at 60, the index at 69 and the result at 72.
void tri_vertex(const uint8_t* r, int k, TriVertex* v) {
  int32_t p[2], z;
  // memcpy is used because the record is a plain byte array: reading it through an int32_t pointer
  // would break aliasing rules and assume alignment.
  std::memcpy(p, r + 20 + 8 * k, 8);
  std::memcpy(&z, r + 44 + 4 * k, 4);
  std::memcpy(&v->word, r + 56 + 4 * k, 4);
  v->index = r[68 + k];
  // The low half of the word is x and the high half y, both signed. The 16-bit casts restore the
  // sign: 0x0010FFF0 gives x = -16 and y = 16.
  v->nx = static_cast<int16_t>(v->word);
  v->ny = static_cast<int16_t>(v->word >> 16);
  v->fx = p[0];
  v->fy = p[1];
  v->result = r[71 + k];
  v->depth = static_cast<uint32_t>(z);
}

// Follows the store dump's scheme on raw 80-byte records, with filters for frame, pass and a
// screen rectangle. An absent ring is no error here: total stays 0 and the reply is an empty list.
void cmd_pgxp_tri_ring(int32_t id, const char* request) {
  const uint8_t* ring = nullptr;
  uint32_t capacity = 0;
  const uint32_t held = pgxp_tri_ring(&ring, &capacity);
  uint64_t total = 0;
  for (uint32_t i = 0; ring && i < held; ++i) {
    uint64_t seq = 0;
    std::memcpy(&seq, ring + static_cast<size_t>(i) * 80, 8);
    if (seq + 1 > total) total = seq + 1;
  }
  const long frame = debug_cmd_int(request, "frame", -1), pass = debug_cmd_int(request, "pass", -1);
  const bool rect = std::strstr(request, "\"x0\"") != nullptr;  // the key alone turns the filter on
  // Bounds not given fall back to the limits -2048 and 2047, so "x0" alone selects everything from
  // that column rightwards. The other three have no effect unless "x0" is present.
  const long x0 = debug_cmd_int(request, "x0", -2048), y0 = debug_cmd_int(request, "y0", -2048);
  const long x1 = debug_cmd_int(request, "x1", 2047), y1 = debug_cmd_int(request, "y1", 2047);
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 4096), 16384);
  uint64_t* picked = static_cast<uint64_t*>(std::malloc(static_cast<size_t>(count) * 8));
  if (!picked) {
    debug_server_reply_error(id, "oom");
    return;
  }
  long selected = 0;
  // The smaller of the two is the number of records still held. With no ring and a capacity of 0
  // it is 0, so neither the modulo nor the ring pointer is touched.
  const uint64_t walk = total < capacity ? total : capacity;
  for (uint64_t k = 0; k < walk && selected < count; ++k) {
    const uint64_t slot = (total - 1 - k) % capacity;
    const uint8_t* r = ring + slot * 80;
    uint32_t f = 0;
    std::memcpy(&f, r + 8, 4);
    if (frame >= 0 && f != static_cast<uint32_t>(frame)) continue;
    if (pass >= 0 && r[17] != static_cast<uint8_t>(pass)) continue;
    if (rect) {
      // A triangle passes when at least one corner lies in the rectangle, edges included, judged
      // by the packet coordinates and not the precise ones. One that covers the rectangle with all
      // its corners outside is left out.
      bool inside = false;
      for (int v = 0; v < 3 && !inside; ++v) {
        TriVertex tv{};
        tri_vertex(r, v, &tv);
        inside = tv.nx >= x0 && tv.nx <= x1 && tv.ny >= y0 && tv.ny <= y1;
      }
      if (!inside) continue;
    }
    picked[selected++] = slot;
  }
  // 400 bytes a triangle covers its header and three corner arrays. As in the store dump, longer
  // records need a larger figure.
  const size_t size = static_cast<size_t>(selected) * 400 + 256;
  char* text = static_cast<char*>(std::malloc(size));
  if (!text) {
    std::free(picked);
    debug_server_reply_error(id, "oom");
    return;
  }
  int n = std::snprintf(text, size, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%ld,\"tris\":[", id,
                        ull(total), selected);
  for (long i = selected - 1; i >= 0; --i) {
    const uint8_t* r = ring + picked[i] * 80;
    uint64_t seq = 0;
    uint32_t f = 0, a = 0;
    std::memcpy(&seq, r, 8);
    std::memcpy(&f, r + 8, 4);
    std::memcpy(&a, r + 12, 4);
    n += std::snprintf(text + n, size - n, "%s{\"seq\":%llu,\"f\":%u,\"a\":\"0x%08X\",\"op\":\"0x%02X\",\"pass\":%u,\"v\":[",
                       i == selected - 1 ? "" : ",", ull(seq), f, a, r[16], r[17]);
    for (int v = 0; v < 3; ++v) {
      TriVertex tv{};
      tri_vertex(r, v, &tv);
      // Corners are printed as bare arrays to keep the reply short, so a reader depends on the
      // order: index, word, packet x and y, final x and y, result, depth.
      n += std::snprintf(text + n, size - n, "%s[%u,\"0x%08X\",%d,%d,%d,%d,%u,%u]", v ? "," : "", tv.index, tv.word,
                         tv.nx, tv.ny, tv.fx, tv.fy, tv.result, tv.depth);
    }
    n += std::snprintf(text + n, size - n, "]}");
  }
  std::snprintf(text + n, size - n, "]}");
  debug_server_reply_append(text);
  std::free(text);
  std::free(picked);
}

// Lists consecutive precise records from one of three spaces: memory by address, or the gpr and
// gte registers by index.
void cmd_pgxp_shadow(int32_t id, const char* request) {
  static char text[28800];
  char space_text[16] = "";
  debug_server_arg(request, "space", space_text, sizeof space_text);
  int space = 0;  // memory
  uint32_t key = 0;
  if (std::strcmp(space_text, "gpr") == 0 || std::strcmp(space_text, "gte") == 0) {
    // The second letter tells the two names apart: 'p' of gpr gives space 1, 't' of gte gives
    // space 2. Any other text, or none, means memory.
    space = space_text[1] == 'p' ? 1 : 2;
    key = static_cast<uint32_t>(debug_cmd_int(request, "index", 0));
  } else {
    key = hex_or(request, "addr", 0);
  }
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 1), 256);
  size_t n = static_cast<size_t>(std::snprintf(text, sizeof text, "{\"id\":%d,\"ok\":true,\"slots\":[", id));
  // A record is started only while at least 129 bytes of the 28800 are left, so a long run ends
  // early with fewer slots than asked for.
  for (long i = 0; i < count && n <= 28671; ++i) {
    int live = 0;
    uint32_t raw = 0, flags = 0;
    int32_t x = 0, y = 0, z = 0;
    // The first key the engine refuses ends the list. Slots already printed are kept and the reply
    // still counts as ok.
    if (!pgxp_shadow_query(space, key, &live, &raw, &flags, &x, &y, &z)) break;
    n += static_cast<size_t>(std::snprintf(
        text + n, sizeof text - n,
        "%s{\"key\":\"0x%08X\",\"live\":%d,\"value\":\"0x%08X\",\"flags\":%u,\"x16\":%d,\"y16\":%d,\"z\":%u}",
        i ? "," : "", key, live, raw, flags, x, y, static_cast<uint32_t>(z)));
    // Registers are numbered one by one, while memory records are stepped a word of four bytes at
    // a time.
    key += space ? 1 : 4;
  }
  std::snprintf(text + n, sizeof text - n, "]}");
  debug_server_reply_append(text);
}

// Builds a histogram of sampled host addresses and reports the most frequent ones. Samples are
// grouped by exact address, not by function, so one hot loop can fill several rows.
void cmd_host_profile(int32_t id, const char* request) {
  constexpr int kBins = 4096;
  static uint64_t addrs[kBins];
  static uint32_t counts[kBins];
  const long since = debug_cmd_int(request, "since", -1);
  const long frames = debug_cmd_int(request, "frames", -1);
  const long pass = debug_cmd_int(request, "pass", -1);
  const long top = debug_cmd_clamp(debug_cmd_int(request, "top", 60), 400);
  const uint64_t seq = psx_dispatch_host_profile_count();
  // Looks back at most 65536 samples. "since" can only shorten that window: with seq 70000 it
  // starts at 4464, since 69000 moves it to 69000, and since 100 changes nothing.
  uint64_t first = seq > 65536 ? seq - 65536 : 0;
  if (since >= 0 && static_cast<uint64_t>(since) > first) first = static_cast<uint64_t>(since);
  int bins = 0;
  uint64_t samples = 0, unbinned = 0;
  for (uint64_t i = first; i < seq; ++i) {
    uint8_t rec[16];
    // A sample that cannot be fetched is skipped and counted nowhere, so "samples" can be lower
    // than the width of the window.
    if (!psx_dispatch_host_profile_get(i, rec)) continue;
    uint64_t addr = 0;
    uint32_t frame = 0;
    std::memcpy(&addr, rec, 8);
    std::memcpy(&frame, rec + 8, 4);
    const uint8_t pass_flag = rec[12];
    // The comparison is signed so that asking for more frames than have run gives a negative
    // limit, which lets everything through; unsigned it would wrap and reject all. At frame 1000,
    // frames 60 keeps 940 and later.
    if (frames > 0 && static_cast<int64_t>(frame) < static_cast<int64_t>(host_frame_number) - frames) continue;
    if (pass >= 0 && pass_flag != pass) continue;
    ++samples;
    int b = 0;
    while (b < bins && addrs[b] != addr) ++b;
    if (b == bins) {
      // Once all 4096 bins are taken, samples at new addresses are tallied as unbinned, while
      // known addresses keep counting. Unbinned samples are part of "samples" too.
      if (bins == kBins) {
        ++unbinned;
        continue;
      }
      addrs[bins] = addr;
      // The arrays are static and still hold the previous request's counts, so a bin is reset at
      // the moment it is claimed.
      counts[bins++] = 0;
    }
    ++counts[b];
  }
  const size_t size = static_cast<size_t>(top) * 48 + 256;
  char* text = static_cast<char*>(std::malloc(size));
  if (!text) {
    debug_server_reply_error(id, "oom");
    return;
  }
  int n = std::snprintf(text, size,
                        "{\"id\":%d,\"ok\":true,\"supported\":%d,\"seq\":%llu,\"image_base\":\"0x%llX\",\"samples\":%llu,"
                        "\"unbinned\":%llu,\"top\":[",
                        id, psx_dispatch_host_profile_supported(), static_cast<unsigned long long>(seq),
                        static_cast<unsigned long long>(psx_dispatch_host_profile_period()),
                        static_cast<unsigned long long>(samples), static_cast<unsigned long long>(unbinned));
  // Takes the largest remaining count on each pass, which avoids sorting two parallel arrays.
  // Equal counts come out in the order the addresses were first seen.
  for (long k = 0; k < top; ++k) {
    int best = -1;
    for (int b = 0; b < bins; ++b)
      if (counts[b] && (best < 0 || counts[b] > counts[best])) best = b;
    if (best < 0) break;
    n += std::snprintf(text + n, size - n, "%s[\"0x%llX\",%u]", k ? "," : "",
                       static_cast<unsigned long long>(addrs[best]), counts[best]);
    // Zeroing the count removes the bin from later passes. When all are zero, best stays -1 and
    // the list ends before top is reached.
    counts[best] = 0;
  }
  std::snprintf(text + n, size - n, "]}");
  debug_server_reply_append(text);
  std::free(text);
}

// The miss ring's records (24 bytes): seq, address, packet, shadow word,
// flags, live, reason.
struct MissRecord {
  uint64_t seq;
  uint32_t addr, packet, shadow;
  uint8_t flags, live, reason, zero;
};

// Prints the most recent lookup misses. There are no filters, so the wanted range follows from the
// sequence numbers and needs no list of picked slots.
void cmd_pgxp_miss_ring(int32_t id, const char* request) {
  long want = debug_cmd_int(request, "count", 256);
  // A negative count must become 0 here, because the cast to unsigned further down would turn it
  // into a huge number and lift the limit.
  if (want < 0) want = 0;
  const uint8_t* raw = nullptr;
  uint32_t capacity = 0;
  const uint32_t held = pgxp_miss_ring(&raw, &capacity);
  const auto* ring = reinterpret_cast<const MissRecord*>(raw);
  uint64_t total = 0;
  for (uint32_t i = 0; ring && i < held; ++i)
    if (ring[i].seq + 1 > total) total = ring[i].seq + 1;
  // The result is the least of total, 8192, the capacity and the requested count, so overwritten
  // records are never asked for.
  uint64_t n_show = total < 8192 ? total : 8192;
  if (capacity && n_show > capacity) n_show = capacity;
  if (n_show > static_cast<uint64_t>(want)) n_show = static_cast<uint64_t>(want);
  const size_t size = static_cast<size_t>(n_show) * 160 + 256;
  char* text = static_cast<char*>(std::malloc(size));
  if (!text) {
    debug_server_reply_error(id, "oom");
    return;
  }
  int n = std::snprintf(text, size, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id,
                        static_cast<unsigned long long>(total));
  static const char* const kReasons[] = {"?", "untracked", "mismatch", "partial", "no_z"};
  // Runs forward, so output is oldest first. With total 10000, capacity 4096 and count 256 it
  // covers sequences 9744 to 9999, starting in slot 9744 % 4096 = 1552.
  for (uint64_t s = total - n_show; ring && s < total; ++s) {
    const MissRecord& e = ring[s % capacity];
    // Reason codes outside 1 to 4 print as "?", so an unexpected byte in the record cannot index
    // past the name table.
    n += std::snprintf(text + n, size - n,
                       "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"packet\":\"0x%08X\",\"shadow\":\"0x%08X\",\"flags\":%u,"
                       "\"live\":%u,\"reason\":\"%s\"}",
                       s == total - n_show ? "" : ",", static_cast<unsigned long long>(e.seq), e.addr, e.packet,
                       e.shadow, e.flags, e.live, e.reason >= 1 && e.reason <= 4 ? kReasons[e.reason] : "?");
  }
  std::snprintf(text + n, size - n, "]}");
  debug_server_reply_append(text);
  std::free(text);
}

// Takes one snapshot of the counters and prints it. Nothing is reset, so the effect of an action
// shows as the difference between two replies.
void cmd_kernel_bless(int32_t id, const char*) {
  PsxKblessStats s{};
  psx_mem_kbless_stats(&s);
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"entries\":%llu,\"clean\":%llu,\"mismatch\":%llu,\"native_hits\":%llu,"
      "\"verifies\":%llu,\"invalidations\":%llu,\"patch_ranges\":%llu,\"patch_skips\":%llu}",
      id, static_cast<unsigned long long>(s.entries), static_cast<unsigned long long>(s.clean),
      static_cast<unsigned long long>(s.mismatch), static_cast<unsigned long long>(s.native_hits),
      static_cast<unsigned long long>(s.verifies), static_cast<unsigned long long>(s.invalidations),
      static_cast<unsigned long long>(s.patch_ranges), static_cast<unsigned long long>(s.patch_skips));
}

}  // namespace

// The handlers have internal linkage, so this function is what makes them reachable. The strings
// are the command names clients send, and renaming a handler does not change them.
void app_debug_register_pgxp_commands(void) {
  debug_server_register("gpu_state", cmd_gpu_state);
  debug_server_register("pgxp", cmd_pgxp);
  debug_server_register("geom_correction", cmd_geom_correction);
  debug_server_register("pgxp_store_ring", cmd_pgxp_store_ring);
  debug_server_register("pgxp_shadow", cmd_pgxp_shadow);
  debug_server_register("pgxp_tri_ring", cmd_pgxp_tri_ring);
  debug_server_register("host_profile", cmd_host_profile);
  debug_server_register("pgxp_miss_ring", cmd_pgxp_miss_ring);
  debug_server_register("kernel_bless", cmd_kernel_bless);
}
