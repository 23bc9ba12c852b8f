/*
 * Computes SHA-256 digests of memory and of files. A context goes through sha256_init, zero or
 * more sha256_update calls and one sha256_final; between calls it holds the eight state words, the
 * byte total and up to 63 bytes waiting for a full block. Blocks go through blocks_fn, which picks
 * the SHA-extension or the portable routine on each call. Both keep the state in the same word
 * order in memory, so they can be mixed within one message. The file functions run the same
 * sequence over 1 MiB reads.
 */
#include "util/sha256.h"
#include "platform/regular_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// blocks_sha_ext loads these four at a time, so they must stay contiguous and in round order.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr size_t kFileChunk = 1u << 20;

// n must be 1 to 31: at 0 the left shift would be by 32, which is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// Needed again before a context is reused, since sha256_final leaves the state words and total as
// they are.
extern "C" void sha256_init(Sha256Ctx* ctx) {
  std::memcpy(ctx->h, kInitial, sizeof kInitial);
  ctx->total = 0;
  std::memset(ctx->block, 0, sizeof ctx->block);
  ctx->buffered = 0;
}

namespace {

void compress_portable(uint32_t state[8], const uint8_t* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
  // Each new word draws on the words 16, 15, 7 and 2 places back: w[16] comes from w[0], w[1],
  // w[9] and w[14].
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    const uint32_t ch = (e & f) ^ (~e & g);
    const uint32_t t1 = h + s1 + ch + kRound[i] + w[i];
    const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = s0 + maj;
    // The order matters: each variable takes its neighbour's old value before that neighbour is
    // overwritten.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The rounds work on copies because their result is added to the incoming state rather than
  // replacing it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

void blocks_portable(uint32_t state[8], const uint8_t* data, size_t count) {
  for (; count; --count, data += 64) compress_portable(state, data);
}

#if defined(__x86_64__)
// The same compression with the x86 SHA extensions: the state is kept as the
// register pairs ABEF and CDGH, each sha256rnds2 does two rounds, and
// sha256msg1/msg2 extend the message schedule four words at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void blocks_sha_ext(uint32_t state[8], const uint8_t* data,
                                                                  size_t count) {
  // Reverses the bytes within each 32-bit lane, since message words are big-endian.
  const __m128i byteswap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));  // A B C D
  __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));  // E F G H
  // Naming lanes from high to low, the shuffles give CDAB and EFGH; the align then joins AB with
  // EF and the blend joins CD with GH, the layout sha256rnds2 works on.
  tmp = _mm_shuffle_epi32(tmp, 0xB1);
  cdgh = _mm_shuffle_epi32(cdgh, 0x1B);
  __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
  cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);

  for (; count; --count, data += 64) {
    const __m128i abef_in = abef, cdgh_in = cdgh;
    __m128i m[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteswap);
    }
#pragma GCC unroll 16
    // Sixteen groups of four rounds. m is a ring holding the latest sixteen schedule words; group
    // g uses words 4g to 4g+3 from m[g & 3], so group 5 takes words 20 to 23 from m[1].
    for (int g = 0; g < 16; ++g) {
      __m128i& cur = m[g & 3];
      __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g])));
      // Two rounds turn the old ABEF into the new CDGH, so only the other half is computed. The
      // second call swaps the roles back, and both names are right again after four rounds.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
      if (g >= 3 && g <= 14) {
        __m128i& next = m[(g + 1) & 3];
        // Completes the next group's words. For g = 3 the align yields words 9 to 12, the terms 7
        // back from words 16 to 19, and msg2 adds the terms 2 back.
        next = _mm_add_epi32(next, _mm_alignr_epi8(cur, m[(g + 3) & 3], 4));
        next = _mm_sha256msg2_epu32(next, cur);
      }
      // sha256rnds2 reads only the two low lanes, so the upper two sums are moved down.
      msg = _mm_shuffle_epi32(msg, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
      // Starts the words needed three groups later by adding the terms 15 back. It must follow the
      // align above, which still needs this register's original words.
      if (g >= 1 && g <= 12) m[(g + 3) & 3] = _mm_sha256msg1_epu32(m[(g + 3) & 3], cur);
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }

  // Undoes the packing, so memory again holds a to h in order.
  tmp = _mm_shuffle_epi32(abef, 0x1B);
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);
  abef = _mm_blend_epi16(tmp, cdgh, 0xF0);
  cdgh = _mm_alignr_epi8(cdgh, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), abef);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), cdgh);
}

bool cpu_has_sha_ext() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  // Leaf 7 must be known to exist before it is queried; an unsupported leaf can return unrelated
  // data.
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return ssse3 && sse41 && (b & (1u << 29));
}
#endif

