// Fixture of the overlay native tier tests: the real memory bus (so the core
// has attached its services), a private temporary shard cache, and helpers
// that compile small hand-written shard sources with gcc or tcc.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../core/bus_fixture.h"
#include "core/code_pages.h"
#include "core/dispatch.h"
#include "core/interp.h"
#include "overlay/overlay_api.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_shards.h"
#include "util/crc32.h"

namespace overlaytest {

constexpr uint32_t kFingerprint = 0x12345678u;
constexpr const char* kGame = "SLUS-00001";

// The guest routine the fixture shard translates, placed at kRoutine:
//   v0 = a0 + a1; v1 = v0 << 2; t0 = [a2]; v0 += t0; [a2 + 4] = v0; return
constexpr uint32_t kRoutine = 0x80100000u;
inline const std::vector<uint32_t> kRoutineWords = {
    0x00851021u,  // addu v0, a0, a1
    0x00021880u,  // sll  v1, v0, 2
    0x8CC80000u,  // lw   t0, 0(a2)
    0x00000000u,  // nop (load delay)
    0x00481021u,  // addu v0, v0, t0
    0xACC20004u,  // sw   v0, 4(a2)
    0x03E00008u,  // jr   ra
    0x00000000u,  // nop
};

// C body of func_80100000: the same routine on the context.
inline const char* kRoutineBody =
    "  c->gpr[2] = c->gpr[4] + c->gpr[5];\n"
    "  c->gpr[3] = c->gpr[2] << 2;\n"
    "  c->gpr[8] = c->read32(c->gpr[6]);\n"
    "  c->gpr[2] += c->gpr[8];\n"
    "  c->write32(c->gpr[6] + 4, c->gpr[2]);\n"
    "  g_api->add_cycles(8);\n"
    "  ++g_calls;\n"
    "  c->pc = 0;\n";

struct ShardFunc {
  uint32_t entry;
  std::string body;  // C statements over `c`; empty: returns at once
};

struct ShardSpec {
  uint32_t abi = OVERLAY_SHARD_ABI;
  bool has_init = true, has_flush = true;
  bool has_pair = false;
  uint64_t pair_id = 0;
  std::vector<ShardFunc> funcs;
  std::string extra;  // more C at file scope
};

inline std::string shard_source(const ShardSpec& s) {
  std::string src = "#include \"overlay_shard.h\"\n";
  src += "static const OverlayRuntimeApi* g_api;\nint g_calls;\n";
  char buf[256];
  std::snprintf(buf, sizeof buf, "uint32_t overlay_abi(void) { return 0x%Xu; }\n", s.abi);
  src += buf;
  if (s.has_init) src += "void overlay_init(const OverlayRuntimeApi* a) { g_api = a; }\n";
  if (s.has_flush) src += "int g_flushes;\nvoid overlay_flush_cycles(void) { ++g_flushes; }\n";
  if (s.has_pair) {
    std::snprintf(buf, sizeof buf, "uint64_t overlay_pair_id(void) { return 0x%llXull; }\n",
                  static_cast<unsigned long long>(s.pair_id));
    src += buf;
  }
  for (const ShardFunc& f : s.funcs) {
    std::snprintf(buf, sizeof buf, "void func_%08X(PsxCpuContext* c) {\n", f.entry);
    src += buf;
    src += f.body.empty() ? "  (void)c;\n" : f.body;
    src += "}\n";
  }
  src += s.extra;
  return src;
}

// CRC-32 of guest words as the manifest records them.
inline uint32_t words_crc(const std::vector<uint32_t>& words) {
  return ~crc32_update(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4);
}

// A manifest with one function over one range.
inline std::string manifest_for(uint32_t entry, uint32_t crc, uint32_t start, uint32_t length,
                                const char* extra_head = "") {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%sF %08X %08X\nR %08X %X\n", extra_head, entry, crc, start, length);
  return buf;
}

class OverlayFixture : public coretest::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    psx_interp_init();
    psx_dispatch_init();
    overlay_shards::reset_for_tests();
    root_ = dir_ + "/cache";
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    ::setenv("PSX_OVERLAY_IMAGE_WARM", "0", 1);
  }
  void TearDown() override {
    for (const char* v : {"PSX_NATIVE_BLOCK", "PSX_OVERLAY_IRQ_RATELIMIT", "PSX_OVERLAY_IRQ_SUPPRESS",
                          "PSX_OVERLAY_IRQ_BUDGET", "PSX_OVERLAY_IMAGE_WARM", "PSX_OVERLAY_NATIVE_OFF"})
      ::unsetenv(v);
    psx_interp_translation_linked = 0;
    BusFixture::TearDown();
  }

  // The build folder of a flavor, created (mode 0700) with its parents.
  std::string build_dir(const char* flavor, const char* sub = "") {
    char name[64];
    std::snprintf(name, sizeof name, "cg18_0bea7895_gc%08x_f2", kFingerprint);
    std::string path = root_;
    for (const std::string& part : {std::string(kGame), std::string(flavor), std::string("linux-x64"),
                                    std::string(name), std::string(sub)}) {
      if (part.empty()) continue;
      path += "/" + part;
      mkdir(path.c_str(), 0700);
    }
    return path;
  }

  static void write_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  // Compiles a shard into folder/stem.so with gcc or tcc and writes its
  // manifest; returns the shared object's path.
  std::string make_shard(const std::string& folder, const char* stem, const ShardSpec& spec,
                         const std::string& manifest, const char* compiler = "gcc") {
    const std::string src = dir_ + "/" + stem + "_" + compiler + ".c";
    write_file(src, shard_source(spec));
    const std::string out = folder + "/" + stem + ".so";
    const std::string inc = std::string(TW_SOURCE_DIR) + "/include";
    std::string cmd = std::string(compiler) + " -shared " + (std::string(compiler) == "gcc" ? "-fPIC -O1 " : "") +
                      "-I'" + inc + "' -o '" + out + "' '" + src + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    if (!manifest.empty()) write_file(folder + "/" + stem + ".ranges", manifest);
    return out;
  }

  void place(uint32_t addr, const std::vector<uint32_t>& words) {
    for (size_t i = 0; i < words.size(); ++i) poke(addr + 4 * static_cast<uint32_t>(i), words[i]);
  }

  // The fixture routine in RAM and a shard of it in the gcc build folder.
  std::string routine_shard(const char* stem = "00100000_00000001", const char* compiler = "gcc") {
    place(kRoutine, kRoutineWords);
    ShardSpec spec;
    spec.funcs.push_back({kRoutine, kRoutineBody});
    return make_shard(build_dir(compiler), stem, spec,
                      manifest_for(kRoutine, words_crc(kRoutineWords), kRoutine, 4 * kRoutineWords.size()),
                      compiler);
  }

  void init_tier() { overlay_native_init(root_.c_str(), kGame, kFingerprint); }

  std::string msg() const { return overlay_last_msg(); }

  std::string root_;
};

}  // namespace overlaytest
