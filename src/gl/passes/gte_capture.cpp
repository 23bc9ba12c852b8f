// GTE vertex capture: during a real frame a capture set records, for every
// perspective transform (RTPS, RTPT), the rotation and translation the game
// used; inside an in-between render pass it replays the same transform
// with that rotation and translation interpolated between the previous and
// the current real frame. The GTE executor puts its control registers back
// after a command whose hook answered nonzero.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "gl/passes/frame_interp.h"
#include "gte/gte.h"

namespace {
// Pairs the transforms recorded in a real frame with those of the frame before, then swaps in
// blended control registers when the same transform runs again inside a pass. The calls go record,
// end, replay: record swaps the buffers and arms the hook, end matches the current buffer against
// the previous one, and replay arms the hook again with a fraction. All sets share one armed slot,
// so arming a set displaces whichever was armed.
constexpr uint32_t kMaxRecords = 0x40000;
constexpr double kReplayAngle = 1.2;  // radians

struct GteRecord {
  uint64_t key;
  uint32_t ra, cmd;
  uint32_t inputs[6];  // VXY0, VZ0 (and VXY1, VZ1, VXY2, VZ2 for RTPT)
  uint32_t ctrl[8];    // rotation matrix and translation
  int32_t partner;     // index in the previous buffer, -1 none
};

enum Mode { kNone = 0, kRecord, kReplay };
}  // namespace

struct GteCaptureSet {
  uint32_t capacity;
  std::vector<GteRecord> previous, current;
  std::unordered_map<uint64_t, std::vector<uint32_t>> map;  // key -> positions in current
  std::vector<uint8_t> used;
  GteCaptureStats stats;
  Mode mode;
  double fraction;
};

namespace {
std::vector<GteCaptureSet*> g_registry;
GteCaptureSet* g_armed = nullptr;

bool rtpt(uint32_t cmd) { return (cmd & 0x3Fu) == 0x30u; }

// The hash only narrows the search: it drops the top three bits of ra, while same_transform
// compares ra whole, so a hit must still be checked.
uint64_t transform_key(uint32_t ra, uint32_t cmd, const uint32_t* inputs) {
  uint64_t h = 0x14650FB0739D0383ull ^ (ra & 0x1FFFFFFFu);
  auto mix = [&](uint32_t w) { h = (h ^ w) * 0x100000001B3ull; };
  mix(cmd);
  const int n = rtpt(cmd) ? 6 : 2;
  for (int i = 0; i < n; ++i) mix(inputs[i]);
  return h;
}

GteRecord read_record(const PsxCpuContext* ctx, uint32_t cmd) {
  GteRecord r;
  // Zeroing matters because RTPS fills only two of the six inputs and same_transform compares all
  // six bytewise.
  std::memset(&r, 0, sizeof r);
  r.ra = ctx->gpr[31];
  r.cmd = cmd;
  const int n = rtpt(cmd) ? 6 : 2;
  for (int i = 0; i < n; ++i) r.inputs[i] = ctx->gte_data[i];
  std::memcpy(r.ctrl, ctx->gte_ctrl, sizeof r.ctrl);
  r.key = transform_key(r.ra, cmd, r.inputs);
  r.partner = -1;
  return r;
}

// Rotation elements (4.12) of control registers 0..4.
void rotation_of(const uint32_t ctrl[8], int16_t m[9]) {
  for (int i = 0; i < 9; ++i) {
    const uint32_t w = ctrl[i / 2];
    m[i] = static_cast<int16_t>(i & 1 ? w >> 16 : w & 0xFFFFu);
  }
}
// Inverse of rotation_of. The uint16_t cast keeps a negative low element from setting bits of its
// neighbour, and the ninth element is sign-extended over its whole word.
void rotation_into(const int16_t m[9], uint32_t ctrl[8]) {
  for (int i = 0; i < 4; ++i)
    ctrl[i] = (static_cast<uint16_t>(m[2 * i])) | (static_cast<uint32_t>(static_cast<uint16_t>(m[2 * i + 1])) << 16);
  ctrl[4] = static_cast<uint32_t>(static_cast<int32_t>(m[8]));
}

bool same_transform(const GteRecord& a, const GteRecord& b) {
  return a.ra == b.ra && a.cmd == b.cmd && std::memcmp(a.inputs, b.inputs, sizeof a.inputs) == 0;
}

// A record and its previous-frame partner: the same transform, and both
// rotations orthonormal with an angle between them that a fraction of a
// frame can plausibly cover.
bool partner_ok(const GteRecord& prev, const GteRecord& cur, int16_t out[9], double t) {
  if (!same_transform(prev, cur)) return false;
  int16_t a[9], b[9];
  rotation_of(prev.ctrl, a);
  rotation_of(cur.ctrl, b);
  return frame_interp_slerp(a, b, t, kReplayAngle, out) != 0;
}

void arm(GteCaptureSet* set) {
  g_armed = set;
  psx_gte_transform_hook = frame_interp_gte_hook;
}

void clear_set(GteCaptureSet* set) {
  if (g_armed == set) {
    g_armed = nullptr;
    psx_gte_transform_hook = nullptr;
  }
  set->previous.clear();
  set->current.clear();
  set->map.clear();
  set->used.clear();
  set->stats = GteCaptureStats{};
  set->mode = kNone;
  set->fraction = 0;
}
}  // namespace

void frame_interp_reset_captures(void) {
  for (GteCaptureSet* set : g_registry) clear_set(set);
  g_armed = nullptr;
  psx_gte_transform_hook = nullptr;
}

GteCaptureSet* frame_interp_capture_create(uint32_t capacity) {
  if (capacity == 0 || capacity > kMaxRecords) return nullptr;
  auto* set = new GteCaptureSet();
  set->capacity = capacity;
  set->current.reserve(capacity);
  set->previous.reserve(capacity);
  set->mode = kNone;
  set->fraction = 1.0;
  g_registry.push_back(set);
  return set;
}

