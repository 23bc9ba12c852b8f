// The text-call hook: at every guest function entry the dispatcher makes,
// argument registers that point at a known Shift-JIS string are pointed at a
// translated copy written into scratch space below the guest stack.
#include <cstdlib>

#include "mods/mod_runtime.h"
#include "mods/mod_translate_internal.h"
#include "psx_runtime.h"

namespace TarnwheelV4 {

namespace {

// The longest source string in bytes. A longer one is refused, not cut, because the key of a
// shortened string could not match its entry.
constexpr uint32_t kMaxText = 511;
constexpr uint32_t kScratchBelowSp = 0x900;
// A copy takes at most 512 bytes of text and 2 of terminator, so this distance from its start
// covers all of it.
constexpr uint32_t kRingReach = 516;

// PSX_XLATE_LE / PSX_XLATE_ALLOW_NUL: read once, then fixed.
bool env_switch(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '1';
}
bool little_endian_codes() {
  static const bool on = env_switch("PSX_XLATE_LE");
  return on;
}
bool allow_nul() {
  static const bool on = env_switch("PSX_XLATE_ALLOW_NUL");
  return on;
}

struct Collected {
  uint8_t bytes[kMaxText + 1];
  uint32_t n = 0;
  uint32_t visible = 0;
  uint32_t dbl = 0;
  uint32_t term = kXlateTermNul;
};

// Tells whether h points into a recently written copy. The game may pass such a pointer on to
// further routines, and without this test the translated text would be captured or looked up as if
// it were guest text. A zero slot is unused.
bool in_ring(const XlateState& st, uint32_t h) {
  for (const auto& slot : st.ring) {
    const uint32_t s = slot.load(std::memory_order_relaxed);
    if (s != 0 && h >= s && h - s < kRingReach) return true;
  }
  return false;
}

// Collects the string at h; false when it is no text.
bool collect(const uint8_t* ram, uint32_t mask, uint32_t h, Collected* c) {
  auto at = [&](uint32_t a) { return ram[xlate_ram_offset(a, mask)]; };
  // Reads until a nul, an FF FF pair or the end of the window. The terminator is not stored, and
  // only the pair changes the kind from its nul default.
  for (uint32_t m = 0;;) {
    const uint32_t a = h + m;
    if (!xlate_in_window(a)) break;
    const uint8_t b = at(a);
    if (b == 0x00) break;
    if (b == 0xFF && xlate_in_window(a + 1) && at(a + 1) == 0xFF) {
      c->term = kXlateTermFfff;
      break;
    }
    // A valid pair is taken as one unit. A lead byte without a valid trail falls through and is
    // kept as a single byte.
    if (xlate_sjis_lead(b)) {
      const uint8_t t = xlate_in_window(a + 1) ? at(a + 1) : 0;
      if (xlate_sjis_trail(t)) {
        if (c->n + 2 > kMaxText) return false;
        c->bytes[c->n++] = b;
        c->bytes[c->n++] = t;
        c->visible++;
        c->dbl++;
        m += 2;
        continue;
      }
    }
    if (c->n + 1 > kMaxText) return false;
    c->bytes[c->n++] = b;
    if ((b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xDF)) c->visible++;
    m++;
  }
  // Filters out pointers to data that merely starts like text: two double-byte characters pass, as
  // does "abc", but "ab" does not.
  return c->dbl > 1 || c->visible >= 3;
}

// A nul-terminated guest string holding control bytes is left alone.
bool has_control_bytes(const Collected& c) {
  // Pairs are stepped over whole, so only single bytes are tested. 0x0A and 0x10 are the control
  // values let through.
  for (uint32_t q = 0; q < c.n;) {
    const uint8_t b = c.bytes[q];
    if (xlate_sjis_lead(b) && q + 1 < c.n && xlate_sjis_trail(c.bytes[q + 1])) {
      q += 2;
      continue;
    }
    if (b < 0x20 && b != 0x0A && b != 0x10) return true;
    q++;
  }
  return false;
}

// The Shift-JIS copy of a translation for a string ending with kind term.
std::vector<uint8_t> encode_copy(const std::string& text, uint32_t term) {
  std::vector<uint8_t> out;
  const bool le = little_endian_codes();
  // The control codes give fixed byte pairs that ignore the PSX_XLATE_LE switch. A line feed has a
  // code only in FFFF-terminated text and is dropped elsewhere.
  for (uint32_t c : xlate_decode_utf8(text)) {
    if (c == 0x0D) {
      out.insert(out.end(), {0x10, 0xFC});
    } else if (c == 0x0C) {
      out.insert(out.end(), {0x30, 0xFC});
    } else if (c == 0x0A) {
      if (term == kXlateTermFfff) out.insert(out.end(), {0xFE, 0xFF});
    } else {
      // "A" gives 0x8260, written as 82 60, or as 60 82 with the switch on.
      const uint16_t code = xlate_code_point_sjis(c);
      const uint8_t hi = static_cast<uint8_t>(code >> 8), lo = static_cast<uint8_t>(code);
      if (le)
        out.insert(out.end(), {lo, hi});
      else
        out.insert(out.end(), {hi, lo});
    }
  }
  return out;
}

// Writes the translated copy below the guest stack and points the register at it. Each early
// return leaves register and RAM untouched, so the game goes on with its own string.
void write_back(XlateState& st, PsxCpuContext* ctx, int reg, uint64_t key, const Collected& c, uint8_t* ram,
                uint32_t mask) {
  XlateEntry entry;
  {
    // The entry is copied out so that the lock, which a reload also takes, is not held while
    // encoding and writing.
    std::lock_guard<std::mutex> hold(st.lock);
    auto it = st.table.find(key);
    if (it == st.table.end()) return;
    entry = it->second;
  }
  if (c.term == kXlateTermNul && !allow_nul() && has_control_bytes(c)) return;
  // Nul is also the default of an entry, so it cannot override: the guest string's own ending then
  // decides. "none" still gets a single zero byte below.
  const uint32_t term = entry.term == kXlateTermFfff || entry.term == kXlateTermNone ? entry.term : c.term;
  const std::vector<uint8_t> copy = encode_copy(entry.text, term);
  if (copy.empty()) return;

  const uint32_t sp = ctx->gpr[29];
  // The stack pointer is rounded down to 8 bytes first: 0x801FFF04 gives 0x801FF600.
  const uint32_t s = (sp & ~7u) - kScratchBelowSp;
  const uint32_t len = static_cast<uint32_t>(copy.size());
  // The copy must start inside the text window, and its end, with room for two terminator bytes,
  // must not have address bit 23 or 24 set, which would put it beyond the 8 MiB buffer.
  if (!xlate_in_window(s) || sp < 0x80001000u || len > 512 || ((s + len + 2) & 0x01800000u) != 0) return;
  auto put = [&](uint32_t a, uint8_t b) {
    if ((a & 0x1FFFFFFFu) < 0x800000u) ram[xlate_ram_offset(a, mask)] = b;
  };
  for (uint32_t i = 0; i < len; ++i) put(s + i, copy[i]);
  if (term == kXlateTermFfff) {
    put(s + len, 0xFF);
    put(s + len + 1, 0xFF);
  } else {
    put(s + len, 0x00);
  }
  // Recorded so that in_ring knows the copy; the oldest slot is reused. The mask wraps the index
  // correctly only while kXlateRingSize is a power of two.
  st.ring[st.ring_index.fetch_add(1) & (kXlateRingSize - 1)].store(s, std::memory_order_relaxed);
  ctx->gpr[reg] = s;
  st.hits.fetch_add(1);
}

}  // namespace

// Handles sequences of up to three bytes. Any other byte becomes one space, so a four-byte
// character turns into four spaces and a cut-off sequence cannot read past the end.
std::vector<uint32_t> xlate_decode_utf8(const std::string& text) {
  std::vector<uint32_t> out;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      i++;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < n) {
      out.push_back(uint32_t(b & 0x1F) << 6 | (p[i + 1] & 0x3F));
      i += 2;
    } else if ((b & 0xF0) == 0xE0 && i + 2 < n) {
      out.push_back(uint32_t(b & 0x0F) << 12 | uint32_t(p[i + 1] & 0x3F) << 6 | (p[i + 2] & 0x3F));
      i += 3;
    } else {
      out.push_back(0x20);
      i++;
    }
  }
  return out;
}

