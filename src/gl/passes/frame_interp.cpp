// Guest-state frame interpolation (see frame_interp.h).
#include "gl/passes/frame_interp.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "mods/mod_runtime_state.h"
#include "gl/framegen/framegen_internal.h"

// Captures of one frame. The array has room for the set's capacity; valid stays 0 until
// frame_interp_begin_frame first uses the buffer, and sorted means ordered by address and type
// with one entry for each pair.
struct FrameInterpBuffer {
  FrameInterpEntry* e;
  uint32_t count, frame;
  int valid, sorted;
};

// Two buffers swap roles each frame, with current as the index of the newer one. The matches hold
// positions in the sorted buffers, so they last only until the next frame begins or matching runs
// again.
struct FrameInterpSet {
  uint32_t capacity;
  FrameInterpBuffer buf[2];
  int current;
  uint32_t (*matches)[2];  // previous index, current index
  uint32_t match_count;
  uint32_t frames_between;
  FrameInterpCounters counters;
};

namespace {
constexpr double kPi = 3.14159265358979323846;

// ---- Guest memory -------------------------------------------------------------------

// Through the mod host's guarded accessors: inside an observer hook the
// reads have no side effect and the writes are dropped.
uint32_t read32(uint32_t address) { return mod_guest_read32(address); }
int16_t read16(uint32_t address) { return static_cast<int16_t>(mod_guest_read16(address)); }

FrameInterpValue read_value(uint8_t type, uint32_t a) {
  FrameInterpValue v;
  std::memset(&v, 0, sizeof v);
  switch (type) {
    case FRAME_INTERP_MATRIX_TRANSLATION:
    case FRAME_INTERP_TRANSLATION_ONLY:
      // The nine halfwords take 18 bytes and the translation starts at offset 20, so bytes 18 and
      // 19 are neither read here nor written by write_value.
      for (int i = 0; i < 9; ++i) v.m[i] = read16(a + 2 * i);
      for (int i = 0; i < 3; ++i) v.v[i] = static_cast<int32_t>(read32(a + 20 + 4 * i));
      break;
    case FRAME_INTERP_VECTOR32:
      for (int i = 0; i < 3; ++i) v.v[i] = static_cast<int32_t>(read32(a + 4 * i));
      break;
    case FRAME_INTERP_VECTOR16:
    case FRAME_INTERP_ANGLES12:
      for (int i = 0; i < 3; ++i) v.v[i] = read16(a + 2 * i);
      break;
    case FRAME_INTERP_WORD:
      v.v[0] = static_cast<int32_t>(read32(a));
      break;
    case FRAME_INTERP_MATRIX:
      for (int i = 0; i < 9; ++i) v.m[i] = read16(a + 2 * i);
      break;
  }
  return v;
}

// Stores as host stores through the mod host: inside a pass they land in
// the pass's sandbox and the restore undoes them.
void write_value(uint8_t type, uint32_t a, const FrameInterpValue& v) {
  switch (type) {
    case FRAME_INTERP_MATRIX_TRANSLATION:
      for (int i = 0; i < 9; ++i) mod_guest_write16(a + 2 * i, static_cast<uint16_t>(v.m[i]));
      [[fallthrough]];
    // The matrix case falls through to share these translation stores. The translation-only type
    // arrives here directly and leaves the guest's matrix as it is, although read_value captured
    // it.
    case FRAME_INTERP_TRANSLATION_ONLY:
      for (int i = 0; i < 3; ++i) mod_guest_write32(a + 20 + 4 * i, static_cast<uint32_t>(v.v[i]));
      break;
    case FRAME_INTERP_VECTOR32:
      for (int i = 0; i < 3; ++i) mod_guest_write32(a + 4 * i, static_cast<uint32_t>(v.v[i]));
      break;
    case FRAME_INTERP_VECTOR16:
    case FRAME_INTERP_ANGLES12:
      for (int i = 0; i < 3; ++i) mod_guest_write16(a + 2 * i, static_cast<uint16_t>(v.v[i]));
      break;
    case FRAME_INTERP_WORD:
      mod_guest_write32(a, static_cast<uint32_t>(v.v[0]));
      break;
    case FRAME_INTERP_MATRIX:
      for (int i = 0; i < 9; ++i) mod_guest_write16(a + 2 * i, static_cast<uint16_t>(v.m[i]));
      break;
  }
}

// ---- Rotations -------------------------------------------------------------------------

struct Quat {
  double w, x, y, z;
};

double determinant(const double r[9]) {
  return r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) + r[2] * (r[3] * r[7] - r[4] * r[6]);
}

