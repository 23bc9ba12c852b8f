// State digests: one CRC-32 per part of the machine (registers, clock,
// timers, RAM, dirty pages, GPU and VRAM, sound and MDEC, CD-ROM,
// scratchpad, DMA, serial-port sections), the vocabulary for comparing two
// machines frame by frame.
#pragma once
#include <cstdint>

#include "psx_runtime.h"

struct RbCoreDigests {
  uint32_t cpu, clk, tim, ram, dirty;
  uint32_t profile;  // the engaged title profile's state value, else 0
  uint32_t core;     // the five above (and the profile value when present)
};

extern "C" {
void rb_digest_core(const PsxCpuContext* copy, RbCoreDigests* out);
uint32_t rb_digest_gpu(void);
uint32_t rb_digest_spu(void);
uint32_t rb_digest_mdec(void);
uint32_t rb_digest_aux(void);
uint32_t rb_digest_cd(void);
uint32_t rb_digest_scratchpad(void);
uint32_t rb_digest_dma(void);
// The four compared serial-port sections (registers, pads, cards, timing)
// and the tail in out[0..4]; returns their combined digest. Nothing is
// written (and 0 returned) when the blob does not match its layout.
uint32_t rb_digest_sio_parts(uint32_t out[5]);
}
