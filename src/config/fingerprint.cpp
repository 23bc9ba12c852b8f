// GameConfig::code_site_fingerprint: a 32-bit FNV-1a digest of the fields
// that name guest code to hook or rewrite. The overlay tier puts it into the
// name of its compiled-code cache, so configurations that hook different
// code never share a cache. Lists are sorted first (site lists also lose
// repeated values), so the order of a file's lists does not matter.
#include <algorithm>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/game_config.h"

namespace {

constexpr uint32_t kSeed = 0x8FA669A6u;  // a private seed, not the usual FNV basis
constexpr uint32_t kPrime = 16777619u;
constexpr uint32_t kPhys = 0x1FFFFFFFu;

// Holds a reference to the running state, not a copy. Several Fnv objects over one variable
// therefore continue the same digest, which lets config_hash_site_list build its own.
struct Fnv {
  uint32_t& state;
  // The product wraps modulo 2^32, as FNV-1a requires. A zero byte still changes a nonzero state
  // through the multiplication.
  void byte(uint8_t b) { state = (state ^ b) * kPrime; }
  void label(std::string_view text) {
    for (char ch : text) byte(static_cast<uint8_t>(ch));
    // The closing zero separates the label from what follows, so a label cannot run into the next
    // bytes and look like a longer one.
    byte(0);
  }
  void word(uint32_t v) {
    // Shifting fixes the byte order whatever the host: 0x80012340 is fed as 40, 23, 01, 80.
    for (int i = 0; i < 4; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  void flag(bool b) { word(b ? 1 : 0); }
  void count(size_t n) { word(static_cast<uint32_t>(n)); }
};

// Label, count, then each record's words, the copy sorted by key (nothing removed).
template <typename Rec, typename Key, typename Words>
void records(Fnv& h, std::string_view label, const std::vector<Rec>& list, Key key, Words words) {
  h.label(label);
  // Sorting works on a copy because other users of the configuration rely on file order.
  std::vector<Rec> copy = list;
  std::sort(copy.begin(), copy.end(), [&](const Rec& a, const Rec& b) { return key(a) < key(b); });
  // The count marks where the list ends, so records cannot pass for the start of the next section.
  // An empty list still adds its label and a zero count.
  h.count(copy.size());
  for (const Rec& r : copy) words(r);
}

}  // namespace

// The list is taken by value because it is sorted and shortened here. For example, {0x30, 0x10,
// 0x30} is hashed as count 2, then 0x10 and 0x30.
void config_hash_site_list(uint32_t& state, std::string_view label, std::vector<uint32_t> list) {
  Fnv h{state};
  h.label(label);
  std::sort(list.begin(), list.end());
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  list.erase(std::unique(list.begin(), list.end()), list.end());
  h.count(list.size());
  for (uint32_t v : list) h.word(v);
}

// Runs one state through all sections in a fixed sequence. The labels, the order of the calls and
// the choice of what is skipped when empty are all part of the result: changing one of them
// changes digests and so the names of existing caches.
uint32_t GameConfig::code_site_fingerprint() const {
  uint32_t state = kSeed;
  Fnv h{state};
  auto sites = [&](std::string_view label, const std::vector<uint32_t>& list) { config_hash_site_list(state, label, list); };
  // An empty list adds nothing here, not even its label, so a configuration without these keys
  // keeps the digest it would have if the section did not exist. Plain sites() would add a label
  // and a zero count.
  auto sites_if_any = [&](std::string_view label, const std::vector<uint32_t>& list) {
    if (!list.empty()) sites(label, list);
  };

  sites("sprite_tag_funcs", sprite_tag_funcs);
  sites("mod_function_entry_funcs", mod_function_entry_funcs);
  if (!masked_reject.empty()) {
    // The address is masked both in the sort key and in the hashed word, so 0x80012340 and
    // 0x00012340 give the same digest.
    records(
        h, "cull_masked_reject", masked_reject, [](const WsMaskedReject& m) { return m.address & kPhys; },
        [&](const WsMaskedReject& m) {
          h.word(m.address & kPhys);
          h.word(m.expected);
          h.word(m.reject_mask);
        });
  }
  sites_if_any("mod_instruction_sites", mod_instruction_sites);
  sites("cull_bias", bias_sites);
  sites_if_any("cull_bias_lower", bias_lower_sites);
  sites("cull_range", range_sites);
  sites("cull_a1", a1_sites);
  sites("cull_screen_x", screen_x_sites);
  sites("cull_slti", slti_sites);
  sites("cull_slti_lower", slti_lower_sites);
  sites("cull_bltz", bltz_sites);
  sites("cull_negsub", negsub_sites);
  sites("cull_vxrange", vxrange_sites);
  sites("cull_depth", depth_sites);
  sites("cull_plane_nx", plane_nx_sites);
  sites("cull_xclip_load", xclip_load_sites);
  sites("cull_nclip_keep", nclip_keep_sites);
  sites("cull_nclip_exact", nclip_exact_sites);
  sites("cull_branch_keep", branch_keep_sites);
  sites("cull_w_imms", screen_w_imms);
  sites("cull_h_imms", screen_h_imms);
  sites("backdrop_x", backdrop_x_sites);
  sites("backdrop_unsquash", backdrop_unsquash_funcs);
  sites_if_any("cull_bgez", bgez_sites);
  if (!clip_edge_x_load_sites.empty()) {
    // sites() sorts only its own copy, so front() below is the first entry as configured; with the
    // default list and no configured width, 0x140 (320) is hashed.
    sites("cull_clip_edge_x_load", clip_edge_x_load_sites);
    // The width the sites widen: the configured one, else the screen width
    // the auto detector looks for first, else 320.
    h.word(clip_edge_width != 0 ? clip_edge_width : !screen_w_imms.empty() ? screen_w_imms.front() : 320u);
  }
  sites_if_any("local_viewport_width", local_viewport_width_sites);

  // These fields are fixed in number, so they need no count. Each flag takes a full four-byte
  // word.
  h.label("flags");
  h.flag(auto_screen_x);
  h.flag(auto_backdrop);
  h.word(bg2d_init_func);
  h.word(guard_pixels);
  h.word(activation_guard_pixels);

  // The address is hashed as written here, without the mask used for masked_reject and the
  // patches.
  records(
      h, "signed_x_bounds", signed_x_bounds,
      [](const WsSignedXBound& b) { return std::make_tuple(b.address, b.expected); },
      [&](const WsSignedXBound& b) {
        h.word(b.address);
        h.word(b.expected);
      });
  records(
      h, "cull_keep", cull_keep, [](const WsCullKeep& k) { return std::make_tuple(k.address, k.expected, k.result); },
      [&](const WsCullKeep& k) {
        h.word(k.address);
        h.word(k.expected);
        h.word(k.result);
      });
  // Skipped when empty, like sites_if_any, whereas the cull_keep and cull_angle sections are
  // written even with no records.
  if (!cull_scale.empty()) {
    records(
        h, "cull_scale", cull_scale, [](const WsCullScale& s) { return s.address; },
        [&](const WsCullScale& s) {
          h.word(s.address);
          h.word(s.expected);
          h.word(s.operand);
          h.word(s.half_extent);
        });
  }
  records(
      h, "cull_angle", cull_angle, [](const WsCullAngle& a) { return std::make_tuple(a.address, a.expected); },
      [&](const WsCullAngle& a) {
        h.word(a.address);
        h.word(a.expected);
      });

  const WsAspectCone& cone = aspect_cone;
  records(
      h, "aspect_cone", cone.sites, [](const WsAspectConeSite& s) { return std::make_tuple(s.address, s.expected); },
      [&](const WsAspectConeSite& s) {
        for (uint32_t w : {s.address, s.expected, s.cosine_threshold, s.object_reg, s.x_reg, s.z_reg, s.y_reg}) {
          h.word(w);
        }
        h.flag(s.queue_guard);
      });
  // These words are hashed even when the table is absent; they are then all zero.
  for (uint32_t w : {cone.forward_addr, cone.object_type_offset, cone.object_reg, cone.x_reg, cone.z_reg, cone.y_reg,
                     cone.hysteresis_pixels, cone.queue_reserve}) {
    h.word(w);
  }
  // The arrays decay to pointers and lose their length, so the 3 in the loop must match the array
  // sizes in WsAspectCone.
  for (const uint32_t* triple : {cone.queue_count_addrs, cone.queue_capacities, cone.queue_type_masks}) {
    for (int i = 0; i < 3; ++i) h.word(triple[i]);
  }

  // The id and note of a patch are left out: renaming one keeps the digest, while a new
  // replacement word changes it.
  records(
      h, "instruction_patches", patches,
      [](const RecompilerPatch& p) { return std::make_tuple(p.address & kPhys, p.expected, p.replacement); },
      [&](const RecompilerPatch& p) {
        h.word(p.address & kPhys);
        h.word(p.expected);
        h.word(p.replacement);
      });

  h.label("load_charge_batch");
  h.flag(load_charge_batch);
  // Sorted by hand because config_hash_site_list would drop the repeats: {A, A} and {A} give
  // different digests here.
  std::vector<uint32_t> batch = load_charge_batch_funcs;  // repeats kept
  std::sort(batch.begin(), batch.end());
  h.count(batch.size());
  for (uint32_t v : batch) h.word(v);
  return state;
}
