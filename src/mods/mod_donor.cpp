/*
 * Loads a donor file or disc and hands its bytes out only if size and SHA-256 match what the
 * caller expects. mod_verify_donor_media picks the reader by format: files are read whole, N64
 * ROMs are also brought to one byte order, and PSX discs are flattened to the 2048 user bytes of
 * each data-track sector. Discs open through the mod reader hooks if an open hook is set, else
 * through ModDonorDisc, which handles plain images and cue sheets. The readers fail by returning
 * false with a message or by throwing; the entry point turns both into false with out empty.
 */
#include "mods/mod_donor.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "mods/mod_disc.h"
#include "mods/mod_launch.h"

namespace TarnwheelV4 {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxDonorSize = 536870912;
constexpr uint64_t kMaxN64Size = 67108864;
constexpr uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};

bool fail(std::string* error, const std::string& reason) {
  if (error) *error = reason;
  return false;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "mm:ss:ff" -> frames.
bool parse_msf(const std::string& text, uint32_t* out) {
  unsigned m = 0, s = 0, f = 0;
  char tail = 0;
  // tail catches trailing text: with it sscanf returns 4, not 3. "00:02:00" gives (0 * 60 + 2) *
  // 75 + 0 = 150.
  if (std::sscanf(text.c_str(), "%u:%u:%u%c", &m, &s, &f, &tail) != 3 || s >= 60 || f >= 75) return false;
  *out = (m * 60 + s) * 75 + f;
  return true;
}

}  // namespace

void ModDonorDisc::close() {
  files_.clear();
  spans_.clear();
  tracks_.clear();
  leadout_ = 0;
}

bool ModDonorDisc::open(const fs::path& path, std::string* error) {
  close();
  std::string ext = upper(path.extension().string());
  if (ext == ".CUE") return open_cue(path, error);
  std::error_code ec;
  const uint64_t bytes = fs::file_size(path, ec);
  if (ec) return fail(error, ec.message());
  auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*file) return fail(error, "cannot open " + path.string());
  // A raw image begins with the sync pattern of its first sector.
  uint8_t head[12] = {};
  file->read(reinterpret_cast<char*>(head), sizeof head);
  file->clear();
  uint32_t sector_size = 0;
  // Size alone can be ambiguous: 301056 bytes are 128 sectors of 2352 or 147 of 2048. The sync
  // pattern decides, and a file without it is taken as 2048-byte sectors when the size fits.
  if (bytes % 2352 == 0 && bytes >= 2352 && std::memcmp(head, kSync, sizeof kSync) == 0) {
    sector_size = 2352;
  } else if (bytes % 2048 == 0 && bytes >= 2048) {
    sector_size = 2048;
  } else {
    return fail(error, "not a disc image of whole sectors: " + path.string());
  }
  files_.push_back(std::move(file));
  leadout_ = static_cast<uint32_t>(bytes / sector_size);
  spans_.push_back(Span{0, leadout_, sector_size, 0, 0});
  tracks_.push_back(Track{0, 0, false});
  return true;
}

