// The boot ROM's kernel services as homebrew uses them: a program booted
// from its disc calls printf, the string helpers, an interrupt chain element
// with the exit hook, root-counter events, the pad buffers and a thread
// switch through the call tables, and reports through the TTY.
#include <gtest/gtest.h>

#include <string>

#include "system_test_support.h"

namespace {

using systest::contains;
using systest::run_runner;
using systest::TempDir;

struct PadCase {
  const char* name;
  const char* pad1;  // runner --pad1 argument, nullptr: nothing plugged in
  const char* line;  // what the program prints of the two pad buffers
  const char* dr;    // the PAD_init2 button word (pad 2's half in the high bits)
};

// Buttons in wire order, active low: the first data byte holds select, L3,
// R3, start and the directions; the second the shoulders and the shapes.
const PadCase kPadCases[] = {
    {"NoButtons", "none", "tty: pads: 00 41 ffff / ff", "tty: pad_dr: ffffffff\n"},
    {"Cross", "cross", "tty: pads: 00 41 ffbf / ff", "tty: pad_dr: ffffffbf\n"},
    {"UpAndStart", "up,start", "tty: pads: 00 41 e7ff / ff", "tty: pad_dr: ffffe7ff\n"},
    // A port where nothing answers: status, ID and buttons FFh (no button
    // held), as the console reports it.
    {"NoPad", nullptr, "tty: pads: ff ff ffff / ff", "tty: pad_dr: ffffffff\n"},
};

class KernelServices : public ::testing::TestWithParam<PadCase> {};

TEST_P(KernelServices, ProgramPassesAndPadBufferFollowsThePad) {
  const PadCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> args = {"--rom",    TW_BOOTROM, "--disc",    TW_KSERVICES_CUE,
                                   "--frames", "3000",     "--stop-on", "guest done"};
  if (c.pad1) {
    args.push_back("--pad1");
    args.push_back(c.pad1);
  }
  const auto r = run_runner(args, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: kservices: finished")) << r.out;
  EXPECT_TRUE(contains(r.out, " ok, 0 bad")) << r.out;
  EXPECT_FALSE(contains(r.out, "FAIL")) << r.out;
  EXPECT_FALSE(contains(r.out, "is not implemented")) << r.out;
  // printf through A(3Fh), with arguments past the four registers.
  EXPECT_TRUE(contains(r.out, "tty: printf: -42 42 beef str Z 00077|ab  |\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: printf flags:  5.3 |      0x78|0x1f801814|JOY_MODE  |\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: event function: timer 2\n")) << r.out;
  EXPECT_TRUE(contains(r.out, c.line)) << r.out;
  EXPECT_TRUE(contains(r.out, c.dr)) << r.out;
}

// Guest threads run either on host fibers (the default) or restarted from
// their TCBs at the run loop: the program's thread switches pass both ways.
class KernelThreads : public ::testing::TestWithParam<const char*> {};

TEST_P(KernelThreads, SwitchesPassInEitherThreadMode) {
  TempDir dir;
  ProcessOptions o;
  o.program = TW_RUNNER;
  o.args = {"--rom", TW_BOOTROM, "--disc", TW_KSERVICES_CUE, "--frames", "3000", "--stop-on", "guest done"};
  o.working_dir = dir.path().string();
  o.merge_stderr = true;
  o.set_env = {{"PSX_HLE_SCHEDULER", GetParam()}};
  const ProcessResult r = run_process(o);
  const std::string out = r.out + r.err + r.error;
  EXPECT_TRUE(r.started && r.exit_code == 0) << out;
  EXPECT_TRUE(contains(out, " ok, 0 bad")) << out;
  EXPECT_FALSE(contains(out, "FAIL")) << out;
}

INSTANTIATE_TEST_SUITE_P(Modes, KernelThreads, ::testing::Values("0", "1"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param[0] == '1' ? "RunLoopSwitch" : "Fibers");
                         });

INSTANTIATE_TEST_SUITE_P(Pads, KernelServices, ::testing::ValuesIn(kPadCases),
                         [](const ::testing::TestParamInfo<PadCase>& i) { return std::string(i.param.name); });

}  // namespace
