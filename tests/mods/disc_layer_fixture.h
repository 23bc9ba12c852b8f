// Discs and mods for the mod disc layer tests: a game disc made by
// genisoimage from staged files (a 2048-byte ISO, and the same volume as a
// MODE2/2352 CUE/BIN with an audio track), a private mods root with one
// package "discmod" whose feature "f" carries the test's patches, resources
// and a registered activation callback, and the launch that installs it.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cdrom/disc_access.h"
#include "cdrom/disc_image.h"
#include "disc_builder.h"
#include "mods/mod_console_links.h"
#include "mods/mod_disc.h"
#include "mods/mod_launch.h"
#include "mods/mod_manifest.h"
#include "mods/mod_registry.h"
#include "mods/mod_store.h"
#include "support/temp_dir.h"

namespace disclayer_test {

namespace fs = std::filesystem;

inline std::string sha(const std::string& bytes) { return TarnwheelV4::mod_sha256_hex(bytes.data(), bytes.size()); }

inline std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string read_bytes(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  std::string out;
  if (!f) return out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The activation callback of the test plug-in "test.disc-layer": runs
// whatever the test put here, while the feature is being activated.
inline std::function<void()>& on_activate() {
  static std::function<void()> f;
  return f;
}

inline void register_test_plugin() {
  TarnwheelV4::mod_registry_register_activation("test.disc-layer", [] {
    if (on_activate()) on_activate()();
  });
  disc_link_mod_reader();
}

// A 32-byte text line per 32 bytes of a file, so every offset is known.
inline std::string lines(const std::string& tag, size_t bytes) {
  std::string out;
  char line[40];
  for (size_t n = 0; out.size() < bytes; ++n) {
    std::snprintf(line, sizeof line, "%-10s line %05zu ..........\n", tag.c_str(), n);
    out += std::string(line).substr(0, 32);
  }
  out.resize(bytes);
  return out;
}

struct GameDisc {
  fs::path iso, cue, bin;
  std::vector<uint8_t> iso_bytes;
  uint32_t data_sectors = 0;
  uint32_t audio_start = 0;    // track 2, INDEX 01
  uint32_t audio_sectors = 20;
  std::string audio;           // its raw bytes
  std::map<std::string, std::string> files;  // path on the disc -> bytes
};

// Runs genisoimage over dir/stage; false (with a failure recorded) when it
// is missing or fails.
inline bool run_genisoimage(const fs::path& stage, const fs::path& out) {
  const std::string cmd = "genisoimage -quiet -input-charset iso8859-1 -V MODDISC -o '" + out.string() + "' '" +
                          stage.string() + "' 2>&1";
  return std::system(cmd.c_str()) == 0 && fs::exists(out);
}

// SYSTEM.CNF, DATA/FILE.BIN (three sectors), ONE.BIN (one byte) and
// DATA/SUB/DEEP.TXT, as game.iso and game.cue/game.bin.
inline bool make_game_disc(const tw_test::TempDir& dir, GameDisc* d) {
  d->files = {{"SYSTEM.CNF", "BOOT = cdrom:\\GAME.EXE;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n"},
              {"DATA/FILE.BIN", lines("file", 5000)},
              {"ONE.BIN", "Z"},
              {"DATA/SUB/DEEP.TXT", lines("deep", 100)}};
  for (const auto& [path, bytes] : d->files) dir.write("stage/" + path, bytes);
  d->iso = dir.path() / "game.iso";
  if (!run_genisoimage(dir.path() / "stage", d->iso)) return false;
  const std::string iso = read_bytes(d->iso);
  d->iso_bytes.assign(iso.begin(), iso.end());
  const std::vector<uint8_t> wrapped = mkdisc::wrap_iso(d->iso_bytes);
  d->data_sectors = static_cast<uint32_t>(wrapped.size() / 2352);
  d->audio.clear();
  for (uint32_t i = 0; i < d->audio_sectors * 2352; ++i) d->audio += static_cast<char>((i * 13 + i / 2352) & 0xFF);
  std::string bin(wrapped.begin(), wrapped.end());
  bin += std::string(size_t{mkdisc::kAudioPregapSectors} * 2352, '\0') + d->audio;
  d->bin = dir.write("game.bin", bin);
  d->cue = dir.write("game.cue", mkdisc::cue_text("game.bin", d->data_sectors, {d->audio_sectors}));
  d->audio_start = d->data_sectors + mkdisc::kAudioPregapSectors;
  return true;
}

// The ISO's LBA of a file on the disc (through the image library).
inline uint32_t file_lba(const fs::path& image, const std::string& path) {
  DiscImage img;
  IsoDirEntry e;
  if (!img.open(image.string()) || !img.find_file(path, &e)) return 0;
  return e.lba;
}

// A private mods root holding the package "discmod" (feature "f", plug-in
// test.disc-layer) and the launch over a disc.
class ModsWithDisc {
 public:
  ModsWithDisc() : dir_("tw-discmods-") {}
  fs::path root() const { return dir_.path() / "mods"; }
  const tw_test::TempDir& dir() const { return dir_; }

  // A resource "id" of feature f holding bytes (verified, so loaded).
  void add_resource(const std::string& id, const std::string& bytes) {
    resources_[id] = dir_.write("res/" + id + ".bin", bytes);
    body_ += "[[resource]]\nfeature = \"f\"\nid = \"" + id + "\"\nlabel = \"" + id + "\"\nsize = " +
             std::to_string(bytes.size()) + "\nsha256 = \"" + sha(bytes) + "\"\n";
  }
  // A guarded write of the package: target disc_raw or disc_user.
  void add_patch(const std::string& target, uint64_t offset, const std::string& expected,
                 const std::string& replace) {
    body_ += "[[patch]]\nfeature = \"f\"\ntarget = \"" + target + "\"\noffset = " + std::to_string(offset) +
             "\nexpected = \"" + hex(expected) + "\"\nreplace = \"" + hex(replace) + "\"\n";
  }
  // An overlay of the package, its stock range checked at launch.
  void add_overlay(const std::string& target, uint64_t offset, const std::string& payload,
                   const std::string& stock) {
    const std::string name = "data/ov" + std::to_string(overlays_++) + ".bin";
    dir_.write("mods/installed/discmod/1.0.0/" + name, payload);
    body_ += "[[overlay]]\nfeature = \"f\"\ntarget = \"" + target + "\"\noffset = " + std::to_string(offset) +
             "\nfile = \"" + name + "\"\nsha256 = \"" + sha(payload) + "\"\nexpected_sha256 = \"" + sha(stock) +
             "\"\n";
  }

  // Opens the catalog, selects the resources, prepares the launch for disc,
  // runs the activation and mounts (enables the layer). False with the
  // launch's error.
  bool launch(const fs::path& disc, std::string* error) {
    // Overlays need the exact stock disc; a disc that cannot be read gets
    // none (its launch then fails later, where the test expects it).
    std::string disc_sha;
    if (!mod_image_fingerprint(disc, &disc_sha, nullptr)) disc_sha.clear();
    dir_.write("mods/installed/discmod/1.0.0/manifest.toml",
               "format_version = 9\nid = \"discmod\"\nversion = \"1.0.0\"\nname = \"Disc mod\"\n"
               "[[target]]\ngame_id = \"SLUS-00001\"\n" +
                   (disc_sha.empty() ? std::string() : "disc_sha256 = \"" + disc_sha + "\"\n") +
               "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n"
               "[[plugin]]\nfeature = \"f\"\nid = \"test.disc-layer\"\n" + body_);
    if (!mod_catalog_open(root(), "SLUS-00001", 0x80010000u, "", error)) return false;
    if (!mod_package_manager().selected_package("discmod")) {
      *error = "the test package was not taken into the catalog";
      return false;
    }
    for (const auto& [id, path] : resources_) {
      if (!mod_package_manager().set_feature_resource("discmod", "f", id, path, error)) return false;
    }
    if (!mod_launch_prepare(disc, error, true)) return false;
    mod_runtime_activate();
    mod_disc_layer_enable();
    return true;
  }

 private:
  tw_test::TempDir dir_;
  std::string body_;
  std::map<std::string, fs::path> resources_;
  int overlays_ = 0;
};

}  // namespace disclayer_test
