/*
 * Turns a resolved mod plan into the canonical text that fingerprints it, and removes clashing or
 * repeated entries from the plan. The text builder walks the plan's vectors in their stored order,
 * so the same content in another order gives another text. The conflict pass rebuilds the plugin,
 * write and overlay lists in place: an earlier entry wins, and a later one that disagrees is
 * dropped and reported in the plan's errors. Writes are settled before overlays, because overlays
 * are compared with the writes that survived.
 */
#include "mods/mod_plan.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace TarnwheelV4 {

// These names go into both the fingerprint text and the conflict keys, so renaming one changes the
// fingerprint of each plan that writes to that target.
const char* mod_write_target_name(ModWriteTarget target) {
  switch (target) {
    case ModWriteTarget::main_exe: return "main_exe";
    case ModWriteTarget::disc_raw: return "disc_raw";
    case ModWriteTarget::disc_user: return "disc_user";
  }
  // Reached only by a value outside the listed enumerators; the switch has no default, so
  // compilers can warn when a new target lacks a case.
  return "unknown";
}

// Two lowercase digits per byte, high nibble first: 0x0a gives "0a". The fixed width keeps byte
// boundaries unambiguous without separators.
std::string mod_hex_encode(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

namespace {

// No prefix and no zero padding; 16 digits and the terminator at most, so the buffer always
// suffices.
std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRIx64, v);
  return buf;
}

// The stored value of an option (legacy: the selection's values, otherwise
// the feature selection's), else its default.
std::string stored_or_default(const ModPackage& package, const ModSelection* selection, const ModFeature& feature,
                              const ModOption& option) {
  if (selection) {
    const std::map<std::string, std::string>* values = nullptr;
    if (feature.legacy) {
      values = &selection->values;
    } else {
      auto f = selection->features.find(feature.id);
      if (f != selection->features.end()) values = &f->second.values;
    }
    // Still null when a non-legacy feature has no entry in the selection; the default then
    // applies.
    if (values) {
      auto v = values->find(option.id);
      if (v != values->end()) return v->second;
    }
  }
  (void)package;
  return option.default_value;
}

}  // namespace

// One line per fact, each ended by a newline. A package without a selection entry is described by
// its feature and option defaults. Option values are written for disabled features too, so
// changing one alters the text even while the feature is off.
std::string mod_plan_fingerprint_text(const ModPlan& plan, const ModSelections& selection,
                                      const std::string& disc_sha256) {
  std::string t = "source_disc=" + disc_sha256 + "\n";
  for (const ModPackage* p : plan.packages) {
    t += p->id + "@" + p->version + "\n";
    auto s = selection.find(p->id);
    const ModSelection* sel = s == selection.end() ? nullptr : &s->second;
    for (const ModFeature& f : p->features) {
      const bool on = sel ? mod_select_feature_on(*p, *sel, f) : f.default_enabled;
      t += "feature:" + f.id + "=" + (on ? "enabled" : "disabled") + "\n";
      for (const ModOption& o : p->options) {
        if (o.feature != f.id) continue;
        t += "feature:" + f.id + ":" + o.id + "=" + stored_or_default(*p, sel, f, o) + "\n";
      }
    }
  }
  for (const ModPlanWrite& w : plan.writes) {
    const char* target = mod_write_target_name(w.target);
    if (w.sparse_fields.empty()) {
      // Replacing 00 with 01 at 0x8001 of the executable reads
      // "main_exe@8001:00>01:package:feature".
      t += std::string(target) + "@" + hex(w.address) + ":" + mod_hex_encode(w.expected) + ">" +
           mod_hex_encode(w.replacement) + ":" + w.package + ":" + w.feature + "\n";
    } else {
      // A sparse write lists its whole guard but only the bytes it owns, with field offsets
      // relative to the write's address.
      t += "sparse_" + std::string(target) + "@" + hex(w.address) + ":guard=" + mod_hex_encode(w.expected) +
           ":owned=";
      for (const ModPlanSparseField& f : w.sparse_fields) t += hex(f.offset) + "=" + mod_hex_encode(f.bytes) + ",";
      t += ":" + w.package + ":" + w.feature + "\n";
    }
  }
  for (const ModPlanOverlay& o : plan.overlays) {
    t += std::string(o.target == ModWriteTarget::disc_raw ? "disc_raw_overlay" : "disc_user_overlay") + "@" +
         hex(o.offset) + ":" + o.sha256 + ":" + o.expected_sha256 + ":" + o.package + ":" + o.feature + "\n";
  }
  for (const ModPlanDerivedDisc& d : plan.derived_discs) {
    t += "derived_disc:" + d.kind + ":" + d.patch_sha256 + ":" + std::to_string(d.output_size) + ":" +
         d.output_sha256 + ":" + d.package + "\n";
  }
  for (const ModActiveFeature& a : plan.active_features)
    t += "plugin:" + a.id + ":" + a.package + ":" + a.feature + "\n";
  for (const ModPlanResource& r : plan.resources) {
    t += "resource:" + r.package + ":" + r.feature + ":" + r.resource + "=";
    if (r.donor) {
      t += r.format + ":" + std::to_string(r.donor->size()) + ":" + r.sha256;
    } else {
      // u8string() yields char8_t text, which does not convert to std::string, so its bytes are
      // appended through iterators.
      const std::u8string path = r.path.u8string();
      t.append(path.begin(), path.end());
    }
    t += "\n";
  }
  return t;
}

