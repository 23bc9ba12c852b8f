// The program's own start (app_main) run in a child process of its own, for
// tests that look at what a setting does in the running program: the
// variables of a launch are set in the child only, files it wants are
// written into its folder (game.toml, vorlune-port.ini and settings.toml
// beside the executable), and the child notes what it saw at its frames and
// after the run ("key=value" lines). The parent looks for the lines the
// program printed, those notes and the files the run left.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/launch/launch.h"
#include "app/launch/timing.h"
#include "core/cpu_run.h"
#include "core/host_frame.h"
#include "support/temp_dir.h"

namespace tw_app_child {

namespace fs = std::filesystem;

enum class Mode { kHeadless, kWindowGl, kWindowSoftware };

using Env = std::vector<std::pair<const char*, std::string>>;

struct Launch {
  Launch(const char* n, Env e = {}, Mode m = Mode::kHeadless, uint64_t f = 20, std::vector<std::string> w = {},
         std::vector<std::string> nw = {})
      : name(n), env(std::move(e)), mode(m), frames(f), want(std::move(w)), not_want(std::move(nw)) {}
  const char* name;
  Env env;
  Mode mode;
  uint64_t frames;
  std::vector<std::string> want;      // in the output, the error stream or the notes
  std::vector<std::string> not_want;  // in none of them
  // In the child: at every frame, and after the run; both may add notes.
  std::function<void(uint64_t, std::string&)> step = nullptr;
  std::function<void(std::string&)> after = nullptr;
  std::string game_toml;      // written beside the program when not empty
  std::string port_ini;       // the same
  std::string settings_toml;  // the same
  std::vector<std::pair<std::string, std::string>> files_before;  // name (in the run's folder), contents
  bool disc_arg = true;       // --disc on the command line (else settings.toml names it)
  std::string disc = TW_DEMO_CUE;  // the disc --disc names
  int status = 0;             // the exit status the run ends with
  // In the parent, with the run's folder.
  std::function<void(const fs::path&)> files = nullptr;
};

inline const std::string kGameToml =
    "[game]\nname = \"Demo\"\nid = \"SLUS-00000\"\nexe = \"game.exe\"\nload_address = \"80010000\"\n"
    "entry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"801FFFF0\"\n"
    "[recompiler]\nseeds = \"seeds.txt\"\n";

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The child's state: its launch, the notes, the frame to stop at.
inline const Launch* g_launch = nullptr;
inline std::string g_notes;
inline void child_frame() {
  if (g_launch->step) g_launch->step(host_frame_number, g_notes);
  if (host_frame_number >= g_launch->frames) psx_cpu_request_stop();
}

struct Outcome {
  int status = -1;
  std::string out, err, notes;
  std::string all() const { return out + err + notes; }
};

// Starts the launch in a child process with its folder as the working and
// the executable's folder.
inline pid_t start_child(const Launch& l, const fs::path& dir) {
  fs::create_directories(dir / "exe");
  if (!l.game_toml.empty()) std::ofstream(dir / "exe/game.toml") << l.game_toml;
  if (!l.port_ini.empty()) std::ofstream(dir / "exe/vorlune-port.ini") << l.port_ini;
  if (!l.settings_toml.empty()) std::ofstream(dir / "exe/settings.toml") << l.settings_toml;
  for (const auto& [name, text] : l.files_before) {
    fs::create_directories((dir / name).parent_path());
    std::ofstream(dir / name) << text;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(300);  // a launch that never ends fails its case instead of the run
    if (chdir(dir.c_str()) != 0) _exit(90);
    const int out = open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(91);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    std::vector<std::string> args = {"tarnwheel"};
    if (l.mode == Mode::kHeadless) {
      args.push_back("--headless");
    } else {
      unsetenv("PSX_HEADLESS");
      setenv("SDL_VIDEODRIVER", "offscreen", 1);
      setenv("SDL_AUDIODRIVER", "dummy", 1);
      args.insert(args.end(), {"--hidden-window", "--renderer", l.mode == Mode::kWindowGl ? "opengl" : "software"});
    }
    for (const auto& [k, v] : l.env) setenv(k, v.c_str(), 1);
    if (l.disc_arg) args.insert(args.end(), {"--disc", l.disc});
    args.push_back(TW_BOOTROM);
    app_set_exe_dir(dir / "exe");
    g_launch = &l;
    app_frame_hooks_clear();
    app_frame_hook_add(child_frame);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int code = app_main(static_cast<int>(args.size()), argv.data());
    if (l.after) l.after(g_notes);
    std::ofstream(dir / "notes.txt") << g_notes;
    std::fflush(nullptr);
    _exit(code);
  }
  return pid;
}

// Waits for the child of start_child and gathers what it left.
inline Outcome finish_child(pid_t pid, const fs::path& dir) {
  Outcome o;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid)
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.out = read_file(dir / "out.txt");
  o.err = read_file(dir / "err.txt");
  o.notes = read_file(dir / "notes.txt");
  return o;
}

// Checks what the launch's run left in dir.
inline void verdict(const Launch& l, const fs::path& dir, const Outcome& o) {
  SCOPED_TRACE(l.name);
  EXPECT_EQ(o.status, l.status) << o.out << o.err;
  const std::string all = o.all();
  for (const std::string& w : l.want) EXPECT_NE(all.find(w), std::string::npos) << "missing: " << w << "\n" << all;
  for (const std::string& w : l.not_want) EXPECT_EQ(all.find(w), std::string::npos) << "present: " << w << "\n" << all;
  if (l.files) l.files(dir);
}

// Runs the launch in dir and checks it.
inline void check(const Launch& l, const fs::path& dir) { verdict(l, dir, finish_child(start_child(l, dir), dir)); }

// Runs the launches, each in a fresh folder, a few at a time (they share
// nothing but the machine), and checks each.
inline void check_all(const std::vector<Launch>& launches, const char* prefix = "tw-child-") {
  constexpr size_t kAtOnce = 4;
  std::deque<tw_test::TempDir> dirs;
  std::vector<pid_t> pids(launches.size(), -1);
  size_t started = 0;
  for (size_t done = 0; done < launches.size(); ++done) {
    for (; started < launches.size() && started < done + kAtOnce; ++started) {
      dirs.emplace_back(prefix);
      pids[started] = start_child(launches[started], dirs[started].path());
    }
    verdict(launches[done], dirs[done].path(), finish_child(pids[done], dirs[done].path()));
  }
}

// "key=value\n" for the notes.
template <typename T>
std::string note(const char* key, T value) {
  std::ostringstream s;
  s << key << "=" << value << "\n";
  return s.str();
}


}  // namespace tw_app_child
