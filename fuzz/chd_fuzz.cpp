// CHD files: header, map and metadata, then every hunk (a few at most) and
// the disc built from the track metadata.
#include <cstdint>
#include <vector>

#include "cdrom/chd_reader.h"
#include "cdrom/disc_image.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = fuzz::write("chd/image.chd", data, size);
  {
    ChdFile chd;
    if (chd.open(path.string()) == ChdError::None) {
      const ChdHeader& h = chd.header();
      if (h.hunk_bytes <= (1u << 20)) {
        std::vector<uint8_t> hunk(h.hunk_bytes);
        for (uint32_t i = 0; i < h.hunk_count && i < 8; ++i) chd.read_hunk(i, hunk.data());
      }
      char meta[256];
      for (uint32_t i = 0; i < 4; ++i) chd.get_metadata(0x43485432u, i, meta, sizeof meta, nullptr);
    }
  }
  DiscImage disc;
  if (disc.open(path.string())) {
    std::vector<uint8_t> sector(2352);
    for (int t = 1; t <= disc.track_count() && t <= 100; ++t) disc.read_raw_sector(disc.track_start(t), sector.data());
    disc.read_volume_id();
  }
  return 0;
}