// Divides by the largest usable component: the trace branch when w is large, otherwise the largest
// diagonal element. That keeps s well above zero for a rotation; the identity has trace 3, s 4 and
// w 1. The input must be a proper rotation, which quat_pair arranges for mirrored matrices.
Quat to_quat(const double r[9]) {
  Quat q;
  const double tr = r[0] + r[4] + r[8];
  if (tr > 0) {
    const double s = std::sqrt(tr + 1.0) * 2;
    q = {0.25 * s, (r[7] - r[5]) / s, (r[2] - r[6]) / s, (r[3] - r[1]) / s};
  } else if (r[0] > r[4] && r[0] > r[8]) {
    const double s = std::sqrt(1.0 + r[0] - r[4] - r[8]) * 2;
    q = {(r[7] - r[5]) / s, 0.25 * s, (r[1] + r[3]) / s, (r[2] + r[6]) / s};
  } else if (r[4] > r[8]) {
    const double s = std::sqrt(1.0 + r[4] - r[0] - r[8]) * 2;
    q = {(r[2] - r[6]) / s, (r[1] + r[3]) / s, 0.25 * s, (r[5] + r[7]) / s};
  } else {
    const double s = std::sqrt(1.0 + r[8] - r[0] - r[4]) * 2;
    q = {(r[3] - r[1]) / s, (r[2] + r[6]) / s, (r[5] + r[7]) / s, 0.25 * s};
  }
  // Fixed-point rows are only roughly unit length, so the result is scaled back to a unit
  // quaternion before angles are taken from it.
  const double n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  return {q.w / n, q.x / n, q.y / n, q.z / n};
}

void from_quat(const Quat& q, double r[9]) {
  const double v[4] = {q.w, q.x, q.y, q.z};
  framegen::quat_matrix(v, r);
}

// In this format 4096 stands for 1.0. Clamping comes before the cast so that a value beyond the
// 16-bit range saturates instead of overflowing.
int16_t to_fixed(double v) {
  return static_cast<int16_t>(std::clamp(std::nearbyint(v * 4096.0), -32768.0, 32767.0));
}

// The two rotations as unit quaternions (improper pairs with their last
// rows negated); false when the determinants differ in sign. *negated
// tells whether the last rows were negated.
bool quat_pair(const int16_t a[9], const int16_t b[9], Quat* qa, Quat* qb, bool* negated) {
  double ra[9], rb[9];
  for (int i = 0; i < 9; ++i) {
    ra[i] = a[i] / 4096.0;
    rb[i] = b[i] / 4096.0;
  }
  const double da = determinant(ra), db = determinant(rb);
  // No rotation leads from a matrix to a mirrored one, so such a pair has no path to interpolate
  // along.
  if ((da < 0) != (db < 0)) return false;
  *negated = da < 0;
  if (*negated)
    for (int i = 6; i < 9; ++i) {
      ra[i] = -ra[i];
      rb[i] = -rb[i];
    }
  *qa = to_quat(ra);
  *qb = to_quat(rb);
  return true;
}

// Gives the rotation angle between the two, from 0 to pi. The absolute value is needed because q
// and -q are the same rotation, and the cap at 1 keeps rounding from making acos return NaN. A
// quarter turn has d near 0.707 and gives pi/2.
double quat_angle(const Quat& a, const Quat& b) {
  const double d = std::min(1.0, std::fabs(a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z));
  return 2 * std::acos(d);
}

bool elements_close(const int16_t a[9], const int16_t b[9]) {
  for (int i = 0; i < 9; ++i)
    if (std::abs(int(a[i]) - int(b[i])) > 4096) return false;
  return true;
}

