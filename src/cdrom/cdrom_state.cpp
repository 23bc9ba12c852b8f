// CD-ROM controller save-state payload: 4935 bytes, little-endian, fields
// packed in one fixed order. One walker serves counting, saving and
// loading so the three cannot drift apart. There is no version field: the
// length identifies the layout.
//
// Stored: registers, FIFOs, the sector buffer being read (it comes back as
// buffer 0; the other buffers come back empty), the last sector, read and
// play positions, the XA decoder, the speed settings, the second response
// and the queued command. Deadlines are stored as distances from now; the
// queued command's (-1 while it waits for an acknowledge) and the drive
// loop's variation seed sit in bytes that older states left zero, so those
// load with the command due at once.
// Not stored: the disc, the roster, the volume matrix, the region, warm
// routes, bursts, statistics and diagnostic rings.
#include "cdrom/cdrom_state.h"

#include <cstring>
#include <type_traits>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_controller_state.h"
#include "cdrom/cdrom_neighbours.h"

namespace cdrom {

namespace {

constexpr uint32_t kStateSize = 4935;

// Values that are derived rather than copied field for field.
struct Derived {
  uint32_t irq_delay;
  uint8_t buffer[kSectorBytes];
  int32_t buffer_pos, buffer_unread, buffer_size;
  uint8_t loop_seed[4], reserved8[8];
  int32_t queued_delay, last_frame;
  uint32_t pending_delay;
};

struct Counter {
  uint32_t n = 0;
  void bytes(void*, uint32_t k) { n += k; }
};

struct Writer {
  uint8_t* p;
  void bytes(const void* src, uint32_t k) {
    std::memcpy(p, src, k);
    p += k;
  }
};

struct Reader {
  const uint8_t* p;
  void bytes(void* dst, uint32_t k) {
    std::memcpy(dst, p, k);
    p += k;
  }
};

// Integers go through explicit little-endian packing.
template <class Io, class T>
void num(Io& io, T& v) {
  constexpr uint32_t k = sizeof(T);
  uint8_t b[k];
  if constexpr (!std::is_same_v<Io, Reader>) {
    const auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (uint32_t i = 0; i < k; ++i) b[i] = static_cast<uint8_t>(u >> (8 * i));
  }
  io.bytes(b, k);
  if constexpr (std::is_same_v<Io, Reader>) {
    std::make_unsigned_t<T> u = 0;
    for (uint32_t i = 0; i < k; ++i) u |= static_cast<std::make_unsigned_t<T>>(b[i]) << (8 * i);
    v = static_cast<T>(u);
  }
}

template <class Io>
void walk(Io& io, Controller& c, Derived& d) {
  num(io, c.index);
  num(io, c.stat);
  num(io, c.request);
  num(io, c.irq_enable);
  num(io, c.irq_flag);
  num(io, c.irq_delivered);
  num(io, c.responses_issued);
  num(io, c.responses_delivered);
  num(io, d.irq_delay);
  io.bytes(c.params, 16);
  num(io, c.param_count);
  io.bytes(c.response, 16);
  num(io, c.response_read);
  num(io, c.response_count);
  io.bytes(d.buffer, kSectorBytes);
  num(io, d.buffer_pos);
  num(io, d.buffer_unread);
  num(io, d.buffer_size);
  io.bytes(c.last_sector, kSectorBytes);
  num(io, c.last_lba);
  num(io, c.last_size);
  io.bytes(d.loop_seed, 4);
  io.bytes(d.reserved8, 8);
  num(io, d.queued_delay);
  num(io, d.last_frame);
  num(io, c.last_mode);
  num(io, c.have_raw);
  num(io, c.raw_mode);
  num(io, c.xa_file);
  num(io, c.xa_channel);
  num(io, c.xa_submode);
  num(io, c.xa_coding);
  io.bytes(c.seek_msf, 3);
  num(io, c.setloc_lba);
  num(io, c.long_seek);
  num(io, c.reading);
  for (int32_t& v : c.read_msf) num(io, v);
  num(io, c.mode);
  num(io, c.read_cmd);
  num(io, c.read_delay);
  num(io, c.filter_file);
  num(io, c.filter_channel);
  num(io, c.muted);
  num(io, c.playing);
  num(io, c.play_track);
  num(io, c.play_lba);
  num(io, c.play_countdown);
  num(io, c.play_end_pending);
  num(io, c.data_end_pending);
  num(io, c.cdda_sectors);
  num(io, c.xa_left_prev1);
  num(io, c.xa_left_prev2);
  num(io, c.xa_right_prev1);
  num(io, c.xa_right_prev2);
  num(io, c.xa_last_file);
  num(io, c.xa_last_channel);
  num(io, c.xa_last_coding);
  num(io, c.xa_stream_active);
  num(io, c.disc_divisor);
  num(io, c.configured_divisor);
  num(io, c.instant_max_per_frame);
  num(io, c.pending_cmd);
  num(io, c.pending_active);
  num(io, d.pending_delay);
  num(io, c.pending_phase);
  num(io, c.queued_cmd);
  io.bytes(c.queued_params, 16);
  num(io, c.queued_count);
  num(io, c.queued);
  num(io, c.int1_pending_now);
  num(io, c.pended_stat);
}

uint32_t counted_size() {
  static const uint32_t n = [] {
    Counter io;
    static Controller c;
    static Derived d;
    walk(io, c, d);
    return io.n;
  }();
  return n;
}

// Every count and position must fit the array it indexes; a chunk that
// does not is refused as a whole rather than patched up.
bool consistent(const Controller& c, const Derived& d) {
  auto in = [](int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
  return in(c.index, 0, 3) && in(c.param_count, 0, 16) && in(c.response_count, 0, 16) &&
         in(c.response_read, 0, c.response_count) && in(c.queued_count, 0, 16) &&
         in(c.last_size, 0, kSectorBytes) && in(d.buffer_size, 0, kSectorBytes) &&
         in(d.buffer_pos, 0, d.buffer_size) && in(c.read_msf[0], 0, 255) && in(c.read_msf[1], 0, 59) &&
         in(c.read_msf[2], 0, 74);
}

Controller g_loaded;  // staging copy: the live record changes only once the chunk is accepted
Derived g_derived;

}  // namespace

}  // namespace cdrom

using namespace cdrom;

extern "C" {

uint32_t psx_cdrom_state_size(void) { return counted_size(); }

void psx_cdrom_state_save(uint8_t* buffer) {
  if (!buffer) return;
  const uint64_t t = now();
  Derived& d = g_derived;
  std::memset(&d, 0, sizeof d);
  d.irq_delay = g_cd.irq_due != 0 && g_cd.irq_due > t ? cap31(g_cd.irq_due - t) : 0;
  const SectorBuffer& b = g_cd.ring[g_cd.read_slot & 7];
  std::memcpy(d.buffer, b.data, kSectorBytes);
  d.buffer_pos = b.read_pos;
  d.buffer_size = b.size;
  d.buffer_unread = buffer_has_unread(b) ? 1 : 0;
  d.pending_delay = g_cd.pending_active && g_cd.pending_due > t ? cap31(g_cd.pending_due - t) : 0;
  d.queued_delay = !g_cd.queued            ? 0
                   : g_cd.queued_due == 0  ? -1
                   : g_cd.queued_due > t   ? static_cast<int32_t>(cap31(g_cd.queued_due - t))
                                           : 0;
  for (int i = 0; i < 4; ++i) d.loop_seed[i] = static_cast<uint8_t>(g_cd.loop_seed >> (8 * i));
  Writer io{buffer};
  walk(io, g_cd, d);
}

int psx_cdrom_state_load(const uint8_t* data, size_t size) {
  nb_sched_changed();
  if (!data || size != kStateSize || counted_size() != kStateSize) return 0;
  Controller& c = g_loaded;
  Derived& d = g_derived;
  c = g_cd;
  Reader io{data};
  walk(io, c, d);
  if (!consistent(c, d)) return 0;

  const uint64_t t = now();
  for (SectorBuffer& b : c.ring) {
    b.size = 0;
    b.read_pos = 0;
  }
  std::memcpy(c.ring[0].data, d.buffer, kSectorBytes);
  c.ring[0].size = d.buffer_size;
  c.ring[0].read_pos = d.buffer_pos;
  c.read_slot = c.write_slot = 0;
  c.pended_slot = 0;
  c.int1_deferred_due = 0;
  c.setloc_pending = 0;
  c.last_frame = d.last_frame;
  c.header_lba = c.last_lba >= 0 ? c.last_lba : kNoHeader;  // not stored: the last sector read stands in

  const int32_t irq_delay = static_cast<int32_t>(d.irq_delay);
  c.irq_due = irq_delay < 1 ? 0 : t + static_cast<uint64_t>(irq_delay);
  const int32_t pending_delay = static_cast<int32_t>(d.pending_delay);
  c.pending_due = c.pending_active ? t + static_cast<uint64_t>(pending_delay > 0 ? pending_delay : 0) : 0;
  c.queued_due = !c.queued || d.queued_delay < 0 ? 0 : t + static_cast<uint64_t>(d.queued_delay);
  c.loop_seed = 0;
  for (int i = 0; i < 4; ++i) c.loop_seed |= static_cast<uint32_t>(d.loop_seed[i]) << (8 * i);
  if (!c.reading)
    c.read_due = 0;
  else if (c.read_delay > 0)
    c.read_due = t + static_cast<uint64_t>(c.read_delay);

  c.shell_close_due = 0;
  c.shell_open = c.shell_opened_latch = c.shell_report_pending = 0;
  if (c.disc) {
    if ((c.stat & 0x11) == 0x11) {
      // Saved while the lid was open: it opens again for the full time.
      c.shell_close_due = t + kShellOpenCycles;
      c.shell_open = 1;
      c.shell_opened_latch = 1;
    } else if (c.stat & 0x10) {
      c.shell_opened_latch = 1;
    }
  }
  g_cd = c;
  return 1;
}

}  // extern "C"