uint16_t xlate_ascii_to_sjis(uint32_t c) {
  // Digits and capitals share one offset: "0" gives 0x824F and "Z" 0x8279. Small letters start at
  // 0x8281, hence their offset is one higher.
  if (c >= '0' && c <= '9') return static_cast<uint16_t>(c + 0x821F);
  if (c >= 'A' && c <= 'Z') return static_cast<uint16_t>(c + 0x821F);
  if (c >= 'a' && c <= 'z') return static_cast<uint16_t>(c + 0x8220);
  switch (c) {
    case '!': return 0x8149;
    case '"': return 0x8168;
    case '$': return 0x8190;
    case '%': return 0x8193;
    case '&': return 0x8195;
    case '\'': return 0x8166;
    case '(': return 0x8169;
    case ')': return 0x816A;
    case '*': return 0x8196;
    case '+': return 0x817B;
    case ',': return 0x8143;
    case '-': return 0x817C;
    case '.': return 0x8144;
    case '/': return 0x815E;
    case ':': return 0x8146;
    case ';': return 0x8147;
    case '<': return 0x8183;
    case '=': return 0x8181;
    case '>': return 0x8184;
    case '?': return 0x8148;
    case '@': return 0x8197;
    case '[': return 0x816D;
    case ']': return 0x816E;
    case '_': return 0x8151;
    default: return 0x8140;
  }
}

