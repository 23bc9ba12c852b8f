// The active plan's writes into the game's executable in guest memory:
// applied whole or not at all when the game reaches its entry address, and
// again after a save state was loaded, each time behind the expected-byte
// guard.
#include <cstdio>
#include <map>

#include "mods/mod_launch.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"

using namespace TarnwheelV4;

namespace {

bool is_exe(const ModPlanWrite& w) { return w.target == ModWriteTarget::main_exe; }

uint32_t guest_byte(uint32_t address) {
  const ModGuestLinks& links = mod_guest_links();
  return links.read8 ? links.read8(address) & 0xFFu : 0u;
}

void store_bytes(uint32_t address, const std::vector<uint8_t>& bytes) {
  const ModGuestLinks& links = mod_guest_links();
  if (links.host_write8)
    for (size_t i = 0; i < bytes.size(); ++i) links.host_write8(address + static_cast<uint32_t>(i), bytes[i]);
  if (links.mark_dirty && !bytes.empty())
    links.mark_dirty(address & 0x1FFFFFFFu, static_cast<uint32_t>(bytes.size()));
}

// The first guest address whose byte differs from the write's expected
// byte (and, with a plan map, from the byte the plan puts there); false
// when every byte passes.
bool guard_fails(const ModPlanWrite& w, const std::map<uint32_t, uint8_t>* planned, uint32_t* where) {
  const uint32_t base = static_cast<uint32_t>(w.address);
  for (size_t i = 0; i < w.expected.size(); ++i) {
    const uint32_t a = base + static_cast<uint32_t>(i);
    const uint32_t b = guest_byte(a);
    if (b == w.expected[i]) continue;
    if (planned) {
      auto it = planned->find(a);
      if (it != planned->end() && it->second == b) continue;
    }
    *where = a;
    return true;
  }
  return false;
}

// Guest address -> the byte the plan's executable writes leave there.
std::map<uint32_t, uint8_t> planned_bytes(const ModPlan& plan) {
  std::map<uint32_t, uint8_t> out;
  for (const ModPlanWrite& w : plan.writes) {
    if (!is_exe(w)) continue;
    const uint32_t base = static_cast<uint32_t>(w.address);
    if (w.sparse_fields.empty()) {
      for (size_t i = 0; i < w.replacement.size(); ++i) out[base + static_cast<uint32_t>(i)] = w.replacement[i];
      continue;
    }
    for (const ModPlanSparseField& f : w.sparse_fields)
      for (size_t j = 0; j < f.bytes.size(); ++j)
        out[base + static_cast<uint32_t>(f.offset) + static_cast<uint32_t>(j)] = f.bytes[j];
  }
  return out;
}

}  // namespace

void mod_plan_write_apply(const ModPlanWrite& w) {
  const uint32_t base = static_cast<uint32_t>(w.address);
  if (w.sparse_fields.empty()) {
    store_bytes(base, w.replacement);
    return;
  }
  for (const ModPlanSparseField& f : w.sparse_fields) store_bytes(base + static_cast<uint32_t>(f.offset), f.bytes);
}

extern "C" uint32_t mod_plan_entry_pending(void) {
  const ModRuntimeState& s = mod_runtime_state();
  return s.catalog_open && !s.entry_applied ? s.entry_address : 0xFFFFFFFFu;
}

extern "C" int32_t mod_plan_apply_at_entry(uint32_t pc) {
  ModRuntimeState& s = mod_runtime_state();
  if (!s.catalog_open || s.entry_applied || (pc & 0x1FFFFFFFu) != s.entry_address) return 0;
  const ModPlan& plan = s.active_plan;
  for (const ModPlanWrite& w : plan.writes) {
    uint32_t where = 0;
    if (!is_exe(w) || !guard_fails(w, nullptr, &where)) continue;
    std::fprintf(stderr, "tarnwheel: mod plan %s rejected at 0x%08X (expected-byte guard failed; booting unmodified)\n",
                 mod_active_plan_fingerprint().c_str(), where);
    s.entry_applied = true;
    s.entry_rejected = true;
    return 0;
  }
  s.entry_applied = true;
  if (plan.writes.empty()) return 0;
  for (const ModPlanWrite& w : plan.writes)
    if (is_exe(w)) mod_plan_write_apply(w);
  std::printf("tarnwheel: applied mod plan %s\n", mod_active_plan_fingerprint().c_str());
  std::fflush(stdout);
  return 1;
}

void mod_plan_reapply_after_restore(void) {
  ModRuntimeState& s = mod_runtime_state();
  if (!s.catalog_open || !s.active_plan.ok || s.own_view) return;
  const ModPlan& plan = s.active_plan;
  // Memory that failed the guard at the entry address is checked again
  // rather than written over: the restored bytes may be those that failed.
  if (!s.entry_applied || s.entry_rejected) {
    const std::map<uint32_t, uint8_t> planned = planned_bytes(plan);
    for (const ModPlanWrite& w : plan.writes) {
      uint32_t where = 0;
      if (!is_exe(w) || !guard_fails(w, &planned, &where)) continue;
      std::fprintf(stderr, "tarnwheel: mod plan %s rejected after savestate restore at 0x%08X (expected-byte guard failed)\n",
                   mod_active_plan_fingerprint().c_str(), where);
      return;
    }
  }
  bool applied = false;
  for (const ModPlanWrite& w : plan.writes) {
    if (!is_exe(w)) continue;
    mod_plan_write_apply(w);
    applied = true;
  }
  s.entry_applied = true;
  for (const ModActiveFeature& f : plan.active_features) {
    s.current_feature = &f;
    mod_registry_run_restore_hook(f.id);
    s.current_feature = nullptr;
  }
  if (applied) {
    std::printf("tarnwheel: reapplied mod plan %s after savestate restore\n", mod_active_plan_fingerprint().c_str());
    std::fflush(stdout);
  }
}
