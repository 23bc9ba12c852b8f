// Numeric-PNG pack loading: finding the replacement folder under a pack root,
// reading "Hashes.ini", indexing the numeric PNGs and the pack identity.
//
// Layouts: a root holding at least one numeric PNG is itself the replacement
// folder ("Hashes.ini" beside them, else in the root's parent). Otherwise
// the root must hold "Hashes.ini" and exactly one folder whose name ends in
// "-texture-replacements" (any letter case).
//
// Pack folders are outside input. File names are only accepted when they
// pass the hexadecimal grammar, so no stored path can climb out of the
// folder; a symbolic link (file or folder) whose target lies outside the
// pack root is skipped like an entry that cannot be read.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "hd/texture_pack.h"
#include "util/fnv.h"

namespace fs = std::filesystem;

namespace {

// The text goes through "%s" because it may be an exception message with percent signs in it. Long
// texts are cut to fit and still terminated; a null or zero-sized buffer drops them.
void set_error(char* err, size_t err_size, const char* text) {
  if (err && err_size) std::snprintf(err, err_size, "%s", text);
}

// Eight digits is the limit, so the shift never pushes a bit out. Leading zeros are accepted: "1f"
// and "0000001F" both give 31, which is one way two files come to name the same key. out is
// written only on success.
bool hex_u32(std::string_view s, uint32_t* out) {
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else return false;
    v = v << 4 | d;
  }
  *out = v;
  return true;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only s is folded to lower case, so suffix must be passed in lower case.
bool ends_with_nocase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  const std::string_view tail = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i)
    if (ascii_lower(tail[i]) != suffix[i]) return false;
  return true;
}

// True when p (after resolving links) lies inside the canonical root.
bool inside_root(const fs::path& canon_root, const fs::path& p) {
  std::error_code ec;
  const fs::path real = fs::canonical(p, ec);
  if (ec) return false;
  // Compares whole path components, not characters: with root /packs/hd, the target
  // /packs/hd2/a.png fails at "hd" against "hd2", where a plain string prefix would have matched.
  auto r = canon_root.begin();
  auto q = real.begin();
  for (; r != canon_root.end(); ++r, ++q)
    if (q == real.end() || *r != *q) return false;
  return true;
}

// Lists folder for entries of the wanted kind; links are followed but must
// stay inside the pack root. Entries whose type cannot be read are skipped;
// a folder that cannot be listed gives false (and whatever was gathered).
template <typename Want>
bool list_folder(const fs::path& folder, const fs::path& canon_root, Want want) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const fs::directory_entry& e = *it;
    // Kept apart from ec so that one unreadable entry is skipped without making the whole listing
    // count as failed.
    std::error_code tec;
    const bool link = e.is_symlink(tec);
    if (tec) continue;
    if (link && !inside_root(canon_root, e.path())) continue;
    const fs::file_status st = e.status(tec);
    if (tec) continue;
    // want returns false to end the listing early; ec is still clear then, so the result is true.
    if (!want(e, st)) break;
  }
  return !ec;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Reads "Hashes.ini": key=value lines, keys in the stem grammar; sections
// and comments ("#", "[") are ignored, later keys replace earlier ones.
std::unordered_map<uint64_t, std::string> read_hashes_ini(const fs::path& file) {
  std::unordered_map<uint64_t, std::string> values;
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened gives an empty map, not an error; load relies on this for flat
  // packs, where the file is optional.
  if (!in) return values;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = line;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    l = texpack_trim(l);
    if (l.empty() || l.front() == '#' || l.front() == '[') continue;
    // Splits at the first '=', so a value may contain more of them: "1f-2=a=b" gives key 1f-2 and
    // value "a=b".
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    uint64_t key;
    if (!texpack_parse_key(texpack_trim(l.substr(0, eq)), &key)) continue;
    const std::string_view value = texpack_trim(l.substr(eq + 1));
    // A line with an empty value is passed over and does not clear a value read earlier for the
    // same key.
    if (value.empty()) continue;
    values[key] = std::string(value);
  }
  return values;
}

// Hashes the set of keys only; paths, ini values and ambiguity do not change the result. Keys are
// sorted first because the map's iteration order is not fixed.
uint32_t identity_of(const TexturePack& pack) {
  std::vector<uint64_t> keys;
  keys.reserve(pack.entries.size());
  for (const auto& [key, entry] : pack.entries) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  uint32_t h = kFnv32Basis;
  for (uint64_t k : keys) {
    uint8_t b[8];
    // Lowest byte first, whatever the host's byte order, so equal key sets hash alike everywhere.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(k >> (8 * i));
    h = fnv1a32_update(h, b, sizeof b);
  }
  // 0 is what texpack_identity returns for a null pack, so a real pack never carries it.
  return h ? h : 1;
}

