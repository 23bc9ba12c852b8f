/*
 * Runs real programs such as sh, printf, env and sleep to check argument passing, exit codes,
 * pipes, environment, working folder and cleanup of child processes. Tests that only need output
 * and an exit code build their options with a small helper and make one blocking call. Those about
 * failed starts and lifetime drive the child object directly, because they look at its pid or
 * state between steps. The last test covers finding a program in a list of folders.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "../util/process_dead.h"
#include "../util/temp_dir.h"

namespace {

ProcessOptions opts(std::string program, std::vector<std::string> args) {
  ProcessOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  return o;
}

using tw_test::process_dead;

TEST(Process, ArgumentsReachTheChildVerbatim) {
  // No shell sees these: quotes, separators and patterns stay as they are.
  const std::vector<std::string> args = {"a b", "c;d", "$HOME", "*", "'q'", "", "x\"y", "-n"};
  // printf repeats its format for each remaining argument and turns the backslash and n into a
  // newline, so "a b" comes out as [a b] on its own line and the empty argument as [].
  auto o = opts("printf", {"[%s]\\n"});
  o.args.insert(o.args.end(), args.begin(), args.end());
  const ProcessResult r = run_process(o);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 0);
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
}

TEST(Process, ExitCodesAndSeparateStreams) {
  struct Case {
    std::string script;
    int code;
    std::string out, err;
  };
  // Death by a signal is reported as 128 plus the signal number: SIGKILL is 9, so the third case
  // expects 137.
  const Case cases[] = {
      {"exit 0", 0, "", ""},
      {"echo out; echo err >&2; exit 7", 7, "out\n", "err\n"},
      {"kill -9 $$", 128 + SIGKILL, "", ""},
      {"read x || echo eof", 0, "eof\n", ""},  // standard input is empty
  };
  for (const auto& c : cases) {
    const ProcessResult r = run_process(opts("/bin/sh", {"-c", c.script}));
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, c.code) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
  }
}

TEST(Process, MergedStreamsAndLowerPriority) {
  // Field 19 of the stat file is the nice value, read for the shell itself through $$.
  auto o = opts("/bin/sh", {"-c", "echo one; echo two >&2; echo three; cut -d' ' -f19 /proc/$$/stat"});
  o.merge_stderr = true;
  o.nice_increment = 5;
  const ProcessResult r = run_process(o);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.err, "");
  errno = 0;
  const int parent_nice = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  // Linux caps the nice value at 19, so a parent at 17 expects 19 and not 22.
  const std::string want_nice = std::to_string(std::min(parent_nice + 5, 19));
  EXPECT_EQ(r.out, "one\ntwo\nthree\n" + want_nice + "\n");
}

TEST(Process, LargeOutputOnBothPipesDoesNotStall) {
  // Both amounts exceed the usual 64 KiB pipe buffer, so a parent that drained one pipe to its end
  // before the other could leave the child blocked on a write.
  const ProcessResult r =
      run_process(opts("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; echo done"}));
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 0);
  // 300000 zero bytes plus the five of "done" and its newline.
  EXPECT_EQ(r.out.size(), 300005u);
  EXPECT_EQ(r.err.size(), 200000u);
}

TEST(Process, EnvironmentIsBuiltForTheChildOnly) {
  ASSERT_EQ(::setenv("TW_PARENT_ONLY", "parent", 1), 0);
  ASSERT_EQ(::setenv("TW_TO_DROP", "drop", 1), 0);
  // The form ${NAME-unset} prints "unset" only for an absent variable; one that was merely emptied
  // would print nothing.
  auto o = opts("/bin/sh", {"-c", "echo \"$TW_PARENT_ONLY|${TW_TO_DROP-unset}|$TW_CHILD|$TW_PARENT_ONLY2\""});
  o.unset_env = {"TW_TO_DROP"};
  // TW_CHILD is listed twice on purpose: the later entry must win.
  o.set_env = {{"TW_CHILD", "v=1 2"}, {"TW_PARENT_ONLY2", "x"}, {"TW_CHILD", "last"}};
  ProcessResult r = run_process(o);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.out, "parent|unset|last|x\n");
  EXPECT_EQ(std::getenv("TW_CHILD"), nullptr);
  EXPECT_STREQ(std::getenv("TW_TO_DROP"), "drop");

  o = opts("/usr/bin/env", {});
  // env prints its whole environment, so a single line of output proves that nothing was
  // inherited.
  o.clear_environment = true;
  o.set_env = {{"ONLY", "this"}};
  r = run_process(o);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.out, "ONLY=this\n");
}

TEST(Process, WorkingFolder) {
  TempDir t;
  auto o = opts("pwd", {});
  o.working_dir = t.path().string();
  const ProcessResult r = run_process(o);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.out, t.path().string() + "\n");
}

TEST(Process, FailuresToStartAreReportedWithoutAChild) {
  TempDir t;
  const auto not_exec = t.write("script.txt", "#!/bin/sh\necho hi\n");
  struct Case {
    ProcessOptions o;
  };
  std::vector<ProcessOptions> cases = {
      opts("tw-no-such-program-41c9", {}),
      opts((t.path() / "missing").string(), {}),
      opts(not_exec.string(), {}),  // not executable
      opts("", {}),
  };
  ProcessOptions bad_cwd = opts("/bin/true", {});
  bad_cwd.working_dir = (t.path() / "no-such-folder").string();
  cases.push_back(bad_cwd);
  for (const auto& o : cases) {
    ChildProcess c;
    std::string error;
    EXPECT_FALSE(c.start(o, &error)) << o.program;
    EXPECT_FALSE(error.empty()) << o.program;
    EXPECT_FALSE(c.started());
  }
  errno = 0;
  // With -1 this fails with ECHILD only if the process has no child at all, running or unreaped,
  // so children from earlier tests must be reaped by now too.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a failed start left a child";
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, CloseKillsTheChildAndItsHelpers) {
  ChildProcess c;
  std::string error;
  // The child starts a helper of its own and reports the helper's pid.
  ASSERT_TRUE(c.start(opts("/bin/sh", {"-c", "sleep 60 & echo $!; wait"}), &error)) << error;
  std::string out;
  // One read may bring only part of the number, so reading goes on until the newline ends it.
  while (out.find('\n') == std::string::npos && c.read_some(&out, nullptr, 5000)) {
  }
  const pid_t helper = static_cast<pid_t>(std::stol(out));
  // The pid is saved before the close, since the object no longer counts as started afterwards.
  const pid_t child = c.pid();
  EXPECT_EQ(c.try_wait(), -1);
  c.close();
  EXPECT_TRUE(process_dead(child));
  EXPECT_TRUE(process_dead(helper));
  EXPECT_FALSE(c.started());
}

TEST(Process, ReadAllReturnsWhenTheChildEndsThoughAHelperHoldsThePipe) {
  ChildProcess c;
  std::string error;
  ASSERT_TRUE(c.start(opts("/bin/sh", {"-c", "sleep 60 & echo started"}), &error)) << error;
  std::string out;
  // The helper inherits the output pipe and keeps it open for 60 seconds, so waiting for end of
  // file would stall; the end of the shell has to finish the read.
  c.read_all(&out, nullptr);
  EXPECT_EQ(out, "started\n");
  EXPECT_EQ(c.wait(), 0);
}

TEST(Process, ChildDiesWithItsOwner) {
  // An owner process starts a long child and vanishes without closing it.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    // The owner leaves through _exit, which runs no destructors, so this object never closes its
    // child and the child's death must come from the owner's end alone.
    ChildProcess c;
    std::string error;
    pid_t pid = c.start(opts("sleep", {"60"}), &error) ? c.pid() : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  ::waitpid(owner, nullptr, 0);
  // -1 is what the owner sends when the start failed.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(process_dead(child));
}

}  // namespace

namespace {

TEST(ProcessFindProgram, SearchesTheGivenListForExecutableFiles) {
  tw_test::TempDir tmp("tw-findprog-");
  tmp.write("a/tool", "not executable");
  tmp.write("b/tool", "#!/bin/sh\n");
  std::filesystem::create_directories(tmp.path() / "c" / "tool");  // a folder is not a program
  std::filesystem::permissions(tmp.path() / "b" / "tool", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  const std::string a = (tmp.path() / "a").string(), b = (tmp.path() / "b").string(),
                    c = (tmp.path() / "c").string();
  // The search must pass over the plain file in a and the folder in c before it accepts b.
  EXPECT_EQ(process_find_program("tool", (a + ":" + c + ":" + b).c_str()), b + "/tool");
  EXPECT_EQ(process_find_program("tool", (a + ":" + c).c_str()), "");
  EXPECT_EQ(process_find_program("dir/tool", a.c_str()), "dir/tool") << "a path is taken as it is";
}

}  // namespace
