// state.toml: the player's package, feature and shared-source selections.
// Read at start-up, written by hand line by line and published with one
// atomic rename over the old file.
#include <cstdio>
#include <system_error>

#include "mods/mod_manifest_toml.h"
#include "mods/mod_store.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"

namespace TarnwheelV4 {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* reason) { throw ModManifestError(reason); }

// A values table: booleans, integers and strings as value texts.
std::map<std::string, std::string> read_values(const TomlValue& table, const char* refused) {
  std::map<std::string, std::string> out;
  const TomlValue* values = mod_toml_get(table, "values");
  if (!values) return out;
  for (const auto& [key, v] : mod_toml_req_table(table, "values").as_table()) {
    if (v.is_boolean()) out[key] = v.as_boolean() ? "true" : "false";
    else if (v.is_integer()) out[key] = std::to_string(v.as_integer());
    else if (v.is_string()) out[key] = v.as_string();
    else fail(refused);
  }
  return out;
}

// Decodes each sequence by hand: the lead byte gives the number of continuation bytes and the top
// bits, and each continuation byte adds six more. E2 82 AC becomes 0x20AC. An empty string is
// valid.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the last byte of the sequence, so it must be below the size before
    // the loop reads that far.
    if (i + extra >= s.size()) return false;  // truncated sequence
    for (int k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // The smallest code point for each sequence length, indexed by extra. It rejects overlong
    // forms: C0 AF decodes to 0x2F, below 0x80, and fails. Surrogates and values above 0x10FFFF
    // fail too.
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

// Returns the text as a TOML basic string with its quotes. Bytes of 0x80 and above pass through
// unchanged, so the caller must supply valid UTF-8.
std::string mod_state_quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == '"') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      // Every other control character in TOML's escape, so the file
      // always reads back.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

// Replaces the selections and bindings in memory with those in the file. Both maps are cleared
// first, so nothing from an earlier load survives.
bool ModPackageManager::load_state(std::string* error) {
  package_selections.clear();
  source_bindings.clear();
  const fs::path path = root / "state.toml";
  std::error_code ec;
  // No file means no selections yet and counts as success. The link itself is examined, not its
  // target, so a dangling link is not taken for a missing file.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return true;
  try {
    std::string text;
    std::string why;
    if (!platform_read_regular_file(path, kTomlFileMaxBytes, &text, &why)) {
      throw ModManifestError("cannot read " + path.string() + ": " + why);
    }
    const TomlValue doc = toml_parse_text(text, path.string());
    const int64_t format_version = mod_toml_req_int(doc, "format_version");
    // Version 1 files are still read, without their feature entries; save_state writes version 2.
    if (format_version != 1 && format_version != 2) fail("unsupported state format_version");
    if (mod_toml_get(doc, "sources")) {
      for (const auto& [key, v] : mod_toml_req_table(doc, "sources").as_table()) {
        if (!mod_manifest_is_identifier(key) || !v.is_string()) fail("invalid shared source binding");
        source_bindings[key] = fs::path(v.as_string());
      }
    }
    // Packages must be read before features: this loop assigns a whole ModSelection, which would
    // wipe features already attached to it. If an id appears twice, the later entry replaces the
    // earlier one.
    for (const TomlValue* e : mod_toml_opt_tables(doc, "package")) {
      const std::string id = mod_toml_req_string(*e, "id");
      if (!mod_manifest_is_identifier(id)) fail("invalid state package id");
      ModSelection s;
      s.enabled = mod_toml_lenient_bool(*e, "enabled", false);
      s.version = mod_toml_lenient_string(*e, "version");
      s.values = read_values(*e, "state option values must be scalar");
      package_selections[id] = std::move(s);
    }
    if (format_version == 2) {
      for (const TomlValue* e : mod_toml_opt_tables(doc, "feature")) {
        const std::string package_id = mod_toml_req_string(*e, "package_id");
        const std::string id = mod_toml_req_string(*e, "id");
        if (!mod_manifest_is_identifier(package_id) || !mod_manifest_is_identifier(id)) {
          fail("invalid state feature identity");
        }
        ModFeatureSelection f;
        f.enabled = mod_toml_req_bool(*e, "enabled");
        // A feature listed in the file counts as the player's own choice, so save_state keeps its
        // enabled value instead of asking the manifest for the default.
        f.is_explicit = true;
        f.values = read_values(*e, "state feature option values must be scalar");
        if (mod_toml_get(*e, "resources")) {
          for (const auto& [key, v] : mod_toml_req_table(*e, "resources").as_table()) {
            if (!mod_manifest_is_identifier(key)) fail("invalid state feature resource id");
            if (!v.is_string()) fail("state feature resource paths must be strings");
            f.resources[key] = v.as_string();
          }
        }
        // Indexing creates the package selection if the file has no package entry for it, so a
        // feature entry can stand alone.
        package_selections[package_id].features[id] = std::move(f);
      }
    }
    return true;
  } catch (const std::exception& e) {
    // Errors raised while reading, parsing or checking end up here as one message that starts with
    // the file's path.
    if (error) *error = path.string() + ": " + e.what();
    return false;
  }
}