bool ModDonorDisc::open_cue(const fs::path& path, std::string* error) {
  std::ifstream in(path);
  if (!in) return fail(error, "cannot open " + path.string());
  struct CueTrack {
    bool audio = false;
    uint32_t sector_size = 2352;
    // -1 means the index was not given, since 0 is a valid time.
    int64_t index0 = -1;
    int64_t index1 = -1;
  };
  struct CueFile {
    fs::path path;
    std::vector<CueTrack> tracks;
  };
  std::vector<CueFile> cue_files;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword;
    words >> keyword;
    keyword = upper(keyword);
    if (keyword == "FILE") {
      std::string rest;
      std::getline(words, rest);
      // A quoted name may hold spaces; without a closing quote the first word after FILE is taken.
      const size_t q1 = rest.find('"');
      const size_t q2 = q1 == std::string::npos ? q1 : rest.find('"', q1 + 1);
      std::string name;
      if (q2 != std::string::npos) {
        name = rest.substr(q1 + 1, q2 - q1 - 1);
      } else {
        std::istringstream(rest) >> name;
      }
      if (name.empty()) return fail(error, "cue sheet names an empty file");
      cue_files.push_back(CueFile{path.parent_path() / name, {}});
    } else if (keyword == "TRACK") {
      if (cue_files.empty()) return fail(error, "cue sheet has a track before its file");
      std::string number, mode;
      words >> number >> mode;
      mode = upper(mode);
      CueTrack t;
      if (mode == "AUDIO") {
        t.audio = true;
      } else if (mode == "MODE1/2048" || mode == "MODE2/2048") {
        t.sector_size = 2048;
      } else if (mode != "MODE1/2352" && mode != "MODE2/2352") {
        return fail(error, "unsupported cue track mode " + mode);
      }
      cue_files.back().tracks.push_back(t);
    } else if (keyword == "INDEX") {
      if (cue_files.empty() || cue_files.back().tracks.empty())
        return fail(error, "cue sheet has an index before its track");
      unsigned number = 0;
      std::string msf;
      words >> number >> msf;
      uint32_t frames = 0;
      if (!parse_msf(msf, &frames)) return fail(error, "bad cue index time " + msf);
      CueTrack& t = cue_files.back().tracks.back();
      // Only INDEX 00 (pregap) and INDEX 01 (start) are kept; higher numbers must still have a
      // well-formed time.
      if (number == 0) t.index0 = frames;
      if (number == 1) t.index1 = frames;
    }
  }
  // Cue times count from the start of their own file, so base adds the sectors of the files before
  // it. After a first file of 1000 sectors, INDEX 00 at 00:00:00 and INDEX 01 at 00:02:00 give
  // pregap 1000 and start 1150.
  uint32_t base = 0;
  for (const CueFile& f : cue_files) {
    if (f.tracks.empty()) continue;
    const uint32_t sector_size = f.tracks.front().sector_size;
    for (const CueTrack& t : f.tracks) {
      // One span covers the whole file with one sector size, and the sector count below is the
      // file size divided by it, so mixed sizes could not be addressed.
      if (t.sector_size != sector_size) return fail(error, "cue file mixes sector sizes: " + f.path.string());
      if (t.index1 < 0) return fail(error, "cue track without INDEX 01 in " + f.path.string());
      const uint32_t start = base + static_cast<uint32_t>(t.index1);
      const uint32_t pregap = t.index0 < 0 ? start : base + static_cast<uint32_t>(t.index0);
      tracks_.push_back(Track{start, pregap, t.audio});
    }
    std::error_code ec;
    const uint64_t bytes = fs::file_size(f.path, ec);
    if (ec) return fail(error, f.path.string() + ": " + ec.message());
    auto stream = std::make_unique<std::ifstream>(f.path, std::ios::binary);
    if (!*stream) return fail(error, "cannot open " + f.path.string());
    const uint32_t count = static_cast<uint32_t>(bytes / sector_size);
    // files_.size() is the index the stream gets on the next line, so the span must be added
    // first.
    spans_.push_back(Span{base, count, sector_size, 0, files_.size()});
    files_.push_back(std::move(stream));
    base += count;
  }
  if (tracks_.empty()) return fail(error, "cue sheet has no tracks");
  leadout_ = base;
  return true;
}

// Finds the span that holds lba and reads it only in the file's own sector size; nothing is
// converted. mod_read_donor_volume relies on that refusal to fall back from raw to user reads.
bool ModDonorDisc::read(uint32_t lba, uint32_t size, uint8_t* out) {
  for (const Span& s : spans_) {
    if (lba < s.first || lba - s.first >= s.count) continue;
    if (s.sector_size != size) return false;
    std::ifstream& f = *files_[s.file];
    // An earlier short read leaves the stream failed, and seekg would then do nothing.
    f.clear();
    // The product needs 64 bits: sector 2000000 of a raw image starts at byte 4704000000.
    f.seekg(static_cast<std::streamoff>(s.file_offset + uint64_t(lba - s.first) * s.sector_size));
    f.read(reinterpret_cast<char*>(out), size);
    return static_cast<uint32_t>(f.gcount()) == size;
  }
  return false;
}

bool ModDonorDisc::read_raw_sector(uint32_t lba, uint8_t* out2352) { return read(lba, 2352, out2352); }
bool ModDonorDisc::read_sector(uint32_t lba, uint8_t* out2048) { return read(lba, 2048, out2048); }

// Delivers the 2048 user bytes of a sector from either kind of image, or throws. Mode 1 data
// follows the 16-byte sync and header; mode 2 has 8 more bytes of subheader, so its data starts at
// 24.
void mod_read_donor_volume(ModDonorImage& image, uint32_t sector, uint8_t* destination) {
  uint8_t raw[2352];
  if (image.read_raw_sector(sector, raw)) {
    if (raw[15] == 1) {
      std::memcpy(destination, raw + 16, 2048);
    } else if (raw[15] == 2) {
      std::memcpy(destination, raw + 24, 2048);
    } else {
      throw std::runtime_error("donor volume contains a non-data sector");
    }
    return;
  }
  if (!image.read_sector(sector, destination)) throw std::runtime_error("cannot read donor volume sector");
}

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

