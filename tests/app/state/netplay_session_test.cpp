// The netplay front end: the options record, the start-failure and end
// texts, and the admission wait run against a fake transport with an
// injected clock.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/frame/runtime_settings.h"
#include "config/ini_file.h"
#include "app/input/controllers.h"
#include "app/input/input_bindings.h"
#include "app/input/pad_sampling.h"
#include "app/launch/launch_settings.h"
#include "app/launch/netplay_front.h"
#include "app/launch/window.h"
#include "gl/display_services.h"
#include "gpu/sw_raster.h"
#include "diag/diag.h"
#include "gte/widescreen.h"
#include "mods/mod_input.h"
#include "platform/sdl/sdl_host.h"
#include "platform/sdl/sdl_pad.h"
#include "state/netplay_interfaces.h"
#include "state/netplay_options.h"
#include "state/netplay_session.h"
#include "state/pad_session_services.h"

namespace {

// ---- The options record -------------------------------------------------------------

TEST(NetplayOptionsRecord, LayoutAndDefaults) {
  // Pins the size and the field offsets, so a member added, moved or resized fails here. The last
  // field starts at 248, and 312 - 248 leaves 64 bytes for it, its terminator included.
  EXPECT_EQ(sizeof(NetplayOptions), 312u);
  const struct {
    size_t offset, expected;
  } fields[] = {
      {offsetof(NetplayOptions, enabled), 0},         {offsetof(NetplayOptions, slot), 4},
      {offsetof(NetplayOptions, host_spectates), 16}, {offsetof(NetplayOptions, slots), 60},
      {offsetof(NetplayOptions, input_player), 72},   {offsetof(NetplayOptions, delay), 76},
      {offsetof(NetplayOptions, prediction), 80},     {offsetof(NetplayOptions, force_turn), 96},
      {offsetof(NetplayOptions, transport), 100},     {offsetof(NetplayOptions, mode), 104},
      {offsetof(NetplayOptions, guest_memcard), 108}, {offsetof(NetplayOptions, settings_digest), 112},
      {offsetof(NetplayOptions, session_id), 180},    {offsetof(NetplayOptions, bind), 184},
      {offsetof(NetplayOptions, peer), 248},
  };
  for (const auto& f : fields) EXPECT_EQ(f.offset, f.expected);

  // Filled with 0xAB first, so a checked field that the defaults fail to write keeps the pattern
  // and does not pass by chance as zero.
  NetplayOptions o;
  std::memset(&o, 0xAB, sizeof o);
  netplay_options_defaults(&o);
  EXPECT_EQ(o.enabled, 0);
  EXPECT_EQ(o.slots, 2);
  EXPECT_EQ(o.input_player, -1);
  EXPECT_EQ(o.delay, 2);
  EXPECT_EQ(o.prediction, 4);
  EXPECT_EQ(o.session_id, 1u);
  EXPECT_STREQ(o.bind, "0.0.0.0:7777");
  EXPECT_STREQ(o.peer, "");
  for (uint8_t b : o.reserved1) EXPECT_EQ(b, 0);
}

// One variable at a time is read over fresh defaults. The session id 4000000000 is above the
// signed 32-bit maximum of 2147483647, so it must be read as unsigned, and the name "ICE" is
// accepted in capitals.
TEST(NetplayOptionsRecord, EnvironmentTable) {
  // 80 characters are more than the peer field holds: the text is cut to 63 and a terminator, not
  // refused.
  const std::string long_addr(80, 'a');
  struct Case {
    const char* var;
    std::string value;
    std::function<bool(const NetplayOptions&)> check;
  };
  const std::vector<Case> cases = {
      {"PSX_NETPLAY", "1", [](const NetplayOptions& o) { return o.enabled == 1; }},
      {"PSX_NETPLAY", "0", [](const NetplayOptions& o) { return o.enabled == 0; }},
      {"PSX_NET_SLOT", "1", [](const NetplayOptions& o) { return o.slot == 1; }},
      {"PSX_NET_SLOTS", "4", [](const NetplayOptions& o) { return o.slots == 4; }},
      {"PSX_NET_INPUT_PLAYER", "1", [](const NetplayOptions& o) { return o.input_player == 1; }},
      {"PSX_NET_DELAY", "5", [](const NetplayOptions& o) { return o.delay == 5; }},
      {"PSX_NET_PREDICTION", "8", [](const NetplayOptions& o) { return o.prediction == 8; }},
      {"PSX_NET_SESSION_ID", "4000000000", [](const NetplayOptions& o) { return o.session_id == 4000000000u; }},
      {"PSX_NET_BIND", ":9000", [](const NetplayOptions& o) { return !std::strcmp(o.bind, ":9000"); }},
      {"PSX_NET_PEER", long_addr, [](const NetplayOptions& o) { return std::strlen(o.peer) == 63; }},
      {"PSX_NET_TRANSPORT", "ICE", [](const NetplayOptions& o) { return o.transport == 1; }},
      {"PSX_NET_TRANSPORT", "lan", [](const NetplayOptions& o) { return o.transport == 2; }},
      {"PSX_NET_TRANSPORT", "tcp", [](const NetplayOptions& o) { return o.transport == 0; }},
      {"PSX_NET_FORCE_TURN", "yes", [](const NetplayOptions& o) { return o.force_turn == 1; }},
      {"PSX_NET_MODE", "rb", [](const NetplayOptions& o) { return o.mode == 1; }},
      {"PSX_NET_MODE", "delay-sync", [](const NetplayOptions& o) { return o.mode == 0; }},
      {"PSX_NET_GUEST_MEMCARD", "1", [](const NetplayOptions& o) { return o.guest_memcard == 1; }},
      {"PSX_NET_HOST_SPECTATES", "0", [](const NetplayOptions& o) { return o.host_spectates == 0; }},
  };
  for (const Case& c : cases) {
    setenv(c.var, c.value.c_str(), 1);
    NetplayOptions o;
    netplay_options_defaults(&o);
    netplay_options_from_env(&o);
    // Unset before the check, so that the variable cannot reach the next case, whatever the check
    // finds.
    unsetenv(c.var);
    EXPECT_TRUE(c.check(o)) << c.var << "=" << c.value;
  }
}

// ---- Start failures ------------------------------------------------------------------

std::string start_text(int code, int lib, const char* bind, const char* peer, int kind, int sys,
                       const char* sys_text) {
  // Large enough for the longest expected text, so the comparisons below see whole messages and no
  // cut ones.
  char buf[512];
  netplay_start_error_text(code, lib, bind, peer, kind, sys, sys_text, buf, sizeof buf);
  return buf;
}

// The code is looked at first: -1 gives the same text whatever kind and system error come with it.
// For -3 the kind picks the text, and for kind 1 the system error picks it again: 98, 13 and 99
// have advice of their own, while others show the number and, if usable, the system's text.
TEST(NetplayStart, FailureTexts) {
  // A system text this long is left out of the message and only the number stays. The row with a
  // tab in its text shows the same for control characters.
  const std::string long81(81, 'x');
  const struct {
    int code, lib;
    const char *bind, *peer;
    int kind, sys;
    const char* sys_text;
    std::string expected;
  } cases[] = {
      {-1, 0, "0.0.0.0:7777", "", 1, 98, "in use",
       "This build has no netplay: it was built without the netplay library."},
      {-3, 1, ":7777", "", 1, 98, "x",
       "Netplay could not open UDP port 7777 on 0.0.0.0 (system error 98). Another program or the operating system "
       "holds that port. Choose another port and start again."},
      {-3, 1, "10.0.0.1:80", "", 1, 13, "x",
       "Netplay could not open UDP port 80 on 10.0.0.1 (system error 13). The operating system does not allow this "
       "port. Choose another port and start again."},
      {-3, 1, "1.2.3.4:7777", "", 1, 99, "x",
       "Netplay could not listen on 1.2.3.4 (system error 99). That address is not one of this computer's "
       "addresses. Check the listen address and start again."},
      {-3, 1, "nocolon", "", 1, 5, "I/O error", "Netplay could not open UDP port  on  (system error 5: I/O error)."},
      {-3, 1, "h:1", "", 1, 5, long81.c_str(), "Netplay could not open UDP port 1 on h (system error 5)."},
      {-3, 1, "h:1", "", 1, 5, "bad\ttext", "Netplay could not open UDP port 1 on h (system error 5)."},
      {-3, 1, "h:1", "", 3, 24, "Too many open files",
       "Netplay could not open a network socket (system error 24: Too many open files)."},
      {-3, 1, "junk", "", 2, 0, nullptr,
       "Netplay could not start: \"junk\" is not an address and a port to listen on."},
      {-3, 1, "h:1", "peer?", 4, 0, nullptr,
       "Netplay could not start: the other player's address \"peer?\" could not be used."},
      {-3, 1, "h:1", "", 9, 0, nullptr, "Netplay could not start its connection on h:1."},
      {-4, 1, "h:1", "", 0, 0, nullptr, "Netplay could not start the online connection."},
      {-7, 1, "h:1", "", 0, 0, nullptr, "Netplay could not start (code -7)."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(start_text(c.code, c.lib, c.bind, c.peer, c.kind, c.sys, c.sys_text), c.expected) << c.code;

  // The same three failures under the numbers different systems give them: 13 and 10013 for a
  // refused port, 48, 98 and 10048 for one in use, 49, 99 and 10049 for an address that is not
  // local. Any other number here, 111 included, is kind 0. These kinds are not the kind argument
  // of the text function above.
  const struct {
    int sys, kind;
  } kinds[] = {{13, 2}, {10013, 2}, {48, 1}, {98, 1}, {10048, 1}, {49, 3}, {99, 3}, {10049, 3}, {0, 0}, {111, 0}};
  for (const auto& k : kinds) EXPECT_EQ(netplay_socket_error_kind(k.sys), k.kind) << k.sys;
}

// Expects a build without the netplay library: netplay_start then returns -1, and that code goes
// straight into the report. The line repeats the seat and both addresses from the options after
// the plain text.
TEST(NetplayStart, ReportLineCarriesSeatAndAddresses) {
  NetplayOptions o;
  netplay_options_defaults(&o);
  o.slot = 1;
  std::snprintf(o.peer, sizeof o.peer, "192.168.1.9:7777");
  testing::internal::CaptureStderr();
  netplay_report_start_failure(netplay_start(&o), &o);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarnwheel: netplay start failed (-1) \xE2\x80\x94 This build has no netplay: it was built without the "
            "netplay library. (slot=1 bind=0.0.0.0:7777 peer=192.168.1.9:7777)\n");
}

// ---- A fake session ----------------------------------------------------------------

struct Ended {
  // Thrown by the fake exit hook in place of ending the process, so that code which expects never
  // to return unwinds to the test. The value is the exit status, or -2 for a wait that ran away.
  int status;
};

// The state behind the fake transport and the fake clock. The defaults describe a healthy link
// whose tick moves but which never admits, so a test changes only what it is about. The clock
// starts at 1000, which is why elapsed time is written as now - 1000 below.
struct Fake {
  uint64_t now = 1000;
  bool link = true;
  uint32_t tick = 10;
  bool tick_moves = true;
  bool barrier = false, peer_gone = false, load_failed = false;
  uint32_t mismatch_ms = 0;
  int admit_after = -1;  // rounds until admitted; -1 never
  // While above zero the transport reports an input desync. Each sleep takes one off, so the
  // desync clears itself after that many waits.
  int desync_rounds = 0;
  bool wants_input = true;
  std::vector<PadReport> submitted;
  int rounds = 0, presents = 0, shutdowns = 0, services = 0;
  // Events for the next pump. They are handed out once and then cleared.
  uint32_t pending_events = 0;
  double refresh = 60.0;
  std::vector<uint64_t> present_times;
};
// The transport and the hooks are lambdas without captures, since they must convert to plain
// function pointers, so they reach the state through this pointer. It stays valid when a test
// writes f_ = Fake{}, because that assigns in place.
Fake* fake = nullptr;

// The functions are matched to the members of NetplayTransport by position, so their order must
// follow that struct. Two neighbours with the same signature could be swapped without a compile
// error.
const NetplayTransport kTransport = {
    nullptr,
    [] { return int32_t{1}; },
    [] { return int32_t{fake->link}; },
    [](char* text, size_t len, uint32_t* tick, int32_t* lead) {
      // The stall has a name only while the barrier is up. An empty name appears as stall=? in the
      // log, and the fixed lead as lead=3.
      std::snprintf(text, len, "%s", fake->barrier ? "barrier" : "");
      *tick = fake->tick;
      *lead = 3;
    },
    [](char* text, size_t len) { std::snprintf(text, len, "punching"); },
    [] { return fake->tick; },
    [] { return int32_t{fake->desync_rounds > 0}; },
    [](uint32_t* tick, uint32_t* local, uint32_t* remote) {
      *tick = 77;
      *local = 0xAABBCCDD;
      *remote = 0x11223344;
    },
    [] { return int32_t{fake->wants_input}; },
    [](const PadReport* pad) { fake->submitted.push_back(*pad); },
    [] {
      // The round is counted before it is compared, so admit_after 0 admits in the first round and
      // 3 in the fourth.
      ++fake->rounds;
      return int32_t{fake->admit_after >= 0 && fake->rounds > fake->admit_after};
    },
    [] { return int32_t{fake->peer_gone}; },
    [] { return int32_t{fake->load_failed}; },
    [] { return int32_t{fake->barrier}; },
    [] { return fake->mismatch_ms; },
    [] { return int32_t{0}; },
    [] { ++fake->shutdowns; },
};

// Runs the session code on the fake transport and clock. googletest builds a new fixture for each
// test, so f_ starts with its defaults, while the session's own state is process-wide and is reset
// by hand.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the transport and the hooks are installed, since nearly all of them read through
    // this pointer.
    fake = &f_;
    netplay_session_reset();
    netplay_set_transport(&kTransport);
    NetplayHostHooks h{};
    h.now_ms = [] { return fake->now; };
    // Sleeping is what moves time during a wait, so a limit of 90 s passes at once in real time.
    // Each sleep also counts down the desync and moves the tick, unless the test holds the tick
    // still.
    h.sleep_ms = [](uint32_t ms) {
      fake->now += ms;
      // Stops a wait that none of the limits ends. The status -2 matches no expected result, so
      // the test fails and does not hang.
      if (fake->now > 1000000) throw Ended{-2};  // a wait that never ends
      if (fake->desync_rounds > 0) --fake->desync_rounds;
      if (fake->tick_moves) ++fake->tick;
    };
    h.pump_events = [](int drop_quit) {
      // A pump that drops quit events reports none and leaves the pending ones for a later normal
      // pump.
      if (drop_quit) return uint32_t{0};
      const uint32_t ev = fake->pending_events;
      fake->pending_events = 0;
      return ev;
    };
    h.present_last = [] {
      ++fake->presents;
      fake->present_times.push_back(fake->now);
    };
    h.host_refresh_hz = [] { return fake->refresh; };
    h.shutdown_services = [] { ++fake->services; };
    // Throws because the caller relies on this hook not returning; a plain return would let the
    // session code run on past its end.
    h.exit_process = [](int status) { throw Ended{status}; };
    netplay_set_host_hooks(&h);
  }
  // The transport and hooks go first and the pointer last, so no installed function is left with a
  // null pointer behind it.
  void TearDown() override {
    netplay_set_transport(nullptr);
    netplay_set_host_hooks(nullptr);
    netplay_session_reset();
    fake = nullptr;
  }
  // Runs the admission wait; returns the exit status, or -1 when admitted.
  int admit(int pad_override = -1) {
    // Capture must end on both ways out. Ended is caught below so that GetCapturedStdout is
    // reached whether the wait returned or ended the session.
    testing::internal::CaptureStdout();
    int status = -1;
    try {
      netplay_admit_frame(pad_override);
    } catch (const Ended& e) {
      status = e.status;
    }
    out_ = testing::internal::GetCapturedStdout();
    return status;
  }
  Fake f_;
  std::string out_;
};

