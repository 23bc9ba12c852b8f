// The HD texture session over packs and catalogues written into temporary
// folders, with a VRAM array of the test's own: opening and reopening, VRAM
// events and lookups replayed through the renderer hooks (the HdReplacement
// each gives), the draw key, composed images (partial, then full), their
// least-recently-used bounds, a dumped 4-bit draw read back from its PNG,
// and the residency blob of save-state slots.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <thread>

#include "hd/hd_decode.h"
#include "hd/hd_session.h"
#include "pack_fixture.h"

namespace fs = std::filesystem;

namespace {

// RGBA PNG of w x h pixels, every pixel rgba.
void write_rgba(const fs::path& p, uint32_t w, uint32_t h, const uint8_t rgba[4]) {
  // The folders are made first because fopen does not create them.
  fs::create_directories(p.parent_path());
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) std::copy(rgba, rgba + 4, &px[i]);
  std::FILE* f = std::fopen(p.c_str(), "wb");
  // A failed ASSERT returns from this helper alone, and it compiles just in functions returning
  // void. The calling test runs on.
  ASSERT_NE(f, nullptr);
  png_write_rgba32(f, px.data(), w, h);
  std::fclose(f);
}

// Name of a catalogue entry for an upload of w x h VRAM pixels. Source sizes are in pixels, width
// is in texels: a pixel holds four texels in mode 0, two in mode 1 and one in mode 2, so 16 pixels
// give 64, 32 or 16.
ReplacementName upload_name(uint8_t mode, uint64_t hash, uint16_t w, uint16_t h) {
  ReplacementName n;
  n.texture_hash = hash;
  n.source_width = w;
  n.source_height = h;
  n.width = static_cast<uint16_t>(w << (2 - mode));
  n.height = h;
  n.mode = mode;
  return n;
}

