// modcheck: reads one mod package manifest the way the game does and prints
// "OK <id>@<version>", or the reader's message (which begins with the
// manifest path) with exit status 1.
//
//   modcheck path/to/manifest.toml
#include <cstdio>
#include <string>

#include "mods/mod_store.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: modcheck <manifest.toml>\n");
    return 2;
  }
  TarnwheelV4::ModPackage package;
  std::string error;
  if (!TarnwheelV4::ModPackageManager::read_manifest(argv[1], package, &error)) {
    std::printf("%s\n", error.c_str());
    return 1;
  }
  std::printf("OK %s@%s\n", package.id.c_str(), package.version.c_str());
  return 0;
}
