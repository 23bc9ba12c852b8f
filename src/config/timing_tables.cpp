// [duzezez_timing] (a title-timing mode with two extra windows) and [timing]
// (the guest cycle scale and its RAM-predicate gate).
#include <fmt/format.h>

#include "config/config_values.h"
#include "config/runtime_settings_internal.h"

using namespace config_detail;

// The range is tested on the 64-bit value before the cast, so 61 or -1 ends in fail instead of
// being narrowed. The cast follows directly, so this relies on fail not returning.
uint32_t config_read_title_timing_field(const TomlValue& table, const std::string& key) {
  const int64_t v = toml_find(table, key).as_integer();
  if (!in_range(v, 0, 60)) fail(fmt::format("[duzezez_timing] {} out of range (0..60): {}", key, v));
  return static_cast<uint32_t>(v);
}

// Covers a full 32-bit field: 0xFFFFFFFF passes, while 0x100000000 is refused rather than wrapping
// to 0.
uint32_t config_read_gate_field(const TomlValue& table, const std::string& key) {
  const int64_t v = toml_find(table, key).as_integer();
  if (!in_range(v, 0, 0xFFFFFFFFull)) {
    fail(fmt::format("[timing] guest_cycle_scale_gate: {} must be 0..0xFFFFFFFF", key));
  }
  return static_cast<uint32_t>(v);
}

namespace {

// The error text in read_timing_tables spells this limit out as 8, so the two must change
// together.
constexpr size_t kMaxGatePredicates = 8;

CycleScaleGatePredicate read_gate_predicate(const TomlValue& t) {
  CycleScaleGatePredicate p;
  p.addr = config_read_gate_field(t, "addr");
  p.value = config_read_gate_field(t, "value");
  // Without their keys, size and mask keep the defaults of CycleScaleGatePredicate, and the check
  // below covers a default size too.
  if (find_key(t, "size")) p.size = config_read_gate_field(t, "size");
  if (find_key(t, "mask")) p.mask = config_read_gate_field(t, "mask");
  // Main RAM only (bits 23..28 clear; the segment prefix is free) and
  // naturally aligned, so the gate can read it with one guest access.
  const bool size_ok = p.size == 1 || p.size == 2 || p.size == 4;
  // With size 4 the alignment mask is 3, so 0x80012344 passes and 0x80012346 is refused because
  // bit 1 is set.
  if (!size_ok || (p.addr & (p.size - 1)) != 0 || (p.addr & 0x1F800000u) != 0) {
    fail("[timing] guest_cycle_scale_gate: addr must be an aligned main-RAM address and size 1, 2 or 4");
  }
  return p;
}

}  // namespace

namespace config_detail {

void read_timing_tables(GameRuntimeSettings& out, const TomlValue& root) {
  if (const TomlValue* t = find_key(root, "duzezez_timing")) {
    (void)t->as_table();
    out.has_title_timing = true;
    // Only the letter case is normalised here; the word is not compared with a list of modes.
    if (read_string(*t, "mode", out.title_timing_mode)) out.title_timing_mode = config_ascii_lower(out.title_timing_mode);
    if (find_key(*t, "extra_early")) out.title_extra_early = config_read_title_timing_field(*t, "extra_early");
    if (find_key(*t, "extra_late")) out.title_extra_late = config_read_title_timing_field(*t, "extra_late");
  }
  if (const TomlValue* t = find_key(root, "timing")) {
    (void)t->as_table();
    if (const TomlValue* v = find_key(*t, "guest_cycle_scale")) {
      const int64_t scale = v->as_integer();
      if (!in_range(scale, 1, 64)) fail("[timing] guest_cycle_scale must be 1..64");
      out.guest_cycle_scale = static_cast<uint32_t>(scale);
    }
    read_bool(*t, "guest_cycle_scale_gated", out.guest_cycle_scale_gated);
    if (const TomlValue* gate = find_key(*t, "guest_cycle_scale_gate")) {
      // A lone table counts as a list of one. The length is tested before the loop, so nine
      // entries fail before the first is read.
      if (gate->is_array()) {
        const auto& list = gate->as_array();
        if (list.size() > kMaxGatePredicates) fail("[timing] guest_cycle_scale_gate: at most 8 predicates");
        for (const TomlValue& p : list) out.guest_cycle_scale_gate.push_back(read_gate_predicate(p));
      } else {
        out.guest_cycle_scale_gate.push_back(read_gate_predicate(*gate));
      }
    }
  }
}

}  // namespace config_detail
