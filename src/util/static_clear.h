// Clearing of large zero-initialised buffers with static storage duration
// (guest RAM, VRAM, sound RAM) when their owner is initialised. Such a
// buffer is zero when the process starts, so the first clear has nothing to
// do: the pages are not even touched until something writes them. Later
// clears (a second power-on in the same process) zero the buffer.
#pragma once
#include <cstddef>
#include <cstring>

// `*used` is the owner's flag for the buffer, false at process start and
// set here: from now on the buffer may hold written data.
inline void clear_static_buffer(void* data, size_t size, bool* used) {
  if (*used) std::memset(data, 0, size);
  *used = true;
}