using BlocksFn = void (*)(uint32_t state[8], const uint8_t* data, size_t count);

bool hardware_available() {
#if defined(__x86_64__)
  // The processor is queried once, on first use; initialisation of a local static is thread-safe.
  static const bool available = cpu_has_sha_ext();
  return available;
#else
  return false;
#endif
}

// Relaxed access is enough: the flag publishes no other data, and either routine gives the same
// digest.
std::atomic<int> g_allow_hardware{1};

BlocksFn blocks_fn() {
#if defined(__x86_64__)
  if (g_allow_hardware.load(std::memory_order_relaxed) && hardware_available()) return blocks_sha_ext;
#endif
  return blocks_portable;
}

}  // namespace

extern "C" void sha256_transform(Sha256Ctx* ctx, const uint8_t block[64]) { blocks_fn()(ctx->h, block, 1); }

// Returns whether the SHA extensions will now be used: false when disallowed or when the processor
// lacks them.
bool sha256_select_hardware(bool allow) {
  g_allow_hardware.store(allow ? 1 : 0, std::memory_order_relaxed);
  return allow && hardware_available();
}

extern "C" void sha256_update(Sha256Ctx* ctx, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  ctx->total += len;
  if (ctx->buffered) {
    // Tops up the waiting block first. With 60 bytes buffered and 10 arriving, 4 complete the
    // block and the other 6 are left for the code below.
    const size_t take = len < 64 - ctx->buffered ? len : 64 - ctx->buffered;
    std::memcpy(ctx->block + ctx->buffered, p, take);
    ctx->buffered += take;
    p += take;
    len -= take;
    // Still short of a block means the input is used up.
    if (ctx->buffered < 64) return;
    sha256_transform(ctx, ctx->block);
    ctx->buffered = 0;
  }
  if (len >= 64) {
    const size_t blocks = len / 64;
    // Whole blocks are hashed straight from the caller's memory, without a copy through the
    // context.
    blocks_fn()(ctx->h, p, blocks);
    p += blocks * 64;
    len -= blocks * 64;
  }
  if (len) {
    std::memcpy(ctx->block, p, len);
    ctx->buffered = len;
  }
}

extern "C" void sha256_final(Sha256Ctx* ctx, uint8_t out[32]) {
  // The padding records the message length in bits, not bytes.
  const uint64_t bits = ctx->total * 8;
  size_t n = static_cast<size_t>(ctx->buffered);
  ctx->block[n++] = 0x80;
  // The length takes the last 8 bytes. With 55 bytes buffered, n is 56 and it just fits; with 56,
  // n is 57 and a second block is needed.
  if (n > 56) {  // no room for the length: pad out this block, length goes in the next
    std::memset(ctx->block + n, 0, 64 - n);
    sha256_transform(ctx, ctx->block);
    n = 0;
  }
  std::memset(ctx->block + n, 0, 56 - n);
  for (int i = 0; i < 8; ++i) ctx->block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  sha256_transform(ctx, ctx->block);
  for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, ctx->h[i]);
  ctx->buffered = 0;
}

extern "C" void sha256_digest(const void* data, size_t len, uint8_t out[32]) {
  Sha256Ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data, len);
  sha256_final(&ctx, out);
}

extern "C" int32_t sha256_file(const char* path, uint8_t out[32]) { return sha256_file_stoppable(path, out, nullptr); }

// Returns 0 with the digest in out; 1 for a null path or a failed open with errno set; 2 for a
// failed open with errno 0, no buffer or a read error; 3 when stopped. out is written only on 0.
int32_t sha256_file_stoppable(const char* path, uint8_t out[32], const std::atomic<bool>* stop) {
  if (!path) return 1;
  std::FILE* f = platform_fopen_regular(path, nullptr);
  // A folder, a named pipe or a device exists but is no readable file.
  if (!f) return errno == 0 ? 2 : 1;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kFileChunk]());
  int32_t result = 2;
  if (buf) {
    Sha256Ctx ctx;
    sha256_init(&ctx);
    for (;;) {
      // Polled before each read, so a stop request waits for at most one chunk.
      if (stop && stop->load(std::memory_order_relaxed)) {
        std::fclose(f);
        return 3;
      }
      const size_t got = std::fread(buf.get(), 1, kFileChunk, f);
      if (got) sha256_update(&ctx, buf.get(), got);
      // A short read means end of file or an error, told apart below. A file of exactly 1 MiB
      // takes a second read, which returns 0.
      if (got < kFileChunk) break;
    }
    if (std::feof(f) && !std::ferror(f)) {
      sha256_final(&ctx, out);
      result = 0;
    }
  }
  std::fclose(f);
  return result;
}