class HdSession : public ::testing::Test {
 protected:
  hd_test::PackDir dir;
  std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0);

  void SetUp() override {
    // The session is global, so one left open by an earlier test is closed before this test's VRAM
    // is attached.
    hd_session_close();
    hd_attach_vram(vram.data());
  }
  void TearDown() override {
    // The session closes while the VRAM is still attached. Detaching comes next, before the
    // fixture's vector is destroyed, so no pointer to freed memory stays behind.
    hd_session_close();
    hd_attach_vram(nullptr);
  }

  // Gives "ok" or the error text. If an open fails without writing a message, "untouched" shows up
  // in the comparison.
  std::string open(const fs::path& root, int replace, int dump) {
    char error[512] = "untouched";
    const int ok = hd_session_open(root.c_str(), replace, dump, error, sizeof error);
    return ok ? std::string("ok") : std::string(error);
  }

  // A 15-bit upload of w x h pixels at (x, y), each pixel 0x0400 + its index.
  std::vector<uint16_t> upload(int x, int y, int w, int h, uint16_t base = 0x0400) {
    std::vector<uint16_t> px;
    // With the default base a 16 x 16 upload holds 0x0400..0x04FF, all different. Another base
    // gives other content and so another hash.
    for (int i = 0; i < w * h; ++i) px.push_back(static_cast<uint16_t>(base + i));
    put(x, y, w, h, px);
    return px;
  }
  // The pixels go into the array before the hooks run, since the hooks get a rectangle and no
  // pixels. There is no wrapping here: the rectangle must lie inside 1024 x 512.
  void put(int x, int y, int w, int h, const std::vector<uint16_t>& px) {
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) vram[(y + r) * 1024 + x + c] = px[r * w + c];
    hd_note_upload_begin(x, y, w, h);
    hd_note_upload(x, y, w, h);
  }

  // Looks up until the back end's worker has the image (at most 5 s).
  int lookup(int texpage, int clut_x, int clut_y, std::array<int32_t, 4> b, HdReplacement* r, int semi = 0,
             bool plain = true) {
    // A 0 can mean that the image is still loading or that nothing matches. Tests that expect no
    // replacement therefore call the hook directly and do not wait here.
    for (int i = 0; i < 500; ++i) {
      const int got = plain ? hd_lookup_replacement_plain(texpage, clut_x, clut_y, b.data(), 0, semi, r)
                            : hd_lookup_replacement(texpage, clut_x, clut_y, b.data(), 0, semi, r);
      // r stays as the successful call filled it, and the caller has to release it.
      if (got) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
};

// The low four bits count 64-pixel columns, 10 * 64 = 640, and bits 7 and 8 hold the colour mode,
// here 2.
constexpr int kPage15 = 10 | (2 << 7);  // texpage: page (640, 0), 15-bit
constexpr uint8_t kOrange[4] = {255, 128, 0, 255};

TEST_F(HdSession, OpeningClosingAndReopening) {
  const uint64_t g0 = hd_generation;
  // An empty root with both switches off is accepted and leaves no session; with replacing on, the
  // same root is an error.
  EXPECT_EQ(open("", 0, 0), "ok");  // closes
  EXPECT_EQ(open("", 1, 0), "Select an external texture-pack directory.");
  EXPECT_EQ(hd_session, nullptr);

  // A catalogue root named "replacements" gets its folders beside it.
  const fs::path rep = dir.path() / "game" / "replacements";
  EXPECT_EQ(open(rep, 1, 0), "ok");
  // The folder for dumps is made next to the given one, not inside it, and no second
  // "replacements" folder appears within.
  EXPECT_TRUE(fs::is_directory(dir.path() / "game" / "dumps"));
  EXPECT_FALSE(fs::exists(rep / "replacements"));
  EXPECT_EQ(hd_session_active(), 1);
  EXPECT_EQ(hd_dump_enabled(), 0);

  // A root with Hashes.ini whose pack does not load fails; the session and
  // its generation stay.
  const uint64_t g1 = hd_generation;
  EXPECT_GT(g1, g0);
  HdTextureSession* before = hd_session;
  // Hashes.ini makes this root count as a pack, and the folder that a pack needs is absent, so the
  // open fails after a session already exists.
  dir.write("badpack/Hashes.ini", "x=y\n");
  EXPECT_EQ(open(dir.path() / "badpack", 0, 1), "pack root must contain exactly one *-texture-replacements directory");
  EXPECT_EQ(hd_session, before);
  EXPECT_EQ(hd_generation, g1);
  EXPECT_EQ(hd_session_active(), 1);

  // Diagnostics: the same text twice gives the same pointer.
  HdDiag a, b;
  hd_diag(&a);
  hd_diag(&b);
  // Compares the pointers, not the text, so a caller can tell an unchanged message without reading
  // it.
  EXPECT_EQ(a.diagnostic, b.diagnostic);
  EXPECT_EQ(a.format, 2);
  EXPECT_EQ(a.active, 1);
  EXPECT_STREQ(a.root, rep.c_str());

  char error[64] = "";
  EXPECT_EQ(hd_session_reload(error, sizeof error), 1);
  // A reload raises the generation even though the root is the same, so images held under the old
  // number can be told apart.
  EXPECT_GT(hd_generation, g1);
  hd_session_close();
  EXPECT_EQ(hd_session_reload(error, sizeof error), 0);
  EXPECT_STREQ(error, "No texture-pack session is active.");
  hd_diag(&a);
  // Without a session the root is an empty string, not null.
  EXPECT_STREQ(a.root, "");
  EXPECT_EQ(a.active, 0);
}

TEST_F(HdSession, PackLookupPlacesTheUploadInTheDrawsTexels) {
  // A 16 x 16 upload at (648, 8) in the 15-bit page at (640, 0).
  const std::vector<uint16_t> px = upload(648, 8, 16, 16);
  // The first upload happens before a session exists; it serves to get the pixels whose CRC names
  // the file.
  const uint32_t crc = texpack_vram_crc(px.data(), px.size());
  char name[32];
  // The name is the texture CRC in eight hex digits and the palette hash, which is 0 for a 15-bit
  // draw.
  std::snprintf(name, sizeof name, "%08X-0.png", crc);
  const fs::path root = dir.path() / "t-texture-replacements";
  write_rgba(root / name, 64, 64, kOrange);
  ASSERT_EQ(open(root, 1, 0), "ok");
  upload(648, 8, 16, 16);  // the session sees this one

  HdReplacement r;
  // The bounds are u min, v min, u max, v max, all inclusive: u 10..20 and v 12..20 lie inside the
  // upload's texels 8..23.
  ASSERT_EQ(lookup(kPage15, 0, 0, {10, 12, 20, 20}, &r), 1);
  EXPECT_EQ(r.kind, 1);
  // The texture CRC fills the upper half of the key; the lower half is the palette hash, 0 here.
  EXPECT_EQ(r.key, uint64_t{crc} << 32);
  EXPECT_EQ(r.generation, hd_generation);
  EXPECT_EQ(r.width, 64);
  EXPECT_EQ(r.height, 64);
  EXPECT_EQ(r.stride, 256);
  // The origin is the upload's place on the page, 648 - 640 = 8, and not the draw's first texel
  // 10. The span is the upload's 16 texels, although the image has 64 pixels across.
  EXPECT_EQ(r.u_origin, 8);
  EXPECT_EQ(r.v_origin, 8);
  EXPECT_EQ(r.u_span, 16);
  EXPECT_EQ(r.v_span, 16);
  ASSERT_NE(r.pixels, nullptr);
  EXPECT_EQ(r.pixels[0], 255);
  EXPECT_NE(r.owner, nullptr);
  // The owner keeps the pixels alive for the caller. Releasing clears it, so each successful
  // lookup is paired with one release.
  hd_replacement_release(&r);
  EXPECT_EQ(r.owner, nullptr);

  // A reopen of the same root keeps the tracking; events that leave VRAM
  // drop it.
  ASSERT_EQ(open(root, 1, 0), "ok");
  // Works without a new upload, because the tracking survived the reopen.
  ASSERT_EQ(lookup(kPage15, 0, 0, {10, 12, 20, 20}, &r), 1);
  hd_replacement_release(&r);
  // The lambdas capture nothing, so they convert to plain function pointers.
  struct Drop {
    const char* what;
    void (*event)();
  };
  // The first two sizes pass the VRAM's 1024 columns and 512 rows by one. The last event hits
  // pixel (652, 14), which is texel (12, 14) of the page and so one that the draw samples.
  const Drop drops[] = {{"fill 1025 x 1", [] { hd_note_vram_write(0, 0, 1025, 1); }},
                        {"copy of height 513", [] { hd_note_vram_copy(0, 0, 0, 0, 4, 513); }},
                        {"full-VRAM upload", [] { hd_note_upload(0, 0, 1024, 512); }},
                        {"write over the texels", [] { hd_note_vram_write(652, 14, 1, 1); }}};
  for (const Drop& d : drops) {
    SCOPED_TRACE(d.what);
    // The event of the round before took the tracking away, so the upload is noted again.
    upload(648, 8, 16, 16);
    // The image is loaded and matched before the event. The 0 after it then comes from the event
    // and not from a load still under way.
    ASSERT_EQ(lookup(kPage15, 0, 0, {10, 12, 20, 20}, &r), 1);
    hd_replacement_release(&r);
    d.event();
    EXPECT_EQ(hd_lookup_replacement_plain(kPage15, 0, 0, std::array<int32_t, 4>{10, 12, 20, 20}.data(), 0, 0, &r), 0);
  }
  HdDiag diag;
  hd_diag(&diag);
  // Format 1 is a pack named by CRCs; a catalogue session reports 2.
  EXPECT_EQ(diag.format, 1);
  EXPECT_EQ(diag.replacement_count, 1u);
  EXPECT_GT(diag.ready_draws, 0u);
  EXPECT_GE(diag.draw_queries, diag.matched_draws);
}

TEST_F(HdSession, CatalogueLookupGivesTheEntryAndItsPlace) {
  const std::vector<uint16_t> px = upload(640, 0, 16, 16);
  // In 15-bit mode the catalogue hash runs over the upload's own pixels, 256 values here.
  const uint64_t hash = texcache_hash_palette(px.data(), px.size());
  for (int semi = 0; semi < 2; ++semi) {
    SCOPED_TRACE(semi);
    ReplacementName n = upload_name(2, hash, 16, 16);
    // The flag is part of the entry's name, and the lookup below passes the same value. It also
    // decides the kind: 2 without it, 3 with it.
    n.semi_transparent = static_cast<uint8_t>(semi);
    // A root per round, so the second session does not find the first round's entry.
    const fs::path root = dir.path() / ("cat" + std::to_string(semi));
    write_rgba(root / "replacements" / (texcache_entry_name(n) + ".png"), 32, 32, kOrange);
    ASSERT_EQ(open(root, 1, 0), "ok");
    upload(640, 0, 16, 16);
    HdReplacement r;
    ASSERT_EQ(lookup(kPage15, 0, 0, {2, 3, 13, 12}, &r, semi), 1);
    EXPECT_EQ(r.kind, semi ? 3 : 2);
    EXPECT_EQ(r.key, 1u);  // entry index + 1
    EXPECT_EQ(r.width, 32);
    EXPECT_EQ(r.stride, 128);
    EXPECT_EQ(r.u_origin, 0);
    EXPECT_EQ(r.v_origin, 0);
    EXPECT_EQ(r.u_span, 16);
    EXPECT_EQ(r.v_span, 16);
    EXPECT_NE(r.pixels, nullptr);
    hd_replacement_release(&r);
  }
}

TEST_F(HdSession, CompositionOfTwoEntriesAndTheBankShortcut) {
  // The two uploads touch at column 656, and their bases differ so that they get different hashes
  // and separate entries.
  const std::vector<uint16_t> left = upload(640, 0, 16, 16, 0x0400), right = upload(656, 0, 16, 16, 0x0800);
  const fs::path root = dir.path() / "two";
  const uint8_t blue[4] = {0, 0, 255, 255};
  write_rgba(root / "replacements" /
                 (texcache_entry_name(upload_name(2, texcache_hash_palette(left.data(), 256), 16, 16)) + ".png"),
             32, 32, kOrange);
  write_rgba(root / "replacements" /
                 (texcache_entry_name(upload_name(2, texcache_hash_palette(right.data(), 256), 16, 16)) + ".png"),
             32, 32, blue);
  ASSERT_EQ(open(root, 1, 0), "ok");
  // The same pixels again, now that a session is there to track them.
  upload(640, 0, 16, 16, 0x0400);
  upload(656, 0, 16, 16, 0x0800);

  // A draw over both uploads gets one composed image; once both pieces are
  // loaded it carries both.
  HdReplacement r{};
  for (int i = 0; i < 3000; ++i) {  // a ceiling of 30 s
    // A composed image can be handed out before all its pieces are loaded. Bit i of ready_mask
    // stands for piece i, so 3 means both.
    if (lookup(kPage15, 0, 0, {0, 0, 31, 15}, &r) && r.owner->composition->ready_mask == 3) break;
    hd_replacement_release(&r);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Releasing clears the owner, so it is null here if the loop ran out without the full image.
  ASSERT_NE(r.owner, nullptr);
  EXPECT_EQ(r.owner->composition->ready_mask, 3u);
  EXPECT_EQ(r.kind, 4);
  // The top bit marks a composed image, which keeps its key apart from the small index + 1 keys of
  // single entries.
  EXPECT_NE(r.key & (uint64_t{1} << 63), 0u);
  // Both images have two pixels per texel, so 32 x 16 texels become 64 x 32 pixels.
  EXPECT_EQ(r.width, 64);
  EXPECT_EQ(r.height, 32);
  EXPECT_EQ(r.stride, 256);
  EXPECT_EQ(r.u_origin, 0);
  EXPECT_EQ(r.u_span, 32);
  EXPECT_EQ(r.v_span, 16);
  // Pixel 4 lies in the left piece, pixels 0..31, and pixel 40 in the right one, 32..63.
  EXPECT_EQ(0, std::memcmp(r.pixels + 4 * 4, kOrange, 4));
  EXPECT_EQ(0, std::memcmp(r.pixels + 40 * 4, blue, 4));
  hd_replacement_release(&r);

  // A draw inside one upload whose image the renderer already holds gets
  // the bank's size and no pixels; the plain lookup never asks the bank.
  static uint64_t bank_generation;
  bank_generation = hd_generation;
  const HdRendererLinks links{nullptr, nullptr, nullptr, [](uint64_t key, uint64_t gen, int* w, int* h) {
                                // The bank answers for key 1 of the current generation alone. Its
                                // size 7 x 9 differs from the file's 32 x 32, so the result shows
                                // which of the two was used; the stride follows from it, 7 * 4 =
                                // 28.
                                if (key != 1 || gen != bank_generation) return 0;
                                *w = 7, *h = 9;
                                return 1;
                              }};
  hd_set_renderer_links(&links);
  ASSERT_EQ(lookup(kPage15, 0, 0, {1, 1, 14, 14}, &r, 0, false), 1);
  EXPECT_EQ(r.pixels, nullptr);
  EXPECT_EQ(r.width, 7);
  EXPECT_EQ(r.stride, 28);
  EXPECT_EQ(r.kind, 2);
  hd_replacement_release(&r);
  ASSERT_EQ(lookup(kPage15, 0, 0, {1, 1, 14, 14}, &r), 1);
  EXPECT_NE(r.pixels, nullptr);
  EXPECT_EQ(r.width, 32);
  hd_replacement_release(&r);
  // The links are global and would otherwise reach into later tests.
  hd_set_renderer_links(nullptr);
}

TEST_F(HdSession, DrawKeyAfterTheTextureWindow) {
  struct Case {
    int texpage;
    std::array<int32_t, 4> b;
    uint32_t window;
    bool keyed;
    int u_min, u_max;
  };
  // The window word has mask x in its low bits and offset x from bit 10, in steps of 8 texels.
  // Mask 31 leaves the low three bits of u, so 0..255 folds to 0..7; offset 2 adds 16 and gives
  // 16..23. The last four cases are refused: mode 3, a bound above 255, a minimum above its
  // maximum, and a negative bound.
  const Case cases[] = {
      {kPage15, {0, 0, 255, 0}, 31, true, 0, 7},               // mask x 31, offset 0
      {kPage15, {0, 0, 255, 0}, 31 | 2 << 10, true, 16, 23},   // offset x 2
      {kPage15, {4, 0, 9, 0}, 0, true, 4, 9},
      {10 | 3 << 7, {0, 0, 8, 8}, 0, false, 0, 0},  // colour mode 3
      {kPage15, {0, 0, 256, 8}, 0, false, 0, 0},
      {kPage15, {9, 0, 8, 8}, 0, false, 0, 0},
      {kPage15, {-1, 0, 8, 8}, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    HdDrawKey k;
    EXPECT_EQ(hd_make_draw_key(c.texpage, 0, 0, c.b.data(), c.window, &k), c.keyed) << c.b[0] << ".." << c.b[2];
    // The key's fields are not read after a refusal.
    if (!c.keyed) continue;
    EXPECT_EQ(k.u_min, c.u_min);
    EXPECT_EQ(k.u_max, c.u_max);
    EXPECT_EQ(k.page_x, 640);
    EXPECT_EQ(k.vram, vram.data());
  }
  HdDrawKey k;
  EXPECT_FALSE(hd_make_draw_key(kPage15, 0, 0, nullptr, 0, &k));
}

// A draw over two pieces side by side, 16 x 8 texels each, their images at
// twice the size: blue left, green right. The VRAM under them is red.
class HdComposition : public HdSession {
 protected:
  HdDrawKey key{};
  PageCandidate cand[2];
  std::vector<uint8_t> blue, green;

  void SetUp() override {
    // The base part attaches the VRAM, which has to happen before the session opens and the key is
    // made.
    HdSession::SetUp();
    ASSERT_EQ(open(dir.path() / "cat", 1, 0), "ok");
    for (int v = 0; v < 8; ++v)
      for (int u = 0; u < 32; ++u) vram[v * 1024 + 640 + u] = 0x001F;
    const int32_t b[4] = {0, 0, 31, 7};
    ASSERT_TRUE(hd_make_draw_key(kPage15, 0, 0, b, 0, &key));
    // The pieces lie at texels 0 and 16. Entries are numbered from 1, matching the index + 1 keys
    // of the lookup.
    for (int i = 0; i < 2; ++i) {
      cand[i].entry = static_cast<uint64_t>(i + 1);
      cand[i].u_origin = cand[i].x = 16 * i;
      cand[i].u_span = cand[i].w = 16;
      cand[i].v_span = cand[i].h = 8;
    }
    blue = image(0, 0, 255);
    green = image(0, 255, 0);
    // Byte 3 is the alpha of the first pixel.
    green[3] = 0;  // its top-left pixel is transparent
  }
  static std::vector<uint8_t> image(uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> px(32 * 16 * 4);
    for (size_t i = 0; i < px.size(); i += 4) px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = 255;
    return px;
  }
  // Builds a composition directly, without the worker. An empty slot stands for a piece that is
  // not loaded yet. Given words replace the key computed from the draw, so a test can make many
  // distinct compositions from the same pieces.
  std::shared_ptr<Composition> build(bool second_ready, std::vector<uint64_t> words = {}) {
    TexcacheImage slots[2] = {{blue.data(), 32, 16, 128, nullptr}, {}};
    if (second_ready) slots[1] = {green.data(), 32, 16, 128, nullptr};
    uint16_t palette[256];
    if (words.empty()) hd_composition_key(&words, key, cand, 2, palette);
    std::shared_ptr<Composition> c;
    hd_build_composition(hd_session, &c, key, cand, slots, 2, std::move(words), palette);
    return c;
  }
  // Rows follow each other without padding, four bytes per pixel.
  static const uint8_t* at(const Composition& c, int x, int y) { return &c.pixels[(y * c.width + x) * 4]; }
};

TEST_F(HdComposition, PartialThenFullMask) {
  const auto partial = build(false);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->ready_mask, 1u);
  EXPECT_EQ(partial->width, 64);
  EXPECT_EQ(partial->height, 16);
  EXPECT_NE(partial->id & (uint64_t{1} << 63), 0u);
  const uint8_t blue_px[4] = {0, 0, 255, 255}, red_px[4] = {255, 0, 0, 255}, green_px[4] = {0, 255, 0, 255};
  EXPECT_EQ(0, std::memcmp(at(*partial, 5, 5), blue_px, 4));
  // Pixel 32 is texel 16 at two pixels per texel, the first of the missing piece.
  EXPECT_EQ(0, std::memcmp(at(*partial, 32, 0), red_px, 4)) << "the VRAM base where the second piece is missing";

  const auto full = build(true);
  ASSERT_TRUE(full);
  // The fuller image is a new object; the partial one is not changed in place, so a holder of it
  // keeps the pixels it was given.
  EXPECT_NE(full, partial);
  EXPECT_EQ(full->ready_mask, 3u);
  EXPECT_EQ(0, std::memcmp(at(*full, 5, 5), blue_px, 4));
  EXPECT_EQ(0, std::memcmp(at(*full, 40, 9), green_px, 4));
  const uint8_t clear[4] = {0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(at(*full, 32, 0), clear, 4)) << "a transparent piece pixel is written transparent";

  // From now on the full mask is found; the partial one ages out.
  std::vector<uint64_t> words;
  uint16_t palette[256];
  hd_composition_key(&words, key, cand, 2, palette);
  std::shared_ptr<Composition> found;
  hd_find_composition(hd_session, &found, words, 3);
  EXPECT_EQ(found, full);
  EXPECT_EQ(hd_session->counters.composition_builds, 2u);
  EXPECT_EQ(hd_session->counters.composition_hits, 1u);
  // Both builds count, the partial one as well, each with 64 x 16 pixels.
  EXPECT_EQ(hd_session->counters.composition_pixels, 2u * 64 * 16);

  // Other texels (another key) and texels that would wrap give none.
  vram[640] = 0x7C00;
  hd_composition_key(&words, key, cand, 2, palette);
  hd_find_composition(hd_session, &found, words, 3);
  // A miss clears the output, which still held the full composition from before.
  EXPECT_FALSE(found);
  const int32_t wrap[4] = {0, 0, 255, 7};
  ASSERT_TRUE(hd_make_draw_key(15 | (2 << 7), 0, 0, wrap, 0, &key));  // page x 960 + 255 > 1023
  EXPECT_FALSE(build(true));
}

TEST_F(HdComposition, LeastRecentlyUsedWithin256AndSixtyFourMiB) {
  std::vector<std::shared_ptr<Composition>> built;
  // Each composition gets its own one-word key, so none replaces another and the 257th pushes the
  // oldest out.
  for (uint64_t i = 0; i < 257; ++i) built.push_back(build(false, {i}));
  EXPECT_EQ(hd_session->compositions.size(), 256u);
  // The front of the list is the least recently used, now the second one built.
  EXPECT_EQ(hd_session->compositions.front(), built[1]);
  EXPECT_EQ(built[0]->pixels.size(), 64u * 16 * 4) << "a handed-out composition keeps its pixels";

  // 2048 x 2048 images over a 256 x 256 draw: 16 MiB each.
  hd_session_drop_tracking();
  // Dropping the tracking also empties the cache, so the byte count below starts from 0.
  EXPECT_TRUE(hd_session->compositions.empty());
  const int32_t b[4] = {0, 0, 255, 255};
  ASSERT_TRUE(hd_make_draw_key(0 | (2 << 7), 0, 0, b, 0, &key));
  cand[0] = PageCandidate{};
  cand[0].entry = 1;
  cand[0].u_span = cand[0].w = 256;
  cand[0].v_span = cand[0].h = 256;
  // 2048 * 2048 * 4 bytes are 16 MiB. The draw is 256 texels wide, so this is 8 pixels per texel.
  blue.assign(size_t{2048} * 2048 * 4, 255);
  auto big = [&](uint64_t i) {
    TexcacheImage slot{blue.data(), 2048, 2048, 8192, nullptr};
    std::shared_ptr<Composition> c;
    uint16_t palette[256] = {};
    hd_build_composition(hd_session, &c, key, cand, &slot, 1, {i}, palette);
    return c;
  };
  std::shared_ptr<Composition> first = big(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 2048);
  for (uint64_t i = 1; i < 4; ++i) ASSERT_TRUE(big(i));
  // Four images reach the bound exactly and all stay; going past it is what evicts.
  EXPECT_EQ(hd_session->composition_bytes, uint64_t{64} << 20);
  std::shared_ptr<Composition> hit;
  // Without this hit, key 0 would be the oldest and the next build would drop it. With it, key 1
  // is the oldest.
  hd_find_composition(hd_session, &hit, {0}, 1);  // the first becomes the most recent
  EXPECT_EQ(hit, first);
  ASSERT_TRUE(big(4));
  EXPECT_EQ(hd_session->compositions.size(), 4u);
  EXPECT_EQ(hd_session->composition_bytes, uint64_t{64} << 20);
  hd_find_composition(hd_session, &hit, {1}, 1);
  EXPECT_FALSE(hit) << "the least recently used went";
  hd_find_composition(hd_session, &hit, {0}, 1);
  EXPECT_TRUE(hit);
  // Above 8192 pixels a side: none.
  blue.assign(size_t{8200} * 8 * 4, 255);
  // 8200 pixels for 256 texels is over the limit in width, and the build leaves the output empty.
  TexcacheImage wide{blue.data(), 8200, 8, 8200 * 4, nullptr};
  cand[0].v_span = cand[0].h = 256;
  std::shared_ptr<Composition> none;
  uint16_t palette[256] = {};
  cand[0].u_span = 256;
  hd_build_composition(hd_session, &none, key, cand, &wide, 1, {99}, palette);
  EXPECT_FALSE(none);
}

TEST_F(HdSession, FourBitDrawDumpedAsPng) {
  struct Case {
    int semi;
    uint8_t alpha_of_stp;
  };
  // Bit 15 of a colour, STP, turns into alpha 143 for a semi-transparent draw and is ignored for
  // an opaque one, which gets 255.
  for (const Case& c : {Case{1, 143}, Case{0, 255}}) {
    SCOPED_TRACE(c.semi);
    const fs::path root = dir.path() / ("dump" + std::to_string(c.semi));
    ASSERT_EQ(open(root, 0, 1), "ok");
    // CLUT at (0, 480): 0 transparent, 1 red with STP, 2 green.
    std::vector<uint16_t> clut(16, 0);
    // 0x801F is red with bit 15 set, and 0x03E0 is green in bits 5..9. Entry 0 stays 0, which is
    // written fully transparent.
    clut[1] = 0x801F;
    clut[2] = 0x03E0;
    put(0, 480, 16, 1, clut);
    // 8 x 16 pixels = 32 x 16 texels; texel u has index u % 3.
    std::vector<uint16_t> tex(8 * 16);
    for (int v = 0; v < 16; ++v)
      for (int x = 0; x < 8; ++x) {
        uint16_t w = 0;
        // The lowest four bits are the leftmost texel. For x = 0 the indices 0, 1, 2, 0 pack into
        // 0x0210.
        for (int k = 0; k < 4; ++k) w |= static_cast<uint16_t>(((x * 4 + k) % 3) << (4 * k));
        tex[v * 8 + x] = w;
      }
    put(640, 0, 8, 16, tex);
    HdReplacement r;
    const int32_t b[4] = {0, 0, 31, 15};
    EXPECT_EQ(hd_lookup_replacement(10, 0, 480, b, 0, c.semi, &r), 0);  // dumping only
    // Switching off waits for the pending dumps, so the folder can be listed right after it.
    EXPECT_EQ(hd_set_dump(0), hd_session);
    EXPECT_EQ(hd_dump_enabled(), 0);

    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(root / "dumps")) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    ReplacementName n;
    ASSERT_EQ(texcache_parse_name(files[0].filename().c_str(), &n), 1) << files[0];
    EXPECT_EQ(n.mode, 0);
    // The name gives the width in texels, 8 pixels * 4, and the palette range the draw used,
    // indices 0..2.
    EXPECT_EQ(n.width, 32);
    EXPECT_EQ(n.height, 16);
    EXPECT_EQ(n.semi_transparent, c.semi);
    EXPECT_EQ(n.palette_min, 0);
    EXPECT_EQ(n.palette_max, 2);
    std::ifstream in(files[0], std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TexcacheDecodedImage img;
    std::string error;
    ASSERT_TRUE(texcache_image_decode(bytes.data(), bytes.size(), 1 << 20, &img, &error)) << error;
    ASSERT_EQ(img.width, 32u);
    ASSERT_EQ(img.height, 16u);
    const uint8_t expect[3][4] = {{0, 0, 0, 0}, {255, 0, 0, c.alpha_of_stp}, {0, 255, 0, 255}};
    for (int u = 0; u < 32; ++u)
      EXPECT_EQ(0, std::memcmp(&img.pixels[(5 * 32 + u) * 4], expect[u % 3], 4)) << "texel " << u;
    HdDiag d;
    hd_diag(&d);
    EXPECT_EQ(d.dumped_textures, 1u);
    EXPECT_EQ(d.dump, 0);
  }
}

TEST_F(HdSession, FailedDumpsStopDumpingWithoutFailingTheCaller) {
  const fs::path root = dir.path() / "blocked";
  dir.write("blocked/config.yaml", "DumpC16Textures: true\n");
  ASSERT_EQ(open(root, 0, 1), "ok");
  // The open made this folder and it is still empty, so remove succeeds. A plain file then takes
  // its name, and the folder cannot be created when the dump is written.
  fs::remove(root / "dumps");
  dir.write("blocked/dumps", "a file where the folder should be");
  upload(640, 0, 16, 16);
  HdReplacement r;
  const int32_t b[4] = {0, 0, 15, 15};
  // The result is the usual 0 for a session that does not replace; the failed write is not
  // reported to the drawing code.
  EXPECT_EQ(hd_lookup_replacement(kPage15, 0, 0, b, 0, 0, &r), 0);
  // Switching off finishes the dumps; the write fails, so dumping stays on
  // with the failure set, and the diagnostics carry the text.
  EXPECT_EQ(hd_set_dump(0), hd_session);
  EXPECT_EQ(hd_dump_enabled(), 1);
  EXPECT_EQ(hd_session->dump_failed, 1);
  HdDiag d;
  hd_diag(&d);
  // The diagnostics show dumping as off after a failure, although hd_dump_enabled still gives 1.
  EXPECT_EQ(d.dump, 0);
  EXPECT_EQ(d.active, 1);
  EXPECT_NE(std::string(d.diagnostic).find("cannot create texture dump directory"), std::string::npos)
      << d.diagnostic;
  // No further dump requests while failed.
  const uint64_t queries = d.draw_queries;
  hd_dump_textured_draw(kPage15, 0, 0, b, 0, 0);
  hd_diag(&d);
  // The refused request does not count as a query either.
  EXPECT_EQ(d.draw_queries, queries);
}

TEST_F(HdSession, ResidencyRoundTrip) {
  const std::vector<uint16_t> px = upload(648, 8, 16, 16);
  char name[32];
  std::snprintf(name, sizeof name, "%08X-0.png", texpack_vram_crc(px.data(), px.size()));
  const fs::path root = dir.path() / "a-texture-replacements";
  write_rgba(root / name, 16, 16, kOrange);
  void* blob = nullptr;
  size_t size = 0;
  EXPECT_EQ(hd_residency_save(&blob, &size), 0);  // no session
  ASSERT_EQ(open(root, 1, 0), "ok");
  upload(648, 8, 16, 16);
  ASSERT_EQ(hd_residency_save(&blob, &size), 1);
  ASSERT_GT(size, 16u);
  std::vector<uint8_t> saved(static_cast<uint8_t*>(blob), static_cast<uint8_t*>(blob) + size);
  // The blob belongs to the caller and comes from malloc, so it is copied and freed here.
  std::free(blob);
  EXPECT_EQ(0, std::memcmp(saved.data(), "PHDR", 4));

  HdReplacement r;
  hd_session_drop_tracking();
  // Confirms that dropping the tracking took effect; otherwise the lookup after the restore would
  // prove nothing.
  EXPECT_EQ(hd_lookup_replacement_plain(kPage15, 0, 0, std::array<int32_t, 4>{10, 12, 20, 20}.data(), 0, 0, &r), 0);
  ASSERT_EQ(hd_residency_restore(saved.data(), saved.size()), 1);
  ASSERT_EQ(lookup(kPage15, 0, 0, {10, 12, 20, 20}, &r), 1);
  hd_replacement_release(&r);

  std::vector<uint8_t> v1 = saved;
  // Byte 4 follows the four-byte magic; changing it to 1 makes the blob unacceptable.
  v1[4] = 1;
  // One byte short of 16, the smallest size that can pass.
  EXPECT_EQ(hd_residency_restore(saved.data(), 15), 0);
  EXPECT_EQ(hd_residency_restore(v1.data(), v1.size()), 0);
  // Pixel (0, 0) is outside the tracked upload, yet one changed bit there is enough for a refusal:
  // the blob is bound to the VRAM content as a whole.
  vram[0] ^= 1;  // other VRAM content
  EXPECT_EQ(hd_residency_restore(saved.data(), saved.size()), 0);
  vram[0] ^= 1;
  // With the bit put back the same blob is accepted, so the refusals before it left nothing
  // behind.
  EXPECT_EQ(hd_residency_restore(saved.data(), saved.size()), 1);
  // Another pack.
  const fs::path other = dir.path() / "b-texture-replacements";
  write_rgba(other / "1-0.png", 16, 16, kOrange);
  ASSERT_EQ(open(other, 1, 0), "ok");
  // The VRAM matches here, so it is the different pack that causes the refusal.
  EXPECT_EQ(hd_residency_restore(saved.data(), saved.size()), 0);
}

}  // namespace
