/*
 * Fills the GPU's link table in one positional assignment, so the functions must stay in the field
 * order of PsxGpuHdLinks.
 */
#include "hd/hd_console_links.h"

#include "gpu/gpu_feature_links.h"
#include "hd/hd_textures.h"

void hd_attach_console(void) {
  psx_gpu_hd_links = PsxGpuHdLinks{hd_attach_vram,     hd_note_vram_write, hd_note_upload,
                                   hd_note_upload_begin, hd_note_vram_copy, hd_flush_vram_copy,
                                   hd_session_active,  hd_dump_enabled,    hd_dump_textured_draw};
}