// Failures print one line and exit with 1. The two exits the player asks for have a null text
// here: they print nothing and exit with 0.
TEST_F(Session, EndTextsAndExitStatus) {
  const struct {
    const char* reason;
    const char* text;
    int status;
  } cases[] = {
      {"netplay_boot_mismatch",
       "The match ended: the players' consoles started differently (different BIOS image or boot settings).", 1},
      {"netplay_peer_disconnect", "The match ended: the other player left or stopped responding.", 1},
      {"netplay_load_failed", "The match ended: a player could not load the shared save state.", 1},
      {"netplay_load_stall", "The match ended: loading the shared save state timed out.", 1},
      {"netplay_link_stall", "The match ended: could not connect to the other player in time.", 1},
      {"netplay_admit_stall", "The match ended: the players' games stopped running in step.", 1},
      {"sdl_window_close", nullptr, 0},
      {"netplay_barrier_escape", nullptr, 0},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    int status = -1;
    try {
      // Does not return: the exit hook throws, and the status comes out through the catch.
      netplay_end_session(c.reason);
    } catch (const Ended& e) {
      status = e.status;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.text ? std::string("tarnwheel: ") + c.text + "\n" : "") << c.reason;
    EXPECT_EQ(status, c.status) << c.reason;
    // The reason is kept as the crash origin even for the endings that print nothing.
    EXPECT_STREQ(crash_exit_origin(), c.reason);
  }
  // One shutdown of the transport and one of the services for each of the eight reasons above, so
  // neither is skipped or done twice.
  EXPECT_EQ(f_.shutdowns, 8);
  EXPECT_EQ(f_.services, 8);

  // A peer leaving while a boot mismatch is pending is the mismatch.
  f_.mismatch_ms = 10;
  testing::internal::CaptureStdout();
  try {
    netplay_end_session("netplay_peer_disconnect");
  } catch (const Ended&) {
  }
  EXPECT_NE(testing::internal::GetCapturedStdout().find("consoles started differently"), std::string::npos);
  // The recorded origin changes along with the text. Here 10 ms of mismatch are enough, while the
  // admission wait lets a mismatch stand until it has lasted 3000 ms.
  EXPECT_STREQ(crash_exit_origin(), "netplay_boot_mismatch");
}

