#include "app/frame/accessors.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "app/frame/runtime_settings.h"
#include "app/launch/window.h"
#include "core/host_frame.h"
#include "gl/display_modes.h"
#include "gpu/renderer.h"
#include "gte/widescreen.h"
#include "platform/atomic_file.h"
#include "platform/sdl/sdl_host.h"
#include "util/png.h"

namespace fs = std::filesystem;

namespace {

struct Rings {
  PresentRingEntry present[kPresentRingSize];
  uint64_t present_total;
  LoadTransitionEntry load[kLoadRingSize];
  uint64_t load_total;
  uint32_t mem_now_frame, mem_now_kib, mem_max_kib;
  uint32_t mem_ring[kMemSampleRingSize][2];
  uint32_t mem_count;
};
Rings g_rings;

struct ShotSlot {
  std::mutex mutex;
  char path[512] = {};
  bool staged = false;
  std::atomic<uint32_t> seq{0};
  std::atomic<bool> wrote{false};
  std::string root = "screenshots";
};
ShotSlot g_shot;

bool g_turbo = false;

uint16_t clamp16(int64_t v) { return static_cast<uint16_t>(v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : v); }

// A shot name stays inside the screenshots folder: relative, no "..".
bool shot_name_ok(const char* name) {
  // A plain file name: no folder separator, no "." or "..".
  if (!name || !*name || std::strpbrk(name, "/\\") != nullptr) return false;
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

}  // namespace

PresentRingEntry* present_ring_record(uint8_t kind, int32_t width, int32_t lines, int32_t present_width) {
  PresentRingEntry& e = g_rings.present[g_rings.present_total & (kPresentRingSize - 1)];
  ++g_rings.present_total;
  WsDiagnostics d{};
  ws_get_diagnostics(&d);
  const uint64_t frame = host_frame_number;
  e.frame = static_cast<uint32_t>(frame);
  e.width = clamp16(width);
  e.lines = clamp16(lines);
  e.present_width = clamp16(present_width);
  e.nw_extra = clamp16(d.nw_extra_total);
  e.kind = kind;
  e.fallback = 0;
  e.gameplay_wide = static_cast<uint8_t>(d.gameplay_gate != 0);
  e.vanilla = static_cast<uint8_t>(d.frame_vanilla != 0);
  const int64_t since = static_cast<int64_t>(frame) - static_cast<int64_t>(d.last_consecutive_3d_frame);
  e.since_3d = since > 0x7FFFFFFF || since < -0x7FFFFFFFLL ? 0x7FFFFFFF : static_cast<int32_t>(since);
  e.vertices = clamp16(d.prev_vertex_count);
  e.second_counter = clamp16(d.prev_overflow_count);
  e.bg2d = static_cast<uint8_t>(d.scroll_window_active != 0);
  return &e;
}

uint64_t app_present_ring_count(void) { return g_rings.present_total; }

bool app_present_ring_get(uint64_t seq, PresentRingEntry* out) {
  const uint64_t total = g_rings.present_total;
  if (!out || seq >= total || total - seq > kPresentRingSize) return false;
  *out = g_rings.present[seq & (kPresentRingSize - 1)];
  return true;
}

const char* app_present_kind_name(uint8_t kind) {
  static const char* const kNames[] = {"blank", "native43", "wide", "canonical"};
  return kind < 4 ? kNames[kind] : "?";
}

void app_load_transition_record(const LoadTransitionEntry& entry) {
  g_rings.load[g_rings.load_total & (kLoadRingSize - 1)] = entry;
  ++g_rings.load_total;
}

uint64_t app_load_transitions_count(void) { return g_rings.load_total; }

bool app_load_transitions_get(uint64_t seq, LoadTransitionEntry* out) {
  const uint64_t total = g_rings.load_total;
  if (!out || seq >= total || total - seq > kLoadRingSize) return false;
  *out = g_rings.load[seq & (kLoadRingSize - 1)];
  return true;
}

void app_mem_sample(uint32_t frame, uint32_t kib) {
  g_rings.mem_now_frame = frame;
  g_rings.mem_now_kib = kib;
  if (kib > g_rings.mem_max_kib) g_rings.mem_max_kib = kib;
  if ((frame & 0x7F) == 0) {
    uint32_t* slot = g_rings.mem_ring[g_rings.mem_count % kMemSampleRingSize];
    slot[0] = frame;
    slot[1] = kib;
    ++g_rings.mem_count;
  }
}

int app_mem_samples_json(char* buf, int len) {
  const uint32_t count = g_rings.mem_count;
  const uint32_t n = count < kMemSampleRingSize ? count : kMemSampleRingSize;
  char scratch[1];
  char* out = buf && len > 0 ? buf : scratch;
  const size_t cap = buf && len > 0 ? static_cast<size_t>(len) : 0;
  int used = std::snprintf(out, cap, "{\"now\":{\"f\":%u,\"kb\":%u},\"max_kb\":%u,\"stride\":%u,\"count\":%u,\"samples\":[",
                           g_rings.mem_now_frame, g_rings.mem_now_kib, g_rings.mem_max_kib, 128u, n);
  if (used < 0) return used;
  for (uint32_t i = 0; i < n && used < len - 48; ++i) {
    const uint32_t* s = g_rings.mem_ring[(count - n + i) % kMemSampleRingSize];
    const int w = std::snprintf(out + used, cap - static_cast<size_t>(used), "%s{\"f\":%u,\"kb\":%u}", i ? "," : "",
                                s[0], s[1]);
    if (w < 0) break;
    used += w;
  }
  const size_t rest = static_cast<size_t>(used) < cap ? cap - static_cast<size_t>(used) : 0;
  const int tail = std::snprintf(rest ? out + used : scratch, rest, "]}");
  return used + tail;
}

void app_set_screenshot_root(const std::string& state_dir) {
  std::lock_guard<std::mutex> lock(g_shot.mutex);
  g_shot.root = (fs::path(state_dir.empty() ? "." : state_dir) / "screenshots").string();
}

std::string app_present_shot_resolve(const char* name) {
  if (!shot_name_ok(name)) return {};
  std::lock_guard<std::mutex> lock(g_shot.mutex);
  return (fs::path(g_shot.root) / name).string();
}

bool app_present_shot_request(const char* path, const char** why) {
  const char* refused = !shot_name_ok(path) ? kPresentShotBadName
                        : app_headless_mode() || renderer_active_type() == RENDERER_VULKAN ? kPresentShotUnavailable
                                                                                            : nullptr;
  if (why) *why = refused;
  if (refused) return false;
  std::lock_guard<std::mutex> lock(g_shot.mutex);
  std::snprintf(g_shot.path, sizeof g_shot.path, "%s", path);
  g_shot.staged = true;
  return true;
}

bool app_present_shot_take(char* out, int len) {
  if (!out || len <= 0) return false;
  std::lock_guard<std::mutex> lock(g_shot.mutex);
  if (!g_shot.staged) return false;
  std::snprintf(out, static_cast<size_t>(len), "%s", g_shot.path);
  g_shot.staged = false;
  return true;
}

bool app_present_shot_pending(void) {
  std::lock_guard<std::mutex> lock(g_shot.mutex);
  return g_shot.staged;
}

void app_present_shot_done(bool wrote) {
  g_shot.wrote.store(wrote);
  g_shot.seq.fetch_add(1);
}

uint32_t app_present_shot_seq(void) { return g_shot.seq.load(); }
bool app_present_shot_wrote(void) { return g_shot.wrote.load(); }

bool app_present_shot_write(const char* name, const uint8_t* rgb, int width, int height) {
  const std::string target = app_present_shot_resolve(name);
  if (target.empty() || !rgb || width <= 0 || height <= 0) return false;
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  AtomicFileWriter w;
  std::string error;
  if (!w.open(target, &error)) return false;
  if (!png_write_rgb24(w.file(), rgb, static_cast<uint32_t>(width), static_cast<uint32_t>(height))) {
    w.discard();
    return false;
  }
  return w.commit(&error);
}

bool app_turbo_active(void) { return g_turbo; }
void app_set_turbo_active(bool on) { g_turbo = on; }

void app_fmv_skip_state(int* enabled, uint32_t* table, uint32_t* movie_id, uint32_t* no_xa_hold,
                        const char** config_path) {
  const FrontendSettings& s = app_frontend_settings();
  if (enabled) *enabled = s.auto_skip_fmv ? 1 : 0;
  if (table) *table = s.fmv_skip_table;
  if (movie_id) *movie_id = s.fmv_skip_movie_id;
  if (no_xa_hold) *no_xa_hold = s.fmv_skip_no_xa_hold;
  if (config_path) *config_path = s.game_config_path.empty() ? "(null)" : s.game_config_path.c_str();
}

bool app_set_window_size(int width, int height) {
  if (width < 64 || height < 64 || width > 0x4000 || height > 0x4000 || !app_window()) return false;
  return sdl_host_set_window_size(app_window(), width, height);
}

void app_video_info(int* preset, int* reference_lines, int* requested_scale, int* hidpi, int* window_w,
                    int* window_h, int* drawable_w, int* drawable_h) {
  if (preset) *preset = display_preset_lines();
  if (reference_lines) {
    const int base = display_scale_inputs().base_lines;
    *reference_lines = base > 0 ? base : 240;
  }
  if (requested_scale) *requested_scale = app_present_scale();
  if (hidpi) *hidpi = app_window_high_density() ? 1 : 0;
  int w = 0, h = 0, dw = 0, dh = 0;
  if (app_window()) {
    sdl_host_window_size(app_window(), &w, &h);
    sdl_host_window_size_in_pixels(app_window(), &dw, &dh);
  }
  if (window_w) *window_w = w;
  if (window_h) *window_h = h;
  if (drawable_w) *drawable_w = dw;
  if (drawable_h) *drawable_h = dh;
}

int app_debug_tools_unavailable(int, char* buf, int len) {
  if (buf && len > 0) std::snprintf(buf, static_cast<size_t>(len), "%s", "unavailable (debug tools not built)");
  return 0;
}

void app_accessors_reset(void) {
  std::memset(&g_rings, 0, sizeof g_rings);
  std::lock_guard<std::mutex> lock(g_shot.mutex);
  g_shot.staged = false;
  g_shot.path[0] = '\0';
  g_turbo = false;
}
