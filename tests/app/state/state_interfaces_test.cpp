// The null netplay, rollback, lobby and rewind interfaces answer as an
// offline run without rewind; the title profile validates its descriptor
// and fingerprints it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "state/netplay_interfaces.h"
#include "state/netplay_options.h"
#include "state/title_profile.h"

namespace {

// Calls the interfaces directly and compares return values and output parameters with fixed
// expectations. The first test takes its answers with no session set up; the others drive one
// registered title profile through register, select, engage and fingerprint calls. That profile is
// shared state which outlives a test, so each profile test starts with a reset, and those that
// register one also end with it. Registration comes before the calls that depend on a profile,
// such as setting the settings digest.
TEST(NullInterfaces, AnswerAsAnOfflineRun) {
  // Widening each answer to long long lets one loop compare them all, and the name says which call
  // failed.
  const struct {
    const char* name;
    long long got, want;
  } answers[] = {
      {"netplay_start", netplay_start(nullptr), -1},
      {"netplay_active", netplay_active(), 0},
      {"netplay_resimulating", netplay_resimulating(), 0},
      {"netplay_is_host", netplay_is_host(), 0},
      {"netplay_request_synced_save", netplay_request_synced_save(1), 0},
      {"netplay_request_synced_load", netplay_request_synced_load(1), 0},
      {"netplay_local_seat", netplay_local_seat(), -1},
      {"netplay_local_input_slot", netplay_local_input_slot(), 0},
      {"netplay_local_pad_slot", netplay_local_pad_slot(), -1},
      {"netplay_sim_tick", netplay_sim_tick(), 0},
      {"netplay_link_up", netplay_link_up(), 0},
      {"netplay_frame_admitted", netplay_frame_admitted(), 1},
      {"netplay_wants_local_input", netplay_wants_local_input(), 0},
      {"netplay_peer_gone", netplay_peer_gone(), 0},
      {"netplay_state_barrier_active", netplay_state_barrier_active(), 0},
      {"netplay_present_skip_count", netplay_present_skip_count(), 0},
      {"netplay_cd_trace_enabled", netplay_cd_trace_enabled(), 0},
      {"netplay_admit_poll_ms", netplay_admit_poll_ms(), 1500},
      {"netplay_lobby_mod_plan present", netplay_lobby_mod_plan()->plan_present, 0},
      {"rb_resume_after_return", rb_resume_after_return(nullptr, nullptr), 0},
      {"rb_catchup_hold", rb_catchup_hold(), 0},
      {"rb_boot_mismatch_pending", rb_boot_mismatch_pending(), 0},
      {"rb_tip_hold_active", rb_tip_hold_active(), 0},
      {"rb_frontier_remaining", rb_frontier_remaining(), 0},
      {"rb_replayed_frames", static_cast<long long>(rb_replayed_frames()), 0},
      {"rb_sticky_resume_pc", rb_sticky_resume_pc(), 0},
      {"lobby_shutdown", lobby_shutdown(nullptr), -1},
      {"rewind_enabled", rewind_enabled(), 0},
      {"rewind_snapshot_count", rewind_snapshot_count(), 0},
      {"rewind_overlay_open", rewind_overlay_open(), 0},
      {"rewind_open_overlay", rewind_open_overlay(), 0},
  };
  for (const auto& a : answers) EXPECT_EQ(a.got, a.want) << a.name;
  EXPECT_STREQ(netplay_transport_name(), "none");
  // The outputs start with values the calls must replace, so a call that leaves them untouched
  // fails the checks below.
  char text[16] = "x";
  uint32_t tick = 9;
  int32_t lead = 9, max_players = 9, players = 9;
  netplay_stall_info(text, sizeof text, &tick, &lead);
  EXPECT_STREQ(text, "off");
  EXPECT_EQ(tick, 0u);
  EXPECT_EQ(lead, 0);
  netplay_describe_session(text, sizeof text, &max_players, &players);
  EXPECT_STREQ(text, "off");
  // Both were seeded with 9, so untouched outputs would sum to 18.
  EXPECT_EQ(max_players + players, 0);
  // A non-null marker that is only compared and never dereferenced; the call has to overwrite it
  // with null.
  uint32_t* px = reinterpret_cast<uint32_t*>(1);
  int32_t w = 5, h = 5;
  EXPECT_EQ(rewind_overlay_image(&px, &w, &h), 0);
  EXPECT_EQ(px, nullptr);
  EXPECT_EQ(w + h, 0);
  // The one flag the null rewind keeps.
  EXPECT_EQ(rewind_set_title_blocked(1), 1);
  EXPECT_EQ(rewind_title_blocked(), 1);
  // The flag persists between calls, so it is cleared here rather than left set for later tests.
  rewind_set_title_blocked(0);
  EXPECT_EQ(rewind_title_blocked(), 0);
}

// 64 digits with upper case in the first and last groups of 16, so lowering is checked at both
// ends of the text.
const char* const kHex = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789ABCDEF";

TEST(TitleProfile, WithoutAProfileEverythingIsAllowed) {
  netplay_title_profile_reset();
  EXPECT_EQ(netplay_title_profile(), nullptr);
  EXPECT_EQ(netplay_title_profile_allows_rollback(), 1);
  EXPECT_EQ(netplay_title_profile_allows_savestates(), 1);
  EXPECT_EQ(netplay_title_profile_display_mode(), 0);
  EXPECT_EQ(netplay_title_profile_requires_gl(), 0);
  EXPECT_EQ(netplay_title_profile_mix(0x1234u), 0x1234u);
  // 64 digits plus the terminator.
  char out[65] = "x";
  EXPECT_EQ(netplay_title_profile_fingerprint("", out), 1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(netplay_title_profile_fingerprint(kHex, out), 1);
  EXPECT_EQ(std::string(out), "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  // 63 digits, or a letter that is not hexadecimal, is refused.
  EXPECT_EQ(netplay_title_profile_fingerprint(std::string(kHex).substr(0, 63).c_str(), out), 0);
  std::string bad(kHex);
  // Replaces the 'A' at index 10 and keeps the length at 64, so only the digit check can refuse
  // the text.
  bad[10] = 'g';
  EXPECT_EQ(netplay_title_profile_fingerprint(bad.c_str(), out), 0);
}

TEST(TitleProfile, DescriptorValidation) {
  // Declared at test scope because a case below keeps its c_str() pointer as the id.
  const std::string id64(64, 'a');
  // Builds a descriptor whose unset pointers are null. Each case below spoils it in one respect,
  // so a refusal points to that rule.
  auto base = [] {
    NetplayTitleProfile p{};
    p.title = "Game";
    p.id = "game";
    p.allows_rollback = 1;
    p.display_modes = 1;
    return p;
  };
  struct Case {
    const char* name;
    NetplayTitleProfile p;
  };
  Case refused[] = {{"empty id", base()}, {"id of 64", base()}, {"mask 8", base()}, {"empty plugin", base()},
                    {"package without feature", base()}, {"extra pair without package", base()}};
  refused[0].p.id = "";
  refused[1].p.id = id64.c_str();
  // Modes 0, 1 and 2 are mask bits 1, 2 and 4; 8 would be a mode 3.
  refused[2].p.display_modes = 8;
  // An empty plugin name is refused, while the null one left by base() is accepted further down.
  refused[3].p.renderer_plugin = "";
  refused[4].p.settings_package = "pkg";
  refused[5].p.settings_option = "a";
  refused[5].p.settings_option_value = "b";
  // The plugin is set so that the missing package is what remains wrong with this case.
  refused[5].p.renderer_plugin = "plug";
  for (const Case& c : refused) {
    // Without a reset, a descriptor accepted by mistake would make the next one fail for another
    // reason, since a second profile is refused while one is registered.
    netplay_title_profile_reset();
    EXPECT_EQ(netplay_register_title_profile(&c.p), 0) << c.name;
    EXPECT_EQ(netplay_title_profile(), nullptr) << c.name;
  }
  netplay_title_profile_reset();
  // Static because registration keeps the address, not a copy: the pointer comes back below, and
  // later edits to first must take effect.
  static NetplayTitleProfile first = base(), second = base();
  first.display_modes = 6;  // 16:9 and 21:9: 16:9 is selected
  first.allows_savestates = 0;
  EXPECT_EQ(netplay_register_title_profile(&first), 1);
  // Mask 6 is bits 2 and 4, modes 1 and 2; the lowest is selected.
  EXPECT_EQ(netplay_title_profile_display_mode(), 1);
  // A different profile cannot replace the registered one, but registering the same address again
  // succeeds.
  EXPECT_EQ(netplay_register_title_profile(&second), 0);
  EXPECT_EQ(netplay_register_title_profile(&first), 1);
  EXPECT_EQ(netplay_title_profile(), &first);
  // Mode 0 needs bit 1, which mask 6 lacks; mode 2 has bit 4.
  EXPECT_EQ(netplay_title_profile_select_display_mode(0), 0);
  EXPECT_EQ(netplay_title_profile_select_display_mode(2), 1);
  // Save states are forbidden only while the profile is engaged.
  EXPECT_EQ(netplay_title_profile_allows_savestates(), 1);
  netplay_title_profile_engage(1);
  EXPECT_EQ(netplay_title_profile_allows_savestates(), 0);
  // Rollback is the profile's flag; the options fall back to delay without it.
  first.allows_rollback = 0;
  // Asks for rollback through the environment while the registered profile forbids it, so mode
  // must end as 0.
  setenv("PSX_NET_MODE", "rb", 1);
  NetplayOptions o;
  netplay_options_defaults(&o);
  netplay_options_from_env(&o);
  EXPECT_EQ(o.mode, 0);
  unsetenv("PSX_NET_MODE");
  netplay_title_profile_reset();
}

TEST(TitleProfile, SettingsDigestAndFingerprint) {
  netplay_title_profile_reset();
  // Static for the same reason as above: the registered pointer must stay valid until the reset.
  static NetplayTitleProfile p{};
  p.title = "Game";
  p.id = "game";
  p.display_modes = 3;
  p.renderer_plugin = "plug";
  p.settings_package = "pkg";
  p.settings_feature = "feat";
  EXPECT_EQ(netplay_title_profile_set_settings_digest(kHex), 0);  // no profile yet
  ASSERT_EQ(netplay_register_title_profile(&p), 1);
  EXPECT_EQ(netplay_title_profile_set_settings_digest(std::string(kHex).substr(0, 63).c_str()), 0);
  EXPECT_EQ(netplay_title_profile_set_settings_digest(kHex), 1);
  char a[65], b[65];
  ASSERT_EQ(netplay_title_profile_fingerprint(kHex, a), 1);
  EXPECT_EQ(std::strlen(a), 64u);
  EXPECT_EQ(std::string(a).find_first_not_of("0123456789abcdef"), std::string::npos);
  // Upper and lower case settings text give the same fingerprint; the
  // display mode and the permissions are part of it.
  std::string lower(kHex);
  // The text holds only ASCII digits and letters, so passing a plain char to tolower is in range.
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  ASSERT_EQ(netplay_title_profile_fingerprint(lower.c_str(), b), 1);
  EXPECT_STREQ(a, b);
  // Mask 3 offers modes 0 and 1, and registration picked 0. Only the mode changes before the next
  // fingerprint, so the difference comes from it.
  ASSERT_EQ(netplay_title_profile_select_display_mode(1), 1);
  ASSERT_EQ(netplay_title_profile_fingerprint(kHex, b), 1);
  EXPECT_STRNE(a, b);
  EXPECT_EQ(netplay_title_profile_fingerprint(std::string(kHex).substr(0, 63).c_str(), b), 0);
  netplay_title_profile_reset();
}

}  // namespace
