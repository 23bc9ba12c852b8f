// The GPU's group of the mod host links (its ports, the widescreen tags and
// the display size), the text translation's view of VRAM, and the GPU's
// table of the runtime's services.
#include "gpu/display_info.h"
#include "gpu/gpu.h"
#include "gpu/gpu_feature_links.h"
#include "gpu/renderer.h"
#include "gte/widescreen.h"
#include "mods/mod_console_links.h"
#include "mods/mod_host_links.h"
#include "mods/mod_runtime.h"
#include "mods/mod_services.h"
#include "mods/mod_translate.h"

void mod_attach_gpu(void) {
  // Static, so the address handed over below stays valid after this function returns. The entries
  // fill the ModVideoLinks fields by position; several neighbours share one signature, so a
  // swapped pair would compile and tag packets wrongly. The lambdas capture nothing, which lets
  // them convert to plain function pointers, and they adapt result and parameter types.
  static const TarnwheelV4::ModVideoLinks kLinks = {
      psx_gpu_gp0_write,
      psx_gpu_gp1_write,
      psx_gpu_set_gp0_next_source_addr,
      ws_cull_margin,
      ws_mod_nw_extra_width,
      [](uint32_t a, int32_t side) -> int32_t { return ws_tag_packet_side(a, side); },
      [](uint32_t a, int32_t side) -> int32_t { return ws_tag_hud_packet(a, side); },
      [](uint32_t a) -> int32_t { return ws_tag_flat_quad(a); },
      [](uint32_t a, float scale) -> int32_t { return ws_tag_scaled_packet(a, scale); },
      [](uint32_t a, int32_t flag) -> int32_t { return ws_tag_packet_flag(a, flag); },
      [](int32_t mode) { ws_set_backdrop_unsquash(mode); },
      [](uint32_t* width, uint32_t* height) {
        PsxDisplayInfo info{};
        ws_get_display_info(&info);
        *width = static_cast<uint32_t>(info.width);
        *height = static_cast<uint32_t>(info.height);
      },
  };
  TarnwheelV4::mod_host_attach_video(&kLinks);
  static const TarnwheelV4::XlateVramLinks kXlateVram = {renderer_vram_read, renderer_poke};
  TarnwheelV4::xlate_attach_vram(&kXlateVram);
  // This link runs the other way: here the GPU receives functions of the mod system, again matched
  // by position.
  psx_gpu_mod_links = PsxGpuModLinks{mod_gpu_hint_read, mod_gpu_hint_texbank, xlate_on_vram_upload,
                                     mod_runtime_frame_tick};
}