TEST_F(Session, AdmittedFrameTakesTheLocalPad) {
  // Without a transport the wait must return before its first round, so single-player frames cost
  // nothing and never block.
  netplay_set_transport(nullptr);
  EXPECT_EQ(admit(), -1);  // no session: returns at once
  EXPECT_EQ(f_.rounds, 0);
  netplay_set_transport(&kTransport);

  f_.admit_after = 3;
  // The wait may suspend the watchdog while it stalls, but the depth must be back where it was
  // when the frame is admitted.
  const int depth = crash_watchdog_suspend_depth();
  EXPECT_EQ(admit(0x1234), -1);
  EXPECT_EQ(crash_watchdog_suspend_depth(), depth);
  // The pad is handed over in every round and not only in the admitted one: three stalled rounds
  // and the fourth that admits make four reports.
  ASSERT_EQ(f_.submitted.size(), 4u);
  EXPECT_EQ(f_.submitted.back().buttons, 0x1234);
  EXPECT_EQ(f_.submitted.back().valid, 1);
  EXPECT_EQ(f_.presents, 1);  // the first stalled round presents, the next two are 1 ms later
}

TEST_F(Session, TimeLimitsEndTheMatch) {
  {
    // With the link down the limit is 90 s. The time is tested against a window of 100 ms, since
    // the limit is noticed only at the round after it passes.
    f_.link = false;
    EXPECT_EQ(admit(), 1);
    EXPECT_GE(f_.now - 1000, 90000u);
    EXPECT_LT(f_.now - 1000, 90100u);
    EXPECT_NE(out_.find("tarnwheel: netplay admit waiting sim="), std::string::npos);
    EXPECT_NE(out_.find(", linking)\n"), std::string::npos);
    EXPECT_NE(out_.find("tarnwheel: netplay link not up: punching\n"), std::string::npos);
    EXPECT_NE(out_.find("tarnwheel: netplay link stall timeout sim="), std::string::npos);
    EXPECT_NE(out_.find("could not connect to the other player in time"), std::string::npos);
  }
  {
    // Puts the clock back to 1000 and clears the last case's settings, so each block measures its
    // own time.
    f_ = Fake{};
    f_.barrier = true;
    EXPECT_EQ(admit(), 1);
    EXPECT_NE(out_.find("tarnwheel: netplay state barrier timeout sim="), std::string::npos);
    EXPECT_NE(out_.find("stall=barrier lead=3"), std::string::npos);
    // A barrier that never lifts is reported as a load stall, not as a link or admission stall.
    EXPECT_STREQ(crash_exit_origin(), "netplay_load_stall");
  }
  {
    // Standing still for the admission limit; 1000 is out of range, so 20 s.
    setenv("PSX_NET_ADMIT_STALL_MS", "1000", 1);
    // The variable is set before this reset and unset only after the wait, so it is in place
    // whenever the limit is read.
    netplay_session_reset();
    f_ = Fake{};
    // The tick must stand still for this limit. With a tick that moves, the wait would count as
    // progress.
    f_.tick_moves = false;
    EXPECT_EQ(admit(), 1);
    unsetenv("PSX_NET_ADMIT_STALL_MS");
    EXPECT_EQ(netplay_admit_stall_limit_ms(), 20000u);
    EXPECT_GE(f_.now - 1000, 20000u);
    EXPECT_LT(f_.now - 1000, 20100u);
    // The tick never left its starting value, hence sim=10.
    EXPECT_NE(out_.find("tarnwheel: netplay admit stall timeout sim=10 stall=? lead=3"), std::string::npos) << out_;
  }
  {
    setenv("PSX_NET_ADMIT_STALL_MS", "5000", 1);
    netplay_session_reset();
    f_ = Fake{};
    f_.tick_moves = false;
    EXPECT_EQ(admit(), 1);
    unsetenv("PSX_NET_ADMIT_STALL_MS");
    // 5000 is within the accepted range, so the wait ends about 15 s sooner than with the 20 s
    // used for a refused value.
    EXPECT_LT(f_.now - 1000, 5100u);
  }
}