// Settles the layout, reads the ini, gathers the paths, then builds the index. out_pack is set
// only at the very end, so a refusal leaves it empty. Exceptions are left to texpack_load.
int load(const char* root_arg, std::unique_ptr<TexturePack>* out_pack, char* err, size_t err_size) {
  std::string root_text = root_arg ? root_arg : "";
  if (root_text.empty()) {
    const char* env = std::getenv("TARNWHEEL_HD_TEXTURE_ROOT");
    if (!env || !env[0]) {
      set_error(err, err_size, "HD asset root is unset (TARNWHEEL_HD_TEXTURE_ROOT)");
      return 0;
    }
    root_text = env;
  }
  std::error_code ec;
  const fs::path root = fs::absolute(fs::path(root_text), ec).lexically_normal();
  if (ec || !fs::is_directory(root, ec) || ec) {
    set_error(err, err_size, "HD asset root is not a directory");
    return 0;
  }
  // root keeps its links and is used for the stored paths; canon_root has them resolved, as
  // inside_root needs to compare it with resolved targets.
  const fs::path canon_root = fs::canonical(root, ec);
  if (ec) {
    set_error(err, err_size, "HD asset root is not a directory");
    return 0;
  }

  auto numeric_png = [](const fs::directory_entry& e, const fs::file_status& st) {
    return fs::is_regular_file(st) && texpack_is_numeric_png(e.path().filename().string());
  };
  bool flat = false;
  // Stops at the first numeric PNG, since one is enough to decide the layout.
  list_folder(root, canon_root, [&](const fs::directory_entry& e, const fs::file_status& st) {
    flat = numeric_png(e, st);
    return !flat;
  });

  fs::path replacement_dir;
  fs::path ini;
  if (flat) {
    replacement_dir = root;
    // The parent's file is not tested for existence, because read_hashes_ini treats an absent one
    // as empty.
    ini = is_regular(root / "Hashes.ini") ? root / "Hashes.ini" : root.parent_path() / "Hashes.ini";
  } else {
    ini = root / "Hashes.ini";
    if (!is_regular(ini)) {
      set_error(err, err_size, "no numeric PNGs or Hashes.ini + replacement directory found");
      return 0;
    }
    std::vector<fs::path> folders;
    list_folder(root, canon_root, [&](const fs::directory_entry& e, const fs::file_status& st) {
      if (fs::is_directory(st) && ends_with_nocase(e.path().filename().string(), "-texture-replacements"))
        folders.push_back(e.path());
      return true;
    });
    if (folders.size() != 1) {
      set_error(err, err_size, "pack root must contain exactly one *-texture-replacements directory");
      return 0;
    }
    replacement_dir = folders[0];
  }

  const std::unordered_map<uint64_t, std::string> ini_values = read_hashes_ini(ini);

  std::vector<std::string> paths;
  const bool listed = list_folder(replacement_dir, canon_root,
                                  [&](const fs::directory_entry& e, const fs::file_status& st) {
                                    if (numeric_png(e, st)) paths.push_back(e.path().string());
                                    return true;
                                  });
  // Unlike the layout probe, this listing must be complete: a partial one would yield a pack that
  // silently lacks images.
  if (!listed) {
    set_error(err, err_size, "failed to scan replacement directory");
    return 0;
  }
  if (paths.empty()) {
    set_error(err, err_size, "replacement directory has no numeric PNGs");
    return 0;
  }
  // Directory order is arbitrary; sorting makes the same file the kept one whenever several share
  // a key.
  std::sort(paths.begin(), paths.end());

  auto pack = std::make_unique<TexturePack>();
  pack->root = root.string();
  pack->replacement_dir = replacement_dir.string();
  pack->entries.max_load_factor(1.0f);
  pack->texture_hashes.max_load_factor(1.0f);
  for (const std::string& p : paths) {
    uint64_t key = 0;
    // The result can be ignored because numeric_png already accepted this name with the same test.
    texpack_is_numeric_png(fs::path(p).filename().string(), &key);
    ++pack->png_count;
    auto found = pack->entries.find(key);
    // The first path stays in the entry and the key is counted as ambiguous once. Three files with
    // one key give png_count 3, one entry, ambiguous_count 1 and so 0 usable replacements.
    if (found != pack->entries.end()) {
      if (!found->second.ambiguous) {
        found->second.ambiguous = 1;
        ++pack->ambiguous_count;
      }
      continue;
    }
    TexPackEntry entry;
    entry.key = key;
    entry.texture_hash = static_cast<uint32_t>(key >> 32);
    entry.palette_hash = static_cast<uint32_t>(key);
    entry.path = p;
    if (auto v = ini_values.find(key); v != ini_values.end()) entry.ini_value = v->second;
    pack->texture_hashes.insert(entry.texture_hash);
    pack->entries.emplace(key, std::move(entry));
  }
  // Counts every key read from the ini, including those without a PNG.
  pack->hashes_ini_entries = ini_values.size();
  pack->identity = identity_of(*pack);
  *out_pack = std::move(pack);
  return 1;
}

}  // namespace

