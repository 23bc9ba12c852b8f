// The SPU's group of the mod host links: register writes and DMA words for
// RAM uploads, and the host sample voices.
#include "mods/mod_console_links.h"
#include "mods/mod_host_links.h"
#include "spu/host_bank.h"
#include "spu/spu.h"

void mod_attach_spu(void) {
  static const TarnwheelV4::ModSpuLinks kLinks = {
      psx_spu_write_reg,
      psx_spu_control,
      psx_spu_dma_write,
      psx_spu_sample_bank_register,
      psx_spu_host_voice_bind_bank,
      psx_spu_host_voice_start,
      psx_spu_host_voice_key_off,
      psx_spu_host_voice_set_volume,
      psx_spu_host_voice_activity,
  };
  TarnwheelV4::mod_host_attach_spu(&kLinks);
}