// Each condition ends the wait under its own origin name. What the other side or the link causes
// exits with 1, what the local player does exits with 0. The mismatch case sits exactly on its
// limit of 3000 ms.
TEST_F(Session, PeerFailuresAndPlayerExits) {
  struct Case {
    std::function<void(Fake&)> arm;
    const char* origin;
    int status;
  };
  const std::vector<Case> cases = {
      {[](Fake& f) { f.peer_gone = true; }, "netplay_peer_disconnect", 1},
      {[](Fake& f) { f.load_failed = true; }, "netplay_load_failed", 1},
      {[](Fake& f) { f.mismatch_ms = 3000; }, "netplay_boot_mismatch", 1},
      {[](Fake& f) { f.pending_events = kNetplayEventWindowClose; }, "sdl_window_close", 0},
      {[](Fake& f) { f.pending_events = kNetplayEventEscape; }, "netplay_barrier_escape", 0},
  };
  for (const Case& c : cases) {
    f_ = Fake{};
    c.arm(f_);
    EXPECT_EQ(admit(), c.status) << c.origin;
    EXPECT_STREQ(crash_exit_origin(), c.origin);
  }
  f_ = Fake{};
  f_.mismatch_ms = 2999;  // not held long enough yet
  f_.admit_after = 0;
  EXPECT_EQ(admit(), -1);
  // admit_after is still 0, so the transport would admit this frame too. The session ends all the
  // same: a mismatch held for 3000 ms comes before admission.
  f_.mismatch_ms = 3000;
  EXPECT_EQ(admit(), 1);
  EXPECT_NE(out_.find("tarnwheel: netplay boot digest mismatch held 3000 ms \xE2\x80\x94 returning to lobby\n"),
            std::string::npos);
}

