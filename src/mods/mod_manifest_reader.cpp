// Reading one manifest.toml into a ModPackage: identity, links, targets,
// dependencies, conflicts, features, options, resources, constraints and
// requirements here, the change tables in mod_changes.cpp. The read stops at
// the first broken rule; its message names the manifest.
#include <exception>
#include <filesystem>
#include <set>
#include <utility>

#include "mods/mod_changes.h"
#include "mods/mod_constraint.h"
#include "mods/mod_manifest_toml.h"
#include "mods/mod_semver.h"
#include "mods/mod_store.h"

namespace TarnwheelV4 {

namespace fs = std::filesystem;

namespace {

// Turns a manifest into a checked ModPackage in passes, each checking its entries against what
// earlier passes stored. Identity comes first because its format_version gates later tables and
// its prepare id is needed by input resources; features come before options, and options before
// constraints and requirements, which look both up. A broken rule throws ModManifestError, usually
// through this function, and read_manifest turns the exception into a false return with the
// manifest path in front of the message.
[[noreturn]] void fail(const char* reason) { throw ModManifestError(reason); }

ModChannel read_channel_text(const std::string& text) {
  ModChannel c = ModChannel::stable;
  if (!mod_manifest_parse_channel(text, &c)) fail("channel must be stable, experimental or developer");
  return c;
}

void read_identity(const TomlValue& doc, ModPackage& p) {
  const int64_t format_version = mod_toml_req_int(doc, "format_version");
  p.id = mod_toml_req_string(doc, "id");
  p.version = mod_toml_req_string(doc, "version");
  p.name = mod_toml_req_string(doc, "name");
  p.author = mod_toml_opt_string(doc, "author");

  std::set<std::string> link_names;
  for (const TomlValue* e : mod_toml_opt_tables(doc, "author_link")) {
    ModAuthorLink link;
    link.name = mod_toml_req_string(*e, "name");
    link.url = mod_toml_req_string(*e, "url");
    if (link.name.empty() || !link_names.insert(link.name).second) fail("empty or duplicate author link name");
    if (!mod_manifest_is_http_url(link.url)) fail("author link URL must use http or https");
    p.author_links.push_back(std::move(link));
  }

  p.description = mod_toml_opt_string(doc, "description");
  p.license = mod_toml_opt_string(doc, "license");
  p.source_name = mod_toml_opt_string(doc, "source_name");
  p.source_url = mod_toml_opt_string(doc, "source_url");
  if (!p.source_url.empty()) {
    if (!mod_manifest_is_http_url(p.source_url)) fail("source URL must use http or https");
    if (p.source_name.empty()) p.source_name = "Project page";
  }

  p.resolver = mod_toml_opt_string(doc, "resolver", "declarative");
  p.save_compatibility = mod_toml_opt_string(doc, "save_compatibility", "shared");
  if (mod_toml_get(doc, "channel")) p.channel = read_channel_text(mod_toml_opt_string(doc, "channel"));

  // The range is tested on the 64-bit value before it is narrowed; otherwise 4294967297 would turn
  // into 1 and pass. Later gates read p.format_version, so it must be stored before them,
  // including the prepare check below.
  if (format_version < 1 || format_version > 9) fail("unsupported format_version");
  p.format_version = static_cast<int32_t>(format_version);
  if (!mod_manifest_is_identifier(p.id)) fail("invalid package id");
  if (!mod_semver_parse(p.version).valid) fail("invalid semantic version");
  if (p.name.empty()) fail("package name is empty");
  if (p.resolver != "declarative" && !p.resolver.starts_with("builtin:")) {
    fail("resolver must be declarative or builtin:<id>");
  }
  if (p.save_compatibility != "shared" && p.save_compatibility != "isolated") {
    fail("save_compatibility must be shared or isolated");
  }

  p.prepare = mod_toml_lenient_string(doc, "prepare");
  // An empty id means no preparer. Since 9 is also the highest accepted format, a package with a
  // preparer has exactly format 9.
  if (!p.prepare.empty() && (p.prepare.size() > 96 || p.format_version < 9 || !mod_manifest_is_identifier(p.prepare))) {
    fail("media preparation requires format_version 9 and a valid provider id");
  }
}

void read_links(const TomlValue& doc, ModPackage& p) {
  for (const TomlValue* e : mod_toml_opt_tables(doc, "target")) {
    ModTarget t;
    t.game_id = mod_toml_req_string(*e, "game_id");
    t.exe_sha256 = mod_toml_opt_string(*e, "exe_sha256");
    t.disc_sha256 = mod_toml_opt_string(*e, "disc_sha256");
    if (t.game_id.empty()) fail("target game_id is empty");
    p.targets.push_back(std::move(t));
  }
  if (p.targets.empty()) fail("package has no [[target]] entries");

  for (const TomlValue* e : mod_toml_opt_tables(doc, "dependency")) {
    ModDependency d;
    d.id = mod_toml_req_string(*e, "id");
    d.version = mod_toml_opt_string(*e, "version", "*");
    if (!mod_manifest_is_identifier(d.id)) fail("invalid dependency id");
    p.dependencies.push_back(std::move(d));
  }
  for (std::string& id : mod_toml_opt_strings(doc, "conflicts")) {
    if (!mod_manifest_is_identifier(id)) fail("invalid conflict id");
    p.conflicts.push_back(std::move(id));
  }
}

void read_features(const TomlValue& doc, ModPackage& p, bool feature_style) {
  if (!feature_style) {
    ModFeature f;
    f.id = "legacy";
    f.name = p.name;
    f.author = p.author;
    f.description = p.description;
    f.channel = p.channel;
    f.legacy = true;
    p.features.push_back(std::move(f));
    return;
  }
  for (const TomlValue* e : mod_toml_opt_tables(doc, "feature")) {
    ModFeature f;
    f.id = mod_toml_req_string(*e, "id");
    f.name = mod_toml_req_string(*e, "name");
    f.author = mod_toml_opt_string(*e, "author");
    f.description = mod_toml_opt_string(*e, "description");
    f.group = mod_toml_opt_string(*e, "group", "General");
    f.default_enabled = mod_toml_lenient_bool(*e, "default_enabled", false);
    f.hidden = mod_toml_lenient_bool(*e, "hidden", false);
    // The package channel is the starting value, so a feature without its own key follows the
    // package; an own key needs format 6.
    f.channel = p.channel;
    if (mod_toml_get(*e, "channel")) {
      if (p.format_version < 6) fail("per-feature channel requires format_version 6");
      f.channel = read_channel_text(mod_toml_req_string(*e, "channel"));
    }
    if (!mod_manifest_is_identifier(f.id) || mod_manifest_find_feature(p.features, f.id)) {
      fail("invalid or duplicate feature id");
    }
    if (f.name.empty()) fail("feature name is empty");
    p.features.push_back(std::move(f));
  }
  // Reached when the feature key exists but yields no tables, since its mere presence already
  // chose the feature style.
  if (p.features.empty()) fail("package has no [[feature]] entries");
}

// The fixed id must stay equal to the one read_features gives its single feature, or the owner
// lookups would fail for manifests without feature tables.
std::string owning_feature(const TomlValue& entry, bool feature_style) {
  return feature_style ? mod_toml_req_string(entry, "feature") : std::string("legacy");
}

// The subtraction is done in 128 bits because a value and base at opposite ends of the 64-bit
// range would overflow int64_t, and the step test comes first to keep zero out of the division.
// With base 10 and step 5, 25 passes (15 % 5 = 0) and 27 fails (17 % 5 = 2).
bool multiple_of(int64_t value, int64_t base, int64_t step) {
  return step >= 1 && (static_cast<__int128>(value) - base) % step == 0;
}

void read_options(const TomlValue& doc, ModPackage& p, bool feature_style) {
  for (const TomlValue* e : mod_toml_opt_tables(doc, "option")) {
    ModOption o;
    o.feature = owning_feature(*e, feature_style);
    o.id = mod_toml_req_string(*e, "id");
    o.label = mod_toml_req_string(*e, "label");
    o.description = mod_toml_opt_string(*e, "description");
    o.group = mod_toml_opt_string(*e, "group", "General");
    o.disabled_by = mod_toml_opt_string(*e, "disabled_by");
    const std::string type = mod_toml_req_string(*e, "type");
    if (!mod_manifest_find_feature(p.features, o.feature)) fail("option references unknown feature");
    // Ids are unique per feature, so two features of a package may each have an option of the same
    // id.
    if (!mod_manifest_is_identifier(o.id) || mod_manifest_find_option(p.options, o.feature, o.id)) {
      fail("invalid or duplicate option id");
    }
    if (type == "choice") {
      o.type = ModOptionType::choice;
      o.default_value = mod_toml_req_string(*e, "default");
    } else if (type == "integer") {
      o.type = ModOptionType::integer;
      o.min = mod_toml_req_int(*e, "min");
      o.max = mod_toml_req_int(*e, "max");
      o.step = mod_toml_lenient_int(*e, "step", 1);
      const int64_t def = mod_toml_req_int(*e, "default");
      // The default must lie on the grid that starts at min: with min 0, max 10 and step 4, 8 is
      // accepted and 10 is refused. max itself need not be on the grid.
      if (o.max < o.min || o.step < 1 || def < o.min || def > o.max || !multiple_of(def, o.min, o.step)) {
        fail("invalid integer bounds/default");
      }
      o.default_value = std::to_string(def);
    } else if (type == "boolean") {
      o.type = ModOptionType::boolean;
      o.default_value = mod_toml_lenient_string(*e, "default", "false");
      if (o.default_value != "true" && o.default_value != "false") fail("boolean default must be true or false");
    } else {
      fail("unknown option type");
    }
    if (o.type == ModOptionType::choice) {
      for (const TomlValue* c : mod_toml_req_tables(*e, "choice")) {
        ModOptionChoice choice;
        choice.value = mod_toml_req_string(*c, "value");
        choice.label = mod_toml_req_string(*c, "label");
        o.choices.push_back(std::move(choice));
      }
      // Runs after the choices are stored, because the check is given the option itself and must
      // find the default among them.
      if (!mod_option_value_valid(o, o.default_value)) fail("choice default is not declared");
    }
    p.options.push_back(std::move(o));
  }
  // A second pass, because disabled_by may name an option declared further down. The lookup stays
  // within the owning feature, and only a boolean option can be named.
  for (const ModOption& o : p.options) {
    if (o.disabled_by.empty()) continue;
    if (o.disabled_by == o.id) fail("option disabled_by references itself");
    const ModOption* by = mod_manifest_find_option(p.options, o.feature, o.disabled_by);
    if (!by || by->type != ModOptionType::boolean) fail("option disabled_by must name a boolean option in the same feature");
  }
}

void read_resources(const TomlValue& doc, ModPackage& p, bool feature_style) {
  if (!mod_toml_get(doc, "resource")) return;
  if (p.format_version < 5) fail("resources require format_version 5");
  for (const TomlValue* e : mod_toml_opt_tables(doc, "resource")) {
    ModResource r;
    r.feature = owning_feature(*e, feature_style);
    r.id = mod_toml_req_string(*e, "id");
    r.label = mod_toml_req_string(*e, "label");
    r.description = mod_toml_lenient_string(*e, "description");
    r.file_patterns = mod_toml_lenient_string(*e, "file_patterns");
    r.file_description = mod_toml_lenient_string(*e, "file_description");
    r.format = mod_toml_lenient_string(*e, "format", "file");
    r.required = mod_toml_lenient_bool(*e, "required", false);
    // Either identity key, or a disc or ROM format, makes the resource verified media, and then
    // both size and sha256 are read as required: a plain file that gives just a sha256 is refused.
    const bool verified = mod_toml_get(*e, "size") || mod_toml_get(*e, "sha256") || r.format == "psx-disc" ||
                          r.format == "n64-rom";
    if (verified) {
      if (p.format_version < 8) fail("verified media requires format_version 8");
      const int64_t size = mod_toml_req_int(*e, "size");
      r.sha256 = mod_toml_req_string(*e, "sha256");
      // The size is checked while still signed, so a negative one cannot become huge in the cast;
      // the upper limit is 512 MiB. The folder formats fail here, so a folder cannot carry a size
      // or hash.
      if (size < 1 || size > 536870912 || !mod_manifest_is_sha256_text(r.sha256) ||
          (r.format != "psx-disc" && r.format != "n64-rom" && r.format != "file")) {
        fail("invalid verified media identity or format");
      }
      r.size = static_cast<uint64_t>(size);
    }
    r.shared_source = mod_toml_lenient_string(*e, "shared_source");
    r.input_only = mod_toml_lenient_bool(*e, "input_only", false);
    r.hidden = mod_toml_lenient_bool(*e, "hidden", false);
    r.default_path = mod_toml_lenient_string(*e, "default");
    // A default path excludes verified media, input resources and shared sources, so this test
    // must follow the reads of sha256, input_only and shared_source. A non-empty sha256 is what
    // marks verified media here.
    if (!r.default_path.empty() &&
        (!mod_manifest_safe_relative_path(r.default_path) || !r.sha256.empty() || r.input_only ||
         !r.shared_source.empty() || (r.format != "file" && r.format != "folder" && r.format != "directory"))) {
      fail("resource default must be a safe package-relative file or folder");
    }
    if ((r.input_only || r.hidden || !r.shared_source.empty()) && p.format_version < 9) {
      fail("source bindings require format_version 9");
    }
    // A shared source must be an input resource, and the next test makes input resources need a
    // preparer, so shared_source in effect also needs the package's prepare key.
    if (!r.shared_source.empty() &&
        (r.shared_source.size() > 96 || !mod_manifest_is_identifier(r.shared_source) || !r.input_only)) {
      fail("shared_source requires an input resource and valid id");
    }
    if (r.input_only && p.prepare.empty()) fail("source inputs require a trusted preparer");
    if (!mod_manifest_find_feature(p.features, r.feature)) fail("resource references unknown feature");
    if (!mod_manifest_is_identifier(r.id)) fail("invalid or duplicate resource id");
    for (const ModResource& other : p.resources) {
      if (other.feature == r.feature && other.id == r.id) fail("invalid or duplicate resource id");
    }
    if (r.label.empty()) fail("resource label is empty");
    // Discs and ROMs that get this far have passed the verified media test; what is refused here
    // is an unverified resource with an unknown format, since a verified one has already failed
    // above.
    if (r.format != "file" && r.format != "folder" && r.format != "n64-rom" && r.format != "psx-disc" &&
        r.format != "directory") {
      fail("unsupported resource format");
    }
    p.resources.push_back(std::move(r));
  }
}

void read_constraints(const TomlValue& doc, ModPackage& p) {
  if (!mod_toml_get(doc, "constraint")) return;
  if (p.format_version < 3) fail("constraints require format_version 3");
  for (const TomlValue* e : mod_toml_opt_tables(doc, "constraint")) {
    ModConstraint c;
    // The key is required whatever the manifest style, so a manifest without feature tables has to
    // write feature = "legacy" here.
    c.feature = mod_toml_req_string(*e, "feature");
    const std::string kind = mod_toml_req_string(*e, "kind");
    if (!mod_manifest_find_feature(p.features, c.feature)) fail("constraint references unknown feature");
    if (kind == "requires_feature") {
      c.kind = ModConstraintKind::requires_feature;
      if (p.format_version < 4) fail("requires_feature constraints require format_version 4");
      c.requires_feature = mod_toml_req_string(*e, "requires_feature");
      if (!mod_manifest_find_feature(p.features, c.requires_feature)) fail("requires_feature references unknown feature");
      c.requires_option = mod_toml_lenient_string(*e, "requires_option");
      c.requires_value = mod_toml_lenient_string(*e, "requires_value");
      // Comparing the two emptiness tests refuses a half-given pair: both set ties the constraint
      // to one option value of the required feature, both empty asks for the feature alone.
      if (c.requires_option.empty() != c.requires_value.empty()) {
        fail("requires_feature option constraint requires both requires_option and requires_value");
      }
      if (!c.requires_option.empty()) {
        const ModOption* o = mod_manifest_find_option(p.options, c.requires_feature, c.requires_option);
        if (!o) fail("requires_feature references unknown option");
        if (!mod_option_value_valid(*o, c.requires_value)) fail("requires_feature references invalid option value");
      }
    } else if (kind == "ordered_integer") {
      c.kind = ModConstraintKind::ordered_integer;
      const std::string direction = mod_toml_req_string(*e, "direction");
      c.options = mod_toml_req_strings(*e, "options");
      if (direction == "nondecreasing") c.direction = ModOrderDirection::nondecreasing;
      else if (direction == "nonincreasing") c.direction = ModOrderDirection::nonincreasing;
      else fail("ordered_integer direction must be nondecreasing or nonincreasing");
      if (c.options.size() < 2) fail("ordered_integer requires at least two options");
      for (size_t i = 0; i < c.options.size(); ++i) {
        const ModOption* o = mod_manifest_find_option(p.options, c.feature, c.options[i]);
        if (!o || o->type != ModOptionType::integer) fail("ordered_integer must reference same-feature integer options");
        for (size_t j = 0; j < i; ++j) {
          if (c.options[j] == c.options[i]) fail("ordered_integer contains a duplicate option");
        }
      }
      std::string why;
      // Dereferences the lookup without a null test, so it may be asked only for ids in c.options,
      // which the loop above has found.
      const auto defaults = [&](const std::string& id) {
        return mod_manifest_find_option(p.options, c.feature, id)->default_value;
      };
      // Tests the declared defaults against the constraint, so a package whose untouched options
      // would break its own rule is refused at reading; why carries the detail into the message.
      if (!mod_constraint_check_ordered(p, c, defaults, &why)) {
        throw ModManifestError("constraint defaults are invalid: " + why);
      }
    } else {
      fail("unknown constraint kind");
    }
    p.constraints.push_back(std::move(c));
  }
}

void read_requirements(const TomlValue& doc, ModPackage& p, bool feature_style) {
  if (!mod_toml_get(doc, "requirement")) return;
  // Requirements have no fallback owner: a manifest without feature tables is refused here rather
  // than having them assigned to the "legacy" feature.
  if (!feature_style) fail("requirements require explicit [[feature]] ownership");
  if (p.format_version < 7) fail("requirements require format_version 7");
  static const std::set<std::string, std::less<>> kKeys = {"when",       "feature",     "package",         "version",
                                                            "when_value", "when_option", "requires_feature"};
  for (const TomlValue* e : mod_toml_opt_tables(doc, "requirement")) {
    for (const auto& [key, value] : e->as_table()) {
      // A misspelt key, for example "versions", stops the read; without this it would be passed
      // over and the requirement would silently apply to version "*".
      if (!kKeys.contains(key)) throw ModManifestError("requirement has unknown field: " + key);
    }
    ModRequirement r;
    r.feature = mod_toml_req_string(*e, "feature");
    if (!mod_manifest_find_feature(p.features, r.feature)) fail("requirement references unknown feature");
    r.package = mod_toml_req_string(*e, "package");
    r.requires_feature = mod_toml_req_string(*e, "requires_feature");
    r.version = mod_toml_lenient_string(*e, "version", "*");
    // The named package is not at hand here, so its id and feature id are checked for form alone,
    // not for existence.
    if (!mod_manifest_is_identifier(r.package) || !mod_manifest_is_identifier(r.requires_feature)) {
      fail("requirement references an invalid id");
    }
    if (r.package == p.id) fail("requirement names its own package; use a requires_feature [[constraint]] instead");
    if (r.version.empty()) fail("requirement version is empty");
    mod_manifest_read_conditions(*e, p.options, r.feature, r.conditions, "requirement");
    p.requirements.push_back(std::move(r));
  }
}

}  // namespace

// A failure to read or parse the file leaves package as it was, while a broken rule found later
// leaves it partly filled, so its content counts only when the result is true. Fields set before
// the call are lost, as the package is reset before the first pass.
bool ModPackageManager::read_manifest(const fs::path& manifest, ModPackage& package, std::string* error) {
  const std::string shown = manifest.string();
  auto failed = [&](const std::string& reason) {
    if (error) *error = shown + ": " + reason;
    return false;
  };
  // Errors derived from std::exception, failed allocations included, end as a false return; none
  // of them reaches the caller.
  try {
    std::vector<uint8_t> bytes;
    std::string why;
    if (!mod_manifest_read_file(manifest, bytes, &why)) return failed(why);
    const TomlValue doc =
        toml_parse_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), shown);
    package = ModPackage{};
    package.package_dir = manifest.parent_path();
    read_identity(doc, package);
    read_links(doc, package);
    const bool feature_style = mod_toml_get(doc, "feature") != nullptr;
    read_features(doc, package, feature_style);
    read_options(doc, package, feature_style);
    read_resources(doc, package, feature_style);
    read_constraints(doc, package);
    read_requirements(doc, package, feature_style);
    mod_manifest_read_changes(doc, package, feature_style);
    return true;
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

}  // namespace TarnwheelV4
