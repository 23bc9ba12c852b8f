// Command lists of frame generation: recording the executed records per
// display buffer, closing and rotating the lists, and replaying a list
// with its primitives moved between two real frames.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "gl/framegen_control.h"
#include "gl/gl_framegen.h"

namespace {

// Starting sizes. The arrays double from here, and clear_list keeps what was reached, so a reused
// list soon stops allocating.
constexpr size_t kInitialBytes = 1u << 20;
constexpr uint32_t kInitialOffsets = 8192;
constexpr uint32_t kInitialPrims = 4096;

// The state opcodes whose last record opens every list (deselecting a wide
// surface shares the selection's slot).
constexpr int16_t kStateOps[12] = {1, 2, 3, 4, 6, 20, 21, 39, 41, 33, 23, 24};

// The slot of a state opcode in kStateOps, -1 for an opcode that is not kept.
int state_slot(int16_t op) {
  // Selecting and deselecting undo each other, so just the later of the two may survive; one
  // shared slot sees to that.
  if (op == kFgOpDeselectWide) op = kFgOpSelectWide;
  for (int i = 0; i < 12; ++i)
    if (kStateOps[i] == op) return i;
  return -1;
}

// The cell where each textured draw carries its CLUT x, CLUT y and texture
// page words (-1: not a textured draw).
int texture_cell(int16_t op) {
  switch (op) {
    case 11: return 12;
    case 12: return 15;
    case 14: return 6;
    case 15: return 8;
    case kFgOpProjected: return static_cast<int>(kFgProjectedBytes / 4);
    default: return -1;
  }
}

// Keeps the 30 draw-state values that state records (and textured draws,
// for the texture page and CLUT words) change.
void track_state(int32_t* st, int16_t op, const int32_t* v, uint32_t bytes) {
  const uint32_t n = bytes / 4;
  // All three words must be present: opcode 11 has them in cells 12 to 14 and so needs at least 60
  // bytes. A shorter record leaves the state alone.
  if (const int c = texture_cell(op); c >= 0 && n >= static_cast<uint32_t>(c) + 3) {
    // A projected polygon carries the page first, the others the CLUT first.
    const bool page_first = op == kFgOpProjected;
    // Stored in one order, whatever the record's own order was, so that
    // framegen_restore_draw_state can send them as one run.
    st[kFgSnapTexpage] = v[page_first ? c : c + 2] & 0xFFFF;
    st[kFgSnapClutX] = v[page_first ? c + 1 : c] & 0xFFFF;
    st[kFgSnapClutY] = v[page_first ? c + 2 : c + 1] & 0xFFFF;
    return;
  }
  switch (op) {
    case 1:
      if (n >= 2) st[kFgSnapSemiEnable] = v[0], st[kFgSnapSemiMode] = v[1];
      break;
    case 2:
      if (n >= 2) st[kFgSnapMaskSet] = v[0], st[kFgSnapMaskCheck] = v[1];
      break;
    case 3:
      if (n >= 1) {
        // Four fields of five bits, lowest first. The word 3137 is 1 + 2 x 32 + 3 x 1024 and gives
        // mask x 1, mask y 2, offset x 3 and offset y 0. framegen_restore_draw_state packs them
        // the same way.
        const uint32_t w = static_cast<uint32_t>(v[0]);
        st[kFgSnapWindowMaskX] = w & 31;
        st[kFgSnapWindowMaskY] = (w >> 5) & 31;
        st[kFgSnapWindowOffsetX] = (w >> 10) & 31;
        st[kFgSnapWindowOffsetY] = (w >> 15) & 31;
      }
      break;
    case 4:
      if (n >= 4)
        for (int k = 0; k < 4; ++k) st[kFgSnapSpriteR + k] = v[k];
      break;
    case 20:
      if (n >= 4)
        for (int k = 0; k < 4; ++k) st[kFgSnapAreaX1 + k] = v[k];
      break;
    case 21:
      if (n >= 2) st[kFgSnapOffsetX] = v[0], st[kFgSnapOffsetY] = v[1];
      break;
    case 22:
      if (n >= 2) st[kFgSnapWideWidth] = v[0], st[kFgSnapWideMargin] = v[1];
      break;
    case 23:
      if (n >= 4)
        for (int k = 0; k < 4; ++k) st[kFgSnapWideDisplay + k] = v[k];
      break;
    case 24:
      if (n >= 1) st[kFgSnapWideSelected] = 1, st[kFgSnapWideKey] = v[0];
      break;
    case 25: st[kFgSnapWideSelected] = 0; break;
    case 41:
      if (n >= 1) st[kFgSnapDither] = v[0];
      break;
    default: break;
  }
}

// The opcodes that go into a list. fg_record still takes what it needs from the others, such as
// the wide size of opcode 22, but stores no record of them.
bool recorded_opcode(int16_t op) {
  return (op >= 1 && op <= 7) || (op >= 9 && op <= 17) || op == 20 || op == 21 || (op >= 23 && op <= 28) ||
         op == 33 || op == 39 || op == 41 || op == kFgOpShadeColors;
}

// Draws that can start a new list when their draw area lies in another display buffer, and that
// use up the pending colour words.
bool draw_opcode(int16_t op) { return (op >= 9 && op <= 17) || op == 28; }

// The draws whose vertices a replay can move. Each one uses up the pending precise and camera
// data, which therefore belong to one primitive only.
bool prim_opcode(int16_t op) { return (op >= 9 && op <= 12) || op == 28; }

// A projected polygon's three vertices: eight doubles each, the first three
// the homogeneous x, y and w.
bool projected_positions(const void* payload, uint32_t bytes, float x[3], float y[3]) {
  if (bytes < kFgProjectedBytes) return false;
  double v[3][8];
  std::memcpy(v, payload, sizeof v);
  for (int k = 0; k < 3; ++k) {
    // A vertex with w = 0 has no screen position, so the polygon gets no primitive record.
    // Otherwise x = 320 with w = 2 lands at 160.
    if (!(v[k][2] != 0)) return false;
    x[k] = static_cast<float>(v[k][0] / v[k][2]);
    y[k] = static_cast<float>(v[k][1] / v[k][2]);
  }
  return true;
}

// The 4-byte cells holding x and y of each vertex of the triangle opcodes.
bool vertex_cells(int16_t op, int cx[3], int cy[3]) {
  // The vertex stride depends on what follows each position: 2 cells for flat, 3 with a colour, 4
  // with texture words, 5 with both. Opcode 11 thus has x in cells 0, 4, 8 and y in 1, 5, 9. The
  // payload length is for the caller to check.
  static const int kFlat[3] = {0, 2, 4}, kShaded[3] = {0, 3, 6}, kTex[3] = {0, 4, 8}, kShTex[3] = {0, 5, 10};
  const int* c = op == 9 ? kFlat : op == 10 ? kShaded : op == 11 ? kTex : op == 12 ? kShTex : nullptr;
  if (!c) return false;
  for (int k = 0; k < 3; ++k) {
    cx[k] = c[k];
    cy[k] = c[k] + 1;
  }
  return true;
}

// Doubles the capacity until need fits: from 8192, a need of 20000 gives 32768. When realloc
// fails, the old array and capacity stay valid and false is returned. The elements move as raw
// bytes, so T must allow that.
template <class T>
bool grow(T** p, uint32_t* cap, uint32_t need, uint32_t initial) {
  if (need <= *cap) return true;
  uint32_t n = *cap ? *cap : initial;
  while (n < need) n *= 2;
  void* q = std::realloc(*p, size_t(n) * sizeof(T));
  if (!q) return false;
  *p = static_cast<T*>(q);
  *cap = n;
  return true;
}

// The same growth for the record bytes, counted in size_t. Pointers into the old block, such as
// payloads from fg_record_at, are invalid after it moved.
bool grow_bytes(FrameGenList* l, size_t need) {
  if (need <= l->capacity) return true;
  size_t n = l->capacity ? l->capacity : kInitialBytes;
  while (n < need) n *= 2;
  void* q = std::realloc(l->bytes, n);
  if (!q) return false;
  l->bytes = static_cast<uint8_t*>(q);
  l->capacity = n;
  return true;
}

// Stores one record as opcode (2 bytes), flags (2), payload length (4) and the payload padded to
// four bytes. A payload of 5 bytes takes 8 + 8 = 16 bytes, while the stored length stays 5.
bool append(FrameGenList* l, int16_t op, uint16_t flags, const void* payload, uint32_t bytes) {
  const uint32_t padded = (bytes + 3u) & ~3u;
  // Both arrays grow before anything is written, so a failure leaves used and count as they were
  // and the list still readable.
  if (!grow_bytes(l, l->used + 8 + padded)) return false;
  if (!grow(&l->offsets, &l->offsets_capacity, l->count + 1, kInitialOffsets)) return false;
  uint8_t* p = l->bytes + l->used;
  const uint16_t uop = static_cast<uint16_t>(op);
  std::memcpy(p, &uop, 2);
  std::memcpy(p + 2, &flags, 2);
  std::memcpy(p + 4, &bytes, 4);
  if (bytes) std::memcpy(p + 8, payload, bytes);
  // The padding is zeroed so that the stored bytes do not depend on what the reused buffer held
  // before.
  if (padded > bytes) std::memset(p + 8 + bytes, 0, padded - bytes);
  l->offsets[l->count++] = static_cast<uint32_t>(l->used);
  l->used += 8 + padded;
  return true;
}

// Empties a list but keeps its storage for the next frame. The index map is left stale; valid =
// false keeps a replay from consulting it.
void clear_list(FrameGenList* l) {
  l->used = 0;
  l->count = 0;
  l->prim_count = 0;
  l->valid = false;
  l->wide = false;
  framegen_prim_list_clear(&l->fg);
}

// Opens list i: cleared and the draw-state snapshot taken (a replay starts
// from it).
void open_list(FrameGenLists* l, int i) {
  FrameGenList& list = l->list[i];
  clear_list(&list);
  // The snapshot has to be taken now, since l->state keeps changing while records arrive and a
  // replay needs the values from before the first of them.
  std::memcpy(list.snapshot, l->state, sizeof list.snapshot);
  l->recording = i;
  l->precise_on = false;
  l->camera_on = false;
}

// The display buffer that contains a point, -1 for none. Right and bottom edges are outside: with
// x 0 and w 320, column 319 belongs to it and 320 does not. With overlapping rectangles the first
// one wins.
int rect_of(const FrameGenLists* l, int32_t x, int32_t y) {
  for (int i = 0; i < l->rect_count; ++i) {
    const FgRect& r = l->rects[i];
    if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) return i;
  }
  return -1;
}