// The difference is taken in 64 bits because two int32 values can lie almost 2^32 apart. With t
// from 0 to 1 the result stays between a and b; 10 and 20 at 0.3 give 13.
int32_t lerp_round(int64_t a, int64_t b, double t) {
  return static_cast<int32_t>(a + static_cast<int64_t>(std::nearbyint(t * static_cast<double>(b - a))));
}

// Takes the short way round a turn of 4096 units, with a result from -2047 to 2048. Going from
// 4000 to 100 is a difference of -3900, which becomes 196.
int wrap12(int d) { return ((d + 2047) & 0xFFF) - 2047; }

double distance3(const int32_t a[3], const int32_t b[3]) {
  double s = 0;
  for (int i = 0; i < 3; ++i) {
    const double d = double(b[i]) - double(a[i]);
    s += d * d;
  }
  return std::sqrt(s);
}

// The matching test of one rotation pair.
bool rotation_close(const int16_t a[9], const int16_t b[9], double max_angle) {
  if (frame_interp_orthonormal(a) && frame_interp_orthonormal(b)) {
    Quat qa, qb;
    bool neg = false;
    // A mirrored pair gets 2 pi, more than quat_angle can return, so the default limit of pi
    // rejects it. Matrices that are not orthonormal skip the angle and are compared element by
    // element.
    const double angle = quat_pair(a, b, &qa, &qb, &neg) ? quat_angle(qa, qb) : 2 * kPi;
    return angle <= max_angle;
  }
  return elements_close(a, b);
}

bool entry_less(const FrameInterpEntry& x, const FrameInterpEntry& y) {
  if (x.address != y.address) return x.address < y.address;
  if (x.type != y.type) return x.type < y.type;
  return x.seq < y.seq;
}

// Sorts by (address, type, seq) and keeps the last capture of each
// address and type.
void sort_buffer(FrameInterpBuffer& b) {
  if (b.sorted) return;
  std::stable_sort(b.e, b.e + b.count, entry_less);
  uint32_t out = 0;
  for (uint32_t i = 0; i < b.count; ++i) {
    // The write position never passes the read position, so the entries can be compacted in place.
    if (out > 0 && b.e[out - 1].address == b.e[i].address && b.e[out - 1].type == b.e[i].type)
      b.e[out - 1] = b.e[i];
    else
      b.e[out++] = b.e[i];
  }
  b.count = out;
  b.sorted = 1;
}

bool pair_passes(const FrameInterpEntry& p, const FrameInterpEntry& c, double limit, double max_angle) {
  const FrameInterpValue &a = p.value, &b = c.value;
  switch (c.type) {
    case FRAME_INTERP_MATRIX_TRANSLATION:
      return distance3(a.v, b.v) <= limit && rotation_close(a.m, b.m, max_angle);
    case FRAME_INTERP_MATRIX:
      return rotation_close(a.m, b.m, max_angle);
    case FRAME_INTERP_TRANSLATION_ONLY:
    case FRAME_INTERP_VECTOR32:
    case FRAME_INTERP_VECTOR16:
      return distance3(a.v, b.v) <= limit;
    case FRAME_INTERP_ANGLES12: {
      // Converts radians to 4096ths of a turn: pi/2 becomes 1024. The default limit of pi becomes
      // 2048, the largest wrapped difference, so it rejects nothing.
      const double bound = max_angle * 4096.0 / (2 * kPi);
      for (int i = 0; i < 3; ++i)
        if (std::abs(wrap12(b.v[i] - a.v[i])) > bound) return false;
      return true;
    }
    case FRAME_INTERP_WORD:
      return std::fabs(double(b.v[0]) - double(a.v[0])) <= limit;
  }
  return false;
}

