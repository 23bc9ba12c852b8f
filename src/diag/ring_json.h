// A JSON text built into a caller's buffer from whole entries: an entry that
// does not fit (with room kept for the closing text) is left out and ends
// the list, so the text always stays closed.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>

class RingJson {
 public:
  RingJson(char* buf, int len) : buf_(buf), len_(buf && len > 0 ? len : 0) {
    if (len_) buf_[0] = '\0';
  }
  void open(const char* text) { put(text, 0); }
  // Appends one entry (with a comma before all but the first); false when
  // it did not fit.
  bool entry(const char* text) {
    const int need = static_cast<int>(std::strlen(text)) + (count_ ? 1 : 0);
    if (pos_ + need + kReserve >= len_) return false;
    if (count_) buf_[pos_++] = ',';
    std::memcpy(buf_ + pos_, text, std::strlen(text) + 1);
    pos_ += need - (count_ ? 1 : 0);
    ++count_;
    return true;
  }
  // Appends raw text that is not an entry (kept within the reserve).
  void raw(const char* text) { put(text, kReserve); }
  int close(const char* text) {
    put(text, 0);
    return pos_;
  }
  int count() const { return count_; }

 private:
  static constexpr int kReserve = 8;
  void put(const char* text, int reserve) {
    const int n = static_cast<int>(std::strlen(text));
    if (!len_ || pos_ + n + 1 + reserve > len_ + (reserve ? 0 : 0)) return;
    std::memcpy(buf_ + pos_, text, static_cast<size_t>(n) + 1);
    pos_ += n;
  }
  char* buf_;
  int len_;
  int pos_ = 0;
  int count_ = 0;
};

// The first sequence to list for the newest n of count records held in a
// ring of the given capacity.
inline uint64_t ring_json_first(uint64_t count, uint64_t capacity, int n) {
  uint64_t k = n > 0 ? static_cast<uint64_t>(n) : 0;
  if (k > capacity) k = capacity;
  return count > k ? count - k : 0;
}