// The material of a triangle: its opcode and the cells that are neither
// positions nor, for a textured triangle, colours (the lighting of a turning
// face changes from frame to frame; its texture words do not). Untextured
// triangles keep their colours.
uint32_t prim_hash(int16_t op, const int32_t* cells, int ncells, const int cx[3], const int cy[3]) {
  static const int kShTexColour[3] = {4, 9, 14};
  // Room for the opcode and 23 cells; cells beyond that do not enter the hash.
  uint32_t words[24];
  int n = 0;
  words[n++] = static_cast<uint32_t>(op);
  for (int c = 0; c < ncells && n < 24; ++c) {
    bool skip = false;
    for (int k = 0; k < 3; ++k)
      skip = skip || c == cx[k] || c == cy[k] || (op == kFgOpTriShadedTextured && c == kShTexColour[k]);
    if (!skip) words[n++] = static_cast<uint32_t>(cells[c]);
  }
  return framegen_fnv1a_words(0x811c9dc5u, words, n);
}

// Attaches the last camera record when each of the primitive's vertices has
// a recorded vertex within 1.5 pixels.
void attach_camera(const FrameGenLists* l, FgPrimRecord* p) {
  // Zeroed first because the slots of list.prims are reused. A primitive without a full match
  // keeps zeros instead of the camera data of an earlier frame.
  std::memset(p->key, 0, sizeof p->key);
  std::memset(p->pos, 0, sizeof p->pos);
  std::memset(p->h, 0, sizeof p->h);
  if (!l->camera_on) return;
  FramegenCameraRecord r;
  framegen_unpack_camera_record(l->camera, &r);
  int pick[3];
  for (int k = 0; k < 3; ++k) {
    pick[k] = -1;
    // The recorded vertices may come in another order than the primitive's, so each vertex looks
    // through all three and takes the first that fits.
    for (int j = 0; j < 3 && pick[k] < 0; ++j)
      if (std::fabs(static_cast<float>(r.sx[j]) - p->x[k]) <= 1.5f &&
          std::fabs(static_cast<float>(r.sy[j]) - p->y[k]) <= 1.5f)
        pick[k] = j;
    // All or nothing: nothing has been copied yet, so one vertex without a partner leaves the
    // whole primitive without camera data.
    if (pick[k] < 0) return;
  }
  for (int k = 0; k < 3; ++k) {
    const int j = pick[k];
    p->key[k] = r.key[j];
    for (int c = 0; c < 3; ++c) p->pos[k][c] = static_cast<float>(r.pos[j][c]);
    p->h[k] = static_cast<float>(r.h[j]);
  }
}


}  // namespace

