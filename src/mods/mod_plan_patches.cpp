// Patch translation: a package's patch tables selected against its
// effective selection and turned into guarded plan writes (literal,
// encoded from an integer option, or sparse owned runs inside the guard).
#include <algorithm>
#include <optional>

#include "mods/mod_plan.h"

namespace TarnwheelV4 {
namespace {

// Used for a patch's integer condition, with the option's value on the left: value 3, op lt and
// operand 5 give true.
bool compare(int64_t value, ModIntegerOp op, int64_t operand) {
  switch (op) {
    case ModIntegerOp::eq: return value == operand;
    case ModIntegerOp::ne: return value != operand;
    case ModIntegerOp::lt: return value < operand;
    case ModIntegerOp::le: return value <= operand;
    case ModIntegerOp::gt: return value > operand;
    case ModIntegerOp::ge: return value >= operand;
  }
  // Reached only when op holds none of the listed enumerators; the condition then counts as unmet,
  // so the patch is not selected.
  return false;
}

// Decides whether one patch takes part: its feature must exist in the package and be on, every
// listed option must hold exactly the required text, and the integer condition, if there is one,
// must be met. An unmet test leaves the patch out without an error.
bool selected(const ModPackage& package, const ModSelection& selection, const ModPatch& patch) {
  const ModFeature* feature = mod_manifest_find_feature(package.features, patch.feature);
  if (!feature || !mod_select_feature_on(package, selection, *feature)) return false;
  for (const auto& [option, value] : patch.conditions) {
    if (mod_select_option_value(package, selection, patch.feature, option) != value) return false;
  }
  if (patch.has_when_integer) {
    int64_t value = 0;
    const std::string text = mod_select_option_value(package, selection, patch.feature, patch.when_integer_option);
    // Text that is not a canonical integer deselects the patch quietly here, whereas the same text
    // in an option that has to be encoded is reported as an error.
    if (!mod_parse_canonical_int(text, &value)) return false;
    if (!compare(value, patch.when_integer_op, patch.when_integer_value)) return false;
  }
  return true;
}

// The option's value plus the addend, inside the encoding's range.
std::optional<uint64_t> encoded_value(const std::string& text, int64_t addend, ModEncoding encoding) {
  int64_t value = 0;
  if (!mod_parse_canonical_int(text, &value)) return std::nullopt;
  int64_t sum = 0;
  // The sum is checked as it is formed because signed overflow is undefined in C++ and could slip
  // past the range test below.
  if (__builtin_add_overflow(value, addend, &sum)) return std::nullopt;
  // The sign is tested first because the cast would turn -1 into 2^64-1. With a maximum of 255,
  // option text "250" passes with addend 5 (255) and is refused with addend 10 (260).
  if (sum < 0 || static_cast<uint64_t>(sum) > mod_encoding_max(encoding)) return std::nullopt;
  return static_cast<uint64_t>(sum);
}

// The runs an encoded value writes: (offset, bytes).
using Run = std::pair<uint64_t, std::vector<uint8_t>>;

std::vector<Run> encode_runs(uint64_t value, ModEncoding encoding, uint64_t offset) {
  // Only the 16-bit immediates of the two instructions are written, which are the low two bytes of
  // each little-endian word; the opcode and register bytes between them stay untouched. For
  // 0x80123456 the runs are 12 80 at offset and 56 34 at offset + 4. ori zero-extends, so the
  // upper half needs no carry correction.
  if (encoding == ModEncoding::mips_lui_ori_u32) {
    return {{offset, {uint8_t(value >> 16), uint8_t(value >> 24)}},
            {offset + 4, {uint8_t(value), uint8_t(value >> 8)}}};
  }
  // Other encodings give one little-endian run: 0x1234 at width 2 becomes 34 12.
  std::vector<uint8_t> bytes(mod_encoding_width(encoding));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(value >> (8 * i));
  return {{offset, std::move(bytes)}};
}

// A run lies wholly inside the guard (the manifest rules promise it; a
// record that breaks them is treated as not encodable rather than written
// outside the guard).
bool inside(const Run& run, size_t guard) {
  // The start is compared first so that the unsigned subtraction cannot wrap. With a guard of 8
  // bytes, a two-byte run at 6 fits and one at 7 does not.
  return run.first <= guard && run.second.size() <= guard - run.first;
}

}  // namespace

// Each patch stands alone: one that cannot be encoded adds an error and is skipped, while the
// others are still translated. Entries already in writes are left as they are.
void mod_translate_patches(const ModPackage& package, const ModSelection& selection,
                           std::vector<ModPlanWrite>& writes, std::vector<std::string>& errors) {
  std::vector<const ModPatch*> chosen;
  for (const ModPatch& patch : package.patches)
    if (selected(package, selection, patch)) chosen.push_back(&patch);
  // Stable, so patches with equal order keep their sequence from the package's table; the writes
  // are appended in this sequence.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const ModPatch* a, const ModPatch* b) { return a->order < b->order; });

  for (const ModPatch* patch : chosen) {
    ModPlanWrite w;
    w.target = patch->target;
    w.address = patch->address;
    w.expected = patch->expected;
    w.package = package.id;
    w.feature = patch->feature;
    const std::string prefix = package.id + "/" + patch->feature;

    // Literal form. Sparse fields take precedence: replace and replace_from_option are read only
    // when the patch has no fields.
    if (patch->fields.empty() && patch->replace_from_option.empty()) {
      w.replacement = patch->replace;
      writes.push_back(std::move(w));
      continue;
    }

    if (patch->fields.empty()) {
      const std::string text = mod_select_option_value(package, selection, patch->feature, patch->replace_from_option);
      // Compared as text and before encoding, so a patch left out at its default cannot raise an
      // encoding error.
      if (patch->omit_when_default) {
        const ModOption* option = mod_manifest_find_option(package.options, patch->feature, patch->replace_from_option);
        if (option && option->default_value == text) continue;
      }
      const std::optional<uint64_t> value =
          encoded_value(text, patch->replace_from_addend, patch->replace_from_encoding);
      bool ok = value.has_value();
      // Starting from the guard bytes makes the bytes around the encoded value write back what the
      // guard expects, so the replacement has the guard's length.
      w.replacement = w.expected;
      if (ok) {
        const bool mips = patch->replace_from_encoding == ModEncoding::mips_lui_ori_u32;
        // An instruction pair starts at the guard's first byte whatever offset the patch gives, so
        // the guard must hold at least 6 bytes: the second run covers bytes 4 and 5.
        const uint64_t at = mips ? 0 : patch->replace_from_offset;
        for (const Run& run : encode_runs(*value, patch->replace_from_encoding, at)) {
          if (!inside(run, w.replacement.size())) {
            ok = false;
            break;
          }
          std::copy(run.second.begin(), run.second.end(), w.replacement.begin() + run.first);
        }
      }
      if (!ok) {
        errors.push_back(prefix + ": could not encode replace_from option " + patch->replace_from_option);
        continue;
      }
      // A value that encodes to the expected bytes changes nothing and is dropped. With
      // omit_when_default the write stays, and with it its guard, because only the default text
      // leaves such a patch out.
      if (w.replacement == w.expected && !patch->omit_when_default) continue;
      writes.push_back(std::move(w));
      continue;
    }

    // Sparse patches are all or nothing: one option that does not encode drops the runs already
    // gathered from earlier fields too.
    bool failed = false;
    for (const ModPatchField& field : patch->fields) {
      std::vector<Run> runs;
      if (!field.replace.empty()) {
        runs.push_back({field.offset, field.replace});
      } else {
        const std::string text = mod_select_option_value(package, selection, patch->feature, field.option);
        const std::optional<uint64_t> value = encoded_value(text, field.addend, field.encoding);
        if (value) runs = encode_runs(*value, field.encoding, field.offset);
        // The value is tested first because all_of is true for an empty list, which is what runs
        // is when encoding failed.
        const bool fits = value && std::all_of(runs.begin(), runs.end(),
                                               [&](const Run& r) { return inside(r, w.expected.size()); });
        if (!fits) {
          errors.push_back(prefix + ": could not encode sparse field option " + field.option);
          failed = true;
          break;
        }
      }
      // A run equal to the guard bytes is dropped, but one that differs anywhere is kept whole:
      // over expected 10 20, a run of 10 21 keeps both bytes. The two halves of an instruction
      // pair are judged separately.
      for (Run& run : runs) {
        // A literal run outside the guard is kept unread, so the conflict
        // checks reject the write as malformed.
        if (inside(run, w.expected.size()) &&
            std::equal(run.second.begin(), run.second.end(), w.expected.begin() + run.first))
          continue;
        w.sparse_fields.push_back(ModPlanSparseField{run.first, std::move(run.second)});
      }
      if (failed) break;
    }
    // A patch without remaining runs must not be appended: empty sparse_fields marks a whole
    // write, and its replacement would be empty.
    if (failed || w.sparse_fields.empty()) continue;
    // Runs end up in ascending offset; those sharing an offset keep their table order, which is
    // also the order mod_plan_write_apply stores them in.
    std::stable_sort(w.sparse_fields.begin(), w.sparse_fields.end(),
                     [](const ModPlanSparseField& a, const ModPlanSparseField& b) { return a.offset < b.offset; });
    writes.push_back(std::move(w));
  }
}

}  // namespace TarnwheelV4
