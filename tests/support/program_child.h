// A built program (tarnwheel, the runner) run as a child process: started in
// a folder of its own with its output in out.txt and err.txt there, the
// variables of a case set in the child only; a guard that ends it when a
// failed assertion leaves it running; the debug server's token once the
// child has written it.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tw_test {

using ChildEnv = std::vector<std::pair<std::string, std::string>>;

// Starts argv[0] with argv in dir, env set on top of this process's
// environment; the child's pid (-1 when fork failed).
inline pid_t start_child(const std::filesystem::path& dir, const std::vector<std::string>& argv,
                         const ChildEnv& env = {}) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (::chdir(dir.c_str()) != 0) _exit(120);
  for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  if (!std::freopen("out.txt", "w", stdout) || !std::freopen("err.txt", "w", stderr)) _exit(122);
  execv(args[0], args.data());
  _exit(121);
}

// The child's wait status once it has ended.
inline int wait_child(pid_t pid) {
  int status = -1;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

// Ends a program still running when the test ends (a failed assertion).
struct Reaper {
  pid_t pid;
  ~Reaper() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The debug server's token once the program has written it to the
// writable-state folder ("" after 30 s).
inline std::string wait_token(const std::filesystem::path& state) {
  std::string token;
  for (int i = 0; i < 3000 && token.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(state / "psx_debug_token") >> token;
  }
  return token;
}

// The program as a player has it, under root: prog/ holds the binary, its
// BIOS (bios/openbios.bin from the build folder beside it) and its overlay
// toolchain; game/ holds game.toml for the overlay-call program exe, with
// the overlay cache on. The overlay caches and captures go beside them.
inline void make_overlay_player_folder(const std::filesystem::path& root, const std::string& tarnwheel,
                                       const std::string& exe) {
  namespace fs = std::filesystem;
  const fs::path built = fs::path(tarnwheel).parent_path(), prog = root / "prog", game = root / "game";
  fs::create_directories(prog / "bios");
  fs::create_directories(game);
  fs::copy_file(tarnwheel, prog / "tarnwheel");
  fs::copy_file(built / "bios/openbios.bin", prog / "bios/openbios.bin");
  fs::copy(built / "overlay_toolchain", prog / "overlay_toolchain", fs::copy_options::recursive);
  std::ofstream(game / "game.toml") << "[game]\nname = \"Overlay call\"\nid = \"OVLCALL\"\nexe = \"" << exe
                                    << "\"\n\n[recompiler]\nseeds = \"seeds.toml\"\n\n[runtime]\noverlay_cache = true\n";
}

}  // namespace tw_test

