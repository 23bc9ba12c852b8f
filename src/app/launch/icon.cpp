/*
 * Finds the icon file near the program, decodes it and hands the pixels to the window.
 * app_set_window_icon drives the chain: the cached path lookup, the image reader, then SDL. The
 * cache is two unguarded globals, which app_icon_path_reset clears together.
 */
#include "app/launch/icon.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/sdl/sdl_host.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
// Bounds the decoded size, which the file size does not: at most 16384 x 16384 x 4 bytes, or 1
// GiB.
#define STBI_MAX_DIMENSIONS 16384
#define STBI_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace fs = std::filesystem;

namespace {

// Kept apart from the path so that a search that found nothing is remembered too.
bool g_searched = false;
std::string g_icon_path;

std::string absolute_parent(const char* text) {
  std::error_code ec;
  const fs::path abs = fs::absolute(fs::path(text), ec);
  if (ec) return {};
  return abs.parent_path().string();
}

// The folder the program runs from: its own file, else $APPIMAGE's folder,
// else argv[0]'s, else SDL's base path, else ".".
std::string base_folder(const char* argv0) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // A link target of 260 bytes or more is passed over in favour of the fallbacks below.
  if (!ec && !self.empty() && self.string().size() < 260) return self.parent_path().string();
  std::string base;
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage && *appimage) base = absolute_parent(appimage);
  if (base.empty() && argv0 && *argv0) base = absolute_parent(argv0);
  if (base.empty() && sdl_host_base_path()) base = sdl_host_base_path();
  if (base.empty()) base = ".";
  return base;
}

}  // namespace

void app_icon_path_reset(void) {
  g_searched = false;
  g_icon_path.clear();
}

std::string app_icon_path(const char* argv0) {
  if (g_searched) return g_icon_path;
  g_searched = true;
  g_icon_path = app_icon_find(base_folder(argv0));
  return g_icon_path;
}

std::string app_icon_find(const std::string& base_text) {
  const fs::path base = base_text;
  const fs::path candidates[] = {base / "assets" / "tarnwheel.png", base / "tarnwheel.png",
                                 base / ".." / "assets" / "tarnwheel.png"};
  for (const fs::path& p : candidates) {
    std::error_code ec;
    // With an error_code, an unreadable candidate counts as a miss instead of throwing.
    if (fs::is_regular_file(p, ec)) return p.string();
  }
  return {};
}

bool app_read_rgba_image(const std::string& path, std::vector<uint8_t>& rgba, int& width, int& height) {
  // Artwork beside the program is small; anything larger is not read.
  constexpr long kMaxBytes = 64l << 20;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  // A failed seek or ftell leaves size at -1 and is refused here along with an empty file. The
  // upper limit also keeps the int cast below from overflowing.
  if (size < 1 || size > kMaxBytes || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return false;
  }
  std::vector<unsigned char> bytes(static_cast<size_t>(size));
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  if (got != bytes.size()) return false;
  int w = 0, h = 0, channels = 0;
  // The final 4 asks for RGBA whatever the file holds, so the copy below can count on four bytes a
  // pixel.
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4);
  const bool ok = pixels && w > 0 && h > 0;
  if (ok) {
    // The outputs are written only on success; the cast makes the product size_t, not int.
    rgba.assign(pixels, pixels + static_cast<size_t>(w) * h * 4);
    width = w;
    height = h;
  }
  if (pixels) stbi_image_free(pixels);
  return ok;
}

void app_set_window_icon(SDL_Window* window, const char* argv0) {
  if (!window) return;
  const std::string path = app_icon_path(argv0);
  if (path.empty()) return;
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  if (app_read_rgba_image(path, rgba, w, h)) sdl_host_set_window_icon_rgba(window, rgba.data(), w, h);
}
