// Helpers of the game.toml and profile reader tests: a project folder with a
// root marker, PS-X EXE files with chosen header words, and a loader that
// turns the reader's outcome into a record or a message.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/game_config.h"
#include "config_test_util.h"

// A PS-X EXE whose header carries the given words and whose code is size
// zero bytes (the loader insists on 2048 + size bytes exactly).
inline std::string make_psx_exe(uint32_t pc, uint32_t load, uint32_t size, uint32_t word30 = 0, uint32_t word38 = 0) {
  std::string bytes(2048 + size, '\0');
  bytes.replace(0, 8, "PS-X EXE");
  auto put = [&bytes](size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[off + i] = static_cast<char>(v >> (8 * i));
  };
  put(0x10, pc);
  put(0x18, load);
  put(0x1C, size);
  put(0x30, word30);
  put(0x38, word38);
  return bytes;
}

// A project: <tmp>/proj with a .git marker; game.toml files go in
// <tmp>/proj/game/.
class Project {
 public:
  Project() { tmp_.write("proj/.git/HEAD", "ref"); }
  std::filesystem::path root() const { return tmp_.path() / "proj"; }
  std::filesystem::path write(const std::string& rel, std::string_view bytes) const {
    return tmp_.write("proj/" + rel, bytes);
  }
  std::filesystem::path toml(std::string_view text) const { return write("game/game.toml", text); }

 private:
  TempDir tmp_;
};

// Runs reader on file: "" on success (the result in *out), the reader's own
// message, or kTomlError for an error of the TOML library.
template <typename Record, typename Fn>
std::string run_reader(Fn reader, const std::filesystem::path& file, Record* out) {
  try {
    Record r = reader(file);
    if (out) *out = std::move(r);
  } catch (const TomlError&) {
    return kTomlError;
  } catch (const std::out_of_range&) {
    return kTomlError;
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

inline std::string load_game(const std::filesystem::path& file, GameConfig* out = nullptr) {
  return run_reader<GameConfig>(config_load_game_toml, file, out);
}
