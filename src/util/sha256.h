// SHA-256 (FIPS 180-4): incremental context, one-shot digest and whole-file
// digest.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
struct Sha256Ctx {
  uint32_t h[8];       // chaining values
  uint64_t total;      // bytes fed so far
  uint8_t block[64];   // partial block
  uint64_t buffered;   // bytes in block
};

void sha256_init(Sha256Ctx* ctx);
void sha256_update(Sha256Ctx* ctx, const void* data, size_t len);
// Pads, finishes and writes the digest (eight big-endian words).
void sha256_final(Sha256Ctx* ctx, uint8_t out[32]);
void sha256_digest(const void* data, size_t len, uint8_t out[32]);
// Compresses one 64-byte block into the chaining values.
void sha256_transform(Sha256Ctx* ctx, const uint8_t block[64]);

// Digest of a whole file, read in 1 MiB chunks. 0 = success, 1 = the file
// could not be opened, 2 = a read failure (out is written only on success).
int32_t sha256_file(const char* path, uint8_t out[32]);
}

// sha256_file that gives up between chunks once *stop is set (3 = stopped;
// out is not written). A null stop never stops.
int32_t sha256_file_stoppable(const char* path, uint8_t out[32], const std::atomic<bool>* stop);

// The compression runs on the CPU's SHA instructions where it has them and
// in portable code otherwise; both give the same digests. allow = false keeps
// to the portable code (for tests and measurements). Returns whether the
// instructions are in use now.
bool sha256_select_hardware(bool allow);
