// Per-sector disc patches: the active plan's "disc_raw" and "disc_user"
// writes and overlays, applied to each sector in the read buffer. The writes
// of a sector are all compared with their expected bytes before any is
// applied; the first mismatch turns the disc plan off for the rest of the run.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "mods/mod_disc.h"
#include "mods/mod_disc_internal.h"
#include "mods/mod_launch.h"
#include "mods/mod_plan.h"

using TarnwheelV4::ModPlan;
using TarnwheelV4::ModPlanOverlay;
using TarnwheelV4::ModPlanWrite;
using TarnwheelV4::ModWriteTarget;

namespace {

bool g_plan_disabled = false;

constexpr uint64_t kRawBytes = 2352;
constexpr uint64_t kUserBytes = 2048;

// Copies the part of [pos, pos + n) that lies in the window [start, end).
void copy_into_window(uint8_t* buffer, uint64_t start, uint64_t end, uint64_t pos, const uint8_t* bytes, uint64_t n) {
  const uint64_t from = pos > start ? pos : start;
  const uint64_t to = pos + n < end ? pos + n : end;
  if (from < to) std::memcpy(buffer + (from - start), bytes + (from - pos), to - from);
}

// One pass over a sector in one form; false when a guard failed.
bool patch_pass(uint32_t lba, bool raw, uint8_t* buffer, uint64_t length) {
  const std::vector<uint64_t>* writes = mod_plan_sector_writes(raw, lba);
  const std::vector<uint64_t>* overlays = mod_plan_sector_overlays(raw, lba);
  if (!writes && !overlays) return true;
  const ModPlan& plan = mod_active_plan();
  const ModWriteTarget target = raw ? ModWriteTarget::disc_raw : ModWriteTarget::disc_user;
  const uint64_t start = uint64_t{lba} * length, end = start + length;
  auto in_window = [&](const ModPlanWrite& w) {
    return w.target == target && start <= w.address && w.address <= end && w.expected.size() <= end - w.address;
  };
  if (writes) {
    for (uint64_t i : *writes) {
      if (i >= plan.writes.size() || !in_window(plan.writes[i])) continue;
      const ModPlanWrite& w = plan.writes[i];
      const uint64_t at = w.address - start;
      if (std::memcmp(buffer + at, w.expected.data(), w.expected.size()) == 0) continue;
      std::fprintf(stderr,
                   "tarnwheel: disc mod plan %s rejected at LBA %" PRIu32 "+%" PRIu64
                   " (expected-byte guard failed; disc overlay disabled)\n",
                   mod_active_plan_fingerprint().c_str(), lba, at);
      g_plan_disabled = true;
      return false;
    }
    for (uint64_t i : *writes) {
      if (i >= plan.writes.size() || !in_window(plan.writes[i])) continue;
      const ModPlanWrite& w = plan.writes[i];
      if (w.sparse_fields.empty()) {
        copy_into_window(buffer, start, end, w.address, w.replacement.data(), w.replacement.size());
        continue;
      }
      for (const TarnwheelV4::ModPlanSparseField& f : w.sparse_fields)
        copy_into_window(buffer, start, end, w.address + f.offset, f.bytes.data(), f.bytes.size());
    }
  }
  if (overlays) {
    for (uint64_t i : *overlays) {
      if (i >= plan.overlays.size()) continue;
      const ModPlanOverlay& o = plan.overlays[i];
      if (o.target == target) copy_into_window(buffer, start, end, o.offset, o.payload.data(), o.payload.size());
    }
  }
  return true;
}

// Where a write's bytes end relative to its address: the furthest of its
// expected bytes, its replacement and its sparse fields (0 on overflow).
bool write_extent(const ModPlanWrite& w, uint64_t* extent) {
  uint64_t e = w.expected.size();
  if (w.sparse_fields.empty()) {
    if (w.replacement.size() > e) e = w.replacement.size();
  }
  for (const TarnwheelV4::ModPlanSparseField& f : w.sparse_fields) {
    if (f.offset > UINT64_MAX - f.bytes.size()) return false;
    if (f.offset + f.bytes.size() > e) e = f.offset + f.bytes.size();
  }
  if (w.address > UINT64_MAX - e) return false;
  *extent = e;
  return true;
}

}  // namespace

void mod_disc_plan_enable(void) { g_plan_disabled = false; }
int mod_disc_plan_disabled(void) { return g_plan_disabled ? 1 : 0; }

bool mod_disc_check_plan_writes(const ModPlan& plan, std::string* error) {
  for (const ModPlanWrite& w : plan.writes) {
    if (w.target == ModWriteTarget::main_exe) continue;
    const uint64_t sector_bytes = w.target == ModWriteTarget::disc_raw ? kRawBytes : kUserBytes;
    uint64_t extent = 0;
    const bool fits = write_extent(w, &extent) && w.address % sector_bytes + extent <= sector_bytes &&
                      w.address / sector_bytes <= UINT32_MAX;
    if (fits) continue;
    const uint64_t sector = w.address / sector_bytes;
    char text[256];
    std::snprintf(text, sizeof text,
                  ": %s write at byte %" PRIu64 " (%" PRIu64 " bytes) does not fit in sector %" PRIu64
                  " (bytes %" PRIu64 "..%" PRIu64 "); split it at the sector edge",
                  TarnwheelV4::mod_write_target_name(w.target), w.address, extent, sector, sector * sector_bytes,
                  (sector + 1) * sector_bytes - 1);
    if (error) *error = w.package + "/" + w.feature + text;
    return false;
  }
  return true;
}

int mod_disc_patch_sector(int lba, int raw, uint8_t* buffer, int length) {
  if (!mod_disc_layer_enabled()) return 0;
  mod_disc_patch_sector_apply(lba, raw, buffer, length);
  return 1;
}

void mod_disc_patch_sector_apply(int lba, int raw, uint8_t* buffer, int length) {
  if (lba < 0 || !buffer || !mod_catalog_is_open() || g_plan_disabled) return;
  if (raw ? length != static_cast<int>(kRawBytes) : length != static_cast<int>(kUserBytes)) return;
  const uint32_t sector = static_cast<uint32_t>(lba);
  if (raw) {
    if (!patch_pass(sector, true, buffer, kRawBytes)) return;
    // Mode 2 form 1: the user-form patches on its 2048 data bytes too.
    const bool form1 = buffer[15] == 2 && (buffer[18] & 0x20) == 0;
    if (!form1) return;
    buffer += 24;
  }
  patch_pass(sector, false, buffer, kUserBytes);
}
