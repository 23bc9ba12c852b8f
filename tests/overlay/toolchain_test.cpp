// The overlay toolchain beside the program (build/overlay_toolchain), run
// as the compile job runs it, without a compiler: the code generator's
// choice of functions and their manifests, and the compile command's
// answers when it has nothing to build, for either compiler tier.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "util/crc32.h"

namespace fs = std::filesystem;

namespace {

const fs::path kToolchain = fs::path(TW_BINARY_DIR) / "overlay_toolchain";

// Runs argv (no shell) with stdout and stderr into one text; the exit status.
int run(const std::vector<std::string>& args, std::string* out) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out->append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string base64(const std::vector<uint8_t>& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    const uint32_t n = in[i] << 16 | (i + 1 < in.size() ? in[i + 1] << 8 : 0) | (i + 2 < in.size() ? in[i + 2] : 0);
    out += k[n >> 18 & 63];
    out += k[n >> 12 & 63];
    out += i + 1 < in.size() ? k[n >> 6 & 63] : '=';
    out += i + 2 < in.size() ? k[n & 63] : '=';
  }
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t crc_of(const std::vector<uint32_t>& words) {
  return ~crc32_update(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4);
}

bool have_toolchain() {
  return fs::exists(kToolchain / "tarnwheel-game") && std::system("command -v python3 >/dev/null 2>&1") == 0;
}

}  // namespace