bool fg_vertex_cells(int16_t op, int cx[3], int cy[3]) { return vertex_cells(op, cx, cy); }

// Forgets all lists, display rectangles and tracked state but keeps the allocated storage.
void fg_lists_reset(FrameGenLists* l) {
  for (FrameGenList& list : l->list) clear_list(&list);
  l->recording = 0;
  l->newer = l->older = -1;
  l->held_a = l->held_b = -1;
  l->precise_on = false;
  l->camera_on = false;
  l->shade_on = false;
  l->rect_count = 0;
  l->drawing = -1;
  l->invalid = false;
  l->drop_request = false;
  l->flush_request = false;
  l->wide_key_valid = false;
  std::memset(l->state_bytes, 0, sizeof l->state_bytes);
  std::memset(l->state, 0, sizeof l->state);
  // The draw area starts as the whole 1024 x 512 VRAM, with its last column and row included. This
  // must precede open_list, which copies the state into the first snapshot.
  l->state[kFgSnapAreaX2] = 1023;
  l->state[kFgSnapAreaY2] = 511;
  open_list(l, 0);
}

// The recording list took its snapshot when it was opened, so the given values go there as well as
// into the running state. Lists already closed keep theirs.
void fg_lists_seed_state(FrameGenLists* l, const int32_t values[kFgSnapCount]) {
  std::memcpy(l->state, values, sizeof l->state);
  std::memcpy(l->list[l->recording].snapshot, values, sizeof l->state);
}

// The arrays came from realloc, hence free. Resetting each list afterwards drops the dangling
// pointers.
void fg_lists_free(FrameGenLists* l) {
  for (FrameGenList& list : l->list) {
    std::free(list.bytes);
    std::free(list.offsets);
    std::free(list.prims);
    std::free(list.index_map);
    framegen_prim_list_free(&list.fg);
    list = FrameGenList{};
  }
}

