// What the render passes ask of the application: turbo frames, the rewind
// overlay, the netplay local-view rules and the mod-selected presentation
// settings (gl/passes reaches them through its host links).
#include "app/frame/render_pass_host.h"

#include "app/frame/accessors.h"
#include "app/frame/runtime_settings.h"
#include "gl/passes/frame_interp.h"
#include "gl/passes/render_pass.h"
#include "mods/mod_launch.h"
#include "state/netplay_interfaces.h"

namespace {
int32_t turbo(void) { return app_turbo_active() ? 1 : 0; }
int32_t rewind_open(void) { return rewind_overlay_open(); }
// No netplay session library: nothing blocks a local view, nothing to tell.
int32_t local_view_blocked(void) { return 0; }
void local_view_done(void) {}
int32_t interp_source(uint32_t v) { return app_mod_set_interp_source(v); }
int32_t interp_blend(uint32_t v) { return app_mod_set_interp_blend(v); }
int32_t blend_rate(uint32_t v) { return app_mod_set_present_blend_rate(v); }
// An option of a feature of the active mod plan, as the player chose it.
int32_t option_value(const char* package, const char* feature, const char* option, char* buffer, uint32_t size) {
  return mod_active_option_value(package, feature, option, buffer, size) ? 1 : 0;
}
}  // namespace

void app_render_pass_start(void) {
  RenderPassHostLinks links{};
  links.turbo_active = turbo;
  links.rewind_overlay_open = rewind_open;
  links.local_view_blocked = local_view_blocked;
  links.local_view_done = local_view_done;
  links.set_interp_source = interp_source;
  links.set_interp_blend = interp_blend;
  links.set_present_blend_rate = blend_rate;
  links.active_option_value = option_value;
  render_pass_set_host_links(&links);
  render_pass_reset();
  frame_interp_mod_reset();
}