TEST_F(Session, InputDesyncStallsAndIsReportedOnce) {
  // Five sleeps clear the desync. After that the first round admits, since admit_after is 0.
  f_.desync_rounds = 5;
  f_.admit_after = 0;
  EXPECT_EQ(admit(), -1);
  const std::string line =
      "tarnwheel: netplay INPUT desync tick=77 local=aabbccdd remote=11223344 \xE2\x80\x94 stalled\n";
  // Equal first and last positions mean the line occurs at most once. Both are npos when it is
  // absent, so the next check is needed to show that it was printed at all.
  EXPECT_EQ(out_.find(line), out_.rfind(line));
  EXPECT_NE(out_.find(line), std::string::npos);
  // Each stalled round sleeps for at least 16 ms, so five of them take 80 ms or more.
  EXPECT_GE(f_.now - 1000, 5u * 16u);
  EXPECT_EQ(f_.submitted.size(), 1u);  // no input handed over while stalled
}

TEST_F(Session, StalledPresentsFollowTheHostRefresh) {
  setenv("PSX_NETPLAY_TIMING", "1", 1);
  // The 101st round admits, so the stalled rounds fall at 0 to 99 ms. With 17 ms between presents
  // they come at 0, 17, 34, 51, 68 and 85 ms, which makes six; the next would be due at 102.
  f_.admit_after = 100;  // 100 rounds of 1 ms
  EXPECT_EQ(admit(), -1);
  unsetenv("PSX_NETPLAY_TIMING");
  // 60 Hz: one present per 17 ms.
  EXPECT_EQ(f_.presents, 6);
  for (size_t i = 1; i < f_.present_times.size(); ++i)
    EXPECT_EQ(f_.present_times[i] - f_.present_times[i - 1], 17u);
  uint32_t intervals[8];
  // Six presents have five gaps between them. The return value is the number of gaps, not of
  // presents.
  EXPECT_EQ(netplay_stall_present_intervals(intervals, 8), 5);
  EXPECT_EQ(intervals[0], 17u);

  // Out-of-range refresh rates clamp the interval to 8..33 ms; the unpaced
  // present always draws.
  const struct {
    double hz;
    uint64_t interval;
  } clamps[] = {{240.0, 8}, {20.0, 33}};
  // 240 Hz would give about 4 ms and is raised to 8; 20 Hz would give 50 ms and is lowered to 33.
  for (const auto& c : clamps) {
    // Forgets the last present of the rate before, so that the first call of this case draws at
    // once and the gap after it is a full one.
    netplay_session_reset();
    f_.refresh = c.hz;
    f_.present_times.clear();
    // Moves the clock by hand, 1 ms a call, because this function does not sleep. 200 ms leave
    // room for several presents even at 33 ms each.
    for (int i = 0; i < 200; ++i, ++f_.now) netplay_present_stall_paced();
    ASSERT_GE(f_.present_times.size(), 2u);
    EXPECT_EQ(f_.present_times[1] - f_.present_times[0], c.interval) << c.hz;
  }
  // Both calls come at the same clock time, where the paced present would have drawn once at most.
  f_.presents = 0;
  netplay_present_stall();
  netplay_present_stall();
  EXPECT_EQ(f_.presents, 2);
}

