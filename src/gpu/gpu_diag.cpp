// GPU diagnostics: command statistics, the primitive census and the
// precision switches of the GPU side.
#include "gpu/gpu_diag.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/host_frame.h"
#include "bus/bus.h"
#include "gpu/gpu_gl_links.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "gpu/ws_adjust.h"
#include "gte/pgxp.h"
#include "gte/widescreen.h"
#include "core/cpu_run.h"
#include "psx_runtime.h"
#include "platform/atomic_file.h"

namespace {

#pragma pack(push, 1)
// One primitive as the census ring stores it. Coordinates come from the packet words, with no draw
// offset added here.
struct CensusRecord {
  uint32_t frame, src_addr;
  // base_x receives the left edge of the draw area. xmin and xmax differ from x only for polygons,
  // the one class whose further vertices are scanned.
  int16_t cam_x, cam_y, x, y, xmin, xmax, base_x;
  uint8_t opcode, tagged;
};
#pragma pack(pop)
static_assert(sizeof(CensusRecord) == 24, "census record is 24 bytes");

// At 24 bytes a record this is 48 MiB, which is why the ring is allocated only when a record is
// first appended.
constexpr uint64_t kCensusSlots = 2097152;
constexpr uint32_t kQuadCaptureMax = 32;

// words counts every data word of the transfer, while first_words keeps just the first four. The
// registers and the stack are sampled once, at the start.
struct PsxGpuUploadRecord {
  uint16_t x, y, w, h;
  uint32_t first_words[4];
  uint32_t words;
  uint32_t func, sp, ra, s1, s2, a0, a1;
  uint32_t frame;
  uint32_t stack[10];
};
struct PsxGpuReadbackRecord {
  uint16_t x, y, w, h;
  uint32_t func, sp, s1;
  uint32_t first_words[4];
  uint32_t words;
  uint32_t frame;
};

// Nothing here resets the command counters, the census or the two histories, so they run from
// program start. Only the quad capture is restarted.
struct Diag {
  uint32_t opcode_counts[256] = {};
  uint64_t nops = 0, fills = 0, primitives = 0, settings = 0, transfers = 0;
  int projection = 0, texture = 0;
  CensusRecord* census = nullptr;  // allocated on the first record
  // Records ever appended, not records held; the next one goes to slot census_count %
  // kCensusSlots.
  uint64_t census_count = 0;
  bool census_on = false;
  std::string dir = "diagnostics";
  PsxGpuUploadRecord uploads[128] = {};
  uint32_t upload_count = 0;
  // Index of the record that receives data words, or -1 when they are to be ignored.
  int32_t upload_open = -1;
  PsxGpuReadbackRecord readbacks[256] = {};
  uint64_t readback_total = 0;
  int32_t readback_open = -1;
  int quad_capture_on = 0;
  uint32_t quad_count = 0;
  PsxGpuQuadCapture quads[kQuadCaptureMax] = {};
} g_diag;

// Lets the history accessors take null for outputs the caller does not want.
void put(uint32_t* out, uint32_t v) {
  if (out) *out = v;
}

// Works out from all users whether PGXP must track memory. Both correction setters rerun it, so
// switching one correction off leaves tracking on while another user still needs it.
void apply_memory_tracking() {
  if (g_diag.texture) {
    pgxp_set_memory_tracking(1);
    return;
  }
  pgxp_set_memory_tracking(pgxp_geom_enabled() || ws_precise_nclip_active() || g_diag.projection);
}

// A bare file name: not empty, no separator, not "." or "..", no "..".
bool bare_name(const char* name) {
  if (!name || !*name) return false;
  const std::string s(name);
  // Both separators are refused on every platform, and ".." is refused anywhere in the name, so
  // "a..b" fails too.
  return s.find('/') == std::string::npos && s.find('\\') == std::string::npos &&
         s.find("..") == std::string::npos && s != ".";
}

}  // namespace

