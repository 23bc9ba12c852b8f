/*
 * Builds the catalogue of replacement images for a texture pack and manages the cache object until
 * deletion. texcache_scan_root walks the pack directory, sorts the accepted files, indexes them by
 * parsed name and then applies config.yaml, whose aliases may add entries. Exceeding an entry,
 * file or visit limit aborts the scan with error text, while a bad name or config line just adds a
 * diagnostic. Other functions report statistics, wait for queued dumps and stop the worker. Dumps
 * must be finalized before texcache_destruct, which empties the queues.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "hd/hd_texcache.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kConfigMax = 1048576;
constexpr size_t kLineMax = 4096;
// Messages are appended while the stored text is at most this long, so it can run past the limit
// by one message.
constexpr size_t kDiagnosticsKeep = 2047;
constexpr int kMaxDepth = 16;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return std::string();
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// Trimmed; quotes around the whole text removed, else cut before " #".
std::string clean(const std::string& raw) {
  std::string t = trim(raw);
  // Quoted text returns before the comment cut, so "a #b" in quotes keeps its hash, while an
  // unquoted a #b becomes a.
  if (t.size() > 1 && (t[0] == '"' || t[0] == '\'') && t.back() == t[0]) return t.substr(1, t.size() - 2);
  const size_t hash = t.find(" #");
  if (hash != std::string::npos) t = trim(t.substr(0, hash));
  return t;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Relative, without a root, a drive or a ".." component, naming an image.
// Both separators count, so a pack written on Windows is judged the same.
bool alias_path_ok(const std::string& p) {
  if (p.empty() || p[0] == '/' || p[0] == '\\') return false;
  // fs::path does not treat a drive such as C: as a root name on every platform, so test for it by
  // hand.
  if (p.size() >= 2 && p[1] == ':') return false;
  const fs::path fp(p);
  if (fp.is_absolute() || fp.has_root_name() || fp.has_root_directory()) return false;
  size_t start = 0;
  for (;;) {
    const size_t sep = p.find_first_of("/\\", start);
    // Whole components are compared: a\..\b.png is rejected at its middle part, while a..b.png
    // passes.
    if (p.substr(start, sep == std::string::npos ? std::string::npos : sep - start) == "..") return false;
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return texcache_is_image_path(p);
}

// A key's position here is the index passed to int_option, so both lists must keep the same order
// and length. kBoolKeys and bool_option are paired the same way.
constexpr const char* kIntKeys[] = {"MaxVRAMWriteSplits",          "MaxVRAMWriteCoalesceWidth",
                                    "MaxVRAMWriteCoalesceHeight",  "DumpTextureWidthThreshold",
                                    "DumpTextureHeightThreshold",  "DumpVRAMWriteWidthThreshold",
                                    "DumpVRAMWriteHeightThreshold"};
constexpr const char* kBoolKeys[] = {"DumpTexturePages",       "DumpFullTexturePages",
                                     "DumpTextureForceAlphaChannel", "DumpVRAMWriteForceAlphaChannel",
                                     "DumpC16Textures",        "ReducePaletteRange",
                                     "ConvertCopiesToWrites",  "ReplacementScaleLinearFilter"};

uint16_t* int_option(TextureCacheOptions& o, size_t i) {
  uint16_t* f[] = {&o.MaxVRAMWriteSplits,         &o.MaxVRAMWriteCoalesceWidth,   &o.MaxVRAMWriteCoalesceHeight,
                   &o.DumpTextureWidthThreshold,  &o.DumpTextureHeightThreshold,  &o.DumpVRAMWriteWidthThreshold,
                   &o.DumpVRAMWriteHeightThreshold};
  return f[i];
}

uint8_t* bool_option(TextureCacheOptions& o, size_t i) {
  uint8_t* f[] = {&o.DumpTexturePages,         &o.DumpFullTexturePages, &o.DumpTextureForceAlphaChannel,
                  &o.DumpVRAMWriteForceAlphaChannel, &o.DumpC16Textures,  &o.ReducePaletteRange,
                  &o.ConvertCopiesToWrites,    &o.ReplacementScaleLinearFilter};
  return f[i];
}

// Converts mebibytes to bytes with a ceiling of 64 MiB: 63 gives 66060288, while 64 or more gives
// 67108864.
uint64_t mib_limit(uint32_t v) { return v < 64 ? uint64_t{v} * 1048576 : 67108864; }

void add_alias(TextureCache* c, const std::string& key, const std::string& path) {
  ReplacementName n;
  if (!texcache_parse_name(key.c_str(), &n)) return texcache_add_diagnostic(c, "invalid alias key");
  if (!alias_path_ok(path)) return texcache_add_diagnostic(c, "unsupported alias path");
  const fs::path target = c->replacements_dir / fs::path(path);
  std::error_code ec;
  if (!fs::exists(target, ec)) return texcache_add_diagnostic(c, "alias target missing");
  // A name already indexed keeps its entry and the alias is dropped quietly; passing it on to
  // texcache_add_entry would mark that entry ambiguous.
  if (c->name_index.count(texcache_entry_name(n))) return;
  texcache_add_entry(c, n, target.string());
}

}  // namespace

void texcache_copy_error(char* error, size_t error_size, const char* text) {
  if (error && error_size) std::snprintf(error, error_size, "%s", text ? text : "");
}

void texcache_add_diagnostic(TextureCache* cache, const std::string& message) {
  if (!cache) return;
  // Count before the length check, so the number of ignored items keeps rising after the text is
  // full.
  ++cache->ignored_count;
  if (cache->diagnostics.size() > kDiagnosticsKeep) return;
  if (!cache->diagnostics.empty()) cache->diagnostics += "; ";
  cache->diagnostics += message;
}

void texcache_add_entry(TextureCache* cache, const ReplacementName& name, const std::string& path) {
  char canon[192];
  if (!texcache_format_dump_name(name, canon, sizeof canon)) return;
  const auto found = cache->name_index.find(canon);
  if (found != cache->name_index.end()) {
    ReplacementEntry& e = cache->entries[found->second];
    // The first path stays and the entry is flagged once: with three files of one name,
    // ambiguous_count rises by one and the later two are not stored.
    if (!e.ambiguous) {
      e.ambiguous = 1;
      ++cache->ambiguous_count;
    }
    return;
  }
  if (cache->entries.size() >= TEXCACHE_MAX_ENTRIES)
    throw std::runtime_error("texture replacement entry limit (262144) exceeded");
  const uint32_t index = static_cast<uint32_t>(cache->entries.size());
  // The indexes refer to entries by position, so entries must not be reordered or removed from the
  // middle afterwards.
  cache->entries.push_back(ReplacementEntry{name, path, 0});
  try {
    cache->name_index.emplace(canon, index);
    if (name.kind == 0) {
      cache->texupload_index[name.mode][name.texture_hash].push_back(index);
    } else {
      // Packs the rectangle into 16 bits per field: x 640, y 0, width 256, height 256 gives
      // 0x0280000001000100. A larger value would run into the neighbouring field.
      const uint64_t key = (uint64_t{name.x} << 48) | (uint64_t{name.y} << 32) | (uint64_t{name.width} << 16) |
                           name.height;
      TexpageNode& node = cache->texpage_index[name.mode][key];
      node.x = name.x;
      node.y = name.y;
      node.width = name.width;
      node.height = name.height;
      node.by_hash[name.texture_hash].push_back(index);
    }
  } catch (...) {
    // Undo the name and the entry so that no index points past the end of entries. The list push
    // comes last in both branches, so a failure leaves at most an empty list or node behind.
    cache->name_index.erase(canon);
    cache->entries.pop_back();
    throw;
  }
}

// Reads a line-based subset of YAML: top-level pairs plus indented lines under Aliases. A rejected
// line adds a diagnostic and leaves the options as they were.
void texcache_read_config(TextureCache* c) {
  const fs::path file = fs::path(c->root) / "config.yaml";
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  const uintmax_t size = fs::file_size(file, ec);
  if (ec || size > kConfigMax) return texcache_add_diagnostic(c, "config.yaml exceeds 1 MiB");
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  // Lines are collected first because a block alias looks ahead to the next one. Binary mode may
  // leave a carriage return, which trim removes.
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  bool aliases = false;
  for (size_t li = 0; li < lines.size(); ++li) {
    const std::string& raw = lines[li];
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.size() > kLineMax) {
      texcache_add_diagnostic(c, "oversized config.yaml line");
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      texcache_add_diagnostic(c, "unsupported config.yaml syntax");
      continue;
    }
    const std::string key = clean(line.substr(0, colon));
    const std::string value = clean(line.substr(colon + 1));
    // Indentation has to be read from raw, since trim removed it from line. As line is not empty,
    // raw has a first character.
    const bool nested = raw[0] == ' ' || raw[0] == '\t';
    if (nested) {
      if (!aliases) {
        texcache_add_diagnostic(c, "unsupported nested config.yaml option: " + key);
        continue;
      }
      std::string path = value;
      // After a block marker the path is expected on the next line, indented by at least four
      // blanks; a single line is taken.
      if (value == "|" || value == "|-" || value == ">" || value == ">-") {
        bool ok = false;
        if (li + 1 < lines.size()) {
          const std::string& next = lines[li + 1];
          const size_t first = next.find_first_not_of(" \t");
          // The trim test catches blanks followed by a carriage return, which find_first_not_of
          // takes for text.
          if (first != std::string::npos && first >= 4 && !trim(next).empty()) {
            path = trim(next);
            // Step over the path line, or the loop would parse it again as an entry of its own.
            ++li;
            ok = true;
          }
        }
        if (!ok) {
          texcache_add_diagnostic(c, "unsupported alias block");
          continue;
        }
      }
      add_alias(c, key, path);
      continue;
    }
    // An unindented key closes the alias block; blank lines and comments were skipped earlier and
    // leave it open.
    aliases = false;
    if (key == "Aliases") {
      aliases = true;
      continue;
    }
    bool known = false;
    for (size_t i = 0; i < std::size(kIntKeys) && !known; ++i) {
      if (key != kIntKeys[i]) continue;
      // Set before parsing, so a bad number does not also get reported as an unsupported option.
      known = true;
      uint16_t v;
      if (texcache_parse_u16(value, &v)) *int_option(c->options, i) = v;
      else texcache_add_diagnostic(c, "invalid config.yaml integer: " + key);
    }
    for (size_t i = 0; i < std::size(kBoolKeys) && !known; ++i) {
      if (key != kBoolKeys[i]) continue;
      known = true;
      const std::string v = lower(value);
      if (v == "1" || v == "on" || v == "yes" || v == "true") *bool_option(c->options, i) = 1;
      else if (v == "0" || v == "no" || v == "off" || v == "false") *bool_option(c->options, i) = 0;
      else texcache_add_diagnostic(c, "invalid config.yaml boolean: " + key);
    }
    if (!known && (key == "MaxHashCacheEntries" || key == "MaxHashCacheVRAMUsageMB" ||
                   key == "MaxReplacementCacheVRAMUsage")) {
      known = true;
      uint32_t v;
      if (!texcache_parse_u32(value, &v)) texcache_add_diagnostic(c, "invalid config.yaml cache limit: " + key);
      else if (key == "MaxHashCacheEntries") c->max_hash_cache_entries = std::min<uint32_t>(v, 4096);
      else if (key == "MaxHashCacheVRAMUsageMB") c->max_hash_cache_vram_usage = mib_limit(v);
      else c->max_replacement_cache_vram_usage = mib_limit(v);
    }
    if (!known) texcache_add_diagnostic(c, "unsupported config.yaml option: " + key);
  }
}

// Returns 1 and hands the new cache to the caller, to be released with texcache_destroy, or
// returns 0 after freeing what was built.
int texcache_scan_root(const char* root, TextureCache** out, char* error, size_t error_size) {
  if (!out || !root || !*root) {
    texcache_copy_error(error, error_size, "texture pack root is unset");
    return 0;
  }
  *out = nullptr;
  TextureCache* c = nullptr;
  try {
    c = new TextureCache;
    texcache_construct(c);
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(root), ec);
    if (ec) throw std::runtime_error("texture pack root is not a directory");
    abs = abs.lexically_normal();
    // A trailing separator leaves an empty filename, which would defeat the name test below:
    // /packs/a/ becomes /packs/a. A bare root path stays as it is.
    if (abs.filename().empty() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
    const fs::file_status st = fs::status(abs, ec);
    // A root that does not exist is accepted and gives an empty catalogue; an existing path of
    // another type is refused.
    if (fs::exists(st) && !fs::is_directory(st)) throw std::runtime_error("texture pack root is not a directory");
    // The caller may name the replacements directory itself, in any ASCII case; the pack root is
    // then its parent.
    if (lower(abs.filename().string()) == "replacements") {
      c->replacements_dir = abs;
      abs = abs.parent_path();
    } else {
      c->replacements_dir = abs / "replacements";
    }
    c->root = abs.string();
    c->dumps_dir = abs / "dumps";

    std::vector<fs::path> files;
    const fs::file_status rst = fs::status(c->replacements_dir, ec);
    // status may report a missing directory through ec, which is a normal case here and not a
    // failure.
    if (ec && ec != std::errc::no_such_file_or_directory)
      throw std::runtime_error("cannot inspect replacement directory: " + ec.message());
    if (fs::is_directory(rst)) {
      fs::recursive_directory_iterator it(c->replacements_dir, fs::directory_options::skip_permission_denied, ec);
      if (ec) throw std::runtime_error("cannot scan replacement directory: " + ec.message());
      size_t visited = 0;
      for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (++visited > TEXCACHE_MAX_VISITED) throw std::runtime_error("texture replacement directory scan limit exceeded");
        const fs::directory_entry& e = *it;
        std::error_code tec;
        // Items directly in the directory have depth 0. At depth 16 directories are not entered,
        // but a matching file is still catalogued, with a diagnostic.
        if (it.depth() >= kMaxDepth) {
          texcache_add_diagnostic(c, "replacement nesting exceeds 16 levels");
          if (e.is_directory(tec)) it.disable_recursion_pending();
        }
        if (!e.is_regular_file(tec)) continue;
        const std::string name = e.path().filename().string();
        // Unrelated files are passed over without a diagnostic; files with these prefixes are
        // reported if a later check fails.
        if (!starts_with(name, "texupload-") && !starts_with(name, "texpage-") && !starts_with(name, "vram-write-"))
          continue;
        if (!texcache_is_image_path(name)) {
          texcache_add_diagnostic(c, "unsupported replacement image format");
          continue;
        }
        if (files.size() >= TEXCACHE_MAX_FILES)
          throw std::runtime_error("texture replacement file limit (262144) exceeded");
        files.push_back(e.path());
      }
      // A failed increment turns the iterator into the end value, so the loop can stop without
      // reaching its own test of ec.
      if (ec) throw std::runtime_error("cannot scan replacement directory: " + ec.message());
    }
    // Directory order is unspecified. Sorting fixes the entry indices and decides which of several
    // files with one name keeps its path.
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      ReplacementName n;
      if (texcache_parse_name(f.filename().string().c_str(), &n)) texcache_add_entry(c, n, f.string());
      else texcache_add_diagnostic(c, "invalid or unsupported replacement filename");
    }
    // Runs after the files are indexed, so that a file takes precedence over an alias of the same
    // name.
    texcache_read_config(c);
    *out = c;
    return 1;
  } catch (const std::exception& e) {
    texcache_copy_error(error, error_size, e.what()[0] ? e.what() : "texture pack allocation failed");
  } catch (...) {
    texcache_copy_error(error, error_size, "texture pack allocation failed");
  }
  if (c) {
    texcache_destruct(c);
    delete c;
  }
  return 0;
}

// The root and message pointers refer to strings inside the cache: they end with it, and a later
// call rewrites the message.
void texcache_stats(TextureCache* cache, TextureCacheStats* out) {
  if (!out) return;
  *out = TextureCacheStats{};
  if (!cache) return;
  std::string msg = cache->diagnostics;
  auto join = [&msg](const std::string& part) {
    if (part.empty()) return;
    if (!msg.empty()) msg += "; ";
    msg += part;
  };
  join(cache->message);
  uint64_t loaded, evicted, bytes;
  {
    // The error text and these three counters are copied together under the lock, so they belong
    // to one moment.
    std::lock_guard<std::mutex> lock(cache->worker_lock);
    join(cache->worker_error);
    loaded = cache->loaded_count;
    evicted = cache->evicted_count;
    bytes = cache->replacement_bytes;
  }
  cache->stats_message = msg;
  out->root = cache->root.c_str();
  out->message = cache->stats_message.c_str();
  out->entries = cache->entries.size();
  out->ambiguous = cache->ambiguous_count;
  out->ignored = cache->ignored_count;
  out->dumps_queued = cache->dumps_queued;
  for (const auto& s : cache->pending_sources) {
    if (s->owner == cache && s->dump_pending && !s->palette_records.empty()) {
      ++out->pending_dump_sources;
      out->pending_palette_records += s->palette_records.size();
    }
  }
  out->snapshot_bytes = cache->snapshot_bytes;
  out->loaded = loaded;
  out->evicted = evicted;
  out->replacement_bytes = bytes;
}

// Returns 1 once the dumps are written and -1 on failure or a null cache. It blocks until the
// worker is idle.
int texcache_finalize_dumps(TextureCache* cache, char* error, size_t error_size) {
  if (!cache) return -1;
  try {
    bool failed = false;
    const auto pending = cache->pending_sources;  // flushing may not change the list, but stay safe
    // A failed flush does not end the loop, so the remaining sources still get their turn.
    for (const auto& s : pending)
      if (!texcache_flush_dump_source(cache, s.get(), false)) failed = true;
    std::unique_lock<std::mutex> lock(cache->worker_lock);
    // An empty queue is not enough, because a job already taken from it may still be in progress
    // while writing is set.
    cache->worker_wake.wait(lock, [cache] { return cache->dump_jobs.empty() && !cache->writing; });
    if (!cache->worker_error.empty()) {
      texcache_copy_error(error, error_size, cache->worker_error.c_str());
      return -1;
    }
    if (failed) {
      texcache_copy_error(error, error_size, cache->message.c_str());
      return -1;
    }
    return 1;
  } catch (const std::exception& e) {
    texcache_copy_error(error, error_size, e.what()[0] ? e.what() : "texture dump finalization allocation failed");
  } catch (...) {
    texcache_copy_error(error, error_size, "texture dump finalization allocation failed");
  }
  return -1;
}

void texcache_construct(TextureCache* cache) {
  if (!cache) return;
  cache->history = std::make_shared<DumpHistory>();
  cache->generation = 1;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // The first checkpoint falls one second from now, in nanoseconds of the steady clock, which
  // changes of the system time do not move.
  cache->checkpoint_deadline =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() + 1000000000LL;
}

void texcache_destruct(TextureCache* cache) {
  if (!cache) return;
  {
    // Setting stop under the lock keeps a waiting worker from testing it just before the change
    // and then sleeping through the notification.
    std::lock_guard<std::mutex> lock(cache->worker_lock);
    cache->stop = 1;
  }
  cache->worker_wake.notify_all();
  // Join with the lock released, or a worker waiting for it could not finish. Without a started
  // thread, joinable is false.
  if (cache->worker.joinable()) cache->worker.join();
  std::lock_guard<std::mutex> lock(cache->worker_lock);
  cache->slots.clear();
  cache->load_queue.clear();
  cache->dump_jobs.clear();
  cache->uploads.clear();
  cache->pages.clear();
  cache->pending_sources.clear();
  cache->hash_cache.clear();
  cache->candidate_memo.clear();
  cache->entries.clear();
  cache->name_index.clear();
  for (auto& m : cache->texupload_index) m.clear();
  for (auto& m : cache->texpage_index) m.clear();
}

void texcache_destroy(TextureCache* cache) {
  if (!cache) return;
  // This must come before texcache_destruct, which clears dump_jobs and pending_sources. The
  // result is ignored, so a failed dump does not stop the deletion.
  texcache_finalize_dumps(cache, nullptr, 0);
  texcache_destruct(cache);
  delete cache;
}

bool texcache_linear_filter(const TextureCache* cache) {
  return cache && cache->options.ReplacementScaleLinearFilter;
}

void texcache_get_options(const TextureCache* cache, TextureCacheOptions* out) {
  if (cache && out) *out = cache->options;
}

// A constructed cache starts at generation 1, so 0 tells the caller that there is no cache.
uint64_t texcache_generation(const TextureCache* cache) { return cache ? cache->generation : 0; }
