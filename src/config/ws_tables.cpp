// The widescreen tables and the draw-distance clamps of game.toml. Every
// guest site is hand-written game knowledge: an address and the MIPS word the
// game has there. The words are checked here against the instruction forms
// the engine knows how to rewrite; guest code itself is not looked at.
#include "config/ws_tables.h"

#include <fmt/format.h>

#include <set>

#include "config/config_values.h"
#include "config/runtime_settings_internal.h"

using namespace config_detail;

namespace {

// Physical address of a KUSEG/KSEG0/KSEG1 address; the instruction form
// also drops the byte-in-word bits.
constexpr uint32_t kPhys = 0x1FFFFFFFu;
// For example 0x80012347 becomes 0x00012344, so two spellings of an address inside one instruction
// word compare equal.
constexpr uint32_t kPhysInsn = 0x1FFFFFFCu;

// These four split a MIPS instruction word into its fields. 0x24020140 (ADDIU $v0,$zero,320) gives
// op 9, rs 0 and rt 2, with the immediate 0x140 in the low 16 bits.
constexpr uint32_t op_of(uint32_t w) { return w >> 26; }
constexpr uint32_t rs_of(uint32_t w) { return (w >> 21) & 31u; }
constexpr uint32_t rt_of(uint32_t w) { return (w >> 16) & 31u; }
constexpr uint32_t funct_of(uint32_t w) { return w & 63u; }

// Opcode 0 (SPECIAL) is shared by the register-to-register instructions; the funct field tells
// those apart, which is why SLT and SLTU need both tests.
constexpr uint32_t kOpSpecial = 0, kOpAddi = 8, kOpAddiu = 9, kOpSlti = 10, kOpSltiu = 11, kOpOri = 13, kOpLui = 15;
constexpr uint32_t kFunctSlt = 0x2A, kFunctSltu = 0x2B;

// Addresses and instruction words are written as TOML strings; a bare integer is refused by the
// library's string accessor. Field is the dotted key name passed along for the error text.
uint32_t hex(const TomlValue& v, const std::string& field) { return config_read_hex_field(v.as_string(), field); }

// A required hex key of an array entry (the TOML library's key error when missing).
uint32_t required_hex(const TomlValue& table, const char* key, const std::string& field) {
  return hex(toml_find(table, key), field);
}

// An optional hex list replacing out when present.
void read_hex_list(const TomlValue& table, const char* key, const std::string& field, std::vector<uint32_t>& out) {
  // The new list is completed before it replaces out, so a bad entry leaves the old one whole. A
  // key that is present with an empty list does empty out, unlike a missing key.
  const TomlValue* v = find_key(table, key);
  if (!v) return;
  std::vector<uint32_t> list;
  for (const TomlValue& e : v->as_array()) list.push_back(hex(e, field));
  out = std::move(list);
}

// The sub-table key of [widescreen], or nullptr.
const TomlValue* ws_sub(const TomlValue& root, const char* key) {
  const TomlValue* ws = find_key(root, "widescreen");
  return ws ? find_key(*ws, key) : nullptr;
}

// An optional integer whose value of another TOML type counts as absent.
int64_t lenient_int(const TomlValue& table, const char* key, int64_t fallback) {
  // Only a wrong type is forgiven: hysteresis_pixels = "8" gives the fallback. An integer that is
  // out of range is still returned, and the caller has to test it.
  const TomlValue* v = find_key(table, key);
  return v && v->is_integer() ? v->as_integer() : fallback;
}

// Reads the keys directly under [widescreen] into c. A missing key keeps its field, while a bad
// value stops the reading with fail. Shown is the file name put in front of the messages.
void read_top_level(const TomlValue& w, const std::string& shown, GameConfig& c) {
  read_hex_list(w, "sprite_tag_funcs", "widescreen.sprite_tag_funcs", c.sprite_tag_funcs);
  if (const TomlValue* v = find_key(w, "sprite_anchor_addr")) {
    c.sprite_anchor_addr = hex(*v, "widescreen.sprite_anchor_addr");
  }
  // Tested on the resulting fields and not on the keys, so an anchor address that c already held
  // satisfies it, while an anchor written as 0 counts as missing.
  if (c.sprite_anchor_addr == 0 && !c.sprite_tag_funcs.empty()) {
    fail(fmt::format("{}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr", shown));
  }
  read_bool(w, "hud_sprt_squash", c.hud_sprt_squash);
  read_bool(w, "auto_ui_squash", c.auto_ui_squash);
  std::string word;
  if (read_string(w, "auto_ui_anchor", word)) {
    // The codes 0 and 1 are what config_apply_widescreen passes to the engine, so the spellings
    // can change but the numbers have to match the engine.
    if (word == "edges") {
      c.auto_ui_anchor = 0;
    } else if (word == "in_place") {
      c.auto_ui_anchor = 1;
    } else {
      fail(fmt::format("{}: [widescreen] auto_ui_anchor must be \"edges\" or \"in_place\", got \"{}\"", shown, word));
    }
  }
  if (read_string(w, "auto_ui_size", word)) {
    if (word == "original") {
      c.auto_ui_size = 0;
    } else if (word == "proportional") {
      c.auto_ui_size = 1;
    } else {
      fail(fmt::format("{}: [widescreen] auto_ui_size must be \"original\" or \"proportional\", got \"{}\"", shown,
                       word));
    }
  }
  read_bool(w, "full_2d", c.full_2d);
  read_bool(w, "gte_game_mode", c.gte_game_mode);
  read_bool(w, "precise_nclip", c.precise_nclip);

  const TomlValue* state_addr = find_key(w, "gameplay_state_addr");
  const TomlValue* state_values = find_key(w, "gameplay_state_values");
  // True when exactly one of the two keys is present. After this test a look at state_addr alone
  // is enough to know about both.
  if ((state_addr != nullptr) != (state_values != nullptr)) {
    fail(fmt::format("{}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together", shown));
  }
  if (state_addr) {
    c.gameplay_state_addr = hex(*state_addr, "widescreen.gameplay_state_addr");
    read_hex_list(w, "gameplay_state_values", "widescreen.gameplay_state_values", c.gameplay_state_values);
    // The key can be present and still hold an empty list, which the pairing test above does not
    // notice.
    if (c.gameplay_state_values.empty()) {
      fail(fmt::format("{}: [widescreen] gameplay_state_values must not be empty", shown));
    }
  }

  read_bool(w, "native_wide", c.native_wide);
  read_bool(w, "nw_hud_corners", c.nw_hud_corners);
  const TomlValue* lo = find_key(w, "nw_left_hud_packet_lo");
  const TomlValue* hi = find_key(w, "nw_left_hud_packet_hi");
  // Same pairing rule as for the gameplay state: once this passes, hi is non-null whenever lo is,
  // and the block below may dereference both.
  if ((lo != nullptr) != (hi != nullptr)) {
    fail(fmt::format("{}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together", shown));
  }
  if (lo) {
    c.nw_left_hud_packet_lo = hex(*lo, "widescreen.nw_left_hud_packet_lo");
    c.nw_left_hud_packet_hi = hex(*hi, "widescreen.nw_left_hud_packet_hi");
    // Equal bounds are refused along with reversed ones.
    if (c.nw_left_hud_packet_lo >= c.nw_left_hud_packet_hi) {
      fail(fmt::format("{}: [widescreen] nw_left_hud_packet range is empty or reversed", shown));
    }
  }
  read_bool(w, "nw_backdrop", c.nw_backdrop);
  read_bool(w, "clear_reveal", c.clear_reveal);
  read_bool(w, "nw_flat_backdrop", c.nw_flat_backdrop);
  read_bool(w, "nw_phase_backdrop", c.nw_phase_backdrop);
  read_bool(w, "nw_textured_edges", c.nw_textured_edges);
  if (const TomlValue* v = find_key(w, "nw_textured_edge_scale")) {
    // Tested on the whole value, so that no wrapped 64-bit number passes.
    const int64_t scale = v->as_integer();
    // 0 stands apart from the range: 0 and 150 are accepted, 50 and 401 are not.
    if (scale != 0 && (scale < 100 || scale > 400)) {
      fail(fmt::format("{}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]", shown));
    }
    c.nw_textured_edge_scale = static_cast<int32_t>(scale);
  }
  read_bool(w, "nw_full_mirror", c.nw_full_mirror);
  read_bool(w, "ws_list", c.ws_list);

  if (const TomlValue* bounds = find_key(w, "signed_x_bound")) {
    // Remembers the addresses of this table only. The same address may still appear in another
    // table, since each keeps its own set.
    std::set<uint32_t> seen;
    for (const TomlValue& e : bounds->as_array()) {
      WsSignedXBound b;
      b.address = required_hex(e, "address", "widescreen.signed_x_bound.address");
      b.expected = required_hex(e, "expected", "widescreen.signed_x_bound.expected");
      const uint32_t op = op_of(b.expected);
      // These are the instructions that can put a constant in a register. LUI supplies the upper
      // half of one, so the tests on rs, rt and the immediate below apply to the other two alone.
      if (op != kOpAddiu && op != kOpOri && op != kOpLui) {
        fail(fmt::format("{}: [[widescreen.signed_x_bound]] expected must be LUI or ADDIU/ORI", shown));
      }
      if (op != kOpLui) {
        // With rs = $zero the instruction loads its immediate, as 0x2402013F (ADDIU $v0,$zero,319)
        // does. With another rs it would be arithmetic on a register and not a fixed screen edge.
        if (rs_of(b.expected) != 0) {
          fail(fmt::format("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must use rs=$zero", shown));
        }
        // A write to $zero is discarded by the CPU, so such an instruction would load no bound.
        if (rt_of(b.expected) == 0) {
          fail(fmt::format("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must not write $zero", shown));
        }
        if ((b.expected & 0xFFFFu) == 0) {
          fail(fmt::format(
              "{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must have a non-zero signed screen edge", shown));
        }
      }
      // insert reports false in second when the address is already in the set. Comparing physical
      // addresses makes 0x80012340 and 0xA0012340 the same site.
      if (!seen.insert(b.address & kPhys).second) {
        fail(fmt::format("{}: duplicate [[widescreen.signed_x_bound]] address 0x{:08X}", shown, b.address));
      }
      c.signed_x_bounds.push_back(b);
    }
  }
  read_bool(w, "offer", c.offer);
  read_bool(w, "offer_ultrawide", c.offer_ultrawide);
  read_bool(w, "adaptive_view", c.adaptive_view);
}

// Reads the masked_reject array. Its messages carry no file name, because this reader is not given
// one.
void read_masked_reject(const TomlValue& cull, GameConfig& c) {
  const TomlValue* list = find_key(cull, "masked_reject");
  if (!list) return;
  std::set<uint32_t> seen;
  for (const TomlValue& e : list->as_array()) {
    WsMaskedReject m;
    m.address = required_hex(e, "address", "widescreen.cull.masked_reject.address");
    m.expected = required_hex(e, "expected", "widescreen.cull.masked_reject.expected");
    m.reject_mask = required_hex(e, "reject_mask", "widescreen.cull.masked_reject.reject_mask");
    // BNE rs,$zero with a real register and a mask that selects something.
    const bool valid = (m.address & 3u) == 0 && (m.expected & 0xFC1F0000u) == 0x14000000u && rs_of(m.expected) != 0 &&
                       m.reject_mask != 0;
    // The mask in the test keeps the opcode and rt. 0x14400005 (BNE $v0,$zero) reduces to
    // 0x14000000 and has rs 2, so it passes. Register $zero as rs is refused because comparing it
    // with itself never branches, and a zero mask could select no bit.
    if (!valid) fail("masked_reject needs aligned BNE reg,zero and nonzero reject_mask");
    if (!seen.insert(m.address & kPhysInsn).second) fail("duplicate masked_reject address");
    c.masked_reject.push_back(m);
    // Counted after the push, so the 256th site is accepted and the 257th is refused.
    if (c.masked_reject.size() > 256) fail("masked_reject supports at most 256 sites");
  }
}

// Reads the keep rules, each of which names a compare instruction and the fixed result, 0 or 1,
// wanted for it.
void read_keep(const TomlValue& cull, const std::string& shown, GameConfig& c) {
  const TomlValue* list = find_key(cull, "keep");
  if (!list) return;
  std::set<uint32_t> seen;
  for (const TomlValue& e : list->as_array()) {
    WsCullKeep k;
    k.address = required_hex(e, "address", "widescreen.cull.keep.address");
    k.expected = required_hex(e, "expected", "widescreen.cull.keep.expected");
    // Kept at 64 bits until the range test has passed; narrowed first, 4294967297 would have
    // passed as 1.
    const int64_t result = toml_find(e, "result").as_integer();
    const uint32_t op = op_of(k.expected);
    // The immediate forms have opcodes of their own, while SLT and SLTU are recognized by opcode 0
    // plus funct. Testing funct alone would let in other opcodes whose immediate happens to end in
    // the same bits.
    const bool slt = op == kOpSlti || op == kOpSltiu ||
                     (op == kOpSpecial && (funct_of(k.expected) == kFunctSlt || funct_of(k.expected) == kFunctSltu));
    if (!slt) fail(fmt::format("{}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU", shown));
    if (!in_range(result, 0, 1)) fail(fmt::format("{}: [[widescreen.cull.keep]] result must be 0 or 1", shown));
    k.result = static_cast<uint32_t>(result);
    if (!seen.insert(k.address & kPhys).second) {
      fail(fmt::format("{}: duplicate [[widescreen.cull.keep]] address 0x{:08X}", shown, k.address));
    }
    c.cull_keep.push_back(k);
  }
}

// Reads the scale rules: a register compare, which of its two operands the rule concerns, and a
// half extent.
void read_scale(const TomlValue& cull, const std::string& shown, GameConfig& c) {
  const TomlValue* list = find_key(cull, "scale");
  if (!list) return;
  std::set<uint32_t> seen;
  for (const TomlValue& e : list->as_array()) {
    WsCullScale s;
    s.address = required_hex(e, "address", "widescreen.cull.scale.address");
    s.expected = required_hex(e, "expected", "widescreen.cull.scale.expected");
    const std::string& operand = toml_find(e, "operand").as_string();
    // Stored as 0 for rs and 1 for rt, the form config_apply_widescreen narrows to a byte for the
    // engine.
    if (operand == "rs") {
      s.operand = 0;
    } else if (operand == "rt") {
      s.operand = 1;
    } else {
      fail(fmt::format("{}: [[widescreen.cull.scale]] operand must be rs or rt", shown));
    }
    const int64_t half = toml_find(e, "half_extent").as_integer();
    if (!in_range(half, 1, 1024)) fail(fmt::format("{}: [[widescreen.cull.scale]] half_extent must be 1..1024", shown));
    s.half_extent = static_cast<uint32_t>(half);
    // The mask leaves out the lowest funct bit, so 0x2A (SLT) and 0x2B (SLTU) both reduce to 0x2A.
    // The register fields are ignored.
    if ((s.expected & 0xFC00003Eu) != 0x2Au) {  // SPECIAL with funct SLT or SLTU
      fail(fmt::format("{}: [[widescreen.cull.scale]] expected must be SLT/SLTU", shown));
    }
    if (!seen.insert(s.address & kPhys).second) {
      fail(fmt::format("{}: duplicate [[widescreen.cull.scale]] address 0x{:08X}", shown, s.address));
    }
    c.cull_scale.push_back(s);
  }
}

// Reads the angle rules, which accept only an instruction that loads a small positive constant.
void read_angle(const TomlValue& cull, const std::string& shown, GameConfig& c) {
  const TomlValue* list = find_key(cull, "angle");
  if (!list) return;
  std::set<uint32_t> seen;
  for (const TomlValue& e : list->as_array()) {
    WsCullAngle a;
    a.address = required_hex(e, "address", "widescreen.cull.angle.address");
    a.expected = required_hex(e, "expected", "widescreen.cull.angle.expected");
    const uint32_t op = op_of(a.expected);
    // Sign-extended as the CPU does it: 0x0200 gives 512 and passes, while 0xFFFF gives -1 and is
    // refused by the lower limit.
    const int32_t imm = static_cast<int16_t>(a.expected & 0xFFFFu);
    if (rs_of(a.expected) != 0 || (op != kOpAddi && op != kOpAddiu) || imm < 1 || imm > 1023) {
      fail(fmt::format("{}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]",
                       shown));
    }
    if ((a.address & 3u) != 0) {
      fail(fmt::format("{}: cull-angle address 0x{:08X} is not instruction-aligned", shown, a.address));
    }
    // The address is known to be aligned at this point, so dropping the two low bits changes
    // nothing and only the segment bits matter.
    if (!seen.insert(a.address & kPhysInsn).second) {
      fail(fmt::format("{}: duplicate cull-angle address 0x{:08X}", shown, a.address));
    }
    c.cull_angle.push_back(a);
  }
}

// A required integer of the aspect-cone table; the range tests come later,
// on the whole 64-bit value.
int64_t cone_int(const TomlValue& t, const char* key) { return toml_find(t, key).as_integer(); }

// Fills a local cone and moves it to out at the very end, so out never holds a half-read table.
// The shared values come first because the sites fall back to the table's register numbers.
void read_aspect_cone(const TomlValue& cull, const std::string& shown, WsAspectCone& out) {
  const TomlValue* table = find_key(cull, "aspect_cone");
  if (!table) return;
  const TomlValue& t = *table;
  const std::string at = fmt::format("{}: [widescreen.cull.aspect_cone] ", shown);
  WsAspectCone a;
  a.forward_addr = required_hex(t, "forward_addr", "widescreen.cull.aspect_cone.forward_addr");
  const int64_t type_offset = cone_int(t, "object_type_offset");
  // The order here (object, x, z, y) is the one used for the assignments from regs below; z stands
  // before y in both.
  const int64_t regs[4] = {cone_int(t, "object_reg"), cone_int(t, "x_reg"), cone_int(t, "z_reg"),
                           cone_int(t, "y_reg")};
  // These two are optional and default to 0. A value of another type counts as absent, while an
  // integer has to pass the range test.
  const int64_t hysteresis = lenient_int(t, "hysteresis_pixels", 0);
  const int64_t reserve = lenient_int(t, "queue_reserve", 0);
  if (!in_range(type_offset, 0, 65535)) fail(at + "object_type_offset must be in [0, 65535]");
  for (int64_t r : regs) {
    if (!in_range(r, 0, 31)) fail(at + "register indices must be in [0, 31]");
  }
  if (!in_range(hysteresis, 0, 256) || !in_range(reserve, 0, 256)) {
    fail(at + "hysteresis_pixels and queue_reserve must be in [0, 256]");
  }
  // The low bit must be clear, as MIPS halfword loads require an even address.
  if (a.forward_addr & 1u) fail(at + "forward_addr must be halfword-aligned");
  a.object_type_offset = static_cast<uint32_t>(type_offset);
  a.object_reg = static_cast<uint32_t>(regs[0]);
  a.x_reg = static_cast<uint32_t>(regs[1]);
  a.z_reg = static_cast<uint32_t>(regs[2]);
  a.y_reg = static_cast<uint32_t>(regs[3]);
  a.hysteresis_pixels = static_cast<uint32_t>(hysteresis);
  a.queue_reserve = static_cast<uint32_t>(reserve);

  config_read_aspect_cone_triple(t, shown, "queue_count_addrs", a.queue_count_addrs);
  // All three queue arrays are compulsory and index-aligned: element q of the addresses,
  // capacities and masks describes the same queue.
  const TomlValue* caps = find_key(t, "queue_capacities");
  if (!caps || !caps->is_array() || caps->as_array().size() != 3) {
    fail(at + "queue_capacities must contain exactly three values");
  }
  int64_t capacity[3];
  for (int i = 0; i < 3; ++i) {
    capacity[i] = caps->as_array()[i].as_integer();
    // Only the sign is tested here; the 1..32767 limit follows once the masks have been read. The
    // value stays 64 bits wide until then.
    if (capacity[i] < 0) fail(at + "queue_capacities values must be non-negative");
  }
  config_read_aspect_cone_triple(t, shown, "queue_type_masks", a.queue_type_masks);
  for (int q = 0; q < 3; ++q) {
    if (a.queue_count_addrs[q] & 1u) fail(at + "queue_count_addrs values must be halfword-aligned");
    if (capacity[q] < 1 || capacity[q] > 32767) fail(at + "queue_capacities values must be in [1, 32767]");
    // The reserve applies to all three queues, so the smallest one sets the limit: with a reserve
    // of 8, a capacity of 8 is refused and 9 is accepted.
    if (a.queue_reserve >= capacity[q]) fail(at + "queue_reserve must be smaller than every queue capacity");
    a.queue_capacities[q] = static_cast<uint32_t>(capacity[q]);
    const uint32_t* m = a.queue_type_masks;
    // The two steps cover every pair of masks: queue 1 against 0, then queue 2 against both. Masks
    // 0x3, 0x4 and 0x2 fail at q = 2, since (0x3 | 0x4) & 0x2 is 0x2. All masks were read before
    // the loop, so looking at other queues is fine.
    if ((q == 1 && (m[0] & m[1]) != 0) || (q == 2 && ((m[0] | m[1]) & m[2]) != 0)) {
      fail(at + "queue_type_masks must not overlap");
    }
  }

  const TomlValue* sites = find_key(t, "sites");
  // A value that is not an array passes this test on purpose of type only; as_array() in the loop
  // below then raises the library's own error.
  if (!sites || (sites->is_array() && sites->as_array().empty())) {
    fail(at + "requires at least one [[...sites]] entry");
  }
  std::set<uint32_t> seen;
  for (const TomlValue& e : sites->as_array()) {
    WsAspectConeSite s;
    s.address = required_hex(e, "address", "widescreen.cull.aspect_cone.sites.address");
    s.expected = required_hex(e, "expected", "widescreen.cull.aspect_cone.sites.expected");
    const bool slti = op_of(s.expected) == kOpSlti;
    // Bits 6..10 are the shift amount, which is 0 in a properly encoded SLT. The unsigned compares
    // are not accepted in this table.
    const bool slt = op_of(s.expected) == kOpSpecial && funct_of(s.expected) == kFunctSlt &&
                     ((s.expected >> 6) & 31u) == 0;
    if (!slti && !slt) {
      fail(fmt::format("{}: [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT", shown));
    }
    // SLTI compares against its own immediate; SLT has no threshold to offer.
    const int64_t threshold = lenient_int(e, "cosine_threshold", slti ? (s.expected & 0xFFFFu) : -1);
    // The -1 default makes a missing threshold fail for SLT. For SLTI the immediate is taken
    // unsigned, so 0x0300 gives 768 and passes, while a negative one such as 0xFF00 becomes 65280
    // and is refused.
    if (threshold < 1 || threshold > 1023) {
      fail(fmt::format(
          "{}: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for SLT)",
          shown));
    }
    s.cosine_threshold = static_cast<uint32_t>(threshold);
    // Each site may name its own registers; one it leaves out takes the number of the cone table,
    // already checked above.
    s.object_reg = config_read_aspect_cone_site_reg(e, shown, "object_reg", a.object_reg);
    s.x_reg = config_read_aspect_cone_site_reg(e, shown, "x_reg", a.x_reg);
    s.z_reg = config_read_aspect_cone_site_reg(e, shown, "z_reg", a.z_reg);
    s.y_reg = config_read_aspect_cone_site_reg(e, shown, "y_reg", a.y_reg);
    const TomlValue* guard = find_key(e, "queue_guard");
    // The guard is on unless the site says false; a value that is not a boolean is ignored and
    // leaves it on.
    s.queue_guard = guard && guard->is_boolean() ? guard->as_boolean() : true;
    if (s.address & 3u) {
      fail(fmt::format("{}: aspect-cone address 0x{:08X} is not instruction-aligned", shown, s.address));
    }
    if (!seen.insert(s.address & kPhysInsn).second) {
      fail(fmt::format("{}: duplicate aspect-cone address 0x{:08X}", shown, s.address));
    }
    a.sites.push_back(s);
  }
  // Reached only when the whole table and all its sites were accepted. It replaces the cone that
  // out held, sites included.
  out = std::move(a);
}

// Both guard margins go through here. The test is on the 64-bit value, and a missing key leaves
// out as it is.
void read_guard(const TomlValue& cull, const std::string& shown, const char* key, uint32_t& out) {
  const TomlValue* v = find_key(cull, key);
  if (!v) return;
  const int64_t g = v->as_integer();
  if (!in_range(g, 0, 256)) fail(fmt::format("{}: [widescreen.cull] {} must be in [0, 256]", shown, key));
  out = static_cast<uint32_t>(g);
}

// Reads [widescreen.cull]: the plain address lists first, then the rule tables with their own
// checks, then the margins and screen sizes.
void read_cull(const TomlValue& cull, const std::string& shown, GameConfig& c) {
  const std::pair<const char*, std::vector<uint32_t>*> lists[] = {
      {"bias_sites", &c.bias_sites},
      {"bias_lower_sites", &c.bias_lower_sites},
      {"range_sites", &c.range_sites},
      {"a1_sites", &c.a1_sites},
      {"screen_x_sites", &c.screen_x_sites},
      {"slti_sites", &c.slti_sites},
      {"slti_lower_sites", &c.slti_lower_sites},
      {"bltz_sites", &c.bltz_sites},
      {"negsub_sites", &c.negsub_sites},
      {"vxrange_sites", &c.vxrange_sites},
      {"depth_sites", &c.depth_sites},
      {"plane_nx_sites", &c.plane_nx_sites},
      {"xclip_load_sites", &c.xclip_load_sites},
      {"nclip_keep_sites", &c.nclip_keep_sites},
      {"nclip_exact_sites", &c.nclip_exact_sites},
      {"branch_keep_sites", &c.branch_keep_sites},
      {"bgez_sites", &c.bgez_sites},
      {"clip_edge_x_load_sites", &c.clip_edge_x_load_sites},
  };
  // These lists are only parsed as hex; no instruction word is given for them, so there is none to
  // compare. The entries are added to what c already holds.
  for (const auto& [key, list] : lists) config_read_cull_site_list(cull, key, *list);
  if (const TomlValue* v = find_key(cull, "clip_edge_width")) {
    const int64_t width = v->as_integer();
    // 0 has to be refused because config_apply_widescreen takes it to mean that no width was set.
    if (!in_range(width, 1, 1024)) fail(fmt::format("{}: [widescreen.cull] clip_edge_width must be 1..1024", shown));
    c.clip_edge_width = static_cast<uint32_t>(width);
  }
  read_masked_reject(cull, c);
  read_keep(cull, shown, c);
  read_scale(cull, shown, c);
  read_angle(cull, shown, c);
  read_aspect_cone(cull, shown, c.aspect_cone);
  read_guard(cull, shown, "guard_pixels", c.guard_pixels);
  read_guard(cull, shown, "activation_guard_pixels", c.activation_guard_pixels);
  if (find_key(cull, "screen_w_imms")) {
    // The list reader appends, so clearing first makes a written list replace the earlier sizes.
    // An empty list is accepted and leaves none, in which case an unset clip width becomes 320.
    c.screen_w_imms.clear();
    config_read_cull_site_list(cull, "screen_w_imms", c.screen_w_imms);
  }
  if (find_key(cull, "screen_h_imms")) {
    c.screen_h_imms.clear();
    config_read_cull_site_list(cull, "screen_h_imms", c.screen_h_imms);
  }
  read_bool(cull, "auto_screen_x", c.auto_screen_x);
  read_bool(cull, "auto_backdrop", c.auto_backdrop);
}

void read_bg2d(const TomlValue& b, GameConfig& c) {
  // A missing site key yields 0 and is stored, so each of these fields is overwritten whenever
  // [widescreen.bg2d] exists.
  c.bg2d_count_site = config_read_bg2d_addr(b, "count_site");
  c.bg2d_startcol_site = config_read_bg2d_addr(b, "startcol_site");
  c.bg2d_startx_site = config_read_bg2d_addr(b, "startx_site");
  c.bg2d_stream_left_site = config_read_bg2d_addr(b, "stream_left_site");
  c.bg2d_stream_right_site = config_read_bg2d_addr(b, "stream_right_site");
  c.bg2d_bufbase_site = config_read_bg2d_addr(b, "bufbase_site");
  c.bg2d_cap_site = config_read_bg2d_addr(b, "cap_site");
  // The layout words default to the game's own layout unless written (even as 0).
  if (find_key(b, "layer_base")) c.bg2d_layer_base = config_read_bg2d_addr(b, "layer_base");
  if (find_key(b, "ring_base")) c.bg2d_ring_base = config_read_bg2d_addr(b, "ring_base");
  if (find_key(b, "map_size_addr")) c.bg2d_map_size_addr = config_read_bg2d_addr(b, "map_size_addr");
  if (find_key(b, "layer_stride_addr")) c.bg2d_layer_stride_addr = config_read_bg2d_addr(b, "layer_stride_addr");
  // Unlike the layout addresses above, these four are set to the fallback given here when the key
  // is missing, whatever c held before.
  c.bg2d_ring_cols = config_read_bg2d_value(b, "ring_cols", 64);
  c.bg2d_layer_count = config_read_bg2d_value(b, "layer_count", 3);
  c.bg2d_layer_struct_stride = config_read_bg2d_value(b, "layer_struct_stride", 84);
  c.bg2d_packet_cap = config_read_bg2d_value(b, "packet_cap", 1000);
  // A power of two has a single bit set, so subtracting 1 leaves no common bit: 64 & 63 is 0,
  // while 48 & 47 is 32. Zero would pass this test but has already been refused by
  // config_read_bg2d_value.
  if ((c.bg2d_ring_cols & (c.bg2d_ring_cols - 1)) != 0) fail("widescreen.bg2d.ring_cols must be a power of two");
  c.bg2d_init_func = config_read_bg2d_addr(b, "init_func");
}

}  // namespace