// Names the single byte at address as a half-open range: 0x1f in the executable gives
// "main_exe:0x1f-0x20".
std::string mod_range_key(ModWriteTarget target, uint64_t address) {
  return std::string(mod_write_target_name(target)) + ":0x" + hex(address) + "-0x" + hex(address + 1);
}

namespace {

struct Range {
  uint64_t begin;
  uint64_t end;
  const uint8_t* bytes;  // the bytes written over [begin, end)
};

// The ranges point into the write's own vectors, so they may be used only while the write is alive
// and unmodified. Guard bytes outside the sparse fields are not owned.
std::vector<Range> owned_ranges(const ModPlanWrite& w) {
  std::vector<Range> out;
  if (w.sparse_fields.empty()) {
    out.push_back({w.address, w.address + w.replacement.size(), w.replacement.data()});
  } else {
    for (const ModPlanSparseField& f : w.sparse_fields)
      out.push_back({w.address + f.offset, w.address + f.offset + f.bytes.size(), f.bytes.data()});
  }
  return out;
}

// The first address of [a) ∩ [b) where the bytes differ; false when none.
bool first_difference(const Range& a, const Range& b, uint64_t* at) {
  // Ranges 0x100-0x104 and 0x102-0x106 are compared over 0x102 and 0x103 only. Disjoint or empty
  // ranges give lo >= hi, so no byte is read and no difference is found.
  const uint64_t lo = std::max(a.begin, b.begin);
  const uint64_t hi = std::min(a.end, b.end);
  for (uint64_t x = lo; x < hi; ++x) {
    if (a.bytes[x - a.begin] != b.bytes[x - b.begin]) {
      *at = x;
      return true;
    }
  }
  return false;
}

// The e_ names are the rejected entry, the a_ names the accepted one it met. The kind text carries
// its own surrounding spaces. The same message goes to the issues and the errors.
void report(ModPlan& plan, const std::string& e_package, const std::string& e_feature, const char* kind,
            const std::string& key, const std::string& a_package, const std::string& a_feature) {
  std::string message = e_package + "/" + e_feature + kind + key + " with " + a_package + "/" + a_feature;
  plan.issues.push_back(ModRequirementIssue{message, key, e_package, e_feature, a_package, a_feature});
  plan.errors.push_back(std::move(message));
}

// A plain write replaces exactly as many bytes as it guards. A sparse one has no replacement and
// needs non-empty fields in ascending order, without overlap, inside the guard; fields may touch.
bool well_formed(const ModPlanWrite& w) {
  if (w.expected.empty()) return false;
  if (w.sparse_fields.empty()) return w.replacement.size() == w.expected.size();
  if (!w.replacement.empty()) return false;
  uint64_t previous_end = 0;
  for (const ModPlanSparseField& f : w.sparse_fields) {
    if (f.bytes.empty() || f.offset < previous_end) return false;
    // Testing the offset first keeps the unsigned subtraction from wrapping. With an 8-byte guard,
    // a field at offset 6 may hold 2 bytes but not 3.
    if (f.offset > w.expected.size() || f.bytes.size() > w.expected.size() - f.offset) return false;
    previous_end = f.offset + f.bytes.size();
  }
  return true;
}

// Target, package and feature are not compared: the caller has already matched the targets, and
// the same write from two features counts as a duplicate.
bool same_write(const ModPlanWrite& a, const ModPlanWrite& b) {
  if (a.address != b.address || a.expected != b.expected || a.replacement != b.replacement) return false;
  if (a.sparse_fields.size() != b.sparse_fields.size()) return false;
  for (size_t i = 0; i < a.sparse_fields.size(); ++i) {
    if (a.sparse_fields[i].offset != b.sparse_fields[i].offset || a.sparse_fields[i].bytes != b.sparse_fields[i].bytes)
      return false;
  }
  return true;
}

void check_plugins(ModPlan& plan) {
  std::vector<ModActiveFeature> accepted;
  for (ModActiveFeature& r : plan.active_features) {
    auto a = std::find_if(accepted.begin(), accepted.end(), [&](const ModActiveFeature& x) { return x.id == r.id; });
    if (a == accepted.end()) {
      // Only an accepted entry is moved from, so the report below still reads intact names. A
      // repeat from the same package and feature is dropped silently.
      accepted.push_back(std::move(r));
    } else if (a->package != r.package || a->feature != r.feature) {
      report(plan, r.package, r.feature, " collides at ", "plugin:" + r.id, a->package, a->feature);
    }
  }
  plan.active_features = std::move(accepted);
}

// The write collides with an accepted one (reported); false when it may stay
// or is a duplicate (*duplicate set).
bool write_collides(ModPlan& plan, const ModPlanWrite& w, const ModPlanWrite& p, bool* duplicate) {
  if (same_write(w, p)) {
    *duplicate = true;
    return false;
  }
  // Both guards describe the bytes expected before patching, so where they overlap they must
  // agree, even at addresses neither write changes.
  const Range wg{w.address, w.address + w.expected.size(), w.expected.data()};
  const Range pg{p.address, p.address + p.expected.size(), p.expected.data()};
  uint64_t at = 0;
  if (first_difference(wg, pg, &at)) {
    report(plan, w.package, w.feature, " has an incompatible guard at ", mod_range_key(w.target, at), p.package,
           p.feature);
    return true;
  }
  // Overlapping owned bytes are allowed when both writes put the same values there; only a
  // differing byte is a collision.
  const std::vector<Range> wo = owned_ranges(w);
  for (const Range& po : owned_ranges(p)) {
    for (const Range& r : wo) {
      if (first_difference(r, po, &at)) {
        report(plan, w.package, w.feature, " collides at ", mod_range_key(w.target, at), p.package, p.feature);
        return true;
      }
    }
  }
  return false;
}

void check_writes(ModPlan& plan) {
  std::vector<ModPlanWrite> accepted;
  for (ModPlanWrite& w : plan.writes) {
    if (!well_formed(w)) {
      // A malformed write gets an error but no issue entry, as there is no second party to name.
      plan.errors.push_back(w.package + "/" + w.feature + ": resolver emitted invalid write");
      continue;
    }
    bool keep = true;
    for (const ModPlanWrite& p : accepted) {
      if (p.target != w.target) continue;
      bool duplicate = false;
      if (write_collides(plan, w, p, &duplicate) || duplicate) {
        keep = false;
        break;
      }
    }
    if (keep) accepted.push_back(std::move(w));
  }
  plan.writes = std::move(accepted);
}

// Unlike writes, overlays are not compared by guard bytes, only by the payload they put down.
void check_overlays(ModPlan& plan) {
  std::vector<ModPlanOverlay> accepted;
  for (ModPlanOverlay& o : plan.overlays) {
    const Range orange{o.offset, o.offset + o.payload.size(), o.payload.data()};
    bool keep = true;
    uint64_t at = 0;
    for (const ModPlanWrite& w : plan.writes) {
      if (w.target != o.target) continue;
      for (const Range& r : owned_ranges(w)) {
        if (first_difference(orange, r, &at)) {
          report(plan, o.package, o.feature, " collides at ", mod_range_key(o.target, at), w.package, w.feature);
          keep = false;
          break;
        }
      }
      if (!keep) break;
    }
    if (keep) {
      for (const ModPlanOverlay& q : accepted) {
        if (q.target != o.target) continue;
        const Range qrange{q.offset, q.offset + q.payload.size(), q.payload.data()};
        // Skips disjoint overlays before the payload comparison; an empty payload overlaps
        // nothing, so it is kept.
        if (std::max(orange.begin, qrange.begin) >= std::min(orange.end, qrange.end)) continue;
        // An exact repeat is dropped without a report. Overlays that overlap with equal bytes but
        // differ in offset, length or expected hash are both kept.
        if (q.offset == o.offset && q.payload == o.payload && q.expected_sha256 == o.expected_sha256) {
          keep = false;
          break;
        }
        if (first_difference(orange, qrange, &at)) {
          report(plan, o.package, o.feature, " collides at ", mod_range_key(o.target, at), q.package, q.feature);
          keep = false;
          break;
        }
      }
    }
    if (keep) accepted.push_back(std::move(o));
  }
  plan.overlays = std::move(accepted);
}

}  // namespace

void mod_plan_check_conflicts(ModPlan& plan) {
  check_plugins(plan);
  check_writes(plan);
  check_overlays(plan);
}

}  // namespace TarnwheelV4
