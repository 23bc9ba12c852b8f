// Guest access during a render pass: the store filter every guest store
// passes through, the device-read hook that abandons the pass when the
// guest reads a device the checkpoint does not cover, and the few
// operations a pass's callback may use.
#include <cstdio>
#include <cstring>

#include "core/precise.h"
#include "core/sched.h"
#include "gl/passes/render_pass_internal.h"
#include "gte/gte.h"

namespace {
constexpr uint32_t kGp0 = 0x1F801810u, kGp1 = 0x1F801814u;

inline bool in(uint32_t a, uint32_t lo, uint32_t hi) { return a >= lo && a <= hi; }

// Busy goes up before the checkpoint is taken and speculation is armed after it, so both together
// mean that the machine can be put back.
bool pass_active() { return g_render_pass.busy && psx_sched_speculating(); }

// Steps 7 to 9 of the filter: -1 passed on, else the class.
int32_t io_class(uint32_t a, uint32_t value, int width) {
  // Of the GP1 commands, 0x04 (DMA direction) and 0x10 (GPU information) go through: 0x04000002
  // yields -1, while 0x05000000, which would move the displayed area, is dropped. Narrower stores
  // are dropped whatever they carry.
  if (a == kGp1) return width == 4 && ((value >> 24) == 0x04u || (value >> 24) == 0x10u) ? -1 : RENDER_PASS_DROP_GPU;
  if (a == kGp0) return width == 4 ? -1 : RENDER_PASS_DROP_GPU;
  // I_STAT and I_MASK (0x1F801070..77) and DPCR and DICR (0x1F8010F0..F7)
  // differ only in address bit 7; DMA channels 2 (GPU, 0x1F8010A0..AF) and 6
  // (ordering table, 0x1F8010E0..EF) only in bit 6.
  if ((a & ~0x87u) == 0x1F801070u) return -1;
  if ((a & ~0x4Fu) == 0x1F8010A0u) return -1;
  // This must follow the two masked tests above, because DPCR, DICR and channels 2 and 6 lie
  // inside this range and would otherwise be refused.
  if (in(a, 0x1F801080u, 0x1F8010FFu)) return RENDER_PASS_DROP_DMA;
  if (in(a, 0x1F801C00u, 0x1F801FFFu)) return RENDER_PASS_DROP_SPU;
  if (in(a, 0x1F801800u, 0x1F801803u)) return RENDER_PASS_DROP_CD;
  if (in(a, 0x1F801100u, 0x1F80112Fu)) return RENDER_PASS_DROP_TIMER;
  return RENDER_PASS_DROP_OTHER;
}

void write_le(uint8_t* p, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}
}  // namespace

int32_t render_pass_mmio_class(uint32_t address, uint32_t value, int width) {
  return io_class(address & 0x1FFFFFFFu, value, width);
}

// Returns -1 when the store has been dealt with here and a drop class when it was refused. RAM and
// scratchpad bytes are written directly, since the checkpoint holds copies of both.
int32_t render_pass_filter_store(const PsxBusView* view, uint32_t address, uint32_t value, int width) {
  int32_t cls = -1;
  const uint32_t p = address & 0x1FFFFFFFu;
  // Tested on the unmasked address: masking would fold 0xC0001000 onto RAM offset 0x1000.
  if (address > 0xBFFFFFFFu) {
    cls = RENDER_PASS_DROP_OTHER;
  } else if (view->cache_isolated) {
    // With the cache isolated the store reaches neither memory nor a device, and it is not counted
    // as dropped.
    return -1;
  } else if (p < 0x800000u && view->ram && view->ram_size) {
    // Mirrors fold onto the real RAM: with 2 MB, 0x00200010 lands at offset 0x10.
    const uint32_t off = p % view->ram_size;
    // A store that would run past the end of RAM is left out whole, not clipped.
    if (width > 0 && off + uint32_t(width) <= view->ram_size) write_le(view->ram + off, value, width);
    return -1;
  } else if (p < 0x1F800000u) {
    cls = RENDER_PASS_DROP_OTHER;
  } else if (p < 0x1F800000u + view->scratchpad_len) {
    const uint32_t off = p - 0x1F800000u;
    // Here the store is clipped instead: with 1024 bytes, a 4-byte store at offset 1022 writes its
    // two low bytes.
    const int fit = static_cast<int>(view->scratchpad_len - off) < width ? static_cast<int>(view->scratchpad_len - off)
                                                                          : width;
    write_le(view->scratchpad + off, value, fit);
    return -1;
  } else if (!in(p, 0x1F801000u, 0x1F803FFFu)) {
    cls = RENDER_PASS_DROP_OTHER;
  } else {
    cls = io_class(p, value, width);
    if (cls < 0) {
      if (view->mmio_write) view->mmio_write(p, value, width);
      return -1;
    }
  }
  ++g_render_pass.stats.dropped[cls];
  return cls;
}