extern "C" {

// The flag must be stored before apply_memory_tracking, which reads it back from g_diag. The reset
// call runs even when the setting does not change.
void psx_gpu_set_projection_correction(int flag) {
  g_diag.projection = flag != 0;
  psx_gpu_ws_reset_projection_corrected();
  pgxp_set_projection_correction(g_diag.projection);
  apply_memory_tracking();
}

// The counters are fetched only when corrected is given; the switch itself is the return value.
int psx_gpu_projection_correction(uint64_t* corrected) {
  if (corrected) {
    PsxGpuAdjustCounters c{};
    psx_gpu_ws_adjust_counters(&c);
    *corrected = c.projection_corrected;
  }
  return g_diag.projection;
}

void psx_gpu_set_texture_correction(int flag) {
  g_diag.texture = flag != 0;
  apply_memory_tracking();
}

int psx_gpu_texture_correction(void) { return g_diag.texture; }

void psx_gpu_texcorr_stats(uint64_t* attempts, uint64_t* armed, uint64_t* none,
                           uint64_t* no_source, uint64_t* no_depth) {
  PsxGpuAdjustCounters c{};
  psx_gpu_ws_adjust_counters(&c);
  if (attempts) *attempts = c.persp_attempts;
  if (armed) *armed = c.persp_ok;
  if (none) *none = c.persp_texture_off;
  if (no_source) *no_source = c.persp_no_packet;
  if (no_depth) *no_depth = c.persp_lookup_failed;
}

int32_t psx_gpu_perspective_triangle_count(void) { return sw_raster_perspective_count(); }

// The mask keeps the index inside the 256-entry table. An opcode outside the five classes, such as
// 1Fh or F0h, is counted in the table alone.
void psx_gpu_count_command(uint32_t op) {
  op &= 0xFF;
  ++g_diag.opcode_counts[op];
  if (op <= 0x01) ++g_diag.nops;
  else if (op == 0x02) ++g_diag.fills;
  else if (op >= 0x20 && op < 0x80) ++g_diag.primitives;
  else if (op >= 0xE1 && op <= 0xE6) ++g_diag.settings;
  else if (op >= 0x80 && op < 0xE0) ++g_diag.transfers;
}

uint32_t psx_gpu_gp0_opcode_count(uint32_t opcode) { return g_diag.opcode_counts[opcode & 0xFF]; }

void psx_gpu_command_class_counts(uint64_t* nops, uint64_t* fills, uint64_t* primitives,
                                  uint64_t* settings, uint64_t* transfers) {
  if (nops) *nops = g_diag.nops;
  if (fills) *fills = g_diag.fills;
  if (primitives) *primitives = g_diag.primitives;
  if (settings) *settings = g_diag.settings;
  if (transfers) *transfers = g_diag.transfers;
}

void psx_gpu_get_draw_state(int32_t out[6]) {
  const PsxGpuState& s = g_gpu.s;
  out[0] = static_cast<int32_t>(s.draw_area_left);
  out[1] = static_cast<int32_t>(s.draw_area_top);
  out[2] = static_cast<int32_t>(s.draw_area_right);
  out[3] = static_cast<int32_t>(s.draw_area_bottom);
  out[4] = s.draw_offset_x;
  out[5] = s.draw_offset_y;
}

// Coordinates outside the 1024 x 512 VRAM answer 0; they do not wrap.
uint16_t psx_gpu_vram_peek(uint32_t x, uint32_t y) {
  return x < 1024 && y < 512 ? renderer_vram_read(static_cast<int32_t>(x), static_cast<int32_t>(y))
                             : 0;
}

// Switching off keeps the ring and its count, so the records can still be written out, and
// switching on again appends after them.
int psx_gpu_census_enable(int flag) {
  g_diag.census_on = flag != 0;
  return g_diag.census_on;
}

uint64_t psx_gpu_census_count(void) { return g_diag.census_count; }

void psx_gpu_census_record(uint32_t op) {
  if (!g_diag.census_on) return;
  // When the allocation fails the census switches itself off, so later commands leave at the first
  // test instead of trying 48 MiB again.
  if (!g_diag.census) {
    g_diag.census = static_cast<CensusRecord*>(std::malloc(kCensusSlots * sizeof(CensusRecord)));
    if (!g_diag.census) {
      g_diag.census_on = false;
      return;
    }
  }
  const uint32_t* w = g_gpu.s.gp0_cmd_buf;
  CensusRecord r{};
  r.frame = static_cast<uint32_t>(host_frame_number);
  r.src_addr = g_gpu.s.gp0_cmd_source_addr;
  // These are fixed scratchpad addresses, so what the two values mean depends on what the running
  // guest program keeps there.
  r.cam_x = static_cast<int16_t>(psx_bus_read16(0x1F800176));
  r.cam_y = static_cast<int16_t>(psx_bus_read16(0x1F800186));
  r.x = static_cast<int16_t>(gpu_sx11(w[1]));
  r.y = static_cast<int16_t>(gpu_sx11(w[1] >> 16));
  // Commands other than polygons keep this range of one point, so a rectangle's width does not
  // show in xmin and xmax.
  int32_t lo = r.x, hi = r.x;
  if (op >= 0x20 && op < 0x40) {
    // Bit 3 selects four vertices, and bits 4 and 2 each add a word per vertex, for shading and
    // texture. Opcode 2Ch gives n = 4 and stride 2, so x is read from words 1, 3, 5 and 7; 3Ch
    // gives stride 3 and words 1, 4, 7 and 10.
    const int n = (op & 0x08) ? 4 : 3, stride = 1 + ((op >> 4) & 1) + ((op >> 2) & 1);
    for (int i = 0; i < n; ++i) {
      const int32_t x = gpu_sx11(w[1 + i * stride]);
      lo = x < lo ? x : lo;
      hi = x > hi ? x : hi;
    }
  }
  r.xmin = static_cast<int16_t>(lo);
  r.xmax = static_cast<int16_t>(hi);
  r.base_x = static_cast<int16_t>(g_gpu.s.draw_area_left);
  r.opcode = static_cast<uint8_t>(op);
  r.tagged = static_cast<uint8_t>(ws_current_packet_hud_tagged() ? 1 : 0);
  // Once the ring is full this overwrites the oldest record.
  g_diag.census[g_diag.census_count % kCensusSlots] = r;
  ++g_diag.census_count;
}

// Null or an empty string brings back the default folder.
void psx_gpu_set_diagnostics_dir(const char* dir) {
  g_diag.dir = dir && *dir ? dir : "diagnostics";
}

int64_t psx_gpu_census_write_csv(uint32_t first, uint32_t last, const char* name) {
  if (!bare_name(name)) return -2;
  // Leaves before the folder or the file is touched, so a census that never recorded creates
  // nothing.
  if (!g_diag.census) return 0;
  std::error_code ec;
  const std::filesystem::path dir(g_diag.dir);
  // The error code is not looked at here: if the folder cannot be made, opening the file fails and
  // gives -1.
  std::filesystem::create_directories(dir, ec);
  const std::filesystem::path path = dir / name;
  AtomicFileWriter out;
  if (!out.open(path, nullptr, AtomicLinks::replace)) return -1;
  FILE* f = out.file();
  std::fputs("frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n", f);
  // Walks the held records oldest first. After 2,097,160 records i starts at 8, in slot 8, and
  // ends at 2,097,159, in slot 7. Slots not yet written hold uninitialised memory and are never
  // reached.
  const uint64_t held = g_diag.census_count < kCensusSlots ? g_diag.census_count : kCensusSlots;
  int64_t written = 0;
  for (uint64_t i = g_diag.census_count - held; i < g_diag.census_count; ++i) {
    const CensusRecord& r = g_diag.census[i % kCensusSlots];
    if (r.frame < first || r.frame > last) continue;
    std::fprintf(f, "%u,0x%08X,%d,%d,%d,%d,%d,%d,%d,0x%02X,%u\n", r.frame, r.src_addr, r.cam_x,
                 r.cam_y, r.x, r.y, r.xmin, r.xmax, r.base_x, r.opcode, r.tagged);
    ++written;
  }
  // Rows count only once the commit succeeds; otherwise the answer is -1 however many were
  // printed.
  if (!out.commit(nullptr)) return -1;
  return written;
}

void psx_gpu_upload_history_begin(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  // Closing the previous record first matters when the table is full: the data words of upload 129
  // would otherwise be added to an earlier record.
  g_diag.upload_open = -1;
  if (g_diag.upload_count >= 128) return;
  PsxGpuUploadRecord& r = g_diag.uploads[g_diag.upload_count];
  r = PsxGpuUploadRecord{};
  r.x = static_cast<uint16_t>(x);
  r.y = static_cast<uint16_t>(y);
  r.w = static_cast<uint16_t>(w);
  r.h = static_cast<uint16_t>(h);
  r.frame = static_cast<uint32_t>(host_frame_number);
  r.func = psx_current_func;
  // Without a CPU context the registers and stack words stay 0 from the reset above.
  if (const PsxCpuContext* c = psx_cpu_context()) {
    r.sp = c->gpr[29];
    r.ra = c->gpr[31];
    r.s1 = c->gpr[17];
    r.s2 = c->gpr[18];
    r.a0 = c->gpr[4];
    r.a1 = c->gpr[5];
    // Offset of sp in guest RAM, used for the bounds test only; the mask relies on the RAM size
    // being a power of two. With 2 MiB and sp = 801FFFF0h the base is 1FFFF0h, so four words are
    // read and the other six stay 0.
    const uint32_t base = r.sp & 0x1FFFFC & (psx_mem_ram_size() - 1);
    for (uint32_t k = 0; k < 10; ++k)
      if (base + 4 * (k + 1) <= psx_mem_ram_size()) r.stack[k] = psx_bus_read32(r.sp + 4 * k);
  }
  // Opens the record for data words and adds it to the count in one step, after it has been
  // filled.
  g_diag.upload_open = static_cast<int32_t>(g_diag.upload_count++);
}

void psx_gpu_upload_history_word(uint32_t word) {
  if (g_diag.upload_open < 0) return;
  PsxGpuUploadRecord& r = g_diag.uploads[g_diag.upload_open];
  // Words after the fourth are counted but not kept.
  if (r.words < 4) r.first_words[r.words] = word;
  ++r.words;
}

// Unlike the upload table this one wraps: readback 257 replaces the first. The record stays open
// for data words until the next readback begins.
void psx_gpu_readback_history_begin(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  const uint32_t i = static_cast<uint32_t>(g_diag.readback_total % 256);
  PsxGpuReadbackRecord& r = g_diag.readbacks[i];
  r = PsxGpuReadbackRecord{};
  r.x = static_cast<uint16_t>(x);
  r.y = static_cast<uint16_t>(y);
  r.w = static_cast<uint16_t>(w);
  r.h = static_cast<uint16_t>(h);
  r.func = psx_current_func;
  if (const PsxCpuContext* c = psx_cpu_context()) {
    r.sp = c->gpr[29];
    r.s1 = c->gpr[17];
  }
  r.frame = static_cast<uint32_t>(host_frame_number);
  g_diag.readback_open = static_cast<int32_t>(i);
  ++g_diag.readback_total;
}

void psx_gpu_readback_history_word(uint32_t word) {
  if (g_diag.readback_open < 0) return;
  PsxGpuReadbackRecord& r = g_diag.readbacks[g_diag.readback_open];
  if (r.words < 4) r.first_words[r.words] = word;
  ++r.words;
}

uint32_t psx_gpu_upload_history_count(void) { return g_diag.upload_count; }


int psx_gpu_upload_history_entry(uint32_t index, uint32_t* x, uint32_t* y, uint32_t* w, uint32_t* h,
                                 uint32_t* word0, uint32_t* word1, uint32_t* words) {
  if (index >= g_diag.upload_count) return 0;
  const PsxGpuUploadRecord& r = g_diag.uploads[index];
  put(x, r.x);
  put(y, r.y);
  put(w, r.w);
  put(h, r.h);
  put(word0, r.first_words[0]);
  put(word1, r.first_words[1]);
  put(words, r.words);
  return 1;
}

int psx_gpu_upload_history_regs(uint32_t index, uint32_t* func, uint32_t* sp, uint32_t* ra, uint32_t* s1,
                                uint32_t stack[10]) {
  if (index >= g_diag.upload_count) return 0;
  const PsxGpuUploadRecord& r = g_diag.uploads[index];
  put(func, r.func);
  put(sp, r.sp);
  put(ra, r.ra);
  put(s1, r.s1);
  if (stack) std::memcpy(stack, r.stack, sizeof r.stack);
  return 1;
}

int psx_gpu_upload_history_caller(uint32_t index, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame) {
  if (index >= g_diag.upload_count) return 0;
  const PsxGpuUploadRecord& r = g_diag.uploads[index];
  put(s2, r.s2);
  put(a0, r.a0);
  put(a1, r.a1);
  put(frame, r.frame);
  return 1;
}

uint64_t psx_gpu_readback_history_total(void) { return g_diag.readback_total; }
uint32_t psx_gpu_readback_history_count(void) {
  return static_cast<uint32_t>(g_diag.readback_total < 256 ? g_diag.readback_total : 256);
}

static const PsxGpuReadbackRecord* readback_at(uint32_t index) {
  if (index >= psx_gpu_readback_history_count()) return nullptr;
  // Before the ring wraps, index and slot agree. With a total of 300, index 0 maps to slot 44, the
  // oldest record held, and index 255 to slot 43, the newest.
  const uint64_t slot = g_diag.readback_total > 256 ? (g_diag.readback_total + index) % 256 : index;
  return &g_diag.readbacks[slot];
}

int psx_gpu_readback_history_entry(uint32_t index, uint32_t* x, uint32_t* y, uint32_t* w, uint32_t* h,
                                   uint32_t* func, uint32_t* sp, uint32_t* s1, uint32_t* word0, uint32_t* word1,
                                   uint32_t* words) {
  const PsxGpuReadbackRecord* r = readback_at(index);
  if (!r) return 0;
  put(x, r->x);
  put(y, r->y);
  put(w, r->w);
  put(h, r->h);
  put(func, r->func);
  put(sp, r->sp);
  put(s1, r->s1);
  put(word0, r->first_words[0]);
  put(word1, r->first_words[1]);
  put(words, r->words);
  return 1;
}

uint32_t psx_gpu_readback_history_frame(uint32_t index) {
  const PsxGpuReadbackRecord* r = readback_at(index);
  return r ? r->frame : 0;
}

// Starting again drops the quads of the previous capture.
void psx_gpu_quad_capture_start(void) {
  g_diag.quad_capture_on = 1;
  g_diag.quad_count = 0;
}

uint32_t psx_gpu_quad_capture_take(const PsxGpuQuadCapture** records) {
  g_diag.quad_capture_on = 0;
  // Points into static storage, so the contents change when a later capture records new quads.
  if (records) *records = g_diag.quads;
  return g_diag.quad_count;
}

void psx_gpu_quad_capture_note(const int32_t x[4], const int32_t y[4], const uint32_t color[4]) {
  // Once 32 quads are held, further ones are dropped and the first 32 stay.
  if (!g_diag.quad_capture_on || g_diag.quad_count >= kQuadCaptureMax) return;
  PsxGpuQuadCapture& q = g_diag.quads[g_diag.quad_count++];
  for (int i = 0; i < 4; ++i) {
    q.x[i] = x[i];
    q.y[i] = y[i];
    q.color[i] = color[i] & 0xFFFFFFu;
  }
}

int psx_gpu_gl_authoritative(void) {
  // The OpenGL link is asked only when that renderer is the active one.
  return renderer_active_type() == RENDERER_OPENGL && psx_gpu_gl_links.vram_authoritative() ? 1 : 0;
}

void psx_gpu_gp0_ring_freeze(int) {}
uint64_t psx_gpu_gp0_ring_total(void) { return 0; }
uint32_t psx_gpu_gp0_ring_capacity(void) { return 0; }
// Matches the size of w in PsxGpuGp0Record; the other ring calls report an empty ring.
uint32_t psx_gpu_gp0_ring_max_words(void) { return 12; }
uint32_t psx_gpu_gp0_ring_frame(uint32_t, void*, uint32_t) { return 0; }
void psx_gpu_gp0_ring_frames(uint32_t* oldest, uint32_t* newest) {
  if (oldest) *oldest = 0;
  if (newest) *newest = 0;
}
}
