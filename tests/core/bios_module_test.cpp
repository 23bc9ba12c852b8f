// BIOS module loader: profiles and the cache path, refusal and rebuild of
// stale modules through the stand-in builder, loading and registration of a
// good module, builder failures, and the builder's progress lines.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/bios_backend.h"
#include "core/bios_module.h"
#include "platform/process.h"
#include "../support/crc_forge.h"
#include "util/crc32.h"

namespace {

// This program takes the place of the toolchain's Python, so the tests exercise the whole build
// path without a real build.
const char* const kStub = TW_BINARY_DIR "/tools/bios_builder_stub/bios_builder_stub";
const char* const kFixtureSource = TW_SOURCE_DIR "/tools/bios_builder_stub/fixture_module.c";
constexpr uint32_t kScph1001 = 0x37157331u;

using tw_test::forge_crc;

// Returns void because ASSERT_NE needs that. A failure there leaves this helper but not the
// calling test. An empty vector produces an empty file.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

bool exists(const std::string& p) {
  // stat follows symbolic links, so a link whose target is missing counts as absent.
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

struct Progress {
  float fraction;
  std::string text;
};
// Tests pass the address of this vector as the user pointer, and on_progress checks that it
// arrives unchanged.
std::vector<Progress> g_progress;
void on_progress(void* user, float fraction, const char* text) {
  EXPECT_EQ(user, &g_progress);
  // The text is copied into a std::string, so the entry does not depend on how long the caller's
  // buffer lives.
  g_progress.push_back({fraction, text});
}

// Gives each test a temporary folder that serves as the executable's folder, with a toolchain and
// a BIOS image accepted by the SCPH-1001 profile. The cache starts out empty, and cache_ holds the
// path where the module is expected.
class BiosModule : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw_bios_module_XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array and is copied to dir_ afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    psx_bios_backend_registry_reset();
    psx_bios_build_set_progress_callback(nullptr, nullptr);
    // A toolchain whose python is the stand-in builder.
    const std::string tc = dir_ + "/overlay_toolchain";
    ASSERT_EQ(::mkdir(tc.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tc + "/python").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(kStub, (tc + "/python/python3").c_str()), 0);
    write_file(tc + "/bios_module_build.py", {});
    write_file(tc + "/tarnwheel-bios", {});
    // A 512 KiB image carrying the SCPH-1001 profile's CRC.
    std::vector<uint8_t> image(0x80000);
    // 512 * 7 is a multiple of 256, so i * 7 alone would repeat in every 512-byte block. The i >>
    // 9 term makes neighbouring blocks differ.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    // Adjusts the image so that its CRC-32 is the profile's. Size and CRC are what a profile is
    // matched on, so no real BIOS is needed.
    forge_crc(image, kScph1001);
    bios_ = dir_ + "/bios.bin";
    write_file(bios_, image);
    char path[1400];
    ASSERT_TRUE(psx_bios_module_cache_path(dir_.c_str(), "SCPH1001", kScph1001, path, sizeof path));
    cache_ = path;
  }
  void TearDown() override {
    // Cleared here as well as in the test, because a failed ASSERT leaves the test early and the
    // builder of the next one would inherit the variables.
    unsetenv("BIOS_STUB_EXIT");
    unsetenv("BIOS_STUB_NO_OUTPUT");
    psx_bios_build_set_progress_callback(nullptr, nullptr);
    psx_bios_backend_registry_reset();
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Compiles the fixture module with extra defines into path.
  void compile_fixture(const std::string& path, std::vector<std::string> defines) {
    ProcessOptions p;
    p.program = "gcc";
    p.args = {"-shared", "-fPIC", "-I" TW_SOURCE_DIR "/include", "-o", path, kFixtureSource};
    // The defines turn the same source into a module with another ABI tag, hash or CRC, or one
    // whose init refuses.
    for (auto& d : defines) p.args.push_back(d);
    const ProcessResult r = run_process(p);
    // A failed compile ends this helper only. The caller goes on, and its next check on the module
    // fails.
    ASSERT_TRUE(r.started && r.exit_code == 0) << r.error << r.err;
  }
  void make_cache_dirs() {
    // Cuts the file name off cache_, so a test with a cache path of its own has to assign cache_
    // before calling this.
    const std::string d = cache_.substr(0, cache_.rfind('/'));
    ASSERT_EQ(std::system(("mkdir -p '" + d + "'").c_str()), 0);
  }

  std::string dir_, bios_, cache_;
  char err_[256] = {};
};

TEST(BiosProfiles, NamesStemsAndCachePath) {
  struct Case {
    uint32_t crc, size;
    const char* name;
    const char* stem;
  };
  // A profile needs both values to match: the SCPH-1001 CRC with a size of 0x40000 finds nothing.
  const Case cases[] = {
      {0x37157331u, 0x80000, "SCPH-1001", "SCPH1001"}, {0xFF3EEB8Cu, 0x80000, "SCPH-5500", "SCPH5500"},
      {0x8D8CB7E4u, 0x80000, "SCPH-5501", "SCPH5501"}, {0xD786F0B9u, 0x80000, "SCPH-5552", "SCPH5552"},
      {0x37157331u, 0x40000, nullptr, nullptr},         {0x12345678u, 0x80000, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const char* name = psx_bios_profile_name(c.crc, c.size);
    const char* stem = psx_bios_profile_stem(c.crc, c.size);
    // A null result is turned into an empty string, so that a row without a profile can be
    // compared like the others.
    EXPECT_EQ(name ? std::string(name) : "", c.name ? c.name : "") << std::hex << c.crc;
    EXPECT_EQ(stem ? std::string(stem) : "", c.stem ? c.stem : "") << std::hex << c.crc;
  }
  char out[1400];
  ASSERT_TRUE(psx_bios_module_cache_path("/opt/tw", "SCPH5501", 0x8D8CB7E4u, out, sizeof out));
  // The folder name carries the code generator's hash and the file name the stem and CRC, so
  // modules for different images or generators do not share a path.
  EXPECT_STREQ(out, "/opt/tw/cache/bios/linux-x64/bm2_0bea7895_f2/SCPH5501_8D8CB7E4.so");
  EXPECT_FALSE(psx_bios_module_cache_path("/opt/tw", "SCPH5501", 1, out, 20)) << "buffer too small";
  // The folder alone takes 1360 characters and the rest of the path more than 40, so the result
  // cannot fit in 1400 bytes.
  const std::string deep(1360, 'd');
  EXPECT_FALSE(psx_bios_module_cache_path(deep.c_str(), "SCPH5501", 1, out, sizeof out)) << "1400 or more";
}

// A fraction of -1 marks a line worth showing that belongs to no known step. A result of 0 means
// there is nothing to show, as for opcode warnings and blank lines.
TEST(BiosProfiles, ProgressLines) {
  struct Case {
    const char* line;
    int32_t reported;
    float fraction;
    const char* text;
  };
  const Case cases[] = {
      {"dump: reading x\r\n", 1, 0.05f, "dump: reading x"},
      {"emit: 12 functions", 1, 0.15f, "Recompiling your BIOS image\u2026"},
      {"    compile: gcc -O2", 1, 0.30f, "Compiling the BIOS backend (this is the long step)\u2026"},
      {"self-check: ok", 1, 0.90f, "Checking the built backend\u2026"},
      {"PSX_BIOS_MODULE_PUBLISHED", 1, 1.0f, "BIOS backend ready."},
      {"  something else\n", 1, -1.0f, "something else"},
      {"warning: opcode 0x2F at 1234", 0, 0, nullptr},
      {"   \r\n", 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    // Starts at 99, which no row expects, so a fraction that was not written is noticed.
    float f = 99;
    char text[200] = {};
    ASSERT_EQ(psx_bios_progress_parse(c.line, &f, text, sizeof text), c.reported) << c.line;
    if (!c.reported) continue;
    EXPECT_FLOAT_EQ(f, c.fraction) << c.line;
    EXPECT_STREQ(text, c.text) << c.line;
  }
  const std::string long_line(300, 'x');
  char text[200];
  float f;
  ASSERT_TRUE(psx_bios_progress_parse(long_line.c_str(), &f, text, sizeof text));
  // The line is cut to 199 characters, which leaves the last byte of the buffer for the
  // terminator.
  EXPECT_EQ(std::strlen(text), 199u);
}

TEST_F(BiosModule, FileCrcAndRefusals) {
  uint32_t crc = 0, size = 0;
  ASSERT_TRUE(psx_bios_file_crc(bios_.c_str(), &crc, &size));
  EXPECT_EQ(crc, kScph1001);
  EXPECT_EQ(size, 0x80000u);
  EXPECT_FALSE(psx_bios_file_crc((dir_ + "/none").c_str(), &crc, &size));
  write_file(dir_ + "/empty", {});
  EXPECT_FALSE(psx_bios_file_crc((dir_ + "/empty").c_str(), &crc, &size));

  EXPECT_EQ(psx_bios_backend_setup((dir_ + "/none").c_str(), dir_.c_str(), 1, err_, sizeof err_), nullptr);
  EXPECT_STREQ(err_, "cannot read the BIOS file");
  // Right size, unknown CRC: refused before the cache is looked at.
  std::vector<uint8_t> other(0x80000, 0x11);
  write_file(dir_ + "/other.bin", other);
  EXPECT_EQ(psx_bios_backend_setup((dir_ + "/other.bin").c_str(), dir_.c_str(), 1, err_, sizeof err_), nullptr);
  EXPECT_STREQ(err_, "no shipped profile matches this image (size/CRC)");
  // No cache folder has appeared, although building was allowed in this call.
  EXPECT_FALSE(exists(dir_ + "/cache"));

  // The 0 forbids building. The image itself is accepted, so the missing module is the reason
  // reported.
  EXPECT_EQ(psx_bios_backend_setup(bios_.c_str(), dir_.c_str(), 0, err_, sizeof err_), nullptr);
  EXPECT_STREQ(err_, "not built yet");
  EXPECT_FALSE(psx_bios_module_cached(bios_.c_str(), dir_.c_str()));
  // A short error buffer gets a cut text.
  char small[8];
  EXPECT_EQ(psx_bios_backend_setup(bios_.c_str(), dir_.c_str(), 0, small, sizeof small), nullptr);
  // Seven characters and the terminator fill the eight bytes.
  EXPECT_STREQ(small, "not bui");
}

TEST_F(BiosModule, BuildsLoadsAndRegistersThroughTheBuilder) {
  EXPECT_TRUE(psx_bios_toolchain_ready(dir_.c_str()));
  psx_bios_build_set_progress_callback(on_progress, &g_progress);
  // The vector is a global and may hold entries from an earlier run, and the order check below
  // needs an empty start.
  g_progress.clear();
  const PsxBiosBackend* b = psx_bios_backend_setup(bios_.c_str(), dir_.c_str(), 1, err_, sizeof err_);
  ASSERT_NE(b, nullptr) << err_;
  EXPECT_TRUE(exists(cache_));
  EXPECT_TRUE(psx_bios_module_cached(bios_.c_str(), dir_.c_str()));
  EXPECT_EQ(b->descriptor->crc32, kScph1001);
  EXPECT_STREQ(b->descriptor->image_id, "SCPH1001");
  EXPECT_EQ(b->descriptor->bundled, 0);
  EXPECT_EQ(psx_bios_backend_count(), 2u) << "the built-in one and the module";
  EXPECT_TRUE(psx_bios_backend_have_user());
  EXPECT_EQ(psx_bios_backend_find("SCPH1001"), b);
  // rfind with position 0 can match only at the start, so this checks for a prefix. The rest of
  // the message is left open.
  EXPECT_EQ(std::string(psx_bios_module_last_message()).rfind("loaded ", 0), 0u);

  // The builder's lines in order: the start, its own lines (the unterminated
  // last one included), other lines at -1, notes and empty lines dropped.
  std::vector<float> fractions;
  for (const Progress& p : g_progress) fractions.push_back(p.fraction);
  const std::vector<float> want = {0.02f, 0.05f, 0.15f, 0.30f, 0.90f, 1.0f};
  EXPECT_EQ(fractions, want);
  ASSERT_EQ(g_progress.size(), want.size());
  EXPECT_EQ(g_progress.back().text, "BIOS backend ready.");

  // Activated, it runs through psx_bios_run with the host table it received.
  ASSERT_TRUE(psx_bios_backend_activate(b));
  PsxCpuContext ctx{};
  psx_bios_run_until(&ctx, 0x80030000u, 0x80031000u);
  // The fixture module reports through registers: its CRC in register 2, the start address in 4
  // and the stop address in 5. This shows that the arguments passed through the registry
  // unchanged.
  EXPECT_EQ(ctx.gpr[2], kScph1001);
  EXPECT_EQ(ctx.gpr[3], 192u);
  EXPECT_EQ(ctx.gpr[4], 0x80030000u);
  EXPECT_EQ(ctx.gpr[5], 0x80031000u);
  EXPECT_EQ(psx_bios_active_descriptor()->crc32, kScph1001);
  EXPECT_EQ(psx_bios_active_descriptor()->deliver_event_ret, 0x80001000u);

  // A second setup finds the registered backend.
  EXPECT_EQ(psx_bios_backend_setup(bios_.c_str(), dir_.c_str(), 0, err_, sizeof err_), b);
}

// Each case spoils one thing the loader checks: the ABI tag, the generator hash or the init call.
// The module is first loaded directly to see the reason, then set up without building, then with
// building.
TEST_F(BiosModule, StaleCachedModulesAreDeletedAndRebuilt) {
  struct Case {
    std::vector<std::string> defines;
    const char* reason;
  };
  const Case cases[] = {
      {{"-DMODULE_ABI=0x20001u"}, "ABI tag 00020001 != host 00020002"},
      {{"-DMODULE_HASH=0x12345678u"}, "codegen hash 12345678 != host 0bea7895"},
      {{"-DMODULE_REFUSE_INIT"}, "module init refused the callback tables"},
  };
  // A module once loaded stays loaded for the run, so each case builds for
  // an executable folder of its own (sharing the toolchain).
  int n = 0;
  for (const Case& c : cases) {
    // Drops the backend registered by the previous case, so the counts of 1 before the rebuild and
    // 2 after it hold in every round.
    psx_bios_backend_registry_reset();
    const std::string exe = dir_ + "/exe" + std::to_string(n++);
    ASSERT_EQ(::mkdir(exe.c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir_ + "/overlay_toolchain").c_str(), (exe + "/overlay_toolchain").c_str()), 0);
    char path[1400];
    ASSERT_TRUE(psx_bios_module_cache_path(exe.c_str(), "SCPH1001", kScph1001, path, sizeof path));
    // make_cache_dirs and the checks below work on cache_, so it has to point into this case's own
    // folder.
    cache_ = path;
    make_cache_dirs();
    std::remove(cache_.c_str());
    compile_fixture(cache_, c.defines);
    // Loaded on its own it is refused with the reason.
    EXPECT_EQ(psx_bios_module_load(cache_.c_str(), err_, sizeof err_), nullptr);
    EXPECT_STREQ(err_, c.reason);
    // Just the built-in backend remains: a refused module leaves no entry behind.
    EXPECT_EQ(psx_bios_backend_count(), 1u);
    // Without building: deleted, and nothing to load.
    EXPECT_EQ(psx_bios_backend_setup(bios_.c_str(), exe.c_str(), 0, err_, sizeof err_), nullptr);
    // The caller is told that nothing is built, not why the old file was refused. That file is
    // gone, so the stale module is compiled once more for the next step.
    EXPECT_STREQ(err_, "not built yet");
    EXPECT_FALSE(exists(cache_));
    // Again with building allowed: rebuilt by the builder and registered.
    compile_fixture(cache_, c.defines);
    const PsxBiosBackend* b = psx_bios_backend_setup(bios_.c_str(), exe.c_str(), 1, err_, sizeof err_);
    ASSERT_NE(b, nullptr) << err_;
    EXPECT_EQ(b->descriptor->crc32, kScph1001);
    EXPECT_EQ(psx_bios_backend_count(), 2u);
    // The message names a path inside this case's folder, so the module just loaded is not one
    // from an earlier round.
    EXPECT_NE(std::string(psx_bios_module_last_message()).find(exe), std::string::npos);
  }
}

TEST_F(BiosModule, LoaderRefusals) {
  EXPECT_EQ(psx_bios_module_load((dir_ + "/absent.so").c_str(), err_, sizeof err_), nullptr);
  EXPECT_STREQ(err_, "module file missing");
  write_file(dir_ + "/garbage.so", {1, 2, 3, 4});
  EXPECT_EQ(psx_bios_module_load((dir_ + "/garbage.so").c_str(), err_, sizeof err_), nullptr);
  // The text in the parentheses comes from the system's loader and varies, so only the start is
  // compared.
  EXPECT_EQ(std::string(err_).rfind("dlopen failed (", 0), 0u) << err_;

  // A library without the exports.
  const std::string plain_c = dir_ + "/plain.c", plain = dir_ + "/plain.so";
  {
    std::ofstream(plain_c) << "int answer(void) { return 42; }\n";
  }
  ProcessOptions p;
  p.program = "gcc";
  p.args = {"-shared", "-fPIC", "-o", plain, plain_c};
  ASSERT_EQ(run_process(p).exit_code, 0);
  EXPECT_EQ(psx_bios_module_load(plain.c_str(), err_, sizeof err_), nullptr);
  EXPECT_STREQ(err_, "not a BIOS module (exports missing)");

  // A good module with a full registry.
  static PsxBiosDescriptor d{};
  // Static, because the registry keeps pointers to the entries and they must outlive this
  // function. Seven of them and the built-in backend fill its eight places.
  static PsxBiosBackend fakes[7];
  for (auto& f : fakes) {
    f.descriptor = &d;
    ASSERT_TRUE(psx_bios_backend_register(&f));
  }
  EXPECT_EQ(psx_bios_backend_count(), 8u);
  static PsxBiosBackend ninth{&d, nullptr, nullptr, nullptr, 0, nullptr, 0};
  EXPECT_FALSE(psx_bios_backend_register(&ninth));
  const std::string good = dir_ + "/good.so";
  // The module itself is sound and has a CRC of its own, so the full registry is what stops it.
  compile_fixture(good, {"-DMODULE_CRC=0x1u"});
  EXPECT_EQ(psx_bios_module_load(good.c_str(), err_, sizeof err_), nullptr);
  EXPECT_STREQ(err_, "backend registry full");
}

TEST_F(BiosModule, BuilderFailures) {
  setenv("BIOS_STUB_EXIT", "3", 1);
  EXPECT_EQ(psx_bios_backend_setup(bios_.c_str(), dir_.c_str(), 1, err_, sizeof err_), nullptr);
  EXPECT_STREQ(err_, "bios_module_build.py exited 3 (see log above)");
  unsetenv("BIOS_STUB_EXIT");
  setenv("BIOS_STUB_NO_OUTPUT", "1", 1);
  EXPECT_EQ(psx_bios_backend_setup(bios_.c_str(), dir_.c_str(), 1, err_, sizeof err_), nullptr);
  // The exit code is not enough: the setup also requires the module file to be there after the
  // builder has finished.
  EXPECT_STREQ(err_, "builder reported success but wrote no module");
  unsetenv("BIOS_STUB_NO_OUTPUT");

  // Without the builder script there is no toolchain: the image runs
  // interpreted, with a descriptor of its own and no anchors, and nothing
  // waits to be built.
  std::remove((dir_ + "/overlay_toolchain/bios_module_build.py").c_str());
  PsxBiosToolchain tc;
  EXPECT_FALSE(psx_bios_toolchain_probe(dir_.c_str(), &tc));
  // Ready is true although the probe fails, since this image needs no build. For the same reason
  // the cached check below succeeds without a module file.
  EXPECT_TRUE(psx_bios_toolchain_ready(dir_.c_str()));
  EXPECT_TRUE(psx_bios_module_cached(bios_.c_str(), dir_.c_str()));
  // Building is forbidden here, yet a backend comes back, in contrast to the "not built yet"
  // answer given when a toolchain is present.
  const PsxBiosBackend* b = psx_bios_backend_setup(bios_.c_str(), dir_.c_str(), 0, err_, sizeof err_);
  ASSERT_NE(b, nullptr) << err_;
  EXPECT_STREQ(b->descriptor->image_id, "SCPH1001");
  EXPECT_EQ(b->descriptor->crc32, kScph1001);
  EXPECT_EQ(b->descriptor->bundled, 0);
  // With a zero anchor, native event calls cannot be switched on for this backend.
  EXPECT_EQ(b->descriptor->deliver_event_ret, 0u);
  EXPECT_EQ(b->descriptor->kbless_ram_hi, 0u);
  EXPECT_EQ(psx_bios_backend_setup(bios_.c_str(), dir_.c_str(), 0, err_, sizeof err_), b);
  EXPECT_TRUE(psx_bios_backend_have_user());
  EXPECT_TRUE(psx_bios_backend_activate(b));

  // After a registry reset another file of that CRC gets a descriptor of its
  // own (digests are not carried over from the first file).
  const std::string first_sha = b->descriptor->sha256;
  // Both values are taken before the reset, because b is reused below and the old descriptor
  // should not be read after that.
  const uint32_t first_sum = b->descriptor->image_wordsum;
  psx_bios_backend_registry_reset();
  std::vector<uint8_t> other(0x80000, 0x5A);
  // The new image has the same size and CRC as the first but other contents, so only the digest
  // and the word sum can tell the two apart.
  forge_crc(other, kScph1001);
  write_file(bios_, other);
  b = psx_bios_backend_setup(bios_.c_str(), dir_.c_str(), 0, err_, sizeof err_);
  ASSERT_NE(b, nullptr) << err_;
  EXPECT_NE(std::string(b->descriptor->sha256), first_sha);
  EXPECT_NE(b->descriptor->image_wordsum, first_sum);
  // A SHA-256 digest of 32 bytes written as hex takes 64 characters.
  EXPECT_EQ(std::strlen(b->descriptor->sha256), 64u);
}

TEST_F(BiosModule, CompilerFileNamesTheGcc) {
  PsxBiosToolchain tc;
  {
    std::ofstream(dir_ + "/overlay_toolchain/compiler.txt") << "/usr/bin/gcc  \r\nignored\n";
  }
  ASSERT_TRUE(psx_bios_toolchain_probe(dir_.c_str(), &tc));
  EXPECT_TRUE(tc.use_gcc);
  // The first line of the file is used, without its trailing spaces and carriage return, and the
  // second line is ignored.
  EXPECT_STREQ(tc.gcc, "/usr/bin/gcc");
  EXPECT_EQ(std::string(tc.python), dir_ + "/overlay_toolchain/python/python3");
  // An empty folder name is refused, even though a valid toolchain was found just before and tc
  // still holds its result.
  EXPECT_FALSE(psx_bios_toolchain_probe("", &tc));
}

}  // namespace
