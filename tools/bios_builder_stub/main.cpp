// Stand-in for the external BIOS module builder, for tests. Invoked as the
// toolchain's python would run the builder script:
//   bios_builder_stub <script> --dump <image> --toolchain <dir> --stem <stem>
//       --out <module> --flavor 2 --arch-abi <arch> --compiler gcc|tcc
//       [--tcc <path> | --gcc <path>]
// It prints the builder's progress lines and compiles fixture_module.c for
// the image into the module. BIOS_STUB_EXIT=<n> ends with status n after the
// dump line; BIOS_STUB_NO_OUTPUT=1 reports success without writing a module.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/process.h"
#include "util/crc32.h"

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 2; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  const std::string image = opt["--dump"], out = opt["--out"], compiler = opt["--compiler"];
  if (image.empty() || out.empty() || (compiler != "gcc" && compiler != "tcc")) {
    std::fprintf(stderr, "usage: bios_builder_stub <script> --dump <image> --out <module> --compiler gcc|tcc ...\n");
    return 2;
  }
  std::printf("dump: reading %s\n", image.c_str());
  std::fflush(stdout);
  if (const char* e = std::getenv("BIOS_STUB_EXIT")) return std::atoi(e);

  std::vector<unsigned char> data;
  if (FILE* f = std::fopen(image.c_str(), "rb")) {
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
  } else {
    std::fprintf(stderr, "cannot read %s\n", image.c_str());
    return 3;
  }
  const unsigned crc = crc32_compute(data.data(), data.size());
  std::printf("emit: %zu bytes, CRC %08X\n", data.size(), crc);
  std::printf("note: opcode 0x2F left to the interpreter\n\n");
  std::fflush(stdout);

  std::string cc = compiler == "tcc" ? opt["--tcc"] : opt["--gcc"];
  if (cc.empty()) cc = compiler;
  char defs[3][96];
  std::snprintf(defs[0], sizeof defs[0], "-DMODULE_CRC=0x%08Xu", crc);
  std::snprintf(defs[1], sizeof defs[1], "-DMODULE_SIZE=0x%zXu", data.size());
  std::snprintf(defs[2], sizeof defs[2], "-DMODULE_ID=\"%s\"", opt["--stem"].c_str());
  ProcessOptions p;
  p.program = cc;
  p.args = {"-shared", "-fPIC", "-O1", "-I" TW_INCLUDE_DIR, defs[0], defs[1], defs[2], "-o", out, TW_FIXTURE_SOURCE};
  p.capture_stdout = false;
  p.capture_stderr = false;
  std::printf("   compile: %s fixture_module.c\n", cc.c_str());
  std::fflush(stdout);
  if (std::getenv("BIOS_STUB_NO_OUTPUT")) {
    std::printf("PSX_BIOS_MODULE_PUBLISHED\n");
    return 0;
  }
  const ProcessResult r = run_process(p);
  if (!r.started || r.exit_code != 0) {
    std::fprintf(stderr, "compile failed: %s (exit %d)\n", r.error.c_str(), r.exit_code);
    return 4;
  }
  std::printf("self-check: exports present\n");
  std::printf("PSX_BIOS_MODULE_PUBLISHED");  // the last line has no newline
  return 0;
}
