// Data shards: one call of a guest routine memoised as data. While a call
// is recorded, the bus reports the bytes it reads and writes; at its exit
// the inputs (bytes read before being written), outputs, caller-saved
// registers and cycles are kept, in memory and as a ".dss" file. Entering
// the routine again with the same argument registers and the same input
// bytes replays the outputs and registers and charges the cycles instead of
// running it.
//
// The routine entry and exit hooks (datashard_enter, datashard_exit) have
// no caller yet; the enable flag is off until datashard_set_enabled.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "psx_runtime.h"  // PsxCpuContext, datashard_recording

// The recorder's byte window: RAM offsets 0..0x7FFFFF, then the scratchpad.
inline constexpr uint32_t kDataShardWindow = 0x800400;
inline constexpr uint32_t kDataShardScratch = 0x800000;
// A capture touching more bytes than this is not kept.
inline constexpr uint32_t kDataShardTouchBudget = 0x400000;

struct DataShardRange {
  uint32_t offset, length;
};

struct DataShard {
  uint32_t key = 0;
  uint32_t args[4] = {};
  uint32_t input_crc = 0;
  std::vector<DataShardRange> inputs;
  std::vector<uint8_t> input_bytes;
  std::vector<DataShardRange> outputs;
  std::vector<uint8_t> output_bytes;
  uint32_t regs[19] = {};  // r1..r15, r24, r25, HI, LO at exit
  uint64_t cycles = 0;
  uint32_t replays = 0;
};

// The ".dss" form of a shard ("PDS1").
std::vector<uint8_t> datashard_encode(const DataShard& shard);
// Parses and checks a ".dss" image: the key must be key; every range must lie
// inside the window, the ranges' lengths must add up to the byte counts and
// the size must be what the header implies. False with the reason otherwise.
bool datashard_decode(const uint8_t* data, size_t size, uint32_t key, DataShard* out, std::string* error);
// "%08X_%08X.dss" of a shard.
std::string datashard_file_name(const DataShard& shard);

// Writes back a shard's outputs and registers and charges its cycles.
void datashard_replay(PsxCpuContext* ctx, const DataShard& shard);

// Forgets the recorded and loaded shards, the counters and the folder.
void datashard_reset(void);
// The shards held for a key (tests, diagnostics).
std::vector<const DataShard*> datashard_find(uint32_t key);
// The data-shard folder ("" until set).
std::string datashard_dir(void);

extern "C" {
// The folder cache_root/game_id/datashards, created with its parents; none
// for a game id that cannot name a folder (path_game_id_ok).
void datashard_init_dir(const char* cache_root, const char* game_id);
void datashard_set_enabled(int enabled);
void datashard_note_read(uint32_t address, uint32_t n);
void datashard_note_write(uint32_t address, uint32_t n);
void datashard_poison_dma(void);
// Marks the active capture as poisoned by a guest thread switch.
void datashard_poison_thread(void);
void datashard_poison_mmio(void);
// 1 when the call was replayed (ctx->pc is then its return address).
int datashard_enter(PsxCpuContext* ctx, uint32_t key);
void datashard_exit(PsxCpuContext* ctx);
// The statistics as JSON members without braces; the length written.
size_t datashard_stats_json(char* out, size_t size);
}