// Appends to out and does not replace it, unlike read_hex_list. A caller that wants a replacement
// clears the list itself, as read_cull does for the screen sizes.
void config_read_cull_site_list(const TomlValue& table, const char* key, std::vector<uint32_t>& out) {
  const TomlValue* v = find_key(table, key);
  if (!v) return;
  const std::string field = fmt::format("widescreen.cull.{}", key);
  for (const TomlValue& e : v->as_array()) out.push_back(hex(e, field));
}

// The key is required and must hold exactly three hex strings. They are written straight to out
// one by one, so a bad third entry leaves the first two stored; read_aspect_cone passes its local
// copy.
void config_read_aspect_cone_triple(const TomlValue& table, const std::string& shown, const char* key,
                                    uint32_t out[3]) {
  const TomlValue* v = find_key(table, key);
  if (!v || !v->is_array() || v->as_array().size() != 3) {
    fail(fmt::format("{}: [widescreen.cull.aspect_cone] {} must contain exactly three values", shown, key));
  }
  const std::string field = fmt::format("widescreen.cull.aspect_cone.{}", key);
  for (int i = 0; i < 3; ++i) out[i] = hex(v->as_array()[i], field);
}

uint32_t config_read_aspect_cone_site_reg(const TomlValue& site, const std::string& shown, const char* key,
                                          uint32_t fallback) {
  const TomlValue* v = find_key(site, key);
  // The fallback is widened to 64 bits, so the written and the inherited number go through the
  // same range test.
  const int64_t reg = v ? v->as_integer() : fallback;
  if (!in_range(reg, 0, 31)) {
    fail(fmt::format("{}: [[widescreen.cull.aspect_cone.sites]] {} must be in [0, 31]", shown, key));
  }
  return static_cast<uint32_t>(reg);
}

