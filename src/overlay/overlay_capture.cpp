#include "overlay/overlay_capture.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

constexpr size_t kPathLimit = 768;

struct Store {
  std::mutex lock;
  std::string path = "overlay_captures.json";
  bool enabled = false;
  bool history = false;
  std::string immutable_dir;
  std::string game_tag = "UNKNOWN";
  std::string addendum_path;
  std::string session;
  uint32_t history_seq = 0;
  uint64_t last_appended = 0;
  bool last_appended_valid = false;
  bool autocapture = false;
};

Store& store() {
  static Store* s = new Store();  // writer threads may outlive static destruction
  return *s;
}

// The folder part of a path ("." when it has none), at most 511 characters.
std::string folder_of(const std::string& p) {
  const size_t cut = p.find_last_of("/\\");
  if (cut == std::string::npos) return ".";
  return p.substr(0, std::min<size_t>(cut, 511));
}

}  // namespace

extern "C" {

int overlay_capture_set_path(const char* path) {
  const std::string text = path && *path ? path : "overlay_captures.json";
  if (text.size() >= kPathLimit) {
    std::fprintf(stderr, "tarnwheel: overlay capture path is too long (%zu bytes)\n", text.size());
    return 0;
  }
  Store& s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  s.path = text;
  return 1;
}

void overlay_capture_set_enabled(int on) { store().enabled = on != 0; }
int overlay_capture_enabled(void) { return store().enabled ? 1 : 0; }
const char* overlay_capture_path(void) { return store().path.c_str(); }

void overlay_capture_history_init(int enabled, const char* immutable_dir, const char* game_id) {
  Store& s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  s.history = enabled != 0;
  s.immutable_dir.clear();
  s.history_seq = 0;
  s.last_appended = 0;
  s.last_appended_valid = false;
  std::string tag = game_id && *game_id ? game_id : "UNKNOWN";
  for (char& c : tag) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
  }
  if (tag.size() > 63) tag.resize(63);
  s.game_tag = tag;
  if (immutable_dir && *immutable_dir) s.immutable_dir = immutable_dir;
  s.addendum_path = folder_of(s.path) + "/overlay_captures.addendum.jsonl";
  char stamp[32] = "";
  const time_t now = std::time(nullptr);
  struct tm utc {};
  if (gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  char session[64];
  std::snprintf(session, sizeof session, "%s-p%d", stamp, static_cast<int>(::getpid()));
  s.session = session;
  if (s.history) {
    std::printf("tarnwheel: durable overlay capture history enabled (%s%s%s)\n", s.addendum_path.c_str(),
                s.immutable_dir.empty() ? "" : "; immutable dir=", s.immutable_dir.c_str());
  }
}

void overlay_autocapture_set_enabled(int on) { store().autocapture = on != 0; }
int overlay_autocapture_enabled(void) { return store().autocapture ? 1 : 0; }

int32_t overlay_capture_accepts(uint32_t) { return 0; }
void overlay_capture_preserve_outgoing(uint32_t, uint32_t) {}
void overlay_capture_note_load(uint32_t, uint32_t, const void*) {}
void overlay_capture_stop_writer(void) {}
void overlay_capture_shutdown_preserve(void) {}
uint64_t overlay_capture_dump(const char*) { return 0; }

}  // extern "C"