void frame_interp_capture_destroy(GteCaptureSet* set) {
  if (!set) return;
  if (g_armed == set) {
    g_armed = nullptr;
    psx_gte_transform_hook = nullptr;
  }
  g_registry.erase(std::remove(g_registry.begin(), g_registry.end(), set), g_registry.end());
  delete set;
}

void frame_interp_capture_clear(GteCaptureSet* set) {
  if (set) clear_set(set);
}

void frame_interp_capture_record(GteCaptureSet* set) {
  if (!set || render_pass_active()) return;
  // Swapping turns last frame's records into the previous buffer without copying them. The map
  // holds positions in current, so it has to be emptied along with it.
  std::swap(set->previous, set->current);
  set->current.clear();
  set->map.clear();
  set->used.clear();
  // The overflow count starts again here, so an overfull frame stops pairing for that frame only.
  set->stats = GteCaptureStats{};
  set->mode = kRecord;
  arm(set);
}

void frame_interp_capture_disarm(GteCaptureSet* set) {
  if (!set) return;
  if (g_armed == set) {
    g_armed = nullptr;
    psx_gte_transform_hook = nullptr;
  }
}

void frame_interp_capture_end(GteCaptureSet* set, uint32_t frames) {
  if (!set) return;
  frame_interp_capture_disarm(set);
  set->mode = kNone;
  // Leaving here keeps the map as record emptied it, so a later replay finds nothing and the
  // game's registers stand.
  if (frames < 1 || frames > 8 || set->previous.empty() || set->stats.overflowed) return;
  set->map.clear();
  std::unordered_map<uint64_t, std::vector<uint32_t>> earlier;
  for (uint32_t i = 0; i < set->previous.size(); ++i) earlier[set->previous[i].key].push_back(i);
  std::unordered_map<uint64_t, size_t> taken;
  for (uint32_t i = 0; i < set->current.size(); ++i) {
    GteRecord& r = set->current[i];
    set->map[r.key].push_back(i);
    auto it = earlier.find(r.key);
    if (it == earlier.end()) continue;
    // Repeats of one key pair up in order of occurrence: with three now and two before, the first
    // two find partners and the third keeps -1.
    size_t& next = taken[r.key];
    if (next < it->second.size()) r.partner = static_cast<int32_t>(it->second[next++]);
  }
  set->used.assign(set->current.size(), 0);
}

void frame_interp_capture_replay(GteCaptureSet* set, uint32_t phase) {
  if (!set || !render_pass_active()) return;
  std::fill(set->used.begin(), set->used.end(), 0);
  set->fraction = std::min<uint32_t>(phase, 0x10000u) / 65536.0;
  set->mode = kReplay;
  arm(set);
}

void frame_interp_capture_stats(const GteCaptureSet* set, GteCaptureStats* out) {
  if (set && out) *out = set->stats;
}

int frame_interp_gte_hook(PsxCpuContext* ctx, uint32_t cmd) {
  GteCaptureSet* set = g_armed;
  if (!set || ((cmd & 0x3Fu) != 0x01u && !rtpt(cmd))) return 0;
  const bool in_pass = render_pass_active() != 0;
  // Replay stays armed when a pass ends; the first transform outside a pass lands here and disarms
  // it.
  if (set->mode == kReplay && !in_pass) {
    frame_interp_capture_disarm(set);
    return 0;
  }
  if (set->mode == kRecord && !in_pass) {
    // Surplus transforms are counted, not stored, and a nonzero count makes
    // frame_interp_capture_end skip pairing.
    if (set->current.size() >= set->capacity) {
      ++set->stats.overflowed;
      return 0;
    }
    set->current.push_back(read_record(ctx, cmd));
    ++set->stats.recorded;
    return 0;
  }
  // A recording set gets this far only inside a pass, whose transforms must not enter the capture.
  if (set->mode != kReplay) return 0;
  const GteRecord now = read_record(ctx, cmd);
  auto it = set->map.find(now.key);
  if (it == set->map.end()) return 0;
  for (uint32_t pos : it->second) {
    if (set->used[pos]) continue;
    const GteRecord& r = set->current[pos];
    // The registers must equal those captured in the real frame, so a transform that the pass set
    // up differently keeps its own values.
    if (!same_transform(r, now) || std::memcmp(r.ctrl, now.ctrl, sizeof r.ctrl) != 0) continue;
    // Marked even when there is no partner, so the next identical transform moves on to the next
    // record.
    set->used[pos] = 1;
    if (r.partner < 0) return 0;
    const GteRecord& p = set->previous[static_cast<uint32_t>(r.partner)];
    int16_t m[9];
    // The partner was chosen by hash alone; the full comparison happens here, together with the
    // test of the rotations.
    if (!partner_ok(p, r, m, set->fraction)) return 0;
    uint32_t ctrl[8];
    rotation_into(m, ctrl);
    for (int i = 0; i < 3; ++i) {
      // The subtraction needs 64 bits because two 32-bit translations can differ by more than an
      // int32_t holds. From 100 to -50 at 0.25 the step is -37.5, which llround takes to -38,
      // giving 62.
      const int64_t a = static_cast<int32_t>(p.ctrl[5 + i]), b = static_cast<int32_t>(r.ctrl[5 + i]);
      ctrl[5 + i] = static_cast<uint32_t>(static_cast<int32_t>(a + static_cast<int64_t>(
                                                                  std::llround(set->fraction * double(b - a)))));
    }
    std::memcpy(ctx->gte_ctrl, ctrl, sizeof ctrl);
    ++set->stats.replayed;
    return 1;
  }
  return 0;
}