FrameInterpValue interpolate(uint8_t type, const FrameInterpValue& a, const FrameInterpValue& b, double t) {
  // Starting from the current value means that whatever cannot be blended below snaps to the newer
  // frame.
  FrameInterpValue r = b;
  switch (type) {
    case FRAME_INTERP_MATRIX_TRANSLATION:
    case FRAME_INTERP_MATRIX:
      // The limit of 2 pi switches off the angle test, since matching has already applied the real
      // one. On failure the slerp leaves r.m untouched, so it still holds b; only matrices that
      // are not orthonormal and have close elements are then blended linearly.
      if (!frame_interp_slerp(a.m, b.m, t, 2 * kPi, r.m)) {
        const bool ortho = frame_interp_orthonormal(a.m) && frame_interp_orthonormal(b.m);
        if (!ortho && elements_close(a.m, b.m))
          for (int i = 0; i < 9; ++i) r.m[i] = static_cast<int16_t>(lerp_round(a.m[i], b.m[i], t));
      }
      if (type == FRAME_INTERP_MATRIX) break;
      [[fallthrough]];
    case FRAME_INTERP_TRANSLATION_ONLY:
    case FRAME_INTERP_VECTOR32:
    case FRAME_INTERP_VECTOR16:
      for (int i = 0; i < 3; ++i) r.v[i] = lerp_round(a.v[i], b.v[i], t);
      break;
    case FRAME_INTERP_ANGLES12:
      for (int i = 0; i < 3; ++i)
        r.v[i] = (a.v[i] + static_cast<int32_t>(std::nearbyint(t * wrap12(b.v[i] - a.v[i])))) & 0xFFF;
      break;
    case FRAME_INTERP_WORD:
      r.v[0] = lerp_round(a.v[0], b.v[0], t);
      break;
  }
  return r;
}

FrameInterpBuffer& cur(FrameInterpSet* s) { return s->buf[s->current]; }
FrameInterpBuffer& prev(FrameInterpSet* s) { return s->buf[s->current ^ 1]; }
}  // namespace

// Accepts rows whose length is within 4 percent of 4096 and whose dot products stay within 4
// percent of 4096 squared. The slack leaves room for fixed-point rounding, while scaled or sheared
// matrices beyond it go to the element-wise path.
int frame_interp_orthonormal(const int16_t m[9]) {
  for (int r = 0; r < 3; ++r) {
    const double len = std::sqrt(double(m[3 * r]) * m[3 * r] + double(m[3 * r + 1]) * m[3 * r + 1] +
                                 double(m[3 * r + 2]) * m[3 * r + 2]);
    if (std::fabs(len - 4096.0) > 163.84) return 0;
  }
  for (int r = 0; r < 3; ++r)
    for (int s = r + 1; s < 3; ++s) {
      const double dot = double(m[3 * r]) * m[3 * s] + double(m[3 * r + 1]) * m[3 * s + 1] +
                         double(m[3 * r + 2]) * m[3 * s + 2];
      if (std::fabs(dot) > 671088.64) return 0;
    }
  return 1;
}

// Writes out only on success, after both inputs have been converted, so out may be the same array
// as a or b. The limit applies to the full rotation angle in radians, not to theta, which is half
// of it.
int frame_interp_slerp(const int16_t a[9], const int16_t b[9], double t, double max_angle, int16_t out[9]) {
  if (!frame_interp_orthonormal(a) || !frame_interp_orthonormal(b)) return 0;
  Quat qa, qb;
  bool neg = false;
  if (!quat_pair(a, b, &qa, &qb, &neg)) return 0;
  if (quat_angle(qa, qb) > max_angle) return 0;
  double dot = qa.w * qb.w + qa.x * qb.x + qa.y * qb.y + qa.z * qb.z;
  // Flipping one quaternion keeps its rotation but selects the shorter arc; without it the blend
  // could turn the long way round.
  if (dot < 0) {
    qb = {-qb.w, -qb.x, -qb.y, -qb.z};
    dot = -dot;
  }
  const double theta = std::acos(std::min(1.0, dot));
  double wa = 1 - t, wb = t;
  // Near zero both sines vanish and the quotient breaks down, so the linear weights stay. For a
  // quarter turn at t 0.5, theta is 45 degrees and both weights are about 0.541, which gives an
  // eighth of a turn.
  if (theta > 1e-6) {
    wa = std::sin((1 - t) * theta) / std::sin(theta);
    wb = std::sin(t * theta) / std::sin(theta);
  }
  Quat q = {wa * qa.w + wb * qb.w, wa * qa.x + wb * qb.x, wa * qa.y + wb * qb.y, wa * qa.z + wb * qb.z};
  const double n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  q = {q.w / n, q.x / n, q.y / n, q.z / n};
  double r[9];
  from_quat(q, r);
  // Undoes the row negation made by quat_pair, so a mirrored pair yields a mirrored result.
  if (neg)
    for (int i = 6; i < 9; ++i) r[i] = -r[i];
  for (int i = 0; i < 9; ++i) out[i] = to_fixed(r[i]);
  return 1;
}