TEST_F(Session, CatchUpPresentsLive) {
  testing::internal::CaptureStdout();
  // A backlog of 24 is too small to show live and 25 is enough. The refused call must not start
  // the interval, or the next one at the same time would be refused too.
  EXPECT_EQ(rb_catchup_present_live(24), 0);
  EXPECT_EQ(rb_catchup_present_live(25), 1);
  // A long backlog is not enough by itself: 149 ms after the last live present is too soon, 150 ms
  // is the first time allowed.
  f_.now += 149;
  EXPECT_EQ(rb_catchup_present_live(40), 0);
  f_.now += 1;
  EXPECT_EQ(rb_catchup_present_live(40), 1);  // same tick: no second log line
  f_.now += 150;
  // A new tick brings the log line back, so two lines are expected for the three live presents.
  f_.tick = 11;
  EXPECT_EQ(rb_catchup_present_live(30), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "tarnwheel: rb catchup frontier_rem=25 sim=10 target=0 present=live\n"
            "tarnwheel: rb catchup frontier_rem=30 sim=11 target=0 present=live\n");
}

// ---- BIOS agreement and seat maps ----------------------------------------------------

TEST(NetplayBios, AgreementVerdicts) {
  using V = NetplayBiosVerdict;
  // As the verdicts below show, the fields are: player present, has OpenBIOS, has a usable dump,
  // and that dump's CRC. The records differ in one or two of these so that each rule can be tried
  // alone.
  const NetplayBiosRecord a1001{1, 0, 1, 0x37157331u}, b1001{1, 1, 1, 0x37157331u};
  const NetplayBiosRecord c5501{1, 1, 1, 0x8D8CB7E4u}, open_only{1, 1, 0, 0}, none{1, 0, 0, 0};
  const NetplayBiosRecord absent{0, 0, 0, 0}, odd{1, 0, 1, 0x12345678u};
  const struct {
    std::vector<NetplayBiosRecord> players;
    V verdict;
    const char* why;
  } cases[] = {
      {{a1001, b1001, absent}, V::kCommonDump, ""},
      {{b1001, c5501}, V::kOpenBios, ""},
      {{open_only, b1001}, V::kOpenBios, ""},
      {{a1001, c5501},
       V::kFail,
       "Players use different BIOS images (SCPH-1001 and SCPH-5501), and not everyone has OpenBIOS. Use the same "
       "BIOS dump."},
      {{c5501, odd},
       V::kFail,
       "Players use different BIOS images (SCPH-5501 and BIOS 12345678), and not everyone has OpenBIOS. Use the "
       "same BIOS dump."},
      {{b1001, none},
       V::kFail,
       "A player has no usable BIOS dump for this game (or an older build), and not everyone has OpenBIOS."},
  };
  // A dump all present players share is chosen first, even when one of them lacks OpenBIOS.
  // Otherwise OpenBIOS is chosen if all have it, and if not the agreement fails with a reason. The
  // absent record in the first case does not count, and an unknown CRC is named by its eight hex
  // digits.
  for (const auto& c : cases) {
    char why[256] = "";
    EXPECT_EQ(netplay_bios_agreement(c.players.data(), static_cast<int>(c.players.size()), why, sizeof why),
              c.verdict);
    EXPECT_STREQ(why, c.why);
  }
  char buf[16];
  // Eight digits in lower case, with leading zeros kept.
  netplay_format_crc(0x0000abcdu, buf, sizeof buf);
  EXPECT_STREQ(buf, "0000abcd");
  uint32_t crc = 0;
  // Blanks and a line end around the number are allowed, but it must have exactly eight hex
  // digits: seven are refused, and so is a letter after the eighth.
  EXPECT_EQ(netplay_parse_crc("  D786F0B9 \n", &crc), 1);
  EXPECT_EQ(crc, 0xD786F0B9u);
  EXPECT_EQ(netplay_parse_crc("D786F0B", &crc), 0);
  EXPECT_EQ(netplay_parse_crc("D786F0B9x", &crc), 0);
  EXPECT_STREQ(netplay_bios_folder(1), "openbios");
  EXPECT_STREQ(netplay_bios_folder(0), "scph1001");
}

