// modplan: resolves the mod selection of a mods root ("state.toml" and the
// installed and bundled packages) for one game image the way a launch does,
// and prints the plan's fingerprint text followed by "fingerprint <digest>".
// A plan that fails prints its messages, one a line, with exit status 1.
// No runtime plugins or built-in resolvers are registered here, so
// packages that need them are reported unavailable.
//
//   modplan <mods root> <game id> [exe sha256] [disc sha256]
#include <cstdio>
#include <string>

#include "mods/mod_plan.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: modplan <mods root> <game id> [exe sha256] [disc sha256]\n");
    return 2;
  }
  using namespace TarnwheelV4;
  ModPackageManager manager(argv[1]);
  std::string error;
  if (!manager.refresh(&error) || !manager.load_state(&error)) {
    std::printf("%s\n", error.c_str());
    return 1;
  }
  for (const std::string& ignored : manager.ignored_manifests) std::fprintf(stderr, "ignored: %s\n", ignored.c_str());
  const std::string exe = argc > 3 ? argv[3] : "";
  const std::string disc = argc > 4 ? argv[4] : "";
  const ModPlan plan = manager.resolve(argv[2], exe, disc, false);
  if (!plan.ok) {
    for (const std::string& e : plan.errors) std::printf("%s\n", e.c_str());
    return 1;
  }
  std::fputs(mod_plan_fingerprint_text(plan, plan.selections, disc).c_str(), stdout);
  std::printf("fingerprint %s\n", plan.fingerprint.c_str());
  return 0;
}