FrameInterpSet* frame_interp_set_create(uint32_t capacity) {
  if (capacity == 0) return nullptr;
  auto* s = static_cast<FrameInterpSet*>(std::calloc(1, sizeof(FrameInterpSet)));
  if (!s) return nullptr;
  s->capacity = capacity;
  s->buf[0].e = static_cast<FrameInterpEntry*>(std::calloc(capacity, sizeof(FrameInterpEntry)));
  s->buf[1].e = static_cast<FrameInterpEntry*>(std::calloc(capacity, sizeof(FrameInterpEntry)));
  // One slot per entry is enough, because matching pairs each current entry at most once.
  s->matches = static_cast<uint32_t(*)[2]>(std::calloc(capacity, sizeof(uint32_t[2])));
  // The zeroed set lets frame_interp_set_free clean up after a partial failure, as freeing a null
  // pointer does nothing.
  if (!s->buf[0].e || !s->buf[1].e || !s->matches) {
    frame_interp_set_free(s);
    return nullptr;
  }
  return s;
}

void frame_interp_set_free(FrameInterpSet* s) {
  if (!s) return;
  std::free(s->buf[0].e);
  std::free(s->buf[1].e);
  std::free(s->matches);
  std::free(s);
}

void frame_interp_stats_clear(FrameInterpSet* s) {
  if (s) s->counters = FrameInterpCounters{};
}
FrameInterpCounters frame_interp_counters(const FrameInterpSet* s) { return s ? s->counters : FrameInterpCounters{}; }

// Must come before the frame's captures. The swap turns the last frame into the previous one and
// reuses the older buffer; the old matches are dropped because their indices refer to the former
// roles.
void frame_interp_begin_frame(FrameInterpSet* s, uint32_t frame) {
  if (!s) return;
  s->current ^= 1;
  FrameInterpBuffer& b = cur(s);
  b.count = 0;
  b.frame = frame;
  b.valid = 1;
  b.sorted = 0;
  s->match_count = 0;
  s->frames_between = 0;
}

int32_t frame_interp_capture(FrameInterpSet* s, uint8_t type, uint32_t address, uint32_t tag) {
  if (!s || type < 1 || type > 7) return 0;
  FrameInterpBuffer& b = cur(s);
  // Before the first frame begins the buffer is not valid, and captures are refused without being
  // counted as overflows.
  if (!b.valid) return 0;
  if (b.count >= s->capacity) {
    ++s->counters.overflows;
    return 0;
  }
  FrameInterpEntry& e = b.e[b.count];
  e.address = address;
  e.tag = tag;
  e.seq = b.count;
  e.type = type;
  e.value = read_value(type, address);
  ++b.count;
  b.sorted = 0;
  ++s->counters.captures;
  return 1;
}