uint16_t xlate_code_point_sjis(uint32_t c) {
  // Full-width forms are folded to ASCII before the range test, which would otherwise blank them:
  // 0xFF21 becomes 0x41 and then 0x8260.
  if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
  if (c == 0x3000 || c >= 0x7F) c = 0x20;
  return xlate_ascii_to_sjis(c);
}

}  // namespace TarnwheelV4

using namespace TarnwheelV4;

extern "C" int32_t xlate_text_hook_armed(void) {
  const XlateState& st = xlate_state();
  return st.capture.load(std::memory_order_relaxed) || st.apply.load(std::memory_order_relaxed) ? 1 : 0;
}

extern "C" void xlate_on_text_call(PsxCpuContext* ctx, uint32_t pc) {
  XlateState& st = xlate_state();
  const bool capture = st.capture.load(std::memory_order_relaxed);
  const bool apply = st.apply.load(std::memory_order_relaxed);
  if (!capture && !apply) return;
  const XlateMemoryLinks& links = xlate_memory_links();
  uint8_t* ram = links.ram ? links.ram() : nullptr;
  if (!ram || !ctx) return;
  const uint32_t mask = links.ram_mask ? links.ram_mask() : 0x1FFFFFu;

  // The old count is tested, so the very first call already runs the pending patches, then every
  // kXlatePeriod-th call.
  const uint64_t before = st.calls.fetch_add(1);
  if (apply && before % kXlatePeriod == 0) {
    if (st.glyph_pending > 0) xlate_run_glyph_labels();
    if (st.inplace_pending > 0) xlate_run_inplace_messages();
    if (st.separators_pending > 0) xlate_run_separators();
  }

  // Registers 4 to 7 carry the first four arguments in the MIPS calling convention. The cheap
  // window and first-byte tests come before the ring search and the collecting, since most calls
  // pass no text.
  for (int reg = 4; reg <= 7; ++reg) {
    const uint32_t h = ctx->gpr[reg];
    if (!xlate_in_window(h)) continue;
    const uint8_t first = ram[xlate_ram_offset(h, mask)];
    if (!((first >= 0x20 && first <= 0x7E) || (first >= 0xA1 && first <= 0xDF) || xlate_sjis_lead(first))) continue;
    if (in_ring(st, h)) continue;
    Collected c;
    if (!collect(ram, mask, h, &c)) continue;
    const uint64_t key = xlate_key(c.bytes, c.n);
    // Capture comes before the write-back, so it also records strings that have no entry or whose
    // copy is declined. Register 31 is the return address.
    if (capture) xlate_capture_step(key, c.bytes, c.n, h, pc, ctx->gpr[31], c.term);
    if (apply) write_back(st, ctx, reg, key, c, ram, mask);
  }
}