bool read_file_donor(const fs::path& path, const std::string& format, uint64_t size, std::vector<uint8_t>& bytes,
                     std::string* message) {
  std::error_code ec;
  const uint64_t actual = fs::file_size(path, ec);
  if (ec) return fail(message, ec.message());
  if (actual != size) return fail(message, "donor file size does not match");
  const bool n64 = format == "n64-rom";
  // A multiple of 4 keeps the swap loops below inside the buffer.
  if (n64 && (size < 64 || size > kMaxN64Size || size % 4 != 0)) return fail(message, "invalid N64 ROM size");
  std::ifstream in(path, std::ios::binary);
  bytes.resize(size);
  // The peek must meet the end of the file, so a file that grew since its size was taken is
  // refused.
  if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)) ||
      in.peek() != std::ifstream::traits_type::eof())
    return fail(message, "cannot read complete donor file");
  if (!n64) return true;
  // The first word tells the byte order. 37 80 40 12 swapped in pairs and 40 12 37 80 reversed in
  // fours both become 80 37 12 40, so the three byte orders of one ROM give the same SHA-256.
  const uint32_t head = be32(bytes.data());
  if (head == 0x80371240u) return true;
  if (head == 0x37804012u) {
    for (size_t i = 0; i < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    return true;
  }
  if (head == 0x40123780u) {
    for (size_t i = 0; i < bytes.size(); i += 4) std::reverse(bytes.begin() + i, bytes.begin() + i + 4);
    return true;
  }
  return fail(message, "unrecognized N64 ROM byte order");
}

// A disc image the disc image library opened through the reader hooks.
class LibraryDonorDisc : public ModDonorImage {
 public:
  bool open(const fs::path& path) { return image_.open(path.string()); }
  void close() override { image_.close(); }
  int track_count() const override { return image_.track_count(); }
  uint32_t track_start(int track) const override { return image_.track_start(track); }
  uint32_t track_pregap_start(int track) const override { return image_.track_pregap_start(track); }
  bool track_is_audio(int track) const override { return image_.track_is_audio(track); }
  uint32_t leadout_lba() const override { return image_.leadout(); }
  bool read_raw_sector(uint32_t lba, uint8_t* out2352) override { return image_.read_raw(lba, out2352); }
  bool read_sector(uint32_t lba, uint8_t* out2048) override { return image_.read_user(lba, out2048); }

 private:
  ModDiscImage image_;
};

std::unique_ptr<ModDonorImage> open_donor_disc(const fs::path& path) {
  const ModDiscReaderHooks& h = mod_disc_reader_hooks();
  // With an open hook set, its refusal is final; ModDonorDisc is tried only when there is none.
  if (h.open) {
    auto image = std::make_unique<LibraryDonorDisc>();
    if (!image->open(path)) return nullptr;
    return image;
  }
  auto own = std::make_unique<ModDonorDisc>();
  if (!own->open(path, nullptr)) return nullptr;
  return own;
}

bool read_disc_donor(const fs::path& path, uint64_t size, std::vector<uint8_t>& bytes, std::string* message) {
  const std::unique_ptr<ModDonorImage> image = open_donor_disc(path);
  if (!image) return fail(message, "cannot open donor disc");
  ModDonorImage& disc = *image;
  uint8_t pvd[2048];
  mod_read_donor_volume(disc, 16, pvd);
  // Block size 2048 in both byte orders, little-endian first.
  static const uint8_t kBlock2048[4] = {0x00, 0x08, 0x08, 0x00};
  if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0 || pvd[6] != 1 || std::memcmp(pvd + 128, kBlock2048, 4) != 0)
    return fail(message, "donor disc is not a 2048-byte ISO9660 volume");
  // The data track ends where the pregap of track 2 begins, or at the lead-out if there is no
  // second track.
  const uint32_t count = disc.track_count() >= 2 ? disc.track_pregap_start(2) : disc.leadout_lba();
  const uint32_t volume = le32(pvd + 80);
  // The volume size must agree in both byte orders and cover the data track; it may be larger.
  // count must reach past the descriptor in sector 16 and match size exactly: 1000 sectors need
  // 2048000 bytes.
  if (disc.track_is_audio(1) || disc.track_start(1) != 0 || volume != be32(pvd + 84) || volume < count ||
      count < 17 || uint64_t(count) * 2048 != size)
    return fail(message, "donor data-track size does not match");
  bytes.resize(size);
  for (uint32_t k = 0; k < count; ++k) mod_read_donor_volume(disc, k, bytes.data() + uint64_t(k) * 2048);
  disc.close();
  return true;
}

}  // namespace

bool mod_verify_donor_media(const fs::path& path, const std::string& format, uint64_t size, const std::string& sha256,
                            ModDonorBuffer& out, std::string* message) {
  out.reset();
  if (message) message->clear();
  if (size == 0 || size > kMaxDonorSize || !mod_manifest_is_sha256_text(sha256))
    return fail(message, "invalid donor size or SHA-256");
  try {
    // Held locally until the hash matches, so a mismatch leaves out empty.
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    if (format == "file" || format == "n64-rom") {
      if (!read_file_donor(path, format, size, *bytes, message)) return false;
    } else if (format == "psx-disc") {
      if (!read_disc_donor(path, size, *bytes, message)) return false;
    } else {
      return fail(message, "unsupported donor media format");
    }
    // For ROMs and discs this hashes the converted bytes, not the file as stored.
    if (mod_sha256_hex(*bytes) != sha256) return fail(message, "donor SHA-256 does not match");
    out = std::move(bytes);
    return true;
  } catch (const std::exception& e) {
    out.reset();
    return fail(message, e.what());
  }
}

}  // namespace TarnwheelV4
