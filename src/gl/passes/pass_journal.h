// The VRAM write journal of a render pass: rectangles outside the pass
// rectangle that the GL side backed up before drawing there, with a CPU
// copy of each rectangle's 16-bit pixels. Up to 64 entries; the last one
// covers the whole VRAM. Entries are undone newest first at pass end.
#pragma once
#include <cstdint>

constexpr int kPassJournalEntries = 64;

struct PassJournal {
  int32_t count = 0;
  int32_t x[kPassJournalEntries] = {}, y[kPassJournalEntries] = {};
  int32_t w[kPassJournalEntries] = {}, h[kPassJournalEntries] = {};
  uint16_t* pixels[kPassJournalEntries] = {};
  uint32_t capacity[kPassJournalEntries] = {};  // pixels each buffer holds
};

// 0 the write may proceed, 1 journal the rectangle first, 2 refuse. The
// rectangle (in/out) is clipped to vram_w x vram_h and, for the 64th entry,
// widened to the whole VRAM. pass = x, y, w, h of the pass rectangle.
int pass_journal_check(const PassJournal* journal, const int32_t pass[4], int32_t vram_w, int32_t vram_h,
                       int32_t may_journal, int32_t* x, int32_t* y, int32_t* w, int32_t* h);
// Copies the rectangle's rows of vram (stride pixels a row) into the next
// entry; the entry index, or -1 when full or out of memory.
int pass_journal_append(PassJournal* journal, const uint16_t* vram, int32_t stride, int32_t x, int32_t y, int32_t w,
                        int32_t h);
// Copies every entry back into vram, newest first, and empties the journal
// (the buffers are kept for the next pass).
void pass_journal_restore(PassJournal* journal, uint16_t* vram, int32_t stride);
// Frees the buffers and empties the journal.
void pass_journal_free(PassJournal* journal);