// Takes one executed record: tracks the state, switches lists when a draw goes to another display
// buffer, appends the record and notes the primitive's vertices and material. Precise, camera and
// colour records are kept pending until the draw they precede. Returns 0 when the record could not
// be stored, 1 otherwise, also for opcodes that are not recorded.
int fg_record(FrameGenLists* l, int16_t op, uint16_t flags, const void* payload, uint32_t bytes,
              const int32_t draw_area[4]) {
  // Runs before a possible list switch, so the snapshot of a list opened by this very draw already
  // holds the draw's texture page and CLUT. A deselect may come without payload; track_state reads
  // none for it.
  if (bytes >= 4 || op == kFgOpDeselectWide) track_state(l->state, op, static_cast<const int32_t*>(payload), bytes);
  const int slot = state_slot(op);
  if (slot >= 0 && bytes <= 64) {
    if (bytes)
      std::memcpy(l->state_payload[slot], payload, bytes);
    else
      std::memset(l->state_payload[slot], 0, 4);  // a deselect carries one cell
    l->state_bytes[slot] = bytes ? bytes : 4;
    l->state_flags[slot] = flags;
    l->state_op[slot] = op;
  }
  if (op == kFgOpShadeColors && bytes <= sizeof l->shade) {
    std::memcpy(l->shade, payload, bytes);
    l->shade_bytes = bytes;
    l->shade_flags = flags;
    l->shade_on = true;
  }
  if (draw_opcode(op) && draw_area) {
    // The top left corner of the draw area decides which display buffer is being drawn. A corner
    // outside the known rectangles changes nothing, so offscreen draws stay in the current list.
    const int entry = rect_of(l, draw_area[0], draw_area[1]);
    if (entry >= 0 && entry != l->drawing) {
      // Leaving a known buffer closes its list, which also opens the next one. Without one, the
      // recording list is merely restarted, dropping what was recorded before the first draw to a
      // display buffer.
      if (l->drawing >= 0)
        fg_finish_drawing(l);
      else
        open_list(l, l->recording);
      l->drawing = entry;
      // The colour words came before the draw that caused the switch and were appended to the
      // former list. They are repeated here, so that in the new list they again stand right before
      // their draw.
      if (l->shade_on && !append(&l->list[l->recording], kFgOpShadeColors, l->shade_flags, l->shade, l->shade_bytes))
        return 0;
    }
  }
  if (op == kFgOpPrecise && bytes >= 28) {
    // enable, then three 16.16 x/y pairs
    int32_t v[7];
    std::memcpy(v, payload, sizeof v);
    l->precise_on = v[0] != 0;
    for (int k = 0; k < 3; ++k) {
      // 16.16 fixed point: the raw value 6586368 divided by 65536 is 100.5.
      l->precise_x[k] = static_cast<float>(v[1 + 2 * k]) / 65536.0f;
      l->precise_y[k] = static_cast<float>(v[2 + 2 * k]) / 65536.0f;
    }
  }
  if (op == kFgOpCamera && bytes >= sizeof l->camera) {
    std::memcpy(l->camera, payload, sizeof l->camera);
    l->camera_on = true;
  }
  if (!recorded_opcode(op)) return 1;
  FrameGenList& list = l->list[l->recording];
  if (!append(&list, op, flags, payload, bytes)) return 0;
  int cx[3], cy[3];
  float px[3], py[3];
  bool have = false;
  uint32_t hash = 0;
  // The highest cell read is the last vertex's y, so opcode 11 with y in cell 9 needs 40 bytes.
  if (vertex_cells(op, cx, cy) && bytes >= 4u * (cy[2] + 1)) {
    const auto* cells = static_cast<const int32_t*>(payload);
    for (int k = 0; k < 3; ++k) {
      // The precise position wins over the whole pixels in the record, so that matching and
      // interpolation work with fractions.
      px[k] = l->precise_on ? l->precise_x[k] : static_cast<float>(cells[cx[k]]);
      py[k] = l->precise_on ? l->precise_y[k] : static_cast<float>(cells[cy[k]]);
    }
    hash = prim_hash(op, cells, static_cast<int>(bytes / 4), cx, cy);
    have = true;
  } else if (op == kFgOpProjected && projected_positions(payload, bytes, px, py)) {
    // The material: the texture coordinates, texture page, CLUT, raw and
    // blend cells.
    uint32_t words[16];
    int n = 0;
    words[n++] = static_cast<uint32_t>(op);
    for (int k = 0; k < 3; ++k) {
      double uv[2];
      std::memcpy(uv, static_cast<const uint8_t*>(payload) + 64 * k + 24, sizeof uv);
      // Texture coordinates are rounded to sixteenths, so 12.5 and 12.51 both give 200 and tiny
      // differences between frames do not change the material. Non-finite values count as 0, as
      // rounding them has no defined result.
      for (double c : uv) words[n++] = std::isfinite(c) ? static_cast<uint32_t>(std::lround(c * 16.0) & 0xFFFFF) : 0;
    }
    const auto* cells = static_cast<const uint8_t*>(payload) + kFgProjectedBytes;
    for (int c = 0; c < 5 && kFgProjectedBytes + 4u * (c + 1) <= bytes; ++c) std::memcpy(&words[n++], cells + 4 * c, 4);
    hash = framegen_fnv1a_words(0x811c9dc5u, words, n);
    have = true;
  }
  // Without room the record itself stays in the list, but fg_replay_list finds no primitive for it
  // and leaves it out.
  if (have && grow(&list.prims, &list.prim_capacity, list.prim_count + 1, kInitialPrims)) {
    FgPrimRecord& p = list.prims[list.prim_count++];
    // The index of the record just appended. Entries therefore rise along prims, which lets the
    // replay walk records and primitives side by side.
    p.entry = static_cast<int32_t>(list.count - 1);
    p.hash = hash;
    for (int k = 0; k < 3; ++k) {
      p.x[k] = px[k];
      p.y[k] = py[k];
    }
    for (int k = 0; k < 4; ++k) p.area[k] = draw_area ? draw_area[k] : 0;
    attach_camera(l, &p);
  }
  // Cleared even when no primitive was stored, so that the next draw cannot take these vertices
  // for its own.
  if (prim_opcode(op)) {
    l->precise_on = false;
    l->camera_on = false;
  }
  if (draw_opcode(op)) l->shade_on = false;
  return 1;
}