// Returns 0 for a missing key, so a caller that has to tell a missing key from a written 0 must
// look for the key first, as read_bg2d does for the layout addresses.
uint32_t config_read_bg2d_addr(const TomlValue& table, const char* key) {
  const TomlValue* v = find_key(table, key);
  return v ? hex(*v, fmt::format("widescreen.bg2d.{}", key)) : 0;
}

uint32_t config_read_bg2d_value(const TomlValue& table, const char* key, uint32_t fallback) {
  const TomlValue* v = find_key(table, key);
  if (!v) return fallback;
  const int64_t n = v->as_integer();
  // Zero and negative numbers are refused even though the fallback is for a missing key only;
  // writing 0 does not ask for the default.
  if (!in_range(n, 1, 0xFFFFFFFFu)) fail(fmt::format("widescreen.bg2d.{} must be a positive 32-bit integer", key));
  return static_cast<uint32_t>(n);
}

// Entry point for [widescreen]. Without that table c is left alone; the sub-tables are independent
// of each other and each may be missing. Values are only stored in c, and config_apply_widescreen
// hands them to the engine.
void config_read_widescreen_tables(const TomlValue& root, const std::string& shown, GameConfig& c) {
  const TomlValue* ws = find_key(root, "widescreen");
  if (!ws) return;
  read_top_level(*ws, shown, c);
  if (const TomlValue* cull = ws_sub(root, "cull")) read_cull(*cull, shown, c);
  if (const TomlValue* bg2d = ws_sub(root, "bg2d")) read_bg2d(*bg2d, c);
  if (const TomlValue* backdrop = ws_sub(root, "backdrop")) {
    read_hex_list(*backdrop, "x_sites", "widescreen.backdrop.x_sites", c.backdrop_x_sites);
    read_hex_list(*backdrop, "unsquash_funcs", "widescreen.backdrop.unsquash_funcs", c.backdrop_unsquash_funcs);
  }
  if (const TomlValue* dome = ws_sub(root, "dome")) {
    read_hex_list(*dome, "call_sites", "widescreen.dome.call_sites", c.dome_call_sites);
  }
}

