// Post-processing in the OpenGL presenter: "pfx 1" preset texts (up to
// sixteen full-screen shader passes with their inputs, target sizes,
// formats, filters, uniforms and blending), their parser and shader
// resolvers, the four preset slots (built-in bloom, the player's preset,
// built-in fxaa and fxaa_hq), the GL entries that set them, and the pass
// chain that runs the enabled presets over the presented picture in place.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int kPostfxMaxPasses = 16;
constexpr int kPostfxMaxInputs = 4;
constexpr int kPostfxMaxUniforms = 8;
// Input sources besides an earlier pass's index (0..15).
constexpr int kPostfxSource = -1;
constexpr int kPostfxMask = -2;
constexpr int kPostfxSourceDown = -3;

struct PostfxInput {
  char sampler[32];
  int32_t source;  // kPostfxSource, kPostfxMask, kPostfxSourceDown or an earlier pass
};

struct PostfxUniform {
  char name[32];
  int32_t value_count;  // 1..4
  float values[4];
};

struct PostfxPass {
  char name[32];
  char* shader;  // owned fragment body (malloc), null until resolved
  float scale;   // (0, 4]; 1 for the last pass
  int32_t format;     // 0 rgba8, 1 rgba16f, -1 single-channel 8-bit (chain only)
  int32_t filter;     // 0 linear, 1 nearest
  int32_t generated;  // 1 reuse the real frame's result on generated frames, 0 run
  int32_t blend;      // 0 replace, 1 screen
  int32_t input_count;
  int32_t uniform_count;
  PostfxInput inputs[kPostfxMaxInputs];
  PostfxUniform uniforms[kPostfxMaxUniforms];
};

// A parsed preset: a plain record, zero-filled before parsing; the pass
// shader texts are owned (postfx_preset_clear frees them).
struct PostfxPreset {
  char name[32];
  int32_t pass_count;
  int32_t uses_mask;
  PostfxPass passes[kPostfxMaxPasses];
};

// Resolves a `shader` argument to a new heap text (malloc), or null with the
// message written into err (err_size is 160 from the parser).
using PostfxShaderResolver = char* (*)(const char* argument, void* context, char* err, size_t err_size);

// Parses a "pfx 1" text. 1 on success; 0 with "line %d: %s" (or a final
// check's message) in err and the preset left empty. A null resolver means
// postfx_resolve_builtin_shader.
int postfx_parse_preset(const char* text, const char* name, PostfxShaderResolver resolver, void* context,
                        PostfxPreset* out, char* err, size_t err_size);
// Frees every pass's shader text and sets the pass count to 0.
void postfx_preset_clear(PostfxPreset* preset);

// "builtin:<name>" only: a heap copy of that built-in shader body.
char* postfx_resolve_builtin_shader(const char* argument, void* context, char* err, size_t err_size);
// context: the preset directory (const char*). "builtin:" goes to the
// built-in resolver; else "<dir>/<argument>", or the argument itself when it
// begins with '/' or the directory is empty.
char* postfx_resolve_file_shader(const char* argument, void* context, char* err, size_t err_size);
// The regular file at path as a NUL-terminated heap text (at most 1 MiB),
// or null with "cannot open '%s'", "'%s' too large" or "out of memory".
char* postfx_read_text_file(const char* path, char* err, size_t err_size);
// Reads and parses a preset file; shader files resolve against its folder.
int postfx_load_preset_file(const char* path, PostfxPreset* out, char* err, size_t err_size);
// Built-in shader body by bare name ("fxaa", "bloom_bright", "blur",
// "bloom_composite"); null for other names.
const char* postfx_builtin_shader(const char* name);
// Parses the built-in preset "bloom", "fxaa" or "fxaa_hq"; any other name
// fails with "unknown preset '%s'".
int postfx_load_builtin_preset(const char* name, PostfxPreset* out, char* err, size_t err_size);
// Sets every uniform of that name in every pass to min(count, 4) values (a
// count <= 0 only stores the count); returns how many uniforms changed.
int postfx_set_uniform(PostfxPreset* preset, const char* name, int count, const float* values);

