// The save-state loader: each input is a state held in memory, loaded into
// one powered-on console that ran the demo disc for 40 frames (the boot
// ROM and the disc of a normal build, named by TW_FUZZ_BOOTROM and
// TW_FUZZ_DEMO_CUE). The loader promises that a refused state leaves the
// machine as it was, so the console is powered on once and never reset: a
// refused input that changed it is a finding (the digests of every part are
// compared). An accepted state may change the machine; later inputs then
// run against that machine.
//
// With TW_FUZZ_STATE_SEEDS=<folder> the target first writes seeds there:
// states of the running demo at a few points, truncated copies and a
// header-only copy.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "app/machine.h"
#include "bus/bus.h"
#include "core/cpu_run.h"
#include "state/savestate.h"
#include "state/state_digest.h"

namespace {

constexpr uint32_t kEntry = 0x80010000u;
Machine* g_machine = nullptr;
const char* g_seed_dir = nullptr;

uint32_t bios_id() { return psx_mem_bios_wordsum(); }

struct Digest {
  uint32_t v[9];
  bool operator==(const Digest& o) const { return std::memcmp(v, o.v, sizeof v) == 0; }
};

Digest digest() {
  Digest d{};
  RbCoreDigests core{};
  rb_digest_core(&g_machine->context(), &core);
  uint32_t sio[5];
  d.v[0] = core.core;
  d.v[1] = rb_digest_gpu();
  d.v[2] = rb_digest_spu();
  d.v[3] = rb_digest_mdec();
  d.v[4] = rb_digest_cd();
  d.v[5] = rb_digest_scratchpad();
  d.v[6] = rb_digest_dma();
  d.v[7] = rb_digest_sio_parts(sio);
  d.v[8] = g_machine->context().cop0[12] ^ g_machine->context().cop0[13];
  return d;
}

void write_file(const std::string& path, const uint8_t* data, size_t size) {
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
}

void write_packed(const std::string& path, std::vector<uint8_t>* copy) {
  void* p = nullptr;
  uint64_t n = 0;
  if (!savestate_write_blob(&g_machine->context(), bios_id(), kEntry, &p, &n)) return;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  write_file(path, b, n);
  if (copy) copy->assign(b, b + n);
  std::free(p);
}

// A copy of a packed state with every chunk but RAM, VRAM and SPU RAM
// stored: mutations then reach the owners' checks of the device records
// instead of stopping at inflation. Empty when the state does not split.
std::vector<uint8_t> stored_copy(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(in.begin(), in.begin() + kSavestateHeaderSize);
  uint32_t count;
  std::memcpy(&count, &in[28], 4);
  size_t at = kSavestateHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (in.size() - at < kSavestateChunkHeaderSize) return {};
    uint32_t head[2];
    uint64_t len;
    std::memcpy(head, &in[at], 8);
    std::memcpy(&len, &in[at + 8], 8);
    at += kSavestateChunkHeaderSize;
    if (len > in.size() - at) return {};
    std::vector<uint8_t> payload(in.begin() + at, in.begin() + at + len);
    at += len;
    const bool big = head[0] == kChunkRam || head[0] == kChunkVram || head[0] == kChunkSpuRam;
    if (head[1] == 1 && !big && len >= 4) {
      uint32_t ulen;
      std::memcpy(&ulen, payload.data(), 4);
      std::vector<uint8_t> plain(ulen);
      uLongf got = ulen;
      if (uncompress(plain.data(), &got, payload.data() + 4, static_cast<uLong>(len - 4)) != Z_OK) return {};
      payload = std::move(plain);
      head[1] = 0;
      len = payload.size();
    }
    uint8_t h[16];
    std::memcpy(h, head, 8);
    std::memcpy(h + 8, &len, 8);
    out.insert(out.end(), h, h + 16);
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

// The run ends at frame 40; states taken at frames 20 and 30 (in the frame
// hook, mid-run) join the seeds.
void frame_hook() {
  const uint64_t frame = machine_frame_count();
  if (g_seed_dir && (frame == 20 || frame == 30))
    write_packed(std::string(g_seed_dir) + "/state-frame" + std::to_string(frame) + ".pst", nullptr);
  if (frame >= 40) psx_cpu_request_stop();
}

// After the run: the packed state (as a slot holds it), one raw state, and
// cut copies of the packed one.
void write_seeds(const std::string& dir) {
  std::vector<uint8_t> first;
  write_packed(dir + "/state-frame40.pst", &first);
  if (!first.empty()) {
    const std::vector<uint8_t> stored = stored_copy(first);
    write_file(dir + "/state-stored.pst", stored.data(), stored.size());
  }
  if (first.size() > kSavestateHeaderSize) {
    write_file(dir + "/state-header-only.pst", first.data(), kSavestateHeaderSize);
    write_file(dir + "/state-first-chunk-header.pst", first.data(),
               kSavestateHeaderSize + kSavestateChunkHeaderSize);
    write_file(dir + "/state-half.pst", first.data(), first.size() / 2);
    write_file(dir + "/state-less-one.pst", first.data(), first.size() - 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* rom = std::getenv("TW_FUZZ_BOOTROM");
  const char* cue = std::getenv("TW_FUZZ_DEMO_CUE");
  if (!rom || !cue) {
    std::fprintf(stderr, "fuzz_state: set TW_FUZZ_BOOTROM and TW_FUZZ_DEMO_CUE (a normal build's guest files)\n");
    std::exit(2);
  }
  static Machine machine;
  g_machine = &machine;
  g_seed_dir = std::getenv("TW_FUZZ_STATE_SEEDS");
  machine.set_frame_hook(frame_hook);
  char error[512] = "";
  if (!machine.power_on(rom, cue, error, sizeof error)) {
    std::fprintf(stderr, "fuzz_state: power-on failed: %s\n", error);
    std::exit(2);
  }
  machine.run();
  if (g_seed_dir) write_seeds(g_seed_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Only a state whose header fits this build and game can reach the
  // machine; the others are refused before any chunk is read.
  static Digest before = digest();
  const bool header_ok = savestate_check_header(data, size, bios_id(), kEntry, nullptr, 0) != 0;
  const int loaded = savestate_load(data, size, bios_id(), kEntry, &g_machine->context());
  if (loaded) {
    PsxCpuContext& c = g_machine->context();
    savestate_resync_after_load(&c);
    // What the resumed guest indexes its load-overlap table with.
    if (c.overlap_index > 31 || c.last_load_reg > PSX_REG_NONE || c.pending_load_reg > PSX_REG_NONE) {
      std::fprintf(stderr, "fuzz_state: an accepted state left load-delay indices outside the table\n");
      std::abort();
    }
    before = digest();
  } else if (header_ok && !(digest() == before)) {
    std::fprintf(stderr, "fuzz_state: a refused state changed the machine\n");
    std::abort();
  }
  return 0;
}
