// Shared set-up for the bus tests: a private temp folder, BIOS image files
// (optionally forged to a chosen CRC-32), and a freshly initialised memory map.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "core/bus_links.h"
#include "cdrom/cdrom.h"
#include "gpu/gpu.h"
#include "spu/spu.h"

namespace bus_test {

inline std::string make_temp_dir() {
  char tmpl[] = "/tmp/tw_bus_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  std::fclose(f);
}

inline uint32_t crc_table(uint32_t i) {
  uint32_t c = i;
  for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  return c;
}

// Rewrites the last four bytes so that the standard CRC-32 of the buffer
// equals target (the CRC is linear: the last four table indices are found
// backwards from the target register, the bytes forwards from the prefix).
inline void forge_crc32(std::vector<uint8_t>& data, uint32_t target) {
  uint8_t rev[256];
  for (uint32_t i = 0; i < 256; ++i) rev[crc_table(i) >> 24] = static_cast<uint8_t>(i);
  uint32_t s = 0xFFFFFFFFu;
  const size_t n = data.size() - 4;
  for (size_t i = 0; i < n; ++i) s = crc_table((s ^ data[i]) & 0xFF) ^ (s >> 8);
  uint8_t idx[4];
  uint32_t t = ~target;
  for (int i = 3; i >= 0; --i) {
    idx[i] = rev[t >> 24];
    t = (t ^ crc_table(idx[i])) << 8;
  }
  for (int i = 0; i < 4; ++i) {
    data[n + i] = static_cast<uint8_t>((s ^ idx[i]) & 0xFF);
    s = crc_table(idx[i]) ^ (s >> 8);
  }
}

// A recognisable 512 KiB image: word i holds 0xB1050000 + i.
inline std::vector<uint8_t> bios_pattern(size_t size = 0x80000) {
  std::vector<uint8_t> b(size);
  for (size_t i = 0; i + 3 < size; i += 4) {
    uint32_t w = 0xB1050000u + static_cast<uint32_t>(i / 4);
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<uint8_t>(w >> (8 * k));
  }
  return b;
}

// Fresh memory map on a BIOS file of the given bytes, with no links.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    psx_bus_links = PsxBusLinks{};
    psx_bus_set_sr_ptr(nullptr);
    psx_mem_ram_8mb_reset();
    init_with(bios_pattern());
    // The devices above the bus answer at their registers as in a machine.
    psx_gpu_attach();
    psx_cdrom_attach();
    psx_spu_attach();
  }
  void TearDown() override {
    psx_bus_links = PsxBusLinks{};
    psx_bus_set_sr_ptr(nullptr);
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  void init_with(const std::vector<uint8_t>& bios) {
    bios_path_ = dir_ + "/bios.bin";
    write_file(bios_path_, bios);
    psx_mem_init(bios_path_.c_str());
  }
  std::string dir_, bios_path_;
};

}  // namespace bus_test
