// Save-state container and engine: a 36-byte header followed by chunks (a
// 16-byte chunk header, then the payload, stored or zlib-compressed), one
// chunk per device of the console. The owners of the devices produce and
// consume most payloads; this module fixes the ids, the size rules and the
// order, writes states to files or memory blobs and loads them back.
//
// A load validates every chunk (framing, inflation, size rule and each
// owner's check) before anything is applied, takes an in-memory undo
// snapshot, then applies; when an owner refuses its payload during the apply
// pass the undo snapshot is applied back, so a refused load never leaves a
// half-restored machine.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "psx_runtime.h"

// Header constants.
constexpr uint32_t kSavestateMagic = 0x50535842u;  // "BXSP" on disk
constexpr uint32_t kSavestateVersion = 9;
constexpr uint32_t kSavestateVersionMin = 7;
constexpr uint32_t kSavestateHeaderSize = 36;
constexpr uint32_t kSavestateChunkHeaderSize = 16;
constexpr uint32_t kSavestateMaxChunk = 0x4000000u;  // one payload, inflated or not
constexpr uint64_t kSavestateMaxFile = 0x4000000u;
// Upper bound of all inflated payloads of one state together: the largest
// valid state (8 MiB RAM, VRAM, SPU RAM, the mod arenas and the rest) fits
// well inside it.
constexpr uint64_t kSavestateMaxInflated = 0x4000000u;
constexpr uint32_t kSavestateMaxChunkCount = 256;
// Build identity carried in every header.
constexpr uint32_t kCodegenHash = 0x0BEA7895u;
constexpr uint32_t kAbiTag = 0x0002001Eu;
constexpr uint32_t kCodegenVersion = 18;
constexpr uint32_t kProfileRamTag = 0x384D4252u;
constexpr uint32_t kProfileSalt = 0xA4579985u;

// Chunk ids.
enum SavestateChunkId : uint32_t {
  kChunkCpu = 1,
  kChunkRam = 2,
  kChunkScratchpad = 3,
  kChunkIrq = 4,
  kChunkTimers = 5,
  kChunkCycles = 6,
  kChunkGpu = 7,
  kChunkVram = 8,
  kChunkSpu = 9,
  kChunkSpuRam = 10,
  kChunkCdrom = 11,
  kChunkDma = 12,
  kChunkSio = 13,
  kChunkDirty = 14,
  kChunkMdec = 15,
  kChunkIcache = 16,
  kChunkModArenas = 17,
  kChunkGameEntered = 18,
  kChunkSchedScale = 19,
  kChunkResume = 20,
  kChunkCdRing = 21,
  // The CPU's write queue: cycles until its last store retires (u32). A
  // state without it (older writers) loads with the queue empty.
  kChunkWriteQueue = 22,
};
constexpr uint32_t kChunkCpuSize = 524;
constexpr uint32_t kChunkResumeSize = 48;
constexpr uint32_t kChunkTimersSize = 48;
constexpr uint32_t kVramBytes = 1024u * 512u * 2u;

// The growable sink of a writer: a file (written through, never buffered)
// or a memory blob grown by doubling from 256 KiB.
struct SavestateWriter {
  std::FILE* file;
  uint8_t* blob;
  uint64_t used;
  uint64_t capacity;
  int raw;  // no compression; VRAM from the dirty-row mirror when tracking is on
};

extern "C" {
// Writes the header and every chunk; 1 on success, 0 when an allocation or a
// write failed (the sink then holds a partial state).
int savestate_write(SavestateWriter* w, const PsxCpuContext* ctx, uint32_t bios_id, uint32_t entry);
// A compressed state published atomically at path (temporary file beside it,
// synced, renamed): a failure leaves an existing file as it was. 1 on success.
int savestate_write_file(const PsxCpuContext* ctx, uint32_t bios_id, uint32_t entry, const char* path);
// A compressed (2 MiB initial) or raw (12 MiB initial) state in a new malloc'd
// buffer that the caller frees; 0 with *out null on any failure.
int savestate_write_blob(const PsxCpuContext* ctx, uint32_t bios_id, uint32_t entry, void** out, uint64_t* out_len);
int savestate_write_raw_blob(const PsxCpuContext* ctx, uint32_t bios_id, uint32_t entry, void** out,
                             uint64_t* out_len);
// 1 when the header matches this build and the running game; else 0 with the
// reasons joined by "," in reasons (may be null).
int savestate_check_header(const void* data, uint64_t size, uint32_t bios_id, uint32_t entry, char* reasons,
                           size_t reasons_len);
// Validates and applies a state held in memory into the live context; 1 on
// success. On 0 the machine is as it was before the call.
int savestate_load(const void* data, uint64_t size, uint32_t bios_id, uint32_t entry, PsxCpuContext* ctx);
// Reads a whole file (36 bytes to 64 MiB) and loads it.
int savestate_load_file(const char* path, uint32_t bios_id, uint32_t entry, PsxCpuContext* ctx);
// Scheduler resynchronisation after a load: psx_sched_resync_after_load, then
// the load-delay and interlock state of the loaded resume context (chunk 20)
// put back when the state carried one.
void savestate_resync_after_load(PsxCpuContext* ctx);
double savestate_now_ms(void);
// Commits cycles counted but not yet added to the cycle counter and runs the
// events that came due.
void savestate_flush_cycles(void);
// Brings the 1 MiB VRAM mirror up to date (only dirty rows while the GPU
// tracks them).
void savestate_vram_mirror_sync(void);
const uint16_t* savestate_vram_mirror(void);
uint32_t savestate_vram_mirror_last_rows(void);
int savestate_vram_mirror_last_incremental(void);
void savestate_vram_mirror_reset(void);
// Profile word of the running machine (mod-arena layout and RAM size).
uint32_t savestate_profile_word(void);
// Boot state: a path armed for the first entry into the game.
void savestate_arm_boot_state(const char* path, uint32_t bios_id, uint32_t entry);
void savestate_write_boot_state(PsxCpuContext* ctx);
}
