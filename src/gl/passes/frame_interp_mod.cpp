// Interpolation entry points for mods: turn on presentation-side frame
// interpolation from a feature's options, and plan and run the in-between
// render passes of one guest frame.
#include <cstring>

#include "gl/passes/frame_interp.h"
#include "gl/passes/render_pass_internal.h"

namespace {
bool g_unavailable = false;

int32_t call(int32_t (*fn)(uint32_t), uint32_t v) { return fn ? fn(v) : 0; }

// The option's value as a present rate: all digits, read as an unsigned
// number; "display" and anything else give 0 (the display refresh).
uint32_t rate_from(const char* text) {
  if (!text[0] || std::strcmp(text, "display") == 0) return 0;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > 0xFFFFFFFFull) return 0;
  }
  return static_cast<uint32_t>(v);
}
}  // namespace

void frame_interp_mod_reset(void) { g_unavailable = false; }

int32_t frame_interp_mod_configure(const char* package, const char* feature, const char* option,
                                   uint32_t flip_shown) {
  const RenderPassHostLinks& h = g_render_pass.host;
  uint32_t rate = 0;
  char value[16] = "";
  if (package && feature && option && h.active_option_value &&
      h.active_option_value(package, feature, option, value, sizeof value)) {
    value[sizeof value - 1] = 0;
    rate = rate_from(value);
  }
  g_unavailable = false;
  if (!call(h.set_interp_source, 1) || !render_pass_set_flip_shown(flip_shown) || !call(h.set_interp_blend, 2))
    return 0;
  return call(h.set_present_blend_rate, rate);
}

uint32_t frame_interp_mod_inbetween(PsxCpuContext* ctx, const InbetweenRequest* req, RenderPassCallback cb,
                                    void* user) {
  const int32_t reason = render_pass_unavailable_reason();
  const bool unavailable = reason == RENDER_PASS_GL_REFUSED || reason == RENDER_PASS_DISABLED;
  if (unavailable != g_unavailable) {
    g_unavailable = unavailable;
    call(g_render_pass.host.set_interp_blend, unavailable ? 1 : 2);
  }
  if (!ctx || !req || !cb || req->struct_size < 20 || req->span == 0 || req->w == 0 || req->h == 0) return 0;
  uint32_t phases[16];
  const uint32_t n = render_pass_plan(req->span, req->offset, phases, 16);
  RenderPassRequest pass{};
  pass.struct_size = 16;
  pass.x = req->x;
  pass.y = req->y;
  pass.w = req->w;
  pass.h = req->h;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; ++i) {
    pass.argument = phases[i];
    if (render_pass_run_inbetween(ctx, &pass, cb, user)) ++kept;
  }
  return kept;
}