// Reads the [[draw_distance.clamp]] entries and appends them to c. This table stands on its own at
// the top level, so it is read even when the file has no [widescreen].
void config_read_draw_distance(const TomlValue& root, const std::string& shown, GameConfig& c) {
  const TomlValue* dd = find_key(root, "draw_distance");
  if (!dd) return;
  const TomlValue* clamps = find_key(*dd, "clamp");
  if (!clamps) return;
  std::set<uint32_t> seen;
  for (const TomlValue& e : clamps->as_array()) {
    DrawDistanceClamp d;
    d.address = required_hex(e, "address", "draw_distance.clamp.address");
    d.expected = required_hex(e, "expected", "draw_distance.clamp.expected");
    // Register and maximum are compulsory and stay 64 bits wide until both range tests have
    // passed, so that no wrapped number is taken for a valid one.
    const int64_t reg = toml_find(e, "reg").as_integer();
    const int64_t max = toml_find(e, "max").as_integer();
    if (d.address & 3u) {
      fail(fmt::format("{}: draw-distance clamp address 0x{:08X} is not instruction-aligned", shown, d.address));
    }
    if (!seen.insert(d.address & kPhysInsn).second) {
      fail(fmt::format("{}: duplicate draw-distance clamp address 0x{:08X}", shown, d.address));
    }
    // Register 0 is left out because $zero always reads as 0 and there is nothing to clamp.
    if (reg < 1 || reg > 31) fail(fmt::format("{}: draw-distance clamp at 0x{:08X}: reg must be 1..31", shown, d.address));
    if (max < INT32_MIN || max > INT32_MAX) {
      fail(fmt::format("{}: draw-distance clamp at 0x{:08X}: max is not a signed 32-bit value", shown, d.address));
    }
    d.reg = static_cast<uint32_t>(reg);
    d.max = static_cast<int32_t>(max);
    // Comes after the range test on reg, so the helper is only asked about registers 1..31. It
    // ties the two keys together: the word expected at the address has to use the register being
    // clamped.
    if (!config_insn_reads_reg(d.expected, d.reg)) {
      fail(fmt::format("{}: draw-distance clamp at 0x{:08X}: expected 0x{:08X} must be an ALU instruction that reads "
                       "reg {}",
                       shown, d.address, d.expected, d.reg));
    }
    c.draw_distance_clamps.push_back(d);
  }
}