// Deletes leftover temporaries directly inside root. This is best effort: errors are not reported,
// and a folder that can't be listed simply ends the loop.
void mod_state_remove_stale_temporaries(const fs::path& root, fs::file_time_type now) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The fixed name older builds wrote, and the writer's unique ones.
    if (name != "state.toml.tmp" && name.rfind("state.toml.tmp-", 0) != 0) continue;
    std::error_code e;
    // is_regular_file follows links, so the second test is needed to leave links alone.
    if (!it->is_regular_file(e) || it->is_symlink(e)) continue;
    const fs::file_time_type written = it->last_write_time(e);
    // A file whose time can't be read is kept, as is one younger than the stale age.
    if (e || now - written < kModStateTempStaleAge) continue;  // another program may still be writing it
    fs::remove(it->path(), e);
  }
}

// Builds the complete text in memory before touching state.toml, so a failed check or write leaves
// the previous file in place. The catalog should be filled first, because catalog_lookup decides
// what is written for packages and for features without an explicit choice.
bool ModPackageManager::save_state(std::string* error) const {
  auto failed = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return failed("cannot create mods directory: " + ec.message());

  // Paths are the one text here that does not come from a TOML file: a
  // name that is not UTF-8 could not be read back.
  for (const auto& [id, path] : source_bindings) {
    // Checked before any text is built, since mod_state_quote copies such bytes as they are.
    if (!valid_utf8(path.native())) return failed("shared source path is not valid UTF-8: " + id);
  }
  for (const auto& [id, selection] : package_selections) {
    for (const auto& [feature, fs_] : selection.features) {
      for (const auto& [resource, path] : fs_.resources) {
        if (!valid_utf8(path)) return failed("resource path is not valid UTF-8: " + id + "/" + feature + "/" + resource);
      }
    }
  }

  std::string text = "format_version = 2\n";
  // Appends a sub-table to the entry written just before it. In TOML, a header like
  // [package.values] belongs to the latest [[package]] element, and plain keys after it would fall
  // into the sub-table, so each call must come after the entry's own keys. An empty map writes no
  // header, and the loader reads that as an empty map again.
  auto write_map = [&](const char* header, const std::map<std::string, std::string>& m) {
    if (m.empty()) return;
    text += header;
    text += '\n';
    for (const auto& [k, v] : m) text += mod_state_quote(k) + " = " + mod_state_quote(v) + "\n";
  };
  if (!source_bindings.empty()) {
    text += "\n[sources]\n";
    for (const auto& [id, path] : source_bindings) text += mod_state_quote(id) + " = " + mod_state_quote(path.native()) + "\n";
  }
  for (const auto& [id, selection] : package_selections) {
    text += "\n[[package]]\nid = " + mod_state_quote(id) + "\n";
    if (!selection.version.empty()) text += "version = " + mod_state_quote(selection.version) + "\n";
    // Finds the exact version if the selection names one, otherwise the highest in the catalog;
    // null when there is no match.
    const ModPackage* p = catalog_lookup(id, selection);
    if (p && mod_package_legacy_only(*p)) {
      text += std::string("enabled = ") + (selection.enabled ? "true" : "false") + "\n";
      write_map("[package.values]", selection.values);
    }
  }
  for (const auto& [id, selection] : package_selections) {
    const ModPackage* p = catalog_lookup(id, selection);
    for (const auto& [feature, f] : selection.features) {
      // Without an explicit choice the manifest's default is written, provided the package and
      // feature are found; otherwise the stored flag is used. As the loader marks every listed
      // feature explicit, a default written here stays fixed after the next load, even if the
      // manifest's default changes.
      bool on = f.enabled;
      if (!f.is_explicit && p) {
        if (const ModFeature* rec = mod_manifest_find_feature(p->features, feature)) on = rec->default_enabled;
      }
      text += "\n[[feature]]\npackage_id = " + mod_state_quote(id) + "\nid = " + mod_state_quote(feature) +
              "\nenabled = " + (on ? "true" : "false") + "\n";
      write_map("[feature.values]", f.values);
      write_map("[feature.resources]", f.resources);
    }
  }

  // Written to a temporary file of its own beside the file ("state.toml.tmp-"
  // and a unique suffix: two programs saving at once never remove each
  // other's), then renamed over it. Temporaries a killed program left are
  // removed first.
  const fs::path path = root / "state.toml";
  mod_state_remove_stale_temporaries(root, fs::file_time_type::clock::now());
  AtomicFileWriter writer;
  std::string why;
  if (!writer.open(path, &why)) return failed("cannot write " + path.string() + ".tmp: " + why);
  // The flush is part of the check because fwrite may only have filled the buffer, and a full disk
  // can show up as late as this.
  if (std::fwrite(text.data(), 1, text.size(), writer.file()) != text.size() || std::fflush(writer.file()) != 0) {
    const std::string temp = writer.temp_path().string();
    writer.discard();
    return failed("cannot finish " + temp);
  }
  // Until this succeeds, readers still see the old state.toml.
  if (!writer.commit(&why)) return failed("cannot publish state: " + why);
  return true;
}

}  // namespace TarnwheelV4