// Entry i is the seat of connection i, and -1 is a connection without a seat, which is passed
// over. Each slot from 0 to slots - 1 must be held exactly once: with two slots, seat 2 is out of
// range, {1, 1} holds one twice and {0, -1} leaves slot 1 free. One slot is too few for a session
// and nine are too many.
TEST(NetplayBios, SeatMaps) {
  const struct {
    std::vector<int> seats;
    int slots;
    const char* result;
  } cases[] = {
      {{0, 1}, 2, "ok"},
      {{0, -1, 1}, 2, "ok"},
      {{0}, 1, "bad arguments"},
      {{0, 1}, 9, "bad arguments"},
      {{0, 2}, 2, "a connected seat holds no session slot"},
      {{1, 1}, 2, "two connections for one seat"},
      {{0, -1}, 2, "a session slot has no connection"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(netplay_seat_map_check(c.seats.data(), static_cast<int>(c.seats.size()), c.slots), c.result);
}

// ---- The application's side ----------------------------------------------------------

TEST(NetplayFront, LocalPadSample) {
  ASSERT_TRUE(sdl_host_init_subsystem(kSdlInitGamepad));
  // The player slots are process-wide, so they are cleared here and again at the end to keep other
  // tests' bindings apart from this one's.
  for (InputPlayerSlot& s : input_player_slots) s = InputPlayerSlot{};
  input_pad_sampling_reset();
  PadReport r{};
  // The return value says there is no source, yet the report is still filled in with a pad at
  // rest: no button held (all bits set) and the axes centred at 0x80.
  EXPECT_EQ(netplay_sample_local_pad(1, &r), 0);  // no source
  EXPECT_EQ(r.buttons, 0xFFFF);
  EXPECT_EQ(r.analog[0], 0x80);
  EXPECT_EQ(r.analog[3], 0x80);

  SdlVirtualPad* v = sdl_virtual_pad_attach("Test Pad", 0x045e, 0x028e);
  ASSERT_NE(v, nullptr);
  IniFile ini;
  ini.values["player0.kind"] = "2";
  ini.values["player0.mode"] = "1";
  // Done after the virtual pad is attached, so that player 0 can be given it.
  input_players_configure(ini);
  sdl_virtual_pad_set_axis(v, 0, 32767);
  sdl_virtual_pad_set_button(v, 0, true);  // cross
  // SDL applies what was set on a virtual pad at its next update; sampling before this would read
  // the old state.
  sdl_pad_update();
  EXPECT_EQ(netplay_sample_local_pad(0, &r), 1);
  EXPECT_EQ(r.buttons & 0x4000, 0);  // cross held (active low)
  EXPECT_EQ(r.type, 1);
  EXPECT_EQ(r.valid, 1);
  EXPECT_EQ(r.analog[0], 0xFF);
  ini.values["player0.mode"] = "2";  // digital: centred axes
  // The stick is still pushed all the way, so the centred axis below comes from the mode and not
  // from the pad.
  input_players_configure(ini);
  EXPECT_EQ(netplay_sample_local_pad(0, &r), 1);
  EXPECT_EQ(r.type, 0);
  EXPECT_EQ(r.analog[0], 0x80);
  // The controllers are closed before the virtual pad under them is detached, and SDL's gamepad
  // subsystem is shut down last.
  input_close_controllers();
  for (InputPlayerSlot& s : input_player_slots) s = InputPlayerSlot{};
  sdl_virtual_pad_detach(v);
  sdl_host_quit_subsystem(kSdlInitGamepad);
}

// split_aspect 1 and 2 choose 16:9 and 21:9, and 3 is adaptive and starts at 16:9. 4 depends on
// the aspect in force: 4:3 becomes 16:9, while 21:9 is kept.
TEST(NetplayFront, LocalViewportAspects) {
  const struct {
    int32_t split;
    uint32_t before_a, before_b;
    const char* line;
    uint32_t a, b;
  } cases[] = {
      {1, 4, 3, "tarnwheel: mod selected fixed display aspect 16:9\n", 16, 9},
      {2, 4, 3, "tarnwheel: mod selected fixed display aspect 21:9\n", 21, 9},
      {4, 4, 3, "tarnwheel: mod selected fixed display aspect 16:9\n", 16, 9},
      {4, 21, 9, "tarnwheel: mod selected fixed display aspect 21:9\n", 21, 9},
      {3, 4, 3, "tarnwheel: mod selected adaptive display aspect (initial 16:9, range 4:3 through 21:9)\n", 16, 9},
  };
  for (const auto& c : cases) {
    // The last case changed the aspect, and split 4 depends on it, so every case starts again from
    // its own before values.
    app_frontend_settings_reset();
    app_frontend_settings().aspect_a = c.before_a;
    app_frontend_settings().aspect_b = c.before_b;
    LaunchSettings s;
    s.vertical_split = true;
    s.split_aspect = c.split;
    // The launch settings must be installed first, since the apply call is given no settings of
    // its own.
    netplay_front_install(s);
    testing::internal::CaptureStdout();
    netplay_apply_local_viewport(1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << c.split;
    EXPECT_EQ(app_frontend_settings().aspect_a, c.a);
    EXPECT_EQ(app_frontend_settings().aspect_b, c.b);
  }
  testing::internal::CaptureStdout();
  // With 0 nothing is announced, though the last case's split settings are still installed.
  netplay_apply_local_viewport(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  app_frontend_settings_reset();
  netplay_set_host_hooks(nullptr);
}

}  // namespace

namespace {

// The start-input traces read their switches once after their init.
TEST(NetplayStartTraces, ConsumerLogsEachStartEdge) {
  // The variable must be set before the init. The test then unsets it and runs the init again, so
  // that later tests find the trace off.
  setenv("PSX_START_CONSUMER", "1", 1);
  netplay_start_traces_init();
  testing::internal::CaptureStderr();
  // Called inside the capture because the first query prints the ON line, which the test expects
  // at the very start of the text.
  ASSERT_EQ(netplay_start_consumer_enabled(), 1);
  // Each call gives the next number, from 1. The four notes take 1 to 4, and the second logs
  // nothing, so the printed lines carry sim 1, 3 and 4 while n counts them 0, 1 and 2.
  const uint32_t n1 = netplay_start_consumer_next_sim();
  netplay_start_consumer_note(0, n1, 0xFFFF);
  netplay_start_consumer_note(0, netplay_start_consumer_next_sim(), 0xFFFF);  // no change: no line
  // Start is bit 0x0008 and active low, so 0xFFF7 is Start held alone. The first note had nothing
  // to compare with and logs its edge as "-".
  netplay_start_consumer_note(0, netplay_start_consumer_next_sim(), 0xFFF7);  // pressed
  netplay_start_consumer_note(0, netplay_start_consumer_next_sim(), 0xFFFF);  // released
  netplay_start_consumer_note(3, 9, 0xFFF7);                                    // no such slot
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("PSX_START_CONSUMER");
  netplay_start_traces_init();
  EXPECT_EQ(err.rfind("tarnwheel: start-consumer ON (PSX_START_CONSUMER=1 \xE2\x80\x94", 0), 0u) << err;
  EXPECT_NE(err.find("n=0 mode=offline sim=1 slot=0 start=0 edge=- buttons=ffff wall_ms="), std::string::npos) << err;
  EXPECT_NE(err.find("n=1 mode=offline sim=3 slot=0 start=1 edge=\xE2\x86\x93 buttons=fff7"), std::string::npos) << err;
  EXPECT_NE(err.find("n=2 mode=offline sim=4 slot=0 start=0 edge=\xE2\x86\x91 buttons=ffff"), std::string::npos) << err;
  // Neither the unchanged note nor the one for slot 3 may add a fourth line.
  EXPECT_EQ(err.find("n=3"), std::string::npos) << err;
}

TEST(NetplayStartTraces, BisectAnnouncesItsSwitches) {
  setenv("PSX_START_BISECT", "1", 1);
  setenv("PSX_START_BISECT_NO_CATCHUP", "1", 1);
  netplay_start_traces_init();
  testing::internal::CaptureStderr();
  // After the mode, the arguments fill sim, sdl, cap, deb, sio, latch, tip_hold and resim in that
  // order. The capture starts after the init, so the two announcements come from this first log
  // call.
  netplay_start_bisect_log("offline", 5, 1, 1, 1, 0, 1, 0, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("PSX_START_BISECT");
  unsetenv("PSX_START_BISECT_NO_CATCHUP");
  netplay_start_traces_init();
  EXPECT_NE(err.find("tarnwheel: start-bisect ON (PSX_START_BISECT=1"), std::string::npos) << err;
  EXPECT_NE(err.find("tarnwheel: start-bisect NO catch-up budget\n"), std::string::npos) << err;
  EXPECT_NE(err.find("tarnwheel: start-bisect n=0 mode=offline path=cap wall_ms="), std::string::npos) << err;
  EXPECT_NE(err.find(" sim=5 sdl=1 cap=1 deb=1 sio=0 latch=1 tip_hold=0 resim=0\n"), std::string::npos) << err;
}

}  // namespace

namespace {

TEST(NetplayFront, SoftwarePresentWindowAndGpuArrangement) {
  // Must be set before the video subsystem starts, since SDL picks its driver then. The offscreen
  // driver needs no display.
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  ASSERT_TRUE(sdl_host_init_subsystem(kSdlInitVideo)) << sdl_host_error();
  SDL_Window* window = sdl_host_create_window("tarnwheel", 640, 480, kSdlWindowHidden);
  ASSERT_NE(window, nullptr) << sdl_host_error();
  // Without a window the preparation must fail with -1; the same call succeeds once the window is
  // set.
  app_set_window_for_tests(nullptr);
  EXPECT_EQ(netplay_sw_present_prepare(), -1);  // no window
  app_set_window_for_tests(window);
  EXPECT_EQ(netplay_sw_present_prepare(), 0);
  EXPECT_NE(display_sdl_renderer(), nullptr);
  int w = 0, h = 0;
  display_present_texture_size(&w, &h);
  // The texture must cover the whole window of 640 x 480.
  EXPECT_GE(w, 640);
  EXPECT_GE(h, 480);
  // The pixel buffer must hold at least 16 x 368640 = 5898240 pixels, however small the window is.
  EXPECT_GE(display_present_pixel_capacity(), 16u * 368640u);

  testing::internal::CaptureStdout();
  // The requested scale of 2 is not used on the software path, which reports scale 1. In the
  // second call 40 is above the limit and is reported as 32x.
  netplay_arrange_gpu(0, 2);
  netplay_arrange_gpu(1, 40);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "tarnwheel: netplay software GPU (CPU-authoritative VRAM; sim scale 1)\n"
            "tarnwheel: netplay dual-raster (SW@1x CPU-auth + OpenGL@32x present; no FBO readback)\n");
  EXPECT_EQ(netplay_dual_raster_active(), 0);  // OpenGL is not running here
  // Puts the process-wide rasteriser switch back for the tests that follow.
  sw_raster_set_authoritative(0);
  // The renderer belongs to the window, so it is released first. The application's window pointer
  // is cleared next, so that it does not outlive the window.
  display_release();
  app_set_window_for_tests(nullptr);
  sdl_host_destroy_window(window);
}

}  // namespace
