// The ISO 9660 walk: the input is a 2048-byte-sector image from sector 16
// on (volume descriptor first), read through the disc code's directory
// listing, file look-up and file reads.
#include <cstdint>
#include <string>
#include <vector>

#include "cdrom/disc_image.h"
#include "cdrom/disc_inspect.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string image(16 * 2048, '\0');
  image.append(reinterpret_cast<const char*>(data), size);
  image.resize((image.size() + 2047) / 2048 * 2048, '\0');
  const auto path = fuzz::write("iso/image.iso", image);
  DiscImage disc;
  if (!disc.open(path.string())) return 0;
  disc.read_volume_id();
  std::vector<uint8_t> buf(64 * 1024);
  IsoDirEntry e;
  if (disc.find_file("SYSTEM.CNF", &e)) disc.read_file("SYSTEM.CNF", buf.data(), static_cast<uint32_t>(buf.size()));
  disc.find_file("DIR/FILE.BIN", &e);
  disc.list_root_subdirectory("DIR");
  const auto root = disc.list_root_subdirectory("");
  for (size_t i = 0; i < root.size() && i < 8; ++i) {
    if (root[i].is_dir) disc.list_root_subdirectory(root[i].name);
    else disc.read_file(root[i].name, buf.data(), static_cast<uint32_t>(buf.size()));
  }
  return 0;
}
