// Drive fixture for the CD-ROM controller tests: a small mode-2 disc (raw
// BIN + cue, or a cooked ISO) with a known byte pattern per sector, register
// helpers as a BIOS uses them, and time driven through the real scheduler
// with interrupt line 2 watched in I_STAT.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "cdrom/cdrom.h"
#include "cdrom/cdrom_diag.h"
#include "core/irq.h"
#include "core/sched.h"
#include "psx_runtime.h"

namespace cdfx {

namespace fs = std::filesystem;

inline uint8_t bcd(uint32_t v) { return uint8_t(v + (v / 10) * 6); }

// User byte i of the sector at lba.
inline uint8_t pattern(uint32_t lba, uint32_t i) { return uint8_t(lba * 29u + i * 7u + (i >> 8) * 3u + 1u); }

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tw_cdctl_XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (char* p = mkdtemp(buf.data())) path = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

// Raw mode-2 form-1 sector: sync, BCD header, subheader (submode 0x08 =
// data, or the given one), pattern user data, and a marker in the EDC/ECC area.
inline std::vector<uint8_t> raw_sector(uint32_t lba, uint8_t submode = 0x08) {
  std::vector<uint8_t> s(2352, 0);
  for (int i = 1; i < 11; ++i) s[i] = 0xFF;
  const uint32_t a = lba + 150;
  s[12] = bcd(a / 4500);
  s[13] = bcd((a / 75) % 60);
  s[14] = bcd(a % 75);
  s[15] = 2;
  const uint8_t sub[4] = {1, 0, submode, 0};
  std::memcpy(&s[16], sub, 4);
  std::memcpy(&s[20], sub, 4);
  for (uint32_t i = 0; i < 2048; ++i) s[24 + i] = pattern(lba, i);
  for (uint32_t i = 2072; i < 2352; ++i) s[i] = 0xEC;
  return s;
}

// A disc of `sectors` data sectors (raw BIN + cue, or a cooked ISO), with
// chosen submodes (file 1, channel 0, coding 0) for some sectors, and
// optionally an audio track of `audio` sectors after the data.
struct Disc {
  TempDir dir;
  std::string path;
  explicit Disc(uint32_t sectors, bool raw = true, const std::vector<std::pair<uint32_t, uint8_t>>& submodes = {},
                uint32_t audio = 0) {
    const std::string image = dir.file(raw ? "disc.bin" : "disc.iso");
    std::ofstream f(image, std::ios::binary);
    for (uint32_t lba = 0; lba < sectors; ++lba) {
      uint8_t sub = 0x08;
      for (const auto& p : submodes)
        if (p.first == lba) sub = p.second;
      std::vector<uint8_t> s = raw_sector(lba, sub);
      if (raw)
        f.write(reinterpret_cast<const char*>(s.data()), 2352);
      else
        f.write(reinterpret_cast<const char*>(s.data() + 24), 2048);
    }
    const std::vector<char> silence(2352, 0);
    for (uint32_t i = 0; i < audio; ++i) f.write(silence.data(), 2352);
    f.close();
    if (raw) {
      path = dir.file("disc.cue");
      std::ofstream c(path);
      c << "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
      if (audio)
        c << "  TRACK 02 AUDIO\n    INDEX 01 " << (sectors / 4500 < 10 ? "0" : "") << sectors / 4500 << ":"
          << ((sectors / 75) % 60 < 10 ? "0" : "") << (sectors / 75) % 60 << ":" << (sectors % 75 < 10 ? "0" : "")
          << sectors % 75 << "\n";
    } else {
      path = image;
    }
  }
};

// ---- time -----------------------------------------------------------------

inline uint64_t now() { return psx_cycle_count; }

// Fresh scheduler, interrupt registers and controller (with the given disc,
// or none).
inline void power_on(const char* disc_path) {
  psx_irq_update_cause();  // links the interrupt raise path the controller uses
  psx_sched_reset();
  psx_irq_set_registers(0, 0x7FF);
  psx_cdrom_init(disc_path ? disc_path : "");
  psx_cdrom_set_disc_speed(1);
  psx_cdrom_set_instant_max_per_frame(32);
  psx_cdrom_apply_disc_speed();
}

inline bool line2() { return (psx_irq_stat() & 4) != 0; }
inline void clear_line2() { psx_irq_set_registers(psx_irq_stat() & ~4u, psx_irq_mask()); }

// Moves guest time on by n cycles through the scheduler.
inline void advance(uint64_t n) {
  while (n) {
    const uint32_t s = n > 0x100000 ? 0x100000 : uint32_t(n);
    psx_sched_add_cycles(s);
    n -= s;
  }
  psx_sched_sync();
}

// Runs until interrupt line 2 is raised (returns the cycle), or until limit
// cycles have passed (returns 0).
inline uint64_t wait_line2(uint64_t limit = 100000000) {
  const uint64_t start = now();
  psx_sched_sync();
  while (!line2()) {
    if (now() - start >= limit) return 0;
    uint32_t e = psx_sched_next_event_distance(0xFFFFFFFFu);
    if (e == 0) e = 1;
    if (e > limit - (now() - start)) e = uint32_t(limit - (now() - start));
    psx_sched_add_cycles(e);
    psx_sched_sync();
  }
  return now();
}

// ---- registers ---------------------------------------------------------------

inline void reg_write(int index, uint32_t addr, uint8_t v) {
  psx_sched_sync();
  psx_cdrom_write_reg(0x1F801800, index);
  psx_cdrom_write_reg(addr, v);
}
inline uint8_t reg_read(int index, uint32_t addr) {
  psx_cdrom_write_reg(0x1F801800, index);
  return uint8_t(psx_cdrom_read_reg(addr));
}
inline uint8_t status() { return uint8_t(psx_cdrom_read_reg(0x1F801800)); }
inline uint8_t irq_type() { return reg_read(1, 0x1F801803) & 7; }

inline void command(uint8_t cmd, std::initializer_list<uint8_t> params = {}) {
  for (uint8_t p : params) reg_write(0, 0x1F801802, p);
  reg_write(0, 0x1F801801, cmd);
}

// Runs until the drive has taken the command written last (the busy bit of
// the status register clears; its first response is then flagged), or
// until limit cycles have passed. Returns the cycle it was taken.
inline uint64_t run_until_taken(uint64_t limit = 10000000) {
  const uint64_t start = now();
  psx_sched_sync();
  while ((status() & 0x80) && now() - start < limit) {
    uint32_t e = psx_sched_next_event_distance(0xFFFFFFFFu);
    if (e == 0) e = 1;
    if (e > limit - (now() - start)) e = uint32_t(limit - (now() - start));
    psx_sched_add_cycles(e);
    psx_sched_sync();
  }
  return now();
}

// A command written and taken by the drive; returns the cycle it was taken.
inline uint64_t command_taken(uint8_t cmd, std::initializer_list<uint8_t> params = {}) {
  command(cmd, params);
  return run_until_taken();
}

inline std::vector<uint8_t> responses() {
  std::vector<uint8_t> r;
  while ((status() & 0x20) && r.size() < 32) r.push_back(uint8_t(psx_cdrom_read_reg(0x1F801801)));
  return r;
}

// Acknowledges every flag and clears line 2 in I_STAT, as an interrupt
// handler does.
inline void ack() {
  clear_line2();
  reg_write(1, 0x1F801803, 0x1F);
}

// One interrupt: waits for line 2, returns {type, responses} and acknowledges.
struct Irq {
  uint8_t type = 0;
  std::vector<uint8_t> resp;
  uint64_t cycle = 0;
};
inline Irq take_irq(uint64_t limit = 100000000) {
  Irq i;
  i.cycle = wait_line2(limit);
  if (!i.cycle) return i;
  i.type = irq_type();
  i.resp = responses();
  ack();
  return i;
}

}  // namespace cdfx
