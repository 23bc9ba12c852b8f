// Front-end state the debug server, render passes and the presenters read:
// the present ring, the load-transition ring, the emulation thread's
// stack-use samples, the present-shot staging slot, and small flags.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct PresentRingEntry {
  uint32_t frame;
  uint16_t width;
  uint16_t lines;
  uint16_t present_width;
  uint16_t nw_extra;
  uint8_t kind;  // 0 blank, 1 native43, 2 wide, 3 canonical
  uint8_t fallback;
  uint8_t gameplay_wide;
  uint8_t vanilla;
  int32_t since_3d;
  uint16_t vertices;
  uint16_t second_counter;
  uint8_t bg2d;
};

struct LoadTransitionEntry {
  uint32_t frame;
  uint32_t host_ms;
  uint16_t load_run;
  uint8_t read;
  uint8_t load;
  uint8_t turbo;
};

constexpr uint32_t kPresentRingSize = 4096;
constexpr uint32_t kLoadRingSize = 512;
constexpr uint32_t kMemSampleRingSize = 512;

// Present ring: one entry per presented or blanked frame; the returned entry
// may be corrected by the caller (a wide present that fell back).
PresentRingEntry* present_ring_record(uint8_t kind, int32_t width, int32_t lines, int32_t present_width);
uint64_t app_present_ring_count(void);
bool app_present_ring_get(uint64_t seq, PresentRingEntry* out);
const char* app_present_kind_name(uint8_t kind);

void app_load_transition_record(const LoadTransitionEntry& entry);
uint64_t app_load_transitions_count(void);
bool app_load_transitions_get(uint64_t seq, LoadTransitionEntry* out);

// Stack use of the emulation thread (KiB), recorded every frame; every 128th
// frame also enters the sample ring.
void app_mem_sample(uint32_t frame, uint32_t kib);
int app_mem_samples_json(char* buf, int len);

// Present shots. A staged name is a plain file name in the screenshots
// folder under the writable-state folder; a name with a folder separator,
// "." or ".." is refused. *why (when given) tells a refusal's reason: one
// of the two texts below; null when the shot is staged.
inline constexpr char kPresentShotBadName[] = "path must be a plain file name inside the screenshots folder";
inline constexpr char kPresentShotUnavailable[] =
    "present_shot unavailable (headless, or the Vulkan backend which has no present readback)";
bool app_present_shot_request(const char* path, const char** why = nullptr);
bool app_present_shot_take(char* out, int len);
// A request is staged and not taken yet.
bool app_present_shot_pending(void);
void app_present_shot_done(bool wrote);
uint32_t app_present_shot_seq(void);
bool app_present_shot_wrote(void);
// The folder shots are written to (<writable-state folder>/screenshots).
void app_set_screenshot_root(const std::string& state_dir);
// The full path for a staged name, or empty when the name is refused.
std::string app_present_shot_resolve(const char* name);
// Writes tight RGB24 rows as a PNG under the screenshots folder, published
// atomically. False when the name is refused or the write failed.
bool app_present_shot_write(const char* name, const uint8_t* rgb, int width, int height);

bool app_turbo_active(void);
void app_set_turbo_active(bool on);
void app_fmv_skip_state(int* enabled, uint32_t* table, uint32_t* movie_id, uint32_t* no_xa_hold,
                        const char** config_path);
bool app_set_window_size(int width, int height);
void app_video_info(int* preset, int* reference_lines, int* requested_scale, int* hidpi, int* window_w,
                    int* window_h, int* drawable_w, int* drawable_h);
int app_debug_tools_unavailable(int key_code, char* buf, int len);

// Resets the rings and the shot slot (tests, a new run).
void app_accessors_reset(void);
