// Donor media verification: a file the player selected for a verified
// media resource, brought into a canonical byte form ("file" as is,
// "n64-rom" in big-endian order, "psx-disc" as the 2048-byte user data of
// its first data track) and compared with the declared size and SHA-256.
// Disc images are opened through the disc image library (CHD, CUE sheets,
// ISO and BIN images) by way of the mod disc reader hooks the application
// fills (the library lies above the mod system); without the hooks (tools
// that do not link it) a small reader of its own reads a 2048-byte ISO, a
// raw 2352-byte image, or a CUE sheet over BIN files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mods/mod_plan.h"

namespace TarnwheelV4 {

// An open disc image as donor verification reads it. Track numbers from 1.
class ModDonorImage {
 public:
  virtual ~ModDonorImage() = default;
  virtual void close() = 0;
  virtual int track_count() const = 0;
  // INDEX 01, INDEX 00 (INDEX 01 when absent).
  virtual uint32_t track_start(int track) const = 0;
  virtual uint32_t track_pregap_start(int track) const = 0;
  virtual bool track_is_audio(int track) const = 0;
  virtual uint32_t leadout_lba() const = 0;
  // The whole 2352-byte sector; false where the image holds 2048-byte
  // sectors or the sector lies outside it.
  virtual bool read_raw_sector(uint32_t lba, uint8_t* out2352) = 0;
  // The 2048 user-data bytes of a sector.
  virtual bool read_sector(uint32_t lba, uint8_t* out2048) = 0;
};

// The mod system's own reader: tracks in LBA order, each backed by a range
// of one data file of 2048- or 2352-byte sectors.
class ModDonorDisc : public ModDonorImage {
 public:
  // False with the reason for a file that cannot be read as a disc image.
  bool open(const std::filesystem::path& path, std::string* error);
  void close() override;
  int track_count() const override { return static_cast<int>(tracks_.size()); }
  uint32_t track_start(int track) const override { return tracks_.at(track - 1).start; }
  uint32_t track_pregap_start(int track) const override { return tracks_.at(track - 1).pregap; }
  bool track_is_audio(int track) const override { return tracks_.at(track - 1).audio; }
  uint32_t leadout_lba() const override { return leadout_; }
  bool read_raw_sector(uint32_t lba, uint8_t* out2352) override;
  bool read_sector(uint32_t lba, uint8_t* out2048) override;

 private:
  struct Track {
    uint32_t start = 0;
    uint32_t pregap = 0;
    bool audio = false;
  };
  struct Span {  // LBAs [first, first + count) of one file
    uint32_t first = 0;
    uint32_t count = 0;
    uint32_t sector_size = 2352;
    uint64_t file_offset = 0;  // byte offset of LBA first in the file
    size_t file = 0;
  };
  bool open_cue(const std::filesystem::path& path, std::string* error);
  bool read(uint32_t lba, uint32_t size, uint8_t* out);

  std::vector<std::unique_ptr<std::ifstream>> files_;
  std::vector<Span> spans_;
  std::vector<Track> tracks_;
  uint32_t leadout_ = 0;
};

// Copies the 2048 user-data bytes of one sector (mode 1 or mode 2 form 1
// of a raw sector, or a 2048-byte sector); throws std::runtime_error with
// the reason otherwise.
void mod_read_donor_volume(ModDonorImage& image, uint32_t sector, uint8_t* destination);

// On success out holds the canonical bytes; on failure it is empty and the
// message (when given) holds the reason.
bool mod_verify_donor_media(const std::filesystem::path& path, const std::string& format, uint64_t size,
                            const std::string& sha256, ModDonorBuffer& out, std::string* message);

}  // namespace TarnwheelV4