// Answers 1 when the read may go ahead. During a pass a refused read escapes from the callback and
// does not return; with no callback running it answers 0.
int32_t render_pass_device_read(uint32_t address, int width) {
  if (!pass_active()) return 1;
  const uint32_t a = address & 0x1FFFFFFFu;
  const bool refused = in(a, 0x1F801040u, 0x1F80105Fu) || in(a, 0x1F801800u, 0x1F801803u) ||
                       in(a, 0x1F801820u, 0x1F801827u) || in(a, 0x1F801C00u, 0x1F801FFFu);
  if (!refused) return 1;
  RenderPassModule& g = g_render_pass;
  // Makes render_pass_run discard the image, even if the callback were to return nonzero.
  g.device_read = 1;
  ++g.stats.device_reads;
  g.stats.last_device_read = address;
  g.stats.last_device_read_width = static_cast<uint32_t>(width);
  if (g.stats.device_reads <= 4 && g.running_ctx)
    std::fprintf(stderr,
                 "tarnwheel: render pass device read=0x%08X pc=0x%08X function=0x%08X ra=0x%08X last_store=0x%08X\n",
                 address, g.running_ctx->pc, psx_current_func, g.running_ctx->gpr[31], psx_last_store_pc);
  g.attempt.reason = "device_read";
  // Must come before the escape, since the long jump skips whatever follows it.
  render_pass_note_failure();
  if (g.in_callback) render_pass_escape();
  return 0;
}

int32_t render_pass_set_eye_offset(int32_t x, int32_t y, int32_t z) {
  if (!pass_active()) return 0;
  psx_gte_set_eye_offset(x, y, z);
  return 1;
}

int32_t render_pass_set_view_override(const RenderPassViewOverride* r) {
  // Every check comes before the GTE call, so a refused record leaves the current override as it
  // was.
  if (!pass_active() || !r || r->size <= 75 || r->projection_mode > 1 || r->projection_word > 0xFFFFu) return 0;
  for (int32_t v : r->rotation)
    if (v < -4096 || v > 4096) return 0;
  for (int32_t v : r->translation)
    if (v < -65536 || v > 65536) return 0;
  if (r->projection_mode == 1 && (r->focal_x <= 0 || r->focal_y <= 0)) return 0;
  // Zeroed first, so in mode 0 the scale and offset fields stay 0 and the record's focal and
  // centre values are ignored.
  GteViewOverride o;
  std::memset(&o, 0, sizeof o);
  o.enable = 1;
  std::memcpy(o.rotation, r->rotation, sizeof o.rotation);
  std::memcpy(o.translation, r->translation, sizeof o.translation);
  o.projection_enable = static_cast<int32_t>(r->projection_mode);
  o.projection_divisor = static_cast<int32_t>(r->projection_word);
  if (r->projection_mode == 1) {
    o.projection_scale_x = r->focal_x;
    o.projection_scale_y = r->focal_y;
    o.projection_offset_x = r->centre_x;
    o.projection_offset_y = r->centre_y;
  }
  psx_gte_set_view_override(&o);
  return 1;
}

int32_t render_pass_run_span(PsxCpuContext* ctx, uint32_t start_pc, uint32_t end_pc) {
  if (!ctx || !pass_active()) return 0;
  // A watchdog or device-read escape inside the range jumps past both counters, so such a span
  // counts as neither run nor failed.
  if (psx_interp_run_range(ctx, start_pc, end_pc, 1000000)) {
    ++g_render_pass.stats.spans;
    return 1;
  }
  ++g_render_pass.stats.span_failures;
  return 0;
}