// A block of five functions the dispatcher entered: one that calls another
// (both translated, the callee's words inside the caller's ranges), and
// three the translation leaves to the interpreter (RFE, a jump out of the
// captured bytes, a branch-likely word). An entry in the game's own text
// and one in the kernel area are not taken either.
TEST(OverlayToolchain, GeneratorTranslatesWhatItCoversAndNamesWhatItLeaves) {
  if (!have_toolchain()) GTEST_SKIP() << "no overlay toolchain or python3";
  tw_test::TempDir tmp("tw-overlay-gen-");
  std::vector<uint32_t> words(1024, 0);
  const std::vector<uint32_t> caller = {0x27BDFFF8u, 0xAFBF0004u, 0x0C040008u, 0x00000000u,
                                        0x8FBF0004u, 0x03E00008u, 0x27BD0008u};  // jal 0x80100020
  const std::vector<uint32_t> callee = {0x03E00008u, 0x00851021u};               // jr ra; addu v0, a0, a1
  for (size_t i = 0; i < caller.size(); ++i) words[i] = caller[i];
  words[8] = callee[0], words[9] = callee[1];
  words[16] = 0x42000010u, words[17] = 0x03E00008u;  // rfe; jr ra
  words[24] = 0x080C0000u;                           // j 0x80300000
  words[32] = 0x50850002u, words[34] = 0x03E00008u;  // beql a0, a1; ...; jr ra
  std::vector<uint8_t> bytes(words.size() * 4);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  const char* entries = "\"0x80000080\", \"0x80010000\", \"0x80100000\", \"0x80100040\", \"0x80100060\", \"0x80100080\"";
  tmp.write("caps.json", std::string("[\n  {\n    \"schema\": \"tarnwheel overlay capture v3\",\n") +
                             "    \"load_addr\": \"0x80100000\",\n    \"size\": 4096,\n    \"guard_bytes\": 0,\n" +
                             "    \"bytes_b64\": \"" + base64(bytes) + "\",\n    \"executed_pcs\": [],\n" +
                             "    \"dispatch_entry_pcs\": [" + entries + "],\n" +
                             "    \"dispatch_entry_segments\": {\"kuseg\": [], \"kseg0\": [], \"kseg1\": []},\n" +
                             "    \"function_entry_pcs\": [],\n    \"seeds\": [" + entries + "]\n  }\n]\n");
  const fs::path out = tmp.path() / "out";
  std::string log;
  ASSERT_EQ(run({"python3", (kToolchain / "tarnwheel-game").string(), "--captures", (tmp.path() / "caps.json").string(),
                 "--out-dir", out.string(), "--exclude", "10000:12000"},
                &log),
            0)
      << log;
  EXPECT_NE(log.find("0x80010000 left to the interpreter: code at 0x80010000 lies in the game's text"), std::string::npos)
      << log;
  EXPECT_NE(log.find("0x80100040 left to the interpreter: word 0x42000010 at 0x80100040 is not translated"), std::string::npos) << log;
  EXPECT_NE(log.find("0x80100060 left to the interpreter: code at 0x80300000 lies outside the captured bytes"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("0x80100080 left to the interpreter: word 0x50850002 at 0x80100080 is not translated"), std::string::npos) << log;
  EXPECT_EQ(log.find("0x80000080"), std::string::npos) << log;  // kernel code is not offered at all
  std::vector<fs::path> sources;
  for (const auto& e : fs::directory_iterator(out))
    if (e.path().extension() == ".c") sources.push_back(e.path());
  ASSERT_EQ(sources.size(), 1u);
  const std::string stem = sources[0].stem().string();
  EXPECT_EQ(stem.substr(0, 9), "00100000_") << stem;
  EXPECT_NE(log.find("shard " + stem + " functions=2"), std::string::npos) << log;
  char expect[160];
  std::snprintf(expect, sizeof expect, "F 80100000 %08X\nR 80100000 1C\nR 80100020 8\nF 80100020 %08X\nR 80100020 8\n",
                ~crc32_update(crc32_update(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(caller.data()), 28),
                              reinterpret_cast<const uint8_t*>(callee.data()), 8),
                crc_of(callee));
  EXPECT_EQ(read_file(out / (stem + ".ranges")), expect);
  const std::string source = read_file(sources[0]);
  EXPECT_NE(source.find("uint32_t overlay_abi(void) { return OVERLAY_SHARD_ABI; }"), std::string::npos);
  EXPECT_NE(source.find("void func_80100000(PsxCpuContext* c)"), std::string::npos);
  EXPECT_NE(source.find("void func_80100020(PsxCpuContext* c)"), std::string::npos);
  EXPECT_NE(source.find("TW_OUT(); body_80100020(c); TW_RELOAD();"), std::string::npos);  // a direct call
  for (const char* left : {"func_80100040", "func_80100060", "func_80100080", "func_80010000"})
    EXPECT_EQ(source.find(left), std::string::npos) << left;
}

// With nothing captured the command builds nothing and says so in its
// result line, in the gcc and the tcc tier. Paths with blanks,
// quotes and a leading dash reach the programs as they are.
TEST(OverlayToolchain, CompileCommandAnswersWithoutWork) {
  if (!have_toolchain() || !fs::exists(kToolchain / "configinfo")) GTEST_SKIP() << "no overlay toolchain or python3";
  tw_test::TempDir tmp("tw-overlay-cmd-");
  const fs::path odd = tmp.path() / "-a b'c\"d";
  fs::create_directories(odd);
  tmp.write(fs::path("-a b'c\"d") / "game.toml",
            "[game]\nname = \"t\"\nid = \"TEST01\"\nexe = \"missing.exe\"\nload_address = \"0x80010000\"\n"
            "entry_pc = \"0x80010000\"\ntext_size = \"0x1000\"\nstack_base = \"0x801FFF00\"\n\n[recompiler]\nseeds = \"s.toml\"\n");
  const std::vector<std::string> base = {"python3", (kToolchain / "compile_overlays.py").string(),
                                         "--captures", (odd / "none.json").string(),
                                         "--game-toml", (odd / "game.toml").string(),
                                         "--recompiler", (kToolchain / "tarnwheel-game").string(),
                                         "--runtime-include", (kToolchain / "include").string(),
                                         "--project-root", kToolchain.string(),
                                         "--out-dir", (odd / "cache").string()};
  std::string out;
  std::vector<std::string> gcc = base;
  gcc.insert(gcc.end(), {"--compiler", "gcc"});
  EXPECT_EQ(run(gcc, &out), 0) << out;
  EXPECT_NE(out.find("compile_overlays: no capture file at " + (odd / "none.json").string()), std::string::npos) << out;
  EXPECT_NE(out.find("PSX_SHARD_RESULT ok=0 failed=0 skipped=0 elapsed_ms="), std::string::npos) << out;
  // The tcc tier: a --tcc that names no file (the program names the
  // toolchain's own tcc folder when it ships none) takes tcc from PATH; with
  // none there the command fails with its reason.
  out.clear();
  std::vector<std::string> tcc = base;
  tcc.insert(tcc.end(), {"--compiler", "tcc", "--tcc", (odd / "tcc").string()});
  if (std::system("command -v tcc >/dev/null 2>&1") == 0) {
    EXPECT_EQ(run(tcc, &out), 0) << out;
    EXPECT_NE(out.find("compile_overlays: no capture file at "), std::string::npos) << out;
    EXPECT_NE(out.find("PSX_SHARD_RESULT ok=0 failed=0 skipped=0 elapsed_ms="), std::string::npos) << out;
  } else {
    EXPECT_EQ(run(tcc, &out), 1) << out;
    EXPECT_NE(out.find("compile_overlays: no tcc compiler found"), std::string::npos) << out;
    EXPECT_NE(out.find("PSX_SHARD_RESULT ok=0 failed=1 skipped=0 elapsed_ms="), std::string::npos) << out;
  }
}
