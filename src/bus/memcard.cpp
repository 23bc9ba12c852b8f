// Memory cards: the card byte protocol and the card image files.
//
// A card holds 1024 frames ("sectors") of 128 bytes. After the 0x81
// selection the game sends 'R' (read a frame), 'W' (write a frame) or 'S'
// (identify). A frame's checksum is the exclusive or of the sector's high
// and low bytes and the 128 data bytes. A write that passes its checksum is
// stored and the card file is published at once.
//
// Files are raw 131072-byte images with no header. A file is never written
// in place: every flush writes a temporary file, syncs it and renames it
// over the card file, so a crash leaves the old card or the new one.
#include <sys/stat.h>
#include <unistd.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "bus/sio.h"
#include "bus/sio_diag.h"
#include "bus/sio_internal.h"
#include "diag/diag.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"

namespace {

constexpr uint32_t kFrame = 128;

PsxMemcardSlot g_slots[2];
// A card file without any write permission bit is a write-protected card:
// the game's saves stay in memory for the session and the file is never
// replaced (whoever runs the program, root included). warned: the one
// message about it has been printed.
struct WriteProtect {
  bool on = false;
  bool warned = false;
};
WriteProtect g_protect[2];

bool valid_slot(int slot) { return slot == 0 || slot == 1; }

uint8_t frame_checksum(uint8_t hi, uint8_t lo, const uint8_t* data) {
  uint8_t x = static_cast<uint8_t>(hi ^ lo);
  for (uint32_t i = 0; i < kFrame; ++i) x ^= data[i];
  return x;
}

void card_answer(uint8_t rx) { sio_detail::answer(rx, true); }
void card_final(uint8_t rx) { sio_detail::answer(rx, false); }

void clear_slot(PsxMemcardSlot& s) {
  g_protect[&s - g_slots] = WriteProtect{};
  s.path[0] = '\0';
  s.present = 0;
  s.dirty = 0;
}

// Loads an existing card file of exactly 131072 bytes. Any other size is
// refused and the file is left alone.
bool load_image(PsxMemcardSlot& s, std::FILE* f, int card) {
  const size_t got = std::fread(s.image, 1, kPsxMemcardSize, f);
  const bool longer = std::fgetc(f) != EOF;
  if (got != kPsxMemcardSize || longer) {
    std::fprintf(stderr,
                 "tarnwheel: memory card %d: \"%s\" is not a 131072-byte card image; slot left "
                 "empty and the file untouched\n",
                 card, s.path);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

// ---- Card protocol ---------------------------------------------------------------

void psx_memcard_step(uint8_t b) {
  PsxSioCardContext& c = sio_detail::live_card();
  sio_detail::CardCounters& n = sio_detail::card_counters();
  const int slot = static_cast<int>(sio_detail::card_port());
  switch (c.state) {
    case 0:
      sio_detail::card_port() = sio_detail::selection_port();
      if (psx_memcard_present(static_cast<int>(sio_detail::card_port()))) {
        n.acks++;
        card_answer(0xFF);
        c.state = 1;
      } else {
        card_final(0xFF);
      }
      break;
    case 1:
      c.command = b;
      if (b == 'R' || b == 'S' || b == 'W') {
        n.cmds++;
        if (b == 'R') n.reads++;
        card_answer(c.flag);
        c.state = 2;
      } else {
        card_final(0xFF);
        c.state = 0;
        sio_detail::card_command_end(PSX_SIO_TXN_ABORT_BAD_CMD);
      }
      break;
    case 2:
      card_answer(0x5A);
      c.state = 3;
      break;
    case 3:
      card_answer(0x5D);
      c.state = c.command == 'S' ? 19 : 4;
      break;
    case 4:
      c.sector_hi = b;
      card_answer(0x00);
      c.state = 5;
      break;
    case 5:
      c.sector_lo = b;
      c.sector = static_cast<uint16_t>(c.sector_hi << 8 | b);
      c.index = 0;
      if (c.command == 'R') {
        if (c.sector_hi > 3 || psx_memcard_read_frame(slot, c.sector, c.data) != 0)
          std::memset(c.data, 0xFF, kFrame);
        c.checksum = frame_checksum(c.sector_hi, c.sector_lo, c.data);
        card_answer(0x00);
        c.state = 6;
      } else {
        card_answer(c.sector_hi);
        c.state = 13;
      }
      break;
    case 6:
      card_answer(0x5C);
      c.state = 7;
      break;
    case 7:
      card_answer(0x5D);
      c.state = 8;
      break;
    case 8:
      card_answer(c.sector_hi);
      c.state = 9;
      break;
    case 9:
      card_answer(c.sector_lo);
      c.index = 0;
      c.state = 10;
      break;
    case 10:
      card_answer(c.data[c.index & (kFrame - 1)]);
      if (++c.index >= kFrame) c.state = 11;
      break;
    case 11:
      card_answer(c.checksum);
      c.state = 12;
      break;
    case 12:
      n.read_done++;
      trace_card_read_summary_push(slot, c.command, c.sector, c.checksum, c.index, c.data);
      card_final(c.sector >= kPsxMemcardFrames ? 0xFF : 0x47);
      c.state = 0;
      sio_detail::card_command_end(PSX_SIO_TXN_SUCCESS);
      break;
    case 13:
      c.data[c.index & (kFrame - 1)] = b;
      c.index++;
      card_answer(c.sector_lo);
      c.state = 14;
      break;
    case 14:
      c.data[c.index & (kFrame - 1)] = b;
      c.index++;
      card_answer(0x00);
      if (c.index >= kFrame) c.state = 15;
      break;
    case 15:
      if (b == frame_checksum(c.sector_hi, c.sector_lo, c.data) && c.sector < kPsxMemcardFrames &&
          psx_memcard_write_frame(slot, c.sector, c.data) == 0) {
        psx_memcard_flush(slot);
        c.checksum = 0x47;
      } else {
        c.checksum = c.sector < kPsxMemcardFrames ? 0x4E : 0xFF;
      }
      card_answer(0x00);
      c.state = 16;
      break;
    case 16:
      card_answer(0x5C);
      c.state = 17;
      break;
    case 17:
      card_answer(0x5D);
      c.state = 18;
      break;
    case 18:
      card_final(c.checksum);
      c.flag = 0;
      c.state = 0;
      sio_detail::card_command_end(PSX_SIO_TXN_SUCCESS);
      break;
    case 19:
      card_answer(0x04);
      c.state = 20;
      break;
    case 20:
      card_answer(0x00);
      c.state = 21;
      break;
    case 21:
      card_answer(0x00);
      c.state = 22;
      break;
    case 22:
      card_final(0x80);
      c.state = 0;
      sio_detail::card_command_end(PSX_SIO_TXN_SUCCESS);
      break;
    default:
      card_final(0xFF);
      c.state = 0;
      break;
  }
  if (c.state > n.max_state) n.max_state = c.state;
}

// ---- Card images --------------------------------------------------------------

void psx_memcard_format(uint8_t* image) {
  if (!image) return;
  std::memset(image, 0, kPsxMemcardSize);
  uint8_t* f0 = image;
  f0[0] = 'M';
  f0[1] = 'C';
  f0[127] = 0x0E;  // exclusive or of bytes 0..126
  for (uint32_t fr = 1; fr <= 15; ++fr) {  // directory frames, free
    uint8_t* d = image + fr * kFrame;
    d[0] = 0xA0;
    d[8] = 0xFF;
    d[9] = 0xFF;
    d[127] = 0xA0;
  }
  for (uint32_t fr = 16; fr <= 35; ++fr) {  // broken-sector list, empty
    uint8_t* d = image + fr * kFrame;
    std::memset(d, 0xFF, 4);
    d[8] = 0xFF;
    d[9] = 0xFF;
  }
  std::memcpy(image + 63 * kFrame, f0, kFrame);
  std::memset(image + 64 * kFrame, 0xFF, (kPsxMemcardFrames - 64) * kFrame);
}

void psx_memcard_mkdirs(const char* path) {
  if (!path || !path[0]) return;
  char buf[512];
  size_t len = std::strlen(path);
  // A longer path is not cut short: that would create some other folder.
  if (len >= sizeof buf) return;
  std::memcpy(buf, path, len + 1);
  while (len > 0 && (buf[len - 1] == '/' || buf[len - 1] == '\\')) buf[--len] = '\0';
  if (len == 0) return;
  // A drive prefix ("C:") is never created.
  const size_t start = (len >= 2 && buf[1] == ':') ? 2 : 0;
  for (size_t i = start + 1; i < len; ++i) {
    if (buf[i] != '/' && buf[i] != '\\') continue;
    if (buf[i - 1] == '/' || buf[i - 1] == '\\' || (i == 2 && buf[1] == ':')) continue;
    const char sep = buf[i];
    buf[i] = '\0';
    ::mkdir(buf, 0777);  // an existing folder is fine
    buf[i] = sep;
  }
  ::mkdir(buf, 0777);
}

void psx_memcard_open(const char* folder, const PsxMemcardOptions* options) {
  for (PsxMemcardSlot& s : g_slots) clear_slot(s);
  const bool have_folder = folder && folder[0];
  if (have_folder) psx_memcard_mkdirs(folder);
  for (int slot = 0; slot < 2; ++slot) {
    PsxMemcardSlot& s = g_slots[slot];
    const int card = slot + 1;
    if (options && !options->enabled[slot]) continue;
    const char* given = options ? options->path[slot] : nullptr;
    std::string path;
    if (given && given[0])
      path = given;
    else if (have_folder)
      path = std::string(folder) + "/card" + std::to_string(card) + ".mcd";
    else
      continue;
    if (path.size() >= sizeof s.path) {
      std::fprintf(stderr, "tarnwheel: memory card %d: path is longer than %zu characters; slot left empty\n",
                   card, sizeof s.path - 1);
      continue;
    }
    std::memcpy(s.path, path.c_str(), path.size() + 1);
    std::string why;
    if (std::FILE* f = platform_fopen_regular(s.path, &why)) {
      struct stat st {};
      g_protect[slot].on = ::fstat(fileno(f), &st) == 0 && (st.st_mode & 0222) == 0;
      s.present = load_image(s, f, card) ? 1 : 0;
      std::fclose(f);
      continue;
    }
    if (errno == 0) {
      // A folder, a named pipe or a device: neither read nor replaced.
      std::fprintf(stderr, "tarnwheel: memory card %d: \"%s\" %s, not a card image; slot left empty\n", card,
                   s.path, why.c_str());
      continue;
    }
    if (errno != ENOENT) {
      // The file exists but cannot be read: never replace it with a blank card.
      std::fprintf(stderr, "tarnwheel: memory card %d: cannot read \"%s\": %s; slot left empty\n", card,
                   s.path, std::strerror(errno));
      continue;
    }
    struct stat link {};
    if (::lstat(s.path, &link) == 0 && S_ISLNK(link.st_mode)) {
      // A link to a card elsewhere (a drive that is not mounted): the card
      // is there again once its drive is, so the link stays as it is.
      char target[sizeof s.path] = {};
      const ssize_t n = ::readlink(s.path, target, sizeof target - 1);
      if (n > 0) target[n] = '\0';
      std::fprintf(stderr,
                   "tarnwheel: memory card %d: the card's file is missing (\"%s\" links to \"%s\", which does not "
                   "exist); slot left empty, the link kept\n",
                   card, s.path, target);
      continue;
    }
    psx_memcard_format(s.image);
    std::string error;
    if (atomic_write_file(s.path, s.image, kPsxMemcardSize, &error)) {
      s.present = 1;
    } else {
      std::fprintf(stderr, "tarnwheel: memory card %d: cannot create \"%s\": %s\n", card, s.path,
                   error.c_str());
    }
  }
}

int psx_memcard_present(int slot) { return valid_slot(slot) && g_slots[slot].present ? 1 : 0; }

int psx_memcard_read_frame(int slot, uint32_t frame, uint8_t* out) {
  if (!psx_memcard_present(slot) || frame >= kPsxMemcardFrames || !out) return -1;
  std::memcpy(out, g_slots[slot].image + frame * kFrame, kFrame);
  return 0;
}

int psx_memcard_write_frame(int slot, uint32_t frame, const uint8_t* data) {
  if (!psx_memcard_present(slot) || frame >= kPsxMemcardFrames || !data) return -1;
  std::memcpy(g_slots[slot].image + frame * kFrame, data, kFrame);
  g_slots[slot].dirty = 1;
  return 0;
}

void psx_memcard_flush(int slot) {
  if (!valid_slot(slot)) return;
  PsxMemcardSlot& s = g_slots[slot];
  if (!s.dirty || !s.path[0]) return;
  if (g_protect[slot].on) {
    if (!g_protect[slot].warned) {
      g_protect[slot].warned = true;
      std::fprintf(stderr,
                   "tarnwheel: memory card %d: \"%s\" is read-only (write-protected); saves stay in memory "
                   "and the file is left untouched\n",
                   slot + 1, s.path);
    }
    return;
  }
  std::string error;
  // A card file that is a link to the player's card elsewhere is saved
  // there, the link kept.
  if (atomic_write_file(s.path, s.image, kPsxMemcardSize, &error, AtomicLinks::follow)) {
    s.dirty = 0;
  } else {
    // The card stays dirty in memory; the next flush tries again.
    std::fprintf(stderr, "tarnwheel: memory card %d: cannot save \"%s\": %s; kept in memory\n", slot + 1,
                 s.path, error.c_str());
  }
}

void psx_memcard_flush_all(void) {
  psx_memcard_flush(0);
  psx_memcard_flush(1);
}

int psx_memcard_status(int slot, const char** path, uint8_t magic[2], int* present, int* dirty) {
  if (!valid_slot(slot)) return -1;
  const PsxMemcardSlot& s = g_slots[slot];
  if (path) *path = s.path;
  if (magic) {
    magic[0] = s.image[0];
    magic[1] = s.image[1];
  }
  if (present) *present = s.present;
  if (dirty) *dirty = s.dirty;
  return 0;
}

uint32_t psx_memcard_copy_bytes(int slot, uint32_t offset, uint32_t length, uint8_t* out) {
  if (!psx_memcard_present(slot) || offset > 0x1FFFFu || length == 0 || !out) return 0;
  if (length > kPsxMemcardSize - offset) length = kPsxMemcardSize - offset;
  std::memcpy(out, g_slots[slot].image + offset, length);
  return length;
}

}  // extern "C"