// The result is a view into the caller's characters and must not outlive them; blank input gives
// an empty view.
std::string_view texpack_trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// "1a-2b" gives 0x0000001a0000002b, texture hash in the upper half. A second dash lands in the
// right-hand part, where hex_u32 refuses it, so "1-2-3" fails. key is untouched on failure.
bool texpack_parse_key(std::string_view stem, uint64_t* key) {
  const size_t dash = stem.find('-');
  if (dash == std::string_view::npos) return false;
  uint32_t h1, h2;
  if (!hex_u32(stem.substr(0, dash), &h1) || !hex_u32(stem.substr(dash + 1), &h2)) return false;
  if (key) *key = static_cast<uint64_t>(h1) << 32 | h2;
  return true;
}

bool texpack_is_numeric_png(std::string_view name, uint64_t* key) {
  if (name.size() < 4 || !ends_with_nocase(name, ".png")) return false;
  return texpack_parse_key(name.substr(0, name.size() - 4), key);
}

// Turns exceptions from load into a 0 result with their message. A pack already held in out_pack
// is destroyed before loading starts, which joins its decode worker, so it is gone even when the
// new load fails.
int texpack_load(const char* root, std::unique_ptr<TexturePack>* out_pack, char* err, size_t err_size) {
  if (err && err_size) err[0] = '\0';
  if (!out_pack) {
    set_error(err, err_size, "out_pack is null");
    return 0;
  }
  out_pack->reset();
  try {
    return load(root, out_pack, err, err_size);
  } catch (const std::exception& e) {
    out_pack->reset();
    set_error(err, err_size, e.what());
    return 0;
  }
}

// Takes ownership: the pointer must have been released from its unique_ptr first, or the pack is
// deleted twice. Null is allowed.
void texpack_destroy(TexturePack* pack) { delete pack; }

// The two strings point into the pack and are valid only while it lives. A null pack gives an
// all-zero record.
void texpack_stats(const TexturePack* pack, TexPackStats* out) {
  if (!out) return;
  *out = TexPackStats{};
  if (!pack) return;
  out->root = pack->root.c_str();
  out->replacement_dir = pack->replacement_dir.c_str();
  out->png_count = pack->png_count;
  // Cannot go below zero, since each entry is counted as ambiguous at most once.
  out->replacements = pack->entries.size() - pack->ambiguous_count;
  out->ambiguous = pack->ambiguous_count;
  out->hashes_ini_entries = pack->hashes_ini_entries;
}

uint32_t texpack_identity(const TexturePack* pack) { return pack ? pack->identity : 0; }

// Looks at the texture hash alone, as a quick test before any palette is known. Ambiguous entries
// count too, so 1 here does not promise that texpack_lookup succeeds.
int texpack_has_replacement(const TexturePack* pack, uint32_t texture_hash) {
  return pack && pack->texture_hashes.count(texture_hash) ? 1 : 0;
}

// Returns -1 without a pack, 0 for an unknown key, 2 for an ambiguous one and 1 when found. out is
// filled only for 1 and cleared otherwise; its strings belong to the pack's entry.
int texpack_lookup(const TexturePack* pack, uint32_t texture_hash, uint32_t palette_hash, TexPackKeyInfo* out) {
  if (out) *out = TexPackKeyInfo{};
  if (!pack) return -1;
  const auto it = pack->entries.find(static_cast<uint64_t>(texture_hash) << 32 | palette_hash);
  if (it == pack->entries.end()) return 0;
  if (it->second.ambiguous) return 2;
  if (out) *out = TexPackKeyInfo{texture_hash, palette_hash, it->second.path.c_str(), it->second.ini_value.c_str()};
  return 1;
}
