// Draw batching: what ends a textured batch, primitives drawn alone, and
// the flush-site counters.
#include <vector>

#include "gl/gl_internal.h"
#include "gl/gl_settings.h"
#include "gl_harness.h"
#include "mods/mod_texbank.h"

namespace {

constexpr uint16_t kPage15 = 0x100 | 8;

void tri(const RendererOps& o, int x) {
  o.draw_triangle_textured(x, 0, 0, 0, x + 8, 0, 8, 0, x, 8, 0, 8, 0, 0, kPage15);
}

BatchDiag diag_now() {
  BatchDiag d{};
  batch_diag(&d);
  return d;
}

TEST(GlBatch, WhatEndsATexturedBatch) {
  GLT_START_OR_SKIP(1);
  const RendererOps& o = *gl_get_ops_table();
  std::vector<uint16_t> vram(1024 * 512, 0x1234);
  o.init(vram.data());
  struct Step {
    const char* name;
    void (*setup)(const RendererOps&);   // before the batch is started
    void (*before)(const RendererOps&);  // between the two triangles
    int reason;     // reason counter that must grow, -1 none
    bool shared;    // the second triangle joins the first one's batch
  };
  auto none = [](const RendererOps&) {};
  const Step steps[] = {
      {"same state", none, none, -1, true},
      {"texture window differs", none, [](const RendererOps& r) { r.set_texture_window(0x21); },
       5, false},
      {"texture window differs, window batching on",
       [](const RendererOps&) { set_texture_window_batching(1); },
       [](const RendererOps& r) { r.set_texture_window(0x42); }, -1, true},
      {"texture window differs under check mask",
       [](const RendererOps& r) { r.set_mask(0, 1); },
       [](const RendererOps& r) { r.set_texture_window(0x63); }, 5, false},
      {"depth mode differs",
       [](const RendererOps& r) {
         r.set_mask(0, 0);
         set_texture_window_batching(0);
         set_pgxp_depth(1);
         r.set_color_perspective(1, 1100, 1100, 1100);
         tri(r, 0);  // the first depth-tested triangle clears the depth buffer
         gl_flush_textured_batch();
         r.set_color_perspective(1, 1100, 1100, 1100);
       },
       none, 7, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.setup(o);
    tri(o, 0);
    const BatchDiag before = diag_now();
    s.before(o);
    tri(o, 20);
    const BatchDiag after = diag_now();
    if (s.reason >= 0) {
      EXPECT_EQ(after.reasons[s.reason], before.reasons[s.reason] + 1);
    } else {
      for (int i = 0; i < 8; ++i) EXPECT_EQ(after.reasons[i], before.reasons[i]) << i;
    }
    EXPECT_EQ(after.flushes - before.flushes, s.shared ? 0u : 1u);
    gl_flush_textured_batch();
  }
  set_pgxp_depth(0);
}

TEST(GlBatch, SemiTransparentTexturedPrimitiveIsDrawnAlone) {
  GLT_START_OR_SKIP(1);
  const RendererOps& o = *gl_get_ops_table();
  std::vector<uint16_t> vram(1024 * 512, 0x1234);
  o.init(vram.data());
  tri(o, 0);
  const BatchDiag before = diag_now();
  o.set_semi_transparency(1, 1);
  tri(o, 20);  // ends the opaque batch, then is flushed on its own
  BatchDiag after = diag_now();
  EXPECT_EQ(after.reasons[0], before.reasons[0] + 1);
  EXPECT_EQ(after.flushes, before.flushes + 2);
  o.set_semi_transparency(0, 0);
  tri(o, 40);  // starts a new batch: nothing to end
  EXPECT_EQ(diag_now().flushes, after.flushes);
  gl_flush_textured_batch();
  EXPECT_EQ(diag_now().flushes, after.flushes + 1);
}

TEST(GlBatch, FullBatchBreaks) {
  GLT_START_OR_SKIP(1);
  const RendererOps& o = *gl_get_ops_table();
  std::vector<uint16_t> vram(1024 * 512, 0x1234);
  o.init(vram.data());
  const BatchDiag before = diag_now();
  // A rectangle is six vertices: 1365 of them fill the batch's 8190.
  for (int i = 0; i < 1365; ++i) o.draw_sprite(i % 100, 0, 8, 8, 0, 0, 0, 0, kPage15);
  EXPECT_EQ(diag_now().reasons[6], before.reasons[6]);
  o.draw_sprite(0, 0, 8, 8, 0, 0, 0, 0, kPage15);
  EXPECT_EQ(diag_now().reasons[6], before.reasons[6] + 1);
  gl_flush_textured_batch();
}

TEST(GlBatch, BatchedDrawsMatchPrimitiveByPrimitive) {
  // The picture of a batch equals the picture of the same primitives each
  // flushed on its own: state carried in the batch is the state of its draws.
  GLT_START_OR_SKIP(1);
  const RendererOps& o = *gl_get_ops_table();
  auto scene = [&](bool flush_each) {
    std::vector<uint16_t> vram = glt::pattern_vram();
    o.init(vram.data());
    for (int i = 0; i < 40; ++i) {
      o.draw_triangle_flat(i * 7, 3, i * 7 + 20, 9, i * 7 + 4, 30, static_cast<uint16_t>(i * 0x421));
      o.set_texture_window(static_cast<uint32_t>(i & 3));
      tri(o, i * 9);
      if (flush_each) {
        gl_flush_untextured_batch();
        gl_flush_textured_batch();
      }
    }
    std::vector<uint16_t> out(1024 * 512);
    gl_read_back_vram(out.data());
    return out;
  };
  EXPECT_EQ(glt::diff(scene(true), scene(false)), "");
}

TEST(GlBatch, FlushSitesProbeFromTheirSlot) {
  GLT_START_OR_SKIP(1);
  const RendererOps& o = *gl_get_ops_table();
  std::vector<uint16_t> vram(1024 * 512, 0);
  o.init(vram.data());
  gl_count_flush_site(0, 128);  // empty batch: not counted
  tri(o, 0);
  gl_count_flush_site(0, 128);
  gl_count_flush_site(0, 256);
  gl_count_flush_site(0, 256);
  gl_flush_textured_batch();
  uint32_t sites[128];
  uint64_t counts[128];
  const int n = batch_sites(0, sites, counts, 128);
  ASSERT_GE(n, 2);
  EXPECT_EQ(sites[0], 128u);  // slot 0
  EXPECT_EQ(counts[0], 1u);
  EXPECT_EQ(sites[1], 256u);  // slot 0 taken: the next free one
  EXPECT_EQ(counts[1], 2u);
}

// A new drawing offset flushes what was queued under the old one.
TEST(GlBatch, DrawOffsetFlushesBothBatches) {
  GLT_START_OR_SKIP(1);
  const RendererOps& o = *gl_get_ops_table();
  std::vector<uint16_t> vram(1024 * 512, 0);
  o.init(vram.data());
  auto count = [] {
    uint32_t sites[128];
    uint64_t counts[128];
    const int n = batch_sites(1, sites, counts, 128);
    for (int i = 0; i < n; ++i)
      if (sites[i] == 79u) return counts[i];
    return uint64_t{0};
  };
  const uint64_t before = count();
  o.draw_triangle_flat(0, 0, 10, 0, 0, 10, 0x001F);
  o.set_draw_offset(16, 0);
  EXPECT_EQ(count() - before, 1u);
  o.set_draw_offset(16, 0);  // nothing queued: nothing counted
  EXPECT_EQ(count() - before, 1u);
}

TEST(GlBatch, TexturesDrawnByGlAreRefreshedBeforeTheyAreRead) {
  GLT_START_OR_SKIP(1);
  const RendererOps& o = *gl_get_ops_table();
  std::vector<uint16_t> vram(1024 * 512, 0);
  o.init(vram.data());
  o.draw_rect_flat(1000, 0, 10, 10, 0x7C00);  // GL-drawn box from column 1000
  tri(o, 0);                                  // page at x 512: no overlap
  const uint64_t f0 = batch_diag(nullptr);
  gl_flush_if_texture_overlap(960, 0, 0, 0, 500);  // 4-bit page: columns 960..1023
  EXPECT_EQ(batch_diag(nullptr), f0 + 1);
  tri(o, 0);
  gl_flush_if_texture_overlap(896, 0, 0, 0, 500);  // 4-bit page 896..959 and its CLUT miss
  EXPECT_EQ(batch_diag(nullptr), f0 + 1);
  gl_flush_if_texture_overlap(896, 0, 2, 0, 500);  // 15-bit page 896..1151 wraps over the box
  EXPECT_EQ(batch_diag(nullptr), f0 + 2);
  gl_flush_if_texture_overlap(-1, 0, 0, 995, 5);   // no page, a CLUT on row 5 from 995
  EXPECT_EQ(batch_diag(nullptr), f0 + 2);          // nothing left to refresh
}

TEST(GlBatch, Policy) {
  EXPECT_EQ(gl_textured_batch_policy(-1, 0, 0), 0xFFFFFFFFull);
  EXPECT_EQ(gl_textured_batch_policy(1, 0, 0), 4ull | (1ull << 32));
  EXPECT_EQ(gl_textured_batch_policy(2, 0, 0), 2ull | (1ull << 32));
  EXPECT_EQ(gl_textured_batch_policy(3, 1, 1), 3ull | (1ull << 32));
  EXPECT_EQ(gl_textured_batch_policy(3, 0, 1), 4ull);  // bank substitution shares batches
}

}  // namespace

TEST(GlBatch, BlendFilterAndWideClassificationBreaks) {
  GLT_START_OR_SKIP(1);
  const RendererOps& o = *gl_get_ops_table();
  std::vector<uint16_t> vram(1024 * 512, 0x1234);
  o.init(vram.data());
  auto grew = [](const BatchDiag& before, int reason) {
    const BatchDiag after = diag_now();
    for (int i = 0; i < 8; ++i)
      if (after.reasons[i] != before.reasons[i]) return i == reason && after.reasons[i] == before.reasons[i] + 1;
    return false;
  };
  // Reason 1: a bank-substituted semi-transparent triangle (mixed modes by
  // dual-source blending, so not drawn alone) after opaque ones.
  std::vector<uint16_t> bank(256 * 256, 0x8421);
  mod_texbank_store(9, 256, 256, bank.data());
  mod_texbank_set_enabled(1);
  ASSERT_EQ(select_texture_bank(9), 1);
  tri(o, 0);
  BatchDiag before = diag_now();
  o.set_semi_transparency(1, 1);
  tri(o, 20);
  EXPECT_TRUE(grew(before, 1)) << "blend code differs";
  before = diag_now();
  o.set_semi_transparency(1, 3);
  tri(o, 40);
  EXPECT_EQ(diag_now().flushes, before.flushes) << "modes 1 and 3 share the mixed batch";
  // Reason 0: the texture source changes.
  o.set_semi_transparency(0, 0);
  tri(o, 60);
  before = diag_now();
  select_texture_bank(0);
  tri(o, 80);
  EXPECT_TRUE(grew(before, 0)) << "bank deselected";
  mod_texbank_set_enabled(0);
  mod_texbank_reset();
  gl_flush_textured_batch();

  // Reason 3: the sampling word differs, compared only under check mask.
  tri(o, 0);
  before = diag_now();
  gl_op_set_texture_filter(1);
  tri(o, 20);
  EXPECT_EQ(diag_now().flushes, before.flushes) << "without check mask the filter travels per vertex";
  gl_flush_textured_batch();
  o.set_mask(0, 1);
  tri(o, 0);
  before = diag_now();
  gl_op_set_texture_filter(0);
  tri(o, 20);
  EXPECT_TRUE(grew(before, 3)) << "filter differs under check mask";
  o.set_mask(0, 0);
  gl_flush_textured_batch();

  // Reason 4: the primitives' classification against the wide surface.
  tri(o, 0);
  before = diag_now();
  glr::g.wide_class = 2;
  tri(o, 20);
  EXPECT_TRUE(grew(before, 4)) << "wide classification differs";
  glr::g.wide_class = 0;
  gl_flush_textured_batch();
}
