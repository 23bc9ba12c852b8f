// In-game text translation. Translators pair the exact bytes of a guest
// text string with its translation in TOML files under the project's
// "translations" folder; at run time the text-call hook hands guest text
// routines a translated Shift-JIS copy of each known string, fixed-address
// patches rewrite labels and messages once they appear in RAM, VRAM patches
// replace lettering after the game uploads it, and a capture mode records
// the Japanese strings that still lack a translation.
//
// One language, one folder and one set of tables per process. Everything
// runs on the emulation thread; the translation lock guards the tables, the
// capture and apply flags and the counters are atomics.
//
// The translation code lies below the execution core, the bus and the GPU:
// what it needs of them (the RAM buffer, the text-image guard, VRAM pixels)
// comes through the link table below, which the bus fills when it sets up
// memory (psx_mem_init) and the GPU when it starts (psx_gpu_init). Until
// then every hook declines.
//
// The two hook points the core and the GPU call, xlate_on_text_call and
// xlate_on_vram_upload, are declared in mods/mod_runtime.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace TarnwheelV4 {

// What the translation uses of the modules above it.
struct XlateMemoryLinks {
  // The 8 MiB guest RAM buffer; null before memory is set up.
  uint8_t* (*ram)(void);
  // The RAM mirror mask (0x1FFFFF with 2 MiB, 0x7FFFFF with 8 MiB).
  uint32_t (*ram_mask)(void);
  // Keeps the executable's text-image guard in step with bytes written into
  // guest RAM (physical address).
  void (*text_image_patch)(uint32_t address, const uint8_t* bytes, uint32_t length);
  // The host frame counter.
  uint32_t (*frame_counter)(void);
};
struct XlateVramLinks {
  uint16_t (*vram_read)(int32_t x, int32_t y);
  void (*vram_poke)(int32_t x, int32_t y, uint16_t pixel);
};
// Either may be given null to detach.
void xlate_attach_memory(const XlateMemoryLinks* links);
void xlate_attach_vram(const XlateVramLinks* links);

// Terminator kind of a text.
enum XlateTerm : uint32_t { kXlateTermNone = 0, kXlateTermNul = 1, kXlateTermFfff = 2 };

struct XlateEntry {
  std::string text;  // UTF-8, non-empty
  XlateTerm term = kXlateTermNul;
};
struct XlateGlyphLabel {
  uint32_t addr = 0;
  uint32_t width = 0;  // byte budget, at least the source length
  std::vector<uint8_t> source;
  std::string text;
  bool patched = false;
};
struct XlateInplaceMessage {
  uint32_t addr = 0;
  std::vector<uint8_t> source;
  std::string text;
  uint32_t term = kXlateTermNul;
  bool applied = false;
};
struct XlateVramPatch {
  int32_t x = 0, y = 0, w = 0, h = 0;
  std::vector<uint16_t> source;       // w x h, row-major
  std::vector<uint16_t> replacement;  // w x h, row-major
  uint64_t applied = 0;
};
struct XlateMessageSeparator {
  uint32_t addr = 0;
  bool applied = false;
};

// The translation key of a byte string: 64-bit FNV-1a with this system's
// own offset basis.
uint64_t xlate_key(const uint8_t* bytes, size_t length);
// Pairs of hex digits, first digit high; a trailing unpaired digit is
// ignored; any other character, or fewer than two characters, gives empty.
std::vector<uint8_t> xlate_parse_hex(const std::string& hex);
// The bytes of a hex string as little-endian 16-bit pixels; empty for an
// empty or odd byte string.
std::vector<uint16_t> xlate_parse_u16_list(const std::string& hex);
// The full-width Shift-JIS code of an ASCII character (lead byte high);
// the full-width space 0x8140 for anything without one.
uint16_t xlate_ascii_to_sjis(uint32_t c);

// Start-up: base is the game configuration's project root (the folder
// "translations" inside it holds the files), language the game's language;
// either may be null or empty. PSX_LANG overrides the language and
// PSX_XLATE_CAPTURE ("0"/"1") switches capture. Loads the files.
void xlate_init(const char* base, const char* language);
// The language the start-up settled on (PSX_LANG still wins); reloads when
// it differs from the current one.
void xlate_set_language(const char* language);
// The loader; callers hold the translation lock (xlate_init,
// xlate_set_language and the "reload" command take it).
void xlate_load_language(void);

// The current language.
std::string xlate_language(void);
bool xlate_apply_enabled(void);
bool xlate_capture_enabled(void);

// The separator pass over the RAM buffer; the caller holds the lock.
void xlate_apply_message_separators(uint8_t* ram);
// Replaces the VRAM patches that lie wholly inside the rectangle (all of
// them with force) where VRAM holds their source pixels; returns how many
// were applied. The caller holds the lock.
int xlate_apply_vram_patches(int32_t x, int32_t y, int32_t w, int32_t h, bool force);

// The "xlate" debug command: "stats", "glyph", "reload", "vpatch", "todo",
// anything else the whole capture list, as JSON. Writes at most size - 1
// characters and a terminating zero into out; returns the formatted length
// (0 for a null buffer or a size below 1).
int xlate_debug_command(const char* sub, char* out, int size);

}  // namespace TarnwheelV4
