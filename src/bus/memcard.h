// Memory cards: the two 128 KiB card images (1024 frames of 128 bytes, the
// raw console layout) with their files, and the card byte protocol (read,
// write and identify commands) the serial port routes to a selected card.
#pragma once
#include <cstdint>

constexpr uint32_t kPsxMemcardSize = 131072;
constexpr uint32_t kPsxMemcardFrames = 1024;

struct PsxMemcardSlot {
  uint8_t image[kPsxMemcardSize];
  char path[512];  // at most 511 characters
  int32_t present;  // image loaded and usable
  int32_t dirty;    // image holds changes not yet in the file
};

struct PsxMemcardOptions {
  const char* path[2];  // per slot; null or empty = "<folder>/card<n>.mcd"
  int32_t enabled[2];
};

extern "C" {
// One byte of a card exchange (from the serial port's routing).
void psx_memcard_step(uint8_t byte);

void psx_memcard_open(const char* folder, const PsxMemcardOptions* options);
void psx_memcard_mkdirs(const char* path);
void psx_memcard_format(uint8_t* image);
int psx_memcard_present(int slot);
int psx_memcard_read_frame(int slot, uint32_t frame, uint8_t* out);
int psx_memcard_write_frame(int slot, uint32_t frame, const uint8_t* data);
void psx_memcard_flush(int slot);
void psx_memcard_flush_all(void);
int psx_memcard_status(int slot, const char** path, uint8_t magic[2], int* present, int* dirty);
uint32_t psx_memcard_copy_bytes(int slot, uint32_t offset, uint32_t length, uint8_t* out);
}
