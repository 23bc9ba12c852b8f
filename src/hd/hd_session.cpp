// The HD texture session: opening, reloading and closing it, switching
// dumps, the shared tracking reset and the diagnostics record.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <system_error>

#include "hd/hd_session.h"

namespace fs = std::filesystem;

// Owns the one active texture session and replaces it whole. Opening builds a new session aside,
// loads its pack and catalogue, parks the renderer, finishes the old session's dumps and may carry
// over its tracking; only then is the new one put in hd_session and the old one destroyed. A
// failure before that swap leaves the old session active. Reload runs the same path with the
// current root and flags. Renderer calls go through optional links, and sync comes before changes
// to what the render thread reads.
HdTextureSession* hd_session = nullptr;
// In this file it rises after a successful open and after each close, even one with no session; a
// failed open leaves it alone.
uint64_t hd_generation = 0;
uint16_t* hd_vram = nullptr;
bool hd_dump_suppressed = false;

namespace {

// Starts with null callbacks, so the wrappers below do nothing until links are set.
HdRendererLinks g_links{};
bool g_atexit_registered = false;

// Truncates to the buffer and terminates it; a null text is stored as an empty string.
void put_text(char* error, size_t size, const char* text) {
  if (error && size) std::snprintf(error, size, "%s", text ? text : "");
}

void renderer_mode(int mode) {
  if (g_links.set_hd_texture_mode) g_links.set_hd_texture_mode(mode);
}

void renderer_clear(void) {
  if (g_links.clear_hd_texture_cache) g_links.clear_hd_texture_cache();
}

void renderer_sync(const char* label) {
  if (g_links.sync_for_read) g_links.sync_for_read(label);
}

// The cache is a raw pointer, so it is released by hand. An open that fails before the catalogue
// scan arrives here with cache still null.
void destroy(HdTextureSession* s) {
  if (!s) return;
  s->compositions.clear();
  s->pack.reset();
  texcache_destroy(s->cache);
  s->cache = nullptr;
  delete s;
}

// Lets the early returns and exceptions of open_session free a half-built session, including its
// raw cache pointer.
struct SessionDeleter {
  void operator()(HdTextureSession* s) const { destroy(s); }
};
using SessionPtr = std::unique_ptr<HdTextureSession, SessionDeleter>;

// The last path component, ignoring a trailing separator.
fs::path last_component(const fs::path& p) {
  // "packs/foo/" normalises to a path with an empty filename; its parent is "packs/foo", whose
  // filename is usable.
  fs::path n = p.lexically_normal();
  if (n.filename().empty() && n.has_parent_path()) n = n.parent_path();
  return n;
}

// The error_code overload reports a missing or unreadable path as false instead of throwing.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The answer decides how open_session treats a pack that won't load: true makes it an error, false
// falls back to the catalogue alone.
bool numeric_pack_root(const std::string& root) {
  const fs::path p = last_component(fs::path(root));
  if (regular_file(p / "Hashes.ini")) return true;
  if (p.has_parent_path() && regular_file(p.parent_path() / "Hashes.ini")) return true;
  static const std::string kSuffix = "-texture-replacements";
  const std::string name = p.filename().string();
  // The size test must come first, as the subtraction would wrap for a shorter name.
  // "abc-texture-replacements" has 24 characters and the suffix 21, so the comparison starts at 3.
  return name.size() >= kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

// The "replacements" and "dumps" folders of a catalogue root.
bool make_folders(const std::string& root, std::string* error) {
  fs::path base = last_component(fs::path(root));
  // A root of "packs/foo/replacements" is taken as "packs/foo", which avoids a nested replacements
  // folder.
  if (base.filename() == "replacements") base = base.parent_path();
  for (const char* sub : {"replacements", "dumps"}) {
    std::error_code ec;
    // The return value is false for a folder that already exists, so only ec tells a failure.
    fs::create_directories(base / sub, ec);
    if (ec) {
      *error = ec.message();
      return false;
    }
  }
  return true;
}

// Moves the upload tracking of a session over the same root into fresh.
const char* adopt_tracking(HdTextureSession* fresh, HdTextureSession* old) {
  // This works on copies of the old cache's records, so the old session stays usable if a later
  // step fails.
  if (texcache_adopt_tracking(fresh->cache, old->cache) != 1)
    return "Could not preserve texture-upload tracking during reload.";
  if (old->pack && fresh->pack) {
    uint8_t* blob = nullptr;
    size_t size = 0;
    if (texpack_save_tracking(old->pack.get(), &blob, &size) != 1)
      return "Could not save Beetle texture-upload tracking during reload.";
    // The blob is freed before the result is tested, so both outcomes release it.
    const int restored = texpack_restore_tracking(fresh->pack.get(), blob, size);
    std::free(blob);
    if (restored != 1) return "Could not restore Beetle texture-upload tracking during reload.";
  }
  fresh->matched_uploads = old->matched_uploads;
  return nullptr;
}

int open_session(const char* root, int replace, int dump, char* error, size_t error_size) {
  SessionPtr fresh(new HdTextureSession);
  fresh->root = root;
  fresh->replace = replace ? 1 : 0;
  fresh->dump = dump ? 1 : 0;
  if (numeric_pack_root(fresh->root)) {
    if (!texpack_load(root, &fresh->pack, error, error_size)) return 0;
  } else {
    // A catalogue root may hold no pack, so the loader's text is dropped and a null pack marks the
    // catalogue-only case.
    char ignored[256];
    if (!texpack_load(root, &fresh->pack, ignored, sizeof ignored)) fresh->pack.reset();
  }
  if (!fresh->pack) {
    std::string text;
    if (!make_folders(fresh->root, &text)) {
      put_text(error, error_size, text.c_str());
      return 0;
    }
  }
  if (!texcache_scan_root(root, &fresh->cache, error, error_size)) return 0;

  // From here the render thread stays parked until the swap is done: it
  // runs the hooks that read the session.
  renderer_sync("hd_session_open");
  if (HdTextureSession* old = hd_session) {
    renderer_clear();
    char text[256] = "";
    // Dumps still need the old cache's snapshots, so they must finish before it is destroyed. On
    // failure the old session stays and keeps the text for hd_diag.
    if (texcache_finalize_dumps(old->cache, text, sizeof text) != 1) {
      old->message = text;
      put_text(error, error_size, text);
      return 0;
    }
    // Roots are compared as plain strings: "packs/a" and "packs/a/" count as different, and
    // tracking then starts empty.
    if ((old->replace || old->dump) && old->root == fresh->root) {
      if (const char* failure = adopt_tracking(fresh.get(), old)) {
        put_text(error, error_size, failure);
        return 0;
      }
    }
  }
  renderer_mode(fresh->replace ? 1 : fresh->dump);
  renderer_clear();
  // Ownership passes from the smart pointer to hd_session here; nothing after this may free fresh.
  hd_session_reset(&hd_session, fresh.release());
  ++hd_generation;
  if (!g_atexit_registered) {
    g_atexit_registered = true;
    std::atexit(hd_session_atexit);
  }

  HdTextureSession* s = hd_session;
  TextureCacheStats cs;
  texcache_stats(s->cache, &cs);
  size_t replacements = cs.entries, ambiguous = cs.ambiguous;
  if (s->pack) {
    TexPackStats ps;
    texpack_stats(s->pack.get(), &ps);
    // With a pack loaded its own counts replace the catalogue's, while the ignored count still
    // comes from the catalogue.
    replacements = ps.replacements;
    ambiguous = ps.ambiguous;
  }
  std::printf("tarnwheel: texture pack '%s': %zu replacements, %zu ambiguous, %zu ignored\n", s->root.c_str(),
              replacements, ambiguous, static_cast<size_t>(cs.ignored));
  std::fflush(stdout);
  if (cs.message && cs.message[0]) std::fprintf(stderr, "tarnwheel: texture pack: %s\n", cs.message);
  return 1;
}

}  // namespace

// The struct is copied, so the caller's need not outlive the call; null clears the links.
void hd_set_renderer_links(const HdRendererLinks* links) { g_links = links ? *links : HdRendererLinks{}; }

int hd_renderer_bank_find(uint64_t key, uint64_t generation, int* width, int* height) {
  return g_links.texture_bank_find && g_links.texture_bank_find(key, generation, width, height) ? 1 : 0;
}

// The slot is updated before the old session is destroyed, so it never points at a dying one. next
// must not be the session already in the slot.
void hd_session_reset(HdTextureSession** slot, HdTextureSession* next) {
  if (!slot) return;
  HdTextureSession* old = *slot;
  *slot = next;
  destroy(old);
}

// Compositions and their byte count must be cleared together. The session itself, its flags and
// its messages stay.
void hd_drop_tracking(HdTextureSession* s) {
  if (!s) return;
  renderer_clear();
  s->compositions.clear();
  s->composition_bytes = 0;
  s->copy_pending = 0;
  texpack_reset_tracking(s->pack.get());
  texcache_reset(s->cache);
}

extern "C" {

// With no root, both flags off means close, while either flag on is an error that keeps the
// current session.
int hd_session_open(const char* root, int replace, int dump, char* error, size_t error_size) {
  put_text(error, error_size, "");
  if (!root || !root[0]) {
    if (!replace && !dump) {
      hd_session_close();
      return 1;
    }
    put_text(error, error_size, "Select an external texture-pack directory.");
    return 0;
  }
  // Exceptions must not leave this C interface, so they become error text and a 0 result.
  try {
    return open_session(root, replace, dump, error, error_size);
  } catch (const std::exception& e) {
    put_text(error, error_size, e.what()[0] ? e.what() : "texture pack allocation failed");
  } catch (...) {
    put_text(error, error_size, "texture pack allocation failed");
  }
  return 0;
}

int hd_session_reload(char* error, size_t error_size) {
  put_text(error, error_size, "");
  HdTextureSession* s = hd_session;
  if (!s) {
    put_text(error, error_size, "No texture-pack session is active.");
    return 0;
  }
  // Copied because a successful open destroys the session that owns this string while the call is
  // still running.
  const std::string root = s->root;
  return hd_session_open(root.c_str(), s->replace, s->dump, error, error_size);
}

void hd_session_close(void) {
  renderer_sync("hd_session_close");
  renderer_mode(0);
  renderer_clear();
  hd_session_reset(&hd_session, nullptr);
  ++hd_generation;
}

// Unlike hd_session_close, this makes no renderer calls and leaves hd_generation alone.
void hd_session_atexit(void) { hd_session_reset(&hd_session, nullptr); }

HdTextureSession* hd_set_dump(int on) {
  HdTextureSession* s = hd_session;
  const uint8_t want = on ? 1 : 0;
  if (!s || s->dump == want) return s;
  renderer_sync("hd_set_dump");
  if (!want) {
    char text[256] = "";
    if (texcache_finalize_dumps(s->cache, text, sizeof text) != 1) {
      s->message = text;
      // dump stays 1, so a later request to switch off gets past the equality test and tries
      // again, while hd_diag already reports dumping as off.
      s->dump_failed = 1;
      return s;
    }
  } else if (!s->replace) {
    // The session was neither replacing nor dumping, so dumping starts from empty tracking; with
    // replacement on, the tracking is kept.
    hd_drop_tracking(s);
  }
  renderer_mode(want || s->replace ? 1 : 0);
  s = hd_session;  // the mode switch may replay tracking, never replace the session
  if (s) {
    s->dump = want;
    s->dump_failed = 0;
  }
  return s;
}

int hd_replace_enabled(void) { return hd_session ? hd_session->replace : 0; }
void hd_session_drop_tracking(void) { hd_drop_tracking(hd_session); }

// The returned strings belong to the session or to a static, so the caller must not free them or
// keep them past the session's end.
void hd_diag(HdDiag* out) {
  if (!out) return;
  static const char kEmpty[] = "";
  *out = HdDiag{};
  out->root = kEmpty;
  out->diagnostic = kEmpty;
  if (!hd_session) return;
  renderer_sync("hd_diag");
  // Read again because the sync calls out to the renderer, and the first test may no longer hold.
  HdTextureSession* s = hd_session;
  if (!s) return;
  *out = s->counters;
  out->root = s->root.c_str();
  out->active = s->replace ? 1 : s->dump;
  out->replacements = s->replace;
  out->dump = s->dump && !s->dump_failed ? 1 : 0;
  out->format = s->pack ? 1 : 2;
  TextureCacheStats cs;
  texcache_stats(s->cache, &cs);
  out->dumped_textures = cs.dumps_queued;
  out->pending_dump_sources = cs.pending_dump_sources;
  out->decoded_images = cs.loaded;
  out->decode_evictions = cs.evicted;
  out->decoded_bytes = cs.replacement_bytes;
  if (s->pack) {
    TexPackStats ps;
    texpack_stats(s->pack.get(), &ps);
    out->replacement_count = ps.replacements;
  } else {
    out->replacement_count = cs.entries;
  }
  std::string text = cs.message ? cs.message : "";
  // Cache text "a" and session text "b" give "a; b".
  if (!s->message.empty()) text = text.empty() ? s->message : text + "; " + s->message;
  try {
    // Appending to a deque leaves earlier strings in place, so pointers already handed out stay
    // valid. Text equal to the last entry is not added again, which keeps repeated calls from
    // growing the log.
    if (s->message_log.empty() || s->message_log.back() != text) s->message_log.push_back(std::move(text));
    out->diagnostic = s->message_log.back().c_str();
  } catch (const std::bad_alloc&) {
    out->diagnostic = s->message_log.empty() ? kEmpty : s->message_log.back().c_str();
  }
}

}  // extern "C"