namespace {

// The closed list's frame-generation records: every recorded primitive
// whose bounds meet the display rectangle, relative to its origin. False
// when storage ran out (the list is then not complete).
bool build_prim_list(FrameGenList& cur, FgRect r) {
  // Maps each recorded primitive to its place in cur.fg, or to -1 when it does not meet the
  // display.
  if (!grow(&cur.index_map, &cur.index_capacity, cur.prim_count ? cur.prim_count : 1, 1024)) return false;
  for (uint32_t i = 0; i < cur.prim_count; ++i) cur.index_map[i] = -1;
  framegen_prim_list_clear(&cur.fg);
  for (uint32_t i = 0; i < cur.prim_count; ++i) {
    const FgPrimRecord& p = cur.prims[i];
    const int32_t x0 = p.area[0], y0 = p.area[1], x1 = p.area[2], y1 = p.area[3];
    // Tests the draw area, not the vertices. The area includes its right and bottom edges while
    // the display excludes them: for a display at x 0 with width 320, an area from 320 is out, one
    // ending at column 0 is in.
    if (!(x0 < r.x + r.w && x1 >= r.x && y0 < r.y + r.h && y1 >= r.y)) continue;
    // Taken relative to the display so that both buffers agree: rows 256 to 495 in a display at y
    // 256 become 0 to 239, the same as in a display at y 0.
    const int32_t rel[4] = {x0 - r.x, y0 - r.y, x1 - r.x, y1 - r.y};
    uint32_t words[4];
    std::memcpy(words, rel, sizeof words);
    FramegenPrim f{};
    f.prim_index = i;
    // Continues from the material hash, so two primitives are alike only with the same material
    // and the same view rectangle.
    f.prim_hash = framegen_fnv1a_words(p.hash, words, 4);
    f.view_id = framegen_fnv1a_words(0x811c9dc5u, words, 4);
    for (int k = 0; k < 4; ++k) f.view_rect[k] = static_cast<float>(rel[k]);
    for (int k = 0; k < 3; ++k) {
      f.key[k] = p.key[k];
      f.screen_x[k] = p.x[k] - static_cast<float>(r.x);
      f.screen_y[k] = p.y[k] - static_cast<float>(r.y);
      for (int a = 0; a < 3; ++a) f.pos[k][a] = p.pos[k][a];
      f.proj_scale[k] = p.h[k];
    }
    if (!framegen_prim_list_push(&cur.fg, &f)) return false;
    cur.index_map[i] = static_cast<int32_t>(cur.fg.count - 1);
  }
  return true;
}

}  // namespace

// Closes the recording list, makes it the newer of the pair and opens another one of the four.
// Returns true when a held list had to be taken for that, which fg_finish_drawing turns into a
// flush request.
bool fg_finish_list(FrameGenLists* l, FgRect rect, bool wide, int32_t wide_width, int32_t scale) {
  FrameGenList& cur = l->list[l->recording];
  cur.valid = true;
  cur.rect = rect;
  cur.wide = wide;
  cur.wide_width = wide_width;
  cur.wide_margin = l->wide_margin;
  cur.scale = scale;
  if (!build_prim_list(cur, rect)) cur.valid = false;
  // A requested drop spoils this one list only. It still becomes the newer one, marked not valid,
  // so older and newer stay two successive frames.
  if (l->drop_request) {
    cur.valid = false;
    l->drop_request = false;
  }
  // The pair moves on before a slot is picked, because pick must avoid both of these.
  l->older = l->newer;
  l->newer = l->recording;
  auto pick = [&](bool skip_held) {
    for (int i = 0; i < 4; ++i) {
      if (i == l->newer || i == l->older) continue;
      if (skip_held && (i == l->held_a || i == l->held_b)) continue;
      return i;
    }
    return -1;
  };
  // With newer 0, older 1 and lists 2 and 3 held, nothing is free: the holds are given up and list
  // 2 is reused. At most two lists are then excluded, so the second pick finds one.
  int next = pick(true);
  bool forced = false;
  if (next < 0) {
    forced = true;
    ++l->forced_presents;
    l->held_a = l->held_b = -1;
    next = pick(false);
  }
  open_list(l, next);
  return forced;
}

void fg_finish_drawing(FrameGenLists* l) {
  // Nothing to close when no display buffer was being drawn, which makes a repeated call harmless.
  if (l->drawing < 0 || l->drawing >= l->rect_count) return;
  const FgRect r = l->rects[l->drawing];
  // The list counts as wide when its display corner equals the wide key's; size is not compared.
  const bool wide = l->wide_key_valid && r.x == l->wide_key.x && r.y == l->wide_key.y;
  if (fg_finish_list(l, r, wide, wide ? l->wide_width : 0, l->scale)) l->flush_request = true;
  l->drawing = -1;
}

// Remembers up to four display rectangles, told apart by their corner. A fifth pushes out the
// oldest.
void fg_note_display(FrameGenLists* l, FgRect key) {
  for (int i = 0; i < l->rect_count; ++i) {
    FgRect& r = l->rects[i];
    if (r.x == key.x && r.y == key.y) {
      r = key;  // equal: reused; same corner: replaced
      return;
    }
  }
  if (l->rect_count == 4) {
    // Every index falls by one with the shift, so drawing has to follow: 2 becomes 1, and 0, whose
    // rectangle is gone, becomes -1.
    std::memmove(&l->rects[0], &l->rects[1], 3 * sizeof(FgRect));
    l->rect_count = 3;
    if (l->drawing == 0)
      l->drawing = -1;
    else if (l->drawing > 0)
      --l->drawing;
  }
  l->rects[l->rect_count++] = key;
}

// The header is copied out field by field, but the payload points into the list's own bytes. It is
// good only until the list grows or is opened again.
FgRecord fg_record_at(const FrameGenList* l, uint32_t e) {
  const uint8_t* p = l->bytes + l->offsets[e];
  uint16_t op, flags;
  uint32_t bytes;
  std::memcpy(&op, p, 2);
  std::memcpy(&flags, p + 2, 2);
  std::memcpy(&bytes, p + 4, 4);
  return FgRecord{static_cast<int16_t>(op), flags, bytes, p + 8};
}


