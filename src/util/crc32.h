// CRC-32 (reflected polynomial 0xEDB88320, as in zlib, PNG and Ethernet).
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {
// The raw register update, without pre- or post-inversion, so updates chain
// and callers may seed any value. An empty buffer returns crc unchanged.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len);
// The standard CRC-32: ~crc32_update(0xFFFFFFFF, data, len). "123456789"
// gives 0xCBF43926; an empty buffer gives 0.
uint32_t crc32_compute(const void* data, size_t len);
}
