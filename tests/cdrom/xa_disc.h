// Test disc with disc audio: track 1 (mode 2) holds data sectors and XA
// sectors built by the test encoder; tracks 2.. are CD-DA tracks whose
// sector i (counted from the track start) has left samples 1000 + i and
// right samples -500. Plus readers of what reached the SPU's CD input.
#pragma once
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "spu/spu.h"
#include "spu/spu_debug.h"
#include "xa_encoder.h"

namespace xadisc {

struct XaSector {
  uint32_t lba;
  uint8_t file, channel, submode, coding;
  std::vector<uint8_t> groups;
};

inline std::string msf(uint32_t lba) {
  char b[16];
  std::snprintf(b, sizeof b, "%02u:%02u:%02u", lba / 4500, (lba / 75) % 60, lba % 75);
  return b;
}

struct AudioDisc {
  cdfx::TempDir dir;
  std::string path;
  std::vector<uint32_t> track_starts;  // LBA of each audio track
  AudioDisc(uint32_t data_sectors, const std::vector<XaSector>& xa, const std::vector<uint32_t>& audio_tracks) {
    std::ofstream f(dir.file("disc.bin"), std::ios::binary);
    for (uint32_t lba = 0; lba < data_sectors; ++lba) {
      std::vector<uint8_t> s = cdfx::raw_sector(lba);
      for (const XaSector& x : xa)
        if (x.lba == lba) s = xaenc::raw_xa_sector(lba, x.file, x.channel, x.submode, x.coding, x.groups);
      f.write(reinterpret_cast<const char*>(s.data()), 2352);
    }
    uint32_t lba = data_sectors;
    std::string cue = "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    int track = 2;
    for (uint32_t len : audio_tracks) {
      track_starts.push_back(lba);
      char t[64];
      std::snprintf(t, sizeof t, "  TRACK %02d AUDIO\n    INDEX 01 ", track++);
      cue += t + msf(lba) + "\n";
      for (uint32_t i = 0; i < len; ++i) {
        std::vector<uint8_t> s(2352);
        const int16_t l = int16_t(1000 + i), r = -500;
        for (int k = 0; k < 588; ++k) {
          std::memcpy(&s[4 * k], &l, 2);
          std::memcpy(&s[4 * k + 2], &r, 2);
        }
        f.write(reinterpret_cast<const char*>(s.data()), 2352);
      }
      lba += len;
    }
    f.close();
    path = dir.file("disc.cue");
    std::ofstream(path) << cue;
  }
};

// Drive and SPU from power-on, with the given disc.
inline void power_on(const std::string& cue) {
  psx_spu_init();
  audio_taps_reset();
  cdfx::power_on(cue.c_str());
  psx_spu_cd_ring_reset();
}

// Frames pushed into the SPU's CD input since the last ring reset.
inline uint64_t pushed() {
  PsxSpuStatusSnapshot s{};
  psx_spu_debug_status(&s);
  return s.cd_push_frames;
}

// Largest sample magnitude that reached the CD input (tap 1).
inline int32_t cd_peak() {
  AudioStatsSnapshot s{};
  audio_taps_snapshot(&s);
  return s.peak[1];
}

}  // namespace xadisc