// Call it after the frame's captures and before applying. Each current entry left after sorting
// ends up as matched, rejected or unpaired, so those three add up to entries.
uint32_t frame_interp_match(FrameInterpSet* s, const FrameInterpLimits* limits, FrameInterpMatchStats* out) {
  FrameInterpMatchStats st{};
  if (!s) {
    if (out) *out = st;
    return 0;
  }
  FrameInterpBuffer& c = cur(s);
  FrameInterpBuffer& p = prev(s);
  sort_buffer(c);
  s->match_count = 0;
  st.entries = c.count;
  // Unsigned subtraction survives a wrapping frame number: 1 after 0xFFFFFFFF gives 2. A number
  // that goes backwards gives a huge gap, which the test below refuses along with gaps above 8.
  const uint32_t dt = c.frame - p.frame;
  st.dt = dt;
  s->frames_between = dt;
  if (!p.valid || !c.valid || dt == 0 || dt > 8) {
    st.unpaired = c.count;
    if (out) *out = st;
    return 0;
  }
  sort_buffer(p);
  // The movement limit grows with the gap, so 50 per frame allows 100 over two frames, while the
  // angle limit does not. A missing or non-positive limit means unlimited movement and an angle of
  // pi.
  const double move = limits && limits->max_move > 0 ? limits->max_move * dt : INFINITY;
  const double angle = limits && limits->max_angle > 0 ? limits->max_angle : kPi;
  uint32_t i = 0, j = 0;
  while (j < c.count) {
    // Both lists are sorted by address and type, so one forward pass is enough: i never has to
    // move back as j advances. An equal address and type with another tag counts as unpaired and
    // its values are not compared.
    while (i < p.count && (p.e[i].address < c.e[j].address ||
                           (p.e[i].address == c.e[j].address && p.e[i].type < c.e[j].type)))
      ++i;
    const bool same = i < p.count && p.e[i].address == c.e[j].address && p.e[i].type == c.e[j].type &&
                      p.e[i].tag == c.e[j].tag;
    if (!same) {
      ++st.unpaired;
    } else if (pair_passes(p.e[i], c.e[j], move, angle)) {
      s->matches[s->match_count][0] = i;
      s->matches[s->match_count][1] = j;
      ++s->match_count;
    } else {
      ++st.rejected;
    }
    ++j;
  }
  st.matched = s->match_count;
  s->counters.matched += st.matched;
  s->counters.rejected += st.rejected;
  if (out) *out = st;
  return s->match_count;
}

// Blends the captured values, not what guest memory holds now, so repeated calls with different t
// do not build on each other. Entries without a match are not written.
void frame_interp_apply(FrameInterpSet* s, double t) {
  if (!s) return;
  t = std::clamp(t, 0.0, 1.0);
  FrameInterpBuffer& c = cur(s);
  FrameInterpBuffer& p = prev(s);
  for (uint32_t k = 0; k < s->match_count; ++k) {
    const FrameInterpEntry& a = p.e[s->matches[k][0]];
    const FrameInterpEntry& b = c.e[s->matches[k][1]];
    write_value(b.type, b.address, interpolate(b.type, a.value, b.value, t));
  }
}

// Returns -1 when the address and type were not captured, leaving out alone, 0 with the current
// value when there is no match, and 1 with the blended value.
int32_t frame_interp_query(FrameInterpSet* s, uint8_t type, uint32_t address, double t, FrameInterpValue* out) {
  if (!s) return -1;
  FrameInterpBuffer& c = cur(s);
  int64_t found = -1;
  if (c.sorted) {
    FrameInterpEntry key{};
    key.address = address;
    key.type = type;
    const FrameInterpEntry* it = std::lower_bound(c.e, c.e + c.count, key, [](const FrameInterpEntry& x,
                                                                               const FrameInterpEntry& y) {
      return x.address != y.address ? x.address < y.address : x.type < y.type;
    });
    if (it != c.e + c.count && it->address == address && it->type == type) found = it - c.e;
  } else {
    // An unsorted buffer may hold duplicates, so the search runs backwards to find the newest
    // capture.
    for (int64_t k = int64_t(c.count) - 1; k >= 0; --k)
      if (c.e[k].address == address && c.e[k].type == type) {
        found = k;
        break;
      }
  }
  if (found < 0) return -1;
  for (uint32_t k = 0; k < s->match_count; ++k)
    if (s->matches[k][1] == uint32_t(found)) {
      if (out) *out = interpolate(type, prev(s).e[s->matches[k][0]].value, c.e[found].value, std::clamp(t, 0.0, 1.0));
      return 1;
    }
  if (out) *out = c.e[found].value;
  return 0;
}

// This is 32-bit FNV-1a over the twelve bytes of the three words. Shifting the bytes out low end
// first makes the result independent of the host's byte order, and swapping arguments generally
// changes it.
uint32_t frame_interp_hash3(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t h = 0x811C9DC5u;
  const uint32_t w[3] = {a, b, c};
  for (uint32_t v : w)
    for (int i = 0; i < 4; ++i) h = (h ^ ((v >> (8 * i)) & 0xFFu)) * 16777619u;
  return h;
}