// For each newer primitive, writes the index of its older partner into match, or -1. match needs
// newer->prim_count places. Primitives are served in draw order, each taking the nearest partner
// still free, so an earlier one can take what a later one would have wanted.
void fg_match_prims(const FrameGenList* older, const FrameGenList* newer, int32_t* match) {
  if (!newer) return;
  const uint32_t n = newer->prim_count;
  for (uint32_t i = 0; i < n; ++i) match[i] = -1;
  if (!older || !older->prim_count || !n) return;
  // The older primitives ordered by material; each is matched at most once.
  std::vector<std::pair<uint32_t, uint32_t>> by_hash;
  std::vector<uint8_t> used;
  try {
    by_hash.reserve(older->prim_count);
    for (uint32_t j = 0; j < older->prim_count; ++j) by_hash.emplace_back(older->prims[j].hash, j);
    used.assign(older->prim_count, 0);
  } catch (const std::bad_alloc&) {
    return;
  }
  std::sort(by_hash.begin(), by_hash.end());
  // Positions are VRAM pixels: the older buffer's are moved onto the newer
  // buffer's display origin first.
  const int32_t dx = newer->rect.x - older->rect.x, dy = newer->rect.y - older->rect.y;
  // Bounds the work when many primitives share one material. Partners already used count as well,
  // so within a larger group the search ends after its first 256 older primitives.
  constexpr int kMaxCandidates = 256;
  for (uint32_t i = 0; i < n; ++i) {
    const FgPrimRecord& p = newer->prims[i];
    // The pair with index 0 sorts before the others of that hash, so this finds the start of the
    // group.
    auto it = std::lower_bound(by_hash.begin(), by_hash.end(), std::make_pair(p.hash, 0u));
    int32_t best = -1;
    float best_d = 0;
    for (int seen = 0; it != by_hash.end() && it->first == p.hash && seen < kMaxCandidates; ++it, ++seen) {
      const uint32_t j = it->second;
      if (used[j]) continue;
      const FgPrimRecord& q = older->prims[j];
      // The same view: the draw area in the same place relative to the display.
      bool near = q.area[0] + dx == p.area[0] && q.area[1] + dy == p.area[1] && q.area[2] + dx == p.area[2] &&
                  q.area[3] + dy == p.area[3];
      float d = 0;
      for (int k = 0; k < 3 && near; ++k) {
        const float ex = p.x[k] - (q.x[k] + dx), ey = p.y[k] - (q.y[k] + dy);
        near = std::fabs(ex) <= kFgMatchTolerance && std::fabs(ey) <= kFgMatchTolerance;
        d += ex * ex + ey * ey;
      }
      // Each vertex has to lie within the tolerance on both axes; among those that pass, the
      // smallest sum of squared distances wins, and the first one on a tie.
      if (near && (best < 0 || d < best_d)) {
        best = static_cast<int32_t>(j);
        best_d = d;
      }
    }
    if (best >= 0) {
      used[best] = 1;
      match[i] = best;
    }
  }
}

// Writes three positions per newer primitive, in the newer buffer's VRAM pixels: t = 0 is the
// older place, t = 1 the newer. A vertex going from 100 to 110 is at 105 for t = 0.5. Unmatched
// primitives stay at their newer place for every t.
void fg_interpolate(const FrameGenList* older, const FrameGenList* newer, double t, float* out_x, float* out_y) {
  const uint32_t n = newer->prim_count;
  std::vector<int32_t> match;
  try {
    match.resize(n);
  } catch (const std::bad_alloc&) {
    match.clear();  // no matches: every primitive keeps its newer place
  }
  if (match.size() == n) fg_match_prims(older && older->valid ? older : nullptr, newer, match.data());
  const float dx = older ? static_cast<float>(newer->rect.x - older->rect.x) : 0.f;
  const float dy = older ? static_cast<float>(newer->rect.y - older->rect.y) : 0.f;
  for (uint32_t i = 0; i < n; ++i) {
    const FgPrimRecord& p = newer->prims[i];
    // The size is tested first because match is empty after a failed allocation; match[i] must not
    // be read then.
    const FgPrimRecord* q = match.size() == n && match[i] >= 0 ? &older->prims[match[i]] : nullptr;
    for (int k = 0; k < 3; ++k) {
      if (q) {
        const float ox = q->x[k] + dx, oy = q->y[k] + dy;
        out_x[3 * i + k] = static_cast<float>(ox + (p.x[k] - ox) * t);
        out_y[3 * i + k] = static_cast<float>(oy + (p.y[k] - oy) * t);
      } else {
        out_x[3 * i + k] = p.x[k];
        out_y[3 * i + k] = p.y[k];
      }
    }
  }
}

namespace {

// State records: replayed as recorded.
bool state_opcode(int16_t op) {
  return (op >= 1 && op <= 4) || op == 6 || op == 20 || op == 21 || (op >= 23 && op <= 25) || op == 33 ||
         op == 39 || op == 41;
}

// A precise-vertex record (enable, then three 16.16 x/y pairs).
void sink_precise(FgReplaySink sink, void* user, const float x[3], const float y[3]) {
  int32_t v[7] = {1};
  for (int k = 0; k < 3; ++k) {
    v[1 + 2 * k] = static_cast<int32_t>(std::llround(static_cast<double>(x[k]) * 65536.0));
    v[2 + 2 * k] = static_cast<int32_t>(std::llround(static_cast<double>(y[k]) * 65536.0));
  }
  sink(user, kFgOpPrecise, 0, v, sizeof v);
}

// The same overlap rule as in build_prim_list, with the area's last column and row included and
// the rectangle's end excluded.
bool area_meets(const int32_t a[4], FgRect r) {
  return a[0] < r.x + r.w && a[2] >= r.x && a[1] < r.y + r.h && a[3] >= r.y;
}

}  // namespace

