// The netplay gate: the frame callback for every launch, the refusals, the
// input player and the cycle-scale agreement, and the start failure of a
// build without a netplay transport.
#include <gtest/gtest.h>

#include <string>

#include "app/launch/disc_choice.h"
#include "app/launch/netplay_gate.h"
#include "core/host_frame.h"
#include "gpu/gpu.h"
#include "state/netplay_options.h"

namespace {
NetplayOptions enabled_options() {
  NetplayOptions o;
  netplay_options_defaults(&o);
  o.enabled = 1;
  return o;
}
// A disc that cannot be checked makes the gate forget a disc verified by an
// earlier case (the process keeps it for a rematch).
void forget_verified_disc() {
  NetplayOptions o = enabled_options();
  NetplayGateFacts f;
  f.disc_path = "/nonexistent/tw-no-such-disc.cue";
  testing::internal::CaptureStderr();
  netplay_gate_run(o, f);
  testing::internal::GetCapturedStderr();
}
}  // namespace

TEST(NetplayGate, OfflineLaunchRegistersTheFrameCallback) {
  psx_gpu_init();
  NetplayOptions o;
  netplay_options_defaults(&o);
  EXPECT_EQ(netplay_gate_run(o, NetplayGateFacts{}), NetplayGateResult::kOffline);
  const uint64_t before = host_frame_number;
  psx_gpu_vblank();
  EXPECT_EQ(host_frame_number, before + 1);  // the host frame ran
}

TEST(NetplayGate, RefusalsAndTheStartFailure) {
  forget_verified_disc();
  {
    NetplayOptions o = enabled_options();  // no disc configured and none verified before
    testing::internal::CaptureStderr();
    EXPECT_EQ(netplay_gate_run(o, NetplayGateFacts{}), NetplayGateResult::kRefused);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tarnwheel: netplay refused — no verified disc TOC fingerprint (mount the supported .cue dump)\n");
  }
  {
    NetplayOptions o = enabled_options();
    o.bind[0] = '\0';
    NetplayGateFacts f;
    f.disc_path = TW_DEMO_CUE;
    testing::internal::CaptureStderr();
    EXPECT_EQ(netplay_gate_run(o, f), NetplayGateResult::kRefused);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tarnwheel: netplay refused — empty bind (bind='' peer='' session=1)\n");
  }
  // A fine disc and bind: the session start fails (no transport) and the
  // launch goes on offline; the fingerprint stays verified for a rematch.
  NetplayOptions o = enabled_options();
  NetplayGateFacts f;
  f.disc_path = TW_DEMO_CUE;
  f.p2_has_source = true;
  f.cycle_divisor = 2;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(netplay_gate_run(o, f), NetplayGateResult::kStartFailed);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "tarnwheel: netplay requires guest_cycle_scale 2 on every peer\n");
  EXPECT_EQ(err,
            "tarnwheel: netplay start failed (-1) \xE2\x80\x94 This build has no netplay: it was built without the "
            "netplay library. (slot=0 bind=0.0.0.0:7777 peer=)\n");
  EXPECT_EQ(o.input_player, 1);  // player 1 "none", player 2 with a source
  EXPECT_EQ(o.slots, 2);
  EXPECT_EQ(std::string(o.settings_digest).size(), 64u);
  EXPECT_EQ(launch_verified_fingerprint().size(), 64u);
  NetplayOptions rematch = enabled_options();  // no disc path: the verified fingerprint serves
  testing::internal::CaptureStderr();
  EXPECT_EQ(netplay_gate_run(rematch, NetplayGateFacts{}), NetplayGateResult::kStartFailed);
  testing::internal::GetCapturedStderr();
}

// The disc is checked against the game's netplay rules with the per-disc
// TOC fingerprint: a listed fingerprint the image does not have refuses it,
// the image's own lets it through.
TEST(NetplayGate, DiscRulesCarryThePerDiscFingerprint) {
  NetplayGateFacts f;
  f.disc_path = TW_DEMO_CUE;
  const std::string fp = [&] {
    launch_set_disc_tables({}, {}, {}, DiscNetplayRules{});
    NetplayOptions o = enabled_options();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    netplay_gate_run(o, f);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return launch_verified_fingerprint();
  }();
  ASSERT_EQ(fp.size(), 64u);
  for (const bool own : {false, true}) {
    const std::string listed = own ? fp : std::string(64, 'a');
    launch_set_disc_tables({TW_DEMO_CUE}, {}, {listed}, DiscNetplayRules{});
    NetplayOptions o = enabled_options();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const NetplayGateResult r = netplay_gate_run(o, f);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    if (own) {
      EXPECT_EQ(r, NetplayGateResult::kStartFailed) << err;
    } else {
      EXPECT_EQ(r, NetplayGateResult::kRefused);
      EXPECT_NE(err.find("tarnwheel: netplay refused \xE2\x80\x94 disc mount not valid for online ("), std::string::npos)
          << err;
    }
  }
  launch_set_disc_tables({}, {}, {}, DiscNetplayRules{});
}

TEST(NetplayGate, CycleDivisorMixesIntoTheLastEightDigits) {
  const std::string zeros(64, '0');
  const std::string mixed = netplay_mix_cycle_divisor(zeros, 2);
  EXPECT_EQ(mixed.substr(0, 56), zeros.substr(0, 56));
  EXPECT_EQ(mixed.substr(56), "c5000002");
  EXPECT_NE(netplay_mix_cycle_divisor(zeros, 3), mixed);
  // A digest of 63 characters is replaced by the placeholder first.
  const std::string short_digest(63, 'a');
  EXPECT_EQ(netplay_mix_cycle_divisor(short_digest, 2).size(), 64u);
  EXPECT_EQ(netplay_mix_cycle_divisor(short_digest, 2), netplay_mix_cycle_divisor(std::string(65, 'b'), 2));
}