// ---- Slots and the GL entries -------------------------------------------------------
enum : int { kPostfxSlotBloom = 0, kPostfxSlotPlayer = 1, kPostfxSlotFxaa = 2, kPostfxSlotFxaaHq = 3 };
// Loads a slot once: 0 while it is failed, 1 once loaded. Slot 1 comes from
// the player's path, the others from their built-in texts; a failure is
// reported on the standard output and turns the slot off.
int postfx_load_preset(int slot);
// The loaded preset of a slot (null when not loaded).
const PostfxPreset* postfx_slot_preset(int slot);
int postfx_slot_failed(int slot);
// Selects the player's preset (null or "": none) unless PSX_POST_SHADER
// named one; loads it at once. Returns the renderer's marking switch.
int post_shader(const char* path);
// Bloom strength, clamped to [0, 2]; a non-empty PSX_BLOOM wins.
int set_bloom(float strength);
float postfx_get_bloom(void);
// 1 while the player's preset is loaded and has not failed.
int postfx_player_preset_active(void);
struct BloomDebugRecord {
  float strength;
  float threshold;
  uint64_t runs;
  uint64_t timed_runs;  // no timing is taken: zero
  double mean_us;
  uint64_t timed_generated_runs;
  double generated_mean_us;
  uint64_t reused_passes;
};
// The debug command "bloom": a strength within [0, 2] and a threshold > 0
// are stored; out (may be null) receives the state.
void bloom_debug(float strength, float threshold, int ignored, BloomDebugRecord* out);
// Whether the renderer must mark 3D and additive primitives with stencil
// bit value 2 for the mask: bloom on, or a loaded enabled preset reads the
// mask. The present path registers the mask source only while it is set.
int postfx_mask_needed(void);

// ---- The pass chain -------------------------------------------------------------------
// Applies the enabled presets to the rectangle (GL window coordinates) of
// the window framebuffer in place. mask_allowed: the mask may be rebuilt
// from the registered source; real_frame: 0 for a generated frame.
void postfx_run_chain(int mask_allowed, int real_frame, int x, int y, int width, int height);
// Any effect enabled: bloom strength > 0, a preset path set, or
// anti-aliasing mode 1 or 2.
int postfx_effects_enabled(void);
// The mask source of this frame: the depth-stencil renderbuffer of the
// presented target, that target's size in pixels and the displayed
// rectangle in its pixels. Cleared by every chain run.
void postfx_register_mask_source(unsigned renderbuffer, int tex_w, int tex_h, int x0, int y0, int x1, int y1);
// A second source covering the band f0..f1 (fractions of the output width).
void postfx_register_mask_source2(unsigned renderbuffer, int tex_w, int tex_h, int x0, int y0, int x1, int y1,
                                  float f0, float f1);

// Present-path hooks. postfx_note_present_source: the presented source
// rectangle (native units of a tex_w x tex_h texture held at tex_px_w x
// tex_px_h pixels, depth-stencil renderbuffer rb); registers it as the mask
// source while the mask is needed. postfx_present: runs the chain for
// present paths 0, 1 and 4 on the image rectangle (top-left origin in a
// drawable of drawable_h lines) when an effect is enabled; the mask may be
// rebuilt except on path 4.
void postfx_note_present_source(unsigned rb, int tex_px_w, int tex_px_h, float tex_w, float tex_h, int sx, int sy,
                                int sw, int sh);
void postfx_present(int path, int x, int y_top, int w, int h, int drawable_h);

struct PostfxStats {
  uint64_t bloom_runs;       // chain runs of slot 0
  uint64_t aa_runs;          // chain runs of slot 2 or 3
  uint64_t reused_passes;    // passes skipped on generated frames
  uint64_t programs_built;   // pass programs built
  uint64_t chain_runs;       // postfx_run_chain calls that got past the size test
  uint64_t source_copies;    // window region copies for `source` inputs
  uint64_t down_copies;      // down-scaled window copies for `source_down` inputs
  uint64_t passes_drawn;
  uint64_t mask_builds;      // masks rebuilt from a registered source
  int mask_valid;
  int mask_registered;
};
PostfxStats postfx_stats(void);
// The GL renderer's objects are going away with its context: forget every
// program, target and mask object (deleted while entries remain).
void postfx_release_gl(void);
// Start-of-run state: every slot released, bloom 0, threshold 0.55, no
// path, the PSX_POST_SHADER latch cleared, counters zero.
void postfx_reset(void);