// Sends one draw with new vertices. False, with nothing sent, when a position is unusable, the
// payload has an unexpected size or the opcode is no triangle.
bool framegen_sink_moved_draw(int16_t op, uint16_t flags, const void* payload, uint32_t bytes, const float x[3],
                              const float y[3], bool precise_pending, FgReplaySink sink, void* user) {
  for (int k = 0; k < 3; ++k)
    if (!std::isfinite(x[k]) || !std::isfinite(y[k]) || std::fabs(x[k]) > 32767 || std::fabs(y[k]) > 32767)
      return false;
  if (op == kFgOpProjected) {
    // The recorded description with its vertices replaced, W kept.
    uint8_t b[256];
    if (bytes < kFgProjectedBytes || bytes > sizeof b) return false;
    std::memcpy(b, payload, bytes);
    for (int k = 0; k < 3; ++k) {
      double v[8];
      std::memcpy(v, b + 64 * k, sizeof v);
      // The consumer divides by w again, so the screen position is multiplied by the kept w: x 160
      // with w 2 is stored as 320.
      v[0] = static_cast<double>(x[k]) * v[2];
      v[1] = static_cast<double>(y[k]) * v[2];
      std::memcpy(b + 64 * k, v, sizeof v);
    }
    sink(user, op, flags, b, bytes);
    return true;
  }
  int cx[3], cy[3];
  int32_t cells[64];
  if (!vertex_cells(op, cx, cy) || bytes > sizeof cells || bytes < 4u * (cy[2] + 1)) return false;
  std::memcpy(cells, payload, bytes);
  // A precise record can be omitted only if none was pending and all rounded vertices equal the
  // recorded cells. Then the draw goes out just as recorded.
  bool same = !precise_pending;
  for (int k = 0; k < 3; ++k) {
    const int32_t ix = static_cast<int32_t>(std::lround(x[k])), iy = static_cast<int32_t>(std::lround(y[k]));
    same = same && ix == cells[cx[k]] && iy == cells[cy[k]];
    cells[cx[k]] = ix;
    cells[cy[k]] = iy;
  }
  // Has to go ahead of the draw, since precise vertices apply to the next primitive. It carries
  // the fractions that the rounded cells lose.
  if (!same) sink_precise(sink, user, x, y);
  sink(user, op, flags, cells, bytes);
  return true;
}

void framegen_restore_list_state(const FrameGenList* list, unsigned wide_surface, FgReplaySink sink, void* user) {
  if (list) framegen_restore_draw_state(list->snapshot, wide_surface, sink, user);
}

// Sends a snapshot as ordinary state records, so that a replay does not depend on what was drawn
// before it. Several values go out as runs straight from v, which relies on the order of the
// snapshot indices.
void framegen_restore_draw_state(const int32_t v[kFgSnapCount], unsigned wide_surface, FgReplaySink sink,
                                 void* user) {
  if (!sink) return;
  const int32_t semi[2] = {v[kFgSnapSemiEnable], v[kFgSnapSemiMode]};
  sink(user, 1, 0, semi, sizeof semi);
  const int32_t mask[2] = {v[kFgSnapMaskSet], v[kFgSnapMaskCheck]};
  sink(user, 2, 0, mask, sizeof mask);
  const int32_t window[1] = {(v[kFgSnapWindowMaskX] & 31) | (v[kFgSnapWindowMaskY] & 31) << 5 |
                             (v[kFgSnapWindowOffsetX] & 31) << 10 | (v[kFgSnapWindowOffsetY] & 31) << 15};
  sink(user, 3, 0, window, sizeof window);
  sink(user, 4, 0, v + kFgSnapSpriteR, 16);
  sink(user, kFgOpDrawArea, 0, v + kFgSnapAreaX1, 16);
  sink(user, kFgOpDrawOffset, 0, v + kFgSnapOffsetX, 8);
  sink(user, 41, 0, v + kFgSnapDither, 4);
  sink(user, 23, 0, v + kFgSnapWideDisplay, 16);
  sink(user, kFgOpTextureState, 0, v + kFgSnapTexpage, 12);
  // The wide surface the list started drawing into, while the caller still
  // has one for it; otherwise none (a replay never draws into a surface
  // that is gone).
  if (v[kFgSnapWideSelected] && wide_surface) {
    sink(user, kFgOpSelectWide, 0, v + kFgSnapWideKey, 4);
  } else {
    const int32_t zero = 0;
    sink(user, kFgOpDeselectWide, 0, &zero, 4);
  }
  static const int32_t kNone = 0;
  sink(user, kFgOpBatchReset, 0, &kNone, 0);
}

