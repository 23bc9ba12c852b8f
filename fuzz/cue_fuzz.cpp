// Cue sheets: the sheet parser, then the disc built from it (track layout,
// gaps, sector reads), beside two small data files it may name.
#include <cstdint>
#include <string>
#include <vector>

#include "cdrom/cue_sheet.h"
#include "cdrom/disc_image.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool files = [] {
    fuzz::write("cue/data.bin", std::string(2352 * 40, '\0'));
    fuzz::write("cue/audio.bin", std::string(2352 * 10, '\x11'));
    fuzz::write("cue/iso.iso", std::string(2048 * 30, '\0'));
    return true;
  }();
  (void)files;
  const auto path = fuzz::write("cue/sheet.cue", data, size);
  const CueSheet sheet = cue_parse(path);
  (void)sheet.is_complete();
  DiscImage disc;
  if (disc.open(path.string())) {
    std::vector<uint8_t> sector(2352);
    const int tracks = disc.track_count();
    for (int t = 1; t <= tracks && t <= 100; ++t) {
      disc.read_raw_sector(disc.track_start(t), sector.data());
      disc.read_raw_sector(disc.track_pregap_start(t), sector.data());
    }
    disc.read_raw_sector(disc.leadout_lba(), sector.data());
    disc.read_sector(16, sector.data());
    disc.read_volume_id();
  }
  return 0;
}
