// The interpreter's widescreen sites: at the instructions the site tables
// list (or automatic screen-x detection finds), an ALU result, a load, a
// branch decision or a halfword store is replaced by the widened test. The
// interpreter calls these through its site links while a site is listed; its
// fast path asks site_at once per word when it decodes a block and leaves
// every word that is no site on the fast path.
#include <cstring>

#include "core/core_links.h"
#include "core/guest_memory.h"
#include "core/interp.h"
#include "gte/widescreen.h"
#include "gte/ws_internal.h"

namespace {
// The RAM words within +-512 bytes of pc and pc's index among them; 0 when
// pc is not in RAM.
int32_t site_window(uint32_t pc, uint32_t* words, int32_t* index) {
  const uint32_t phys = pc & 0x1FFFFFFC;
  const uint32_t size = psx_ram_mask + 1;
  if (pc >= 0xC0000000u || phys >= size || !psx_ram_base) return 0;
  const uint32_t lo = phys >= 512 ? phys - 512 : 0;
  const uint32_t hi = phys + 516 < size ? phys + 516 : size;
  const int32_t n = (int32_t)((hi - lo) / 4);
  std::memcpy(words, psx_ram_base + lo, (size_t)n * 4);
  *index = (int32_t)((phys - lo) / 4);
  return n;
}

// Automatic screen-x detection: the compare verdict needs stores of the
// screen width nearby, the branch verdict also the branch pattern at pc.
bool auto_x_verdict(uint32_t pc, bool branch) {
  uint32_t words[260];
  int32_t index = 0;
  const int32_t n = site_window(pc, words, &index);
  if (n == 0 || !ws_scan_screen_imm_stores(words, n)) return false;
  return !branch || ws_scan_auto_x_branch(words, n, index);
}

// Result of SUB/SUBU, SLT/SLTU, the immediate ALU forms, LUI and the
// halfword and word loads at a site; *v holds the instruction's own result
// on entry. True when a site decided the result.
bool site_value(PsxCpuContext* ctx, uint32_t pc, uint32_t w, uint32_t* v) {
  const uint32_t op = w >> 26;
  const uint32_t rs = (w >> 21) & 31;
  const uint32_t rt = (w >> 16) & 31;
  // A screen X put into a1 (the x argument of a draw call).
  if (rt == 5 && (op == 0x08 || op == 0x09 || op == 0x21 || op == 0x23 || op == 0x25) && ws_is_a1_site(pc)) {
    *v = (uint32_t)ws_map_x_to_wide((int32_t)*v);
    return true;
  }
  const uint32_t* r = ctx->gpr;
  const int32_t imm = (int16_t)(w & 0xFFFF);
  int out = 0;
  if (g_ws.auto_backdrop && ws_backdrop_site_value(ctx, pc, w, v)) return true;
  switch (op) {
    case 0x00:
      switch (w & 0x3F) {
        case 0x22:
        case 0x23:  // SUB, SUBU: negating a screen X keeps the far edge
          if (rs != 0 || !ws_is_negsub_site(pc)) return false;
          *v = (uint32_t)(-(int32_t)r[rt] - ws_cull_margin());
          return true;
        case 0x2A:  // SLT
          if (ws_cull_scale_lookup(pc, w, r[rs], r[rt], &out) || ws_aspect_cone_lookup(r, pc, w, (int)*v, &out) ||
              ws_cull_keep_lookup(pc, w, (int)*v, &out))
            break;
          return false;
        case 0x2B:  // SLTU
          if (ws_cull_scale_lookup(pc, w, r[rs], r[rt], &out) || ws_cull_keep_lookup(pc, w, (int)*v, &out)) break;
          return false;
        default:
          return false;
      }
      *v = out ? 1 : 0;
      return true;
    case 0x08:
    case 0x09: {  // ADDI, ADDIU
      int32_t a;
      if (ws_cull_angle_lookup(pc, w, &a)) {
        *v = (uint32_t)a;
        return true;
      }
      if (op == 0x09 && rs == 0 && rt != 0 && ws_is_signed_x_bound_site(pc, w)) {
        *v = (uint32_t)ws_widen_signed_x_imm(imm);
        return true;
      }
      if (ws_is_bias_lower_site(pc)) {
        *v = r[rs] + (uint32_t)(imm - ws_bias_value());
        return true;
      }
      if (ws_is_bias_site(pc)) {
        *v = r[rs] + (uint32_t)(imm + ws_bias_value());
        return true;
      }
      return false;
    }
    case 0x0A: {  // SLTI
      const int32_t x = (int32_t)r[rs];
      if (ws_aspect_cone_lookup(r, pc, w, (int)*v, &out) || ws_cull_keep_lookup(pc, w, (int)*v, &out)) {
      } else if (ws_is_depth_site(pc)) {
        out = x < ws_depth_bound(imm);
      } else if (ws_is_slti_lower_site(pc)) {
        out = ws_slti_lower_widened(x, w);
      } else if (ws_is_slti_site(pc) ||
                 (ws_auto_screen_x_enabled() && ws_is_screen_w_imm(imm) && auto_x_verdict(pc, false))) {
        out = ws_slti_widened(x, imm);
      } else {
        return false;
      }
      *v = out ? 1 : 0;
      return true;
    }
    case 0x0B: {  // SLTIU
      const uint32_t x = r[rs];
      if (ws_cull_keep_lookup(pc, w, (int)*v, &out)) {
      } else if (ws_is_depth_site(pc)) {
        out = x < (uint32_t)ws_depth_bound(imm);
      } else if (ws_is_vxrange_site(pc)) {
        out = ws_vxrange_test((int32_t)x, w);
      } else if (ws_is_range_site(pc)) {
        out = x < (uint32_t)(imm + 2 * ws_bias_value());
      } else if (ws_auto_screen_x_enabled() && ws_is_screen_w_imm(imm) && auto_x_verdict(pc, false)) {
        out = ws_auto_x_range_test((int32_t)x, imm);
      } else {
        return false;
      }
      *v = out ? 1 : 0;
      return true;
    }
    case 0x0D:  // ORI
      if (rs != 0 || rt == 0 || !ws_is_signed_x_bound_site(pc, w)) return false;
      *v = (uint32_t)ws_widen_signed_x_imm((int32_t)(w & 0xFFFF));
      return true;
    case 0x0F:  // LUI
      if (!ws_is_signed_x_bound_site(pc, w)) return false;
      *v = (uint32_t)ws_widen_signed_x_upper((int32_t)((w & 0xFFFF) << 16));
      return true;
    case 0x23:  // LW
      if (ws_is_local_viewport_width_site(pc)) {
        *v = (uint32_t)ws_local_viewport_width_value((int32_t)*v);
        return true;
      }
      if (ws_is_plane_nx_site(pc)) {
        *v = (uint32_t)ws_scale_plane_nx((int32_t)*v);
        return true;
      }
      if (ws_is_xclip_load_site(pc)) {
        *v = (uint32_t)ws_xclip_load_value((int32_t)*v);
        return true;
      }
      [[fallthrough]];
    case 0x21:
    case 0x25:  // LH, LHU: screen-edge constants loaded from the game's data
      if (!ws_is_clip_edge_x_load_site(pc)) return false;
      *v = (uint32_t)ws_widen_clip_edge((int32_t)*v, ws_clip_edge_width());
      return true;
    default:
      return false;
  }
}


// Final decision of the conditional branch w at pc whose own test gave taken.
bool site_taken(PsxCpuContext* ctx, uint32_t pc, uint32_t w, bool taken) {
  const uint32_t op = w >> 26;
  const uint32_t rt = (w >> 16) & 31;
  const uint32_t rs_value = ctx->gpr[(w >> 21) & 31];
  // A branch that skips an object beyond the 4:3 edge must fall through.
  if (taken && ws_is_branch_keep_site(pc) && ws_cull_margin() > 0) taken = false;
  if (op == 0x01) {
    if (rt == 0x00) {
      if (ws_is_bltz_site(pc) || (ws_auto_screen_x_enabled() && auto_x_verdict(pc, true)))
        taken = ws_bltz_widened((int32_t)rs_value) != 0;
    } else if (rt == 0x01 && ws_is_bgez_site(pc)) {
      taken = ws_bgez_widened((int32_t)rs_value) != 0;
    }
  }
  if (op == 0x05) return ws_masked_reject_taken(pc, w, rs_value, taken) != 0;
  if (op != 0x04) return ws_nclip_keep_taken(pc, w, (int32_t)rs_value, taken) != 0;
  return taken;
}

// The halfword SH stores: backdrop and screen X positions are mapped to the
// wide screen.
uint32_t site_halfword(uint32_t pc, uint32_t v) {
  return ws_is_backdrop_x_site(pc) || ws_is_screen_x_site(pc) ? (uint32_t)ws_map_x_to_wide((int32_t)v) & 0xFFFF : v;
}

// The word at pc may be a site: its address is listed, or automatic
// detection finds a screen-x test there (decided from the code around it as
// it stands now).
bool site_at(uint32_t pc) {
  if (ws_site_tables_have(pc) || ws_cone_sites_have(pc) || ws_cull_sites_have(pc) || ws_is_backdrop_x_site(pc) ||
      ws_is_local_viewport_width_site(pc))
    return true;
  if (g_ws.auto_backdrop) {  // additions may be backdrop sites (decided when they run)
    const uint32_t w = psx_interp_fetch(pc);
    const uint32_t op = w >> 26;
    if (op == 0x08 || op == 0x09 || (op == 0 && ((w & 0x3F) == 0x21 || (w & 0x3F) == 0x25))) return true;
  }
  if (!ws_auto_screen_x_enabled()) return false;
  uint32_t words[260];
  int32_t index = 0;
  if (site_window(pc, words, &index) == 0) return false;
  const uint32_t w = words[index];
  const uint32_t op = w >> 26;
  if (op == 0x0A || op == 0x0B) return ws_is_screen_w_imm((int16_t)(w & 0xFFFF)) && auto_x_verdict(pc, false);
  if ((w & 0xFC1F0000u) == 0x04000000u) return auto_x_verdict(pc, true);  // BLTZ
  return false;
}
}  // namespace

void ws_interp_sites_changed(void) {
  const bool any = ws_site_tables_listed() + ws_cone_sites_listed() + ws_cull_sites_listed() +
                           ws_backdrop_sites_listed() + ws_local_viewport_width_sites_listed() !=
                       0 ||
                   ws_auto_screen_x_enabled() || g_ws.auto_backdrop;
  if (any) psx_core_links.gte.sites = PsxCoreSiteLinks{site_value, site_taken, site_halfword, site_at};
  ws_interp_sites_installed = any ? 1 : 0;
  ws_interp_sites_generation++;
}