// Restores the list's starting state and walks its records in order. State passes unchanged; each
// triangle asks how.at for its vertices and is left out when that returns false; flat draws and
// fills pass unmoved, or not at all for corrections. Returns the number of draws sent, without
// state records and fills.
int fg_replay_list(const FrameGenList* list, const FgReplayPlace& how, FgReplaySink sink, void* user) {
  if (!list || !sink || !how.at) return 0;
  framegen_restore_list_state(list, how.wide_surface, sink, user);
  int32_t area[4];
  // Follows the draw area along the list, starting from the snapshot, to tell which flat draws
  // reach the display.
  std::memcpy(area, list->snapshot + kFgSnapAreaX1, sizeof area);
  const FgRect r = list->rect;
  const bool have_rect = r.w > 0 && r.h > 0;
  bool precise_pending = false, any_draw = false;
  uint32_t prim = 0;
  int drawn = 0;
  // The GP0 colour words recorded right before a draw go with that draw
  // only: they are sent just ahead of it, and not at all when it is left
  // out (another draw would take them for its own).
  FgRecord shade{};
  uint32_t shade_entry = ~0u;
  auto sink_shade = [&](uint32_t e) {
    // The words belong to a draw only if they were recorded directly before it. With none seen
    // yet, ~0u + 1 wraps to 0, but entry 0 is then a draw with no words before it.
    if (shade_entry + 1 == e) sink(user, shade.op, shade.flags, shade.payload, shade.bytes);
  };
  for (uint32_t e = 0; e < list->count; ++e) {
    const FgRecord rec = fg_record_at(list, e);
    const int16_t op = rec.op;
    if (op == kFgOpShadeColors) {
      shade = rec;
      shade_entry = e;
      continue;
    }
    if (op == kFgOpPrecise) {
      // The recorded precise vertices are not sent on, as they hold the old positions;
      // framegen_sink_moved_draw makes new ones. Only whether they were enabled is kept.
      int32_t enable = 0;
      if (rec.bytes >= 4) std::memcpy(&enable, rec.payload, 4);
      precise_pending = enable != 0;
      continue;
    }
    if (state_opcode(op)) {
      if (op == kFgOpDrawArea && rec.bytes >= 16) std::memcpy(area, rec.payload, sizeof area);
      sink(user, op, rec.flags, rec.payload, rec.bytes);
      continue;
    }
    if (prim_opcode(op)) {
      const bool pending = precise_pending;
      // Used up by this draw even if it is skipped below, or the next triangle would wrongly count
      // as precise.
      precise_pending = false;
      while (prim < list->prim_count && list->prims[prim].entry < static_cast<int32_t>(e)) ++prim;
      if (prim >= list->prim_count || list->prims[prim].entry != static_cast<int32_t>(e)) continue;  // no record
      const uint32_t i = prim++;
      // A closed list knows which primitives meet its display.
      if (list->valid && i < list->index_capacity && list->index_map[i] < 0) continue;
      float x[3], y[3];
      if (!how.at(how.ctx, i, op, x, y)) continue;
      sink_shade(e);
      if (framegen_sink_moved_draw(op, rec.flags, rec.payload, rec.bytes, x, y, pending, sink, user)) {
        ++drawn;
        any_draw = true;
      }
      continue;
    }
    if (how.corrections) continue;  // flat records and fills: the warp shows them
    if (op >= kFgOpRectFlat && op <= kFgOpLineShaded) {
      if (have_rect && !area_meets(area, r)) continue;
      sink_shade(e);
      sink(user, op, rec.flags, rec.payload, rec.bytes);
      ++drawn;
      any_draw = true;
      continue;
    }
    // Fills clear the picture the replay draws over: the ones at the start
    // of a frame are left out, later ones kept within the display.
    if (!any_draw) continue;
    if (op == kFgOpFill && rec.bytes >= 20) {
      int32_t f[5];
      std::memcpy(f, rec.payload, sizeof f);
      if (have_rect) {
        // A fill over columns 0 to 1023 is cut to 320 columns for a display at x 0 with width 320.
        // Fills entirely outside the display are dropped.
        const int32_t x0 = std::max(f[0], r.x), y0 = std::max(f[1], r.y);
        const int32_t x1 = std::min(f[0] + f[2], r.x + r.w), y1 = std::min(f[1] + f[3], r.y + r.h);
        if (x1 <= x0 || y1 <= y0) continue;
        f[0] = x0, f[1] = y0, f[2] = x1 - x0, f[3] = y1 - y0;
      }
      sink(user, op, rec.flags, f, sizeof f);
    } else if (op == 26 || op == 27) {
      sink(user, op, rec.flags, rec.payload, rec.bytes);
    }
  }
  return drawn;
}

namespace {

struct Positions {
  const FrameGenList* list;
  const float *x, *y;
};

// The position source of fg_replay_positions: three entries per primitive, and the recorded
// vertices in place of an array that is null.
bool place_at(void* ctx, uint32_t i, int16_t, float x[3], float y[3]) {
  const Positions& p = *static_cast<const Positions*>(ctx);
  for (int k = 0; k < 3; ++k) {
    x[k] = p.x ? p.x[3 * i + k] : p.list->prims[i].x[k];
    y[k] = p.y ? p.y[3 * i + k] : p.list->prims[i].y[k];
  }
  return true;
}

}  // namespace

int fg_replay_positions(const FrameGenList* list, const float* xs, const float* ys, FgReplaySink sink, void* user,
                        unsigned wide_surface) {
  Positions p{list, xs, ys};
  return fg_replay_list(list, FgReplayPlace{place_at, &p, false, wide_surface}, sink, user);
}

// Replays the newer list with its matched primitives moved to fraction t. The positions are
// allocated before anything is sent, so 0 after a failed allocation means the sink was never
// called.
int fg_replay(const FrameGenList* older, const FrameGenList* newer, double t, FgReplaySink sink, void* user,
              unsigned wide_surface) {
  if (!newer || !sink) return 0;
  std::vector<float> xs, ys;
  try {
    xs.resize(3 * size_t{newer->prim_count});
    ys.resize(3 * size_t{newer->prim_count});
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (newer->prim_count) fg_interpolate(older, newer, t, xs.data(), ys.data());
  return fg_replay_positions(newer, xs.data(), ys.data(), sink, user, wide_surface);
}
