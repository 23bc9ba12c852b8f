// The host frame: once per guest VBlank, on the emulation thread and inside
// guest execution, the front end pumps events, samples the pads, decides
// load acceleration and movie skipping, feeds the audio, follows the
// window's aspect, applies fast forward, waits for the frame deadline and
// presents the picture.
#pragma once
#include <cstdint>

struct HostFrameResult {
  int32_t netplay_tick;
  int32_t skip_pacing;
  int32_t admit_slot;
};

// The frame callback registered with the GPU.
void host_frame_vblank_callback(void);
void host_frame_run(HostFrameResult* result);
bool host_frame_pacing_enabled(void);
bool host_frame_mod_input_idle(void);
// The fast-forward toggle the hotkey flips, and whether it is on.
void host_frame_toggle_fast_forward(void);
bool host_frame_fast_forward_toggled(void);
// Gamepad buttons that belong to single-button pad hotkeys and are still
// held: pad sampling withholds them from the game.
uint32_t host_frame_withheld_buttons(void);
// Loading frames run without pacing under load acceleration, and whether
// the audio sink discards the SPU's output now.
uint64_t host_frame_turbo_frames(void);
bool host_frame_audio_sink_active(void);
// Whether the last host frame presented.
bool host_frame_presented(void);
// Resets every piece of frame state (a new run; tests).
void host_frame_reset(void);
// After a save-state slot load: the frame state reset, one more present of
// the loaded picture and a dynamic-resolution hold.
void host_frame_after_state_load(void);

// Render thread (host_render_thread.cpp): asked for by the launch settings
// or PSX_RENDER_THREAD; started on the first frame (present thread first,
// PSX_PRESENT_THREAD and PSX_PRESENT_THREAD_SLOTS; PSX_RENDER_THREAD_FRAMES
// frames in flight); every frame ends with its frame end.
bool host_frame_render_thread_requested(void);
void host_frame_render_thread_first_frame(void);
void host_frame_render_thread_frame_end(void);
void host_frame_render_thread_reset(void);

// ---- The frame's small state machines (one step per frame) ----------------------

// Load acceleration: a fourth consecutive loading frame accelerates, and the
// release countdown keeps accelerating for the release frames after loading.
struct LoadAccelState {
  uint32_t loading_frames = 0;
  uint32_t release = 0;
};
bool load_accel_step(LoadAccelState& s, bool enabled, bool loading, uint32_t release_frames);

// Automatic movie skipping: acts while MDEC decodes arrive and for a hold
// after them (4 frames with XA audio, the no-XA hold without).
struct MovieSkipState {
  uint32_t last_decodes = 0;
  uint32_t hold = 0;
};
bool movie_skip_step(MovieSkipState& s, uint32_t decode_count, bool xa_active, bool no_xa, uint32_t no_xa_hold);

// A presentation phase 0..29: true on the frame that continues (every 30th).
bool present_phase_step(uint32_t& phase);

// Fast forward: true when this frame continues to the present (every 2nd
// below speed 5, every 4th at 5 and above or unlimited, speed -1).
struct FastForwardState {
  uint32_t phase = 0;
  bool active_last = false;
};
bool fast_forward_step(FastForwardState& s, int speed);
// PSX_FAST_FORWARD_SPEED: "max", "MAX", "0" -> -1 (unlimited); 2..16; else 4.
int fast_forward_parse_speed(const char* text);

// In netplay a 24-bit movie is presented one frame in PSX_NET_FMV_PRESENT_DIV
// (1..8; unset or anything else 2); the others end before the present.
uint32_t net_fmv_present_parse_divisor(const char* text);
// True on the frame that continues: the phase runs 0..divisor-1 and the
// frame that brings it back to 0 goes on to the present.
bool net_fmv_present_step(uint32_t& phase, uint32_t divisor);

// Audio feed muting around an acting movie skip: the drain with a fade-out,
// 8 muted frames after the last acting frame, then a 1764-frame fade-in.
struct AudioMuteState {
  bool muted = false;
  uint32_t countdown = 0;
  bool sinking = false;
};
enum class AudioFeedAction { kNone, kDrainFadeOut, kStayMuted, kUnmute };
AudioFeedAction audio_mute_step(AudioMuteState& s, bool skip_acted);
