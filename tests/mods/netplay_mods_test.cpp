// Mods in a netplay session over a private mods root, with a settable lobby
// plan and title profile in place of the netplay front end: option strings,
// the vanilla reset, host plans applied, refused (malformed, no
// fingerprint, unknown feature) and rolled back, the fingerprint match,
// the LAN commit and the restore after the session, the own view, and the
// title profile with its settings digest.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mods/mod_launch.h"
#include "mods/mod_manifest.h"
#include "mods/mod_netplay.h"
#include "mods/mod_plan.h"
#include "mods/mod_registry.h"
#include "mods/mod_store.h"
#include "mods_fixture.h"

using namespace TarnwheelV4;
using mods_test::feature;

namespace {

// Drives the mod netplay functions against an in-memory lobby and title profile. The installed
// links read these globals whenever they are called, so a test sets up a session by editing them
// and then applies, commits or verifies. Results are read back from the player's selection, the
// active, session and summary fingerprints, and the captured output. The package manager, registry
// and links belong to the whole process, so SetUp resets them before it opens the catalog and
// TearDown undoes them in the reverse sense.
NetplayModPlan g_plan;
bool g_profile_registered = false;
ModTitleProfile g_profile;
int g_engaged = 0;
// The last settings digest passed to the front end: "unset" means that no call has come, and an
// empty text that the digest was cleared.
std::string g_digest;
// Makes the fingerprint link report failure, for the error path of the title profile.
bool g_fingerprint_fails = false;

void install_links() {
  ModNetplayLinks links{};
  links.lobby_plan = [] { return static_cast<const NetplayModPlan*>(&g_plan); };
  links.title_profile = [](ModTitleProfile* out) {
    // The output is written only when a profile is registered, and the return value says which
    // case it was.
    if (g_profile_registered) *out = g_profile;
    return g_profile_registered;
  };
  links.title_profile_engaged = [] { return g_engaged; };
  // The result is 0 or 1 whatever nonzero value comes in, and it stays 0 while no profile is
  // registered.
  links.title_profile_engage = [](int on) { g_engaged = g_profile_registered && on; };
  links.title_profile_set_settings_digest = [](const char* hex) {
    g_digest = hex;
    return 1;
  };
  links.title_profile_fingerprint = [](const char* settings, char out[65]) {
    if (g_fingerprint_fails) return 0;
    // The fingerprint depends on the settings digest alone, so a test can work out the expected
    // value itself. Its 64 hex digits and the closing NUL fill the 65 bytes exactly.
    const std::string text = std::string("profile:") + settings;
    std::snprintf(out, 65, "%s", mod_sha256_hex(text.data(), text.size()).c_str());
    return 1;
  };
  mod_netplay_set_links(links);
}

// The tests count on this range: each option starts at 0, 5 is the largest value accepted, and a 9
// is refused as out of range.
std::string int_option(const std::string& f, const std::string& id) {
  return "[[option]]\nfeature = \"" + f + "\"\nid = \"" + id + "\"\nlabel = \"" + id +
         "\"\ntype = \"integer\"\nmin = 0\nmax = 5\ndefault = 0\n";
}

// snprintf always ends the text with a NUL, so rows that need an unterminated field must overwrite
// it after this call. The entry count is left to the caller.
void set_entry(int i, const char* package, const char* version, const char* features) {
  std::snprintf(g_plan.entries[i].package, sizeof g_plan.entries[i].package, "%s", package);
  std::snprintf(g_plan.entries[i].version, sizeof g_plan.entries[i].version, "%s", version);
  std::snprintf(g_plan.entries[i].features, sizeof g_plan.entries[i].features, "%s", features);
}

// A lobby offer of one entry for the settings package cfg 1.0.0.
NetplayModPlan settings_offer(const char* features) {
  // The fingerprint stays empty. The settings checks accept an offer like that, while a host plan
  // with entries is refused without one.
  NetplayModPlan offer{};
  offer.plan_present = 1;
  offer.entry_count = 1;
  std::snprintf(offer.entries[0].package, 96, "cfg");
  std::snprintf(offer.entries[0].version, 96, "1.0.0");
  std::snprintf(offer.entries[0].features, 392, "%s", features);
  return offer;
}

// Three packages are installed for each test. In alpha, feature a is on by default with options x
// and y, and b is off with option z. The package cfg holds the title settings, and view has one
// feature whose plugin declares the input role.
class NetplayMods : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&g_plan, 0, sizeof g_plan);
    g_profile_registered = false;
    g_profile = ModTitleProfile{};
    g_engaged = 0;
    g_digest = "unset";
    g_fingerprint_fails = false;
    install_links();
    mod_registry_clear();
    // The view package's plugin names test.pad, and the title profile tests name test.sim as their
    // simulation plugin. Both are registered before the catalog is opened.
    ASSERT_TRUE(mod_registry_register_activation("test.pad", [] {}));
    ASSERT_TRUE(mod_registry_register_activation("test.sim", [] {}));
    root_.add("installed", "alpha", "1.0.0",
              feature("a", true) + feature("b") + int_option("a", "x") + int_option("a", "y") + int_option("b", "z"));
    root_.add("installed", "cfg", "1.0.0", feature("main") + int_option("main", "a") + int_option("main", "b"));
    root_.add("installed", "view", "1.0.0",
              feature("pad") + "[[plugin]]\nfeature = \"pad\"\nid = \"test.pad\"\nnetplay = \"input\"\n");
    std::string why;
    // The packages must be on disk before this call. A test that adds one later opens the catalog
    // again to have it seen.
    ASSERT_TRUE(mod_catalog_open(root_.path(), "SLUS-00001", 0x80010000u, "", &why)) << why;
  }
  void TearDown() override {
    // Restores first, while the links and the registry entries are still in place, so that no
    // session plan is carried into the next test.
    mod_netplay_restore_local_plan();
    mod_registry_clear();
    mod_netplay_set_links(ModNetplayLinks{});
  }

  // This is the shared manager, so edits made through it change the player's selection. Tests that
  // only want to try something assign it to a local copy.
  ModPackageManager& m() { return mod_package_manager(); }
  // The player's selection in one line: every feature's state and value.
  std::string selection() {
    // With the packages as installed the line reads "a+b-x0y0z0 pad-": plus and minus give the
    // feature states, and the digits the option values.
    std::string out;
    for (const char* f : {"a", "b"}) out += std::string(f) + (m().feature_enabled("alpha", f) ? "+" : "-");
    for (const char* o : {"x", "y"}) out += std::string(o) + m().feature_option_value("alpha", "a", o);
    out += "z" + m().feature_option_value("alpha", "b", "z");
    out += m().feature_enabled("view", "pad") ? " pad+" : " pad-";
    return out;
  }
  // The fingerprint that a selection edit would give, without changing
  // the player's selection.
  std::string fingerprint_after(void (*edit)(ModPackageManager&)) {
    ModPackageManager copy = m();
    edit(copy);
    return copy.resolve("SLUS-00001", "", "", false).fingerprint;
  }

  mods_test::ModsRoot root_;
};

TEST_F(NetplayMods, OptionStrings) {
  // Commas separate features, '=' starts a feature's options, '+' separates these, and '~' stands
  // between id and value. Applying "a=x~1+y~2,b=z~3" for b touches only z and gives 003. A feature
  // that the text does not name is no error and changes nothing.
  struct Case {
    const char* options;
    const char* feature;
    bool ok;
    const char* after;  // x, y, z afterwards, or the error
  } cases[] = {
      {"a=x~1+y~2,b=z~3", "b", true, "003"},
      {"a=x~1+y~2,b=z~3", "a", true, "120"},
      {"a=x~1+y~2,b=z~3", "c", true, "000"},
      {"a=x~4+", "a", true, "400"},             // a trailing '+' ends the list
      {"a=,a=y~5", "a", true, "050"},           // an empty value is passed over
      {"a=y~1,a=y~2", "a", true, "010"},        // only the first naming item
      {"a=x1", "a", false, "alpha/a: malformed option in netplay mod plan"},
      {"a=~1", "a", false, "alpha/a: malformed option in netplay mod plan"},
      {"a=x~1++y~2", "a", false, "alpha/a: malformed option in netplay mod plan"},
      {"a=x~9", "a", false, "invalid feature option value"},
  };
  for (const Case& c : cases) {
    // Each row works on a fresh copy, so values start at 0 and one row's edits cannot show up in
    // the next.
    ModPackageManager copy = m();
    std::string error;
    const bool ok = mod_netplay_apply_options(copy, "alpha", c.feature, c.options, &error);
    EXPECT_EQ(ok, c.ok) << c.options << " " << c.feature;
    if (c.ok) {
      const std::string values = copy.feature_option_value("alpha", "a", "x") +
                                 copy.feature_option_value("alpha", "a", "y") +
                                 copy.feature_option_value("alpha", "b", "z");
      EXPECT_EQ(values, c.after) << c.options << " " << c.feature;
    } else {
      EXPECT_NE(error.find(c.after), std::string::npos) << c.options << ": " << error;
    }
  }
  // Null options mean that there is nothing to apply, and the error pointer may be null as well.
  EXPECT_TRUE(mod_netplay_apply_options(m(), "alpha", "a", nullptr, nullptr));
  // An empty feature text counts as naming the feature, while a text that lists others does not. A
  // feature may be listed without options, as b is below.
  EXPECT_TRUE(mod_netplay_options_name_feature("", "a"));
  EXPECT_TRUE(mod_netplay_options_name_feature("a=x~1", "a"));
  EXPECT_FALSE(mod_netplay_options_name_feature("a=x~1", "b"));
  EXPECT_TRUE(mod_netplay_options_name_feature("b,a=x~1", "a"));
  std::string key, value;
  // Only the first '=' splits, so the value keeps the second one. The next call reuses the same
  // strings and shows that a text without '=' empties the old value.
  mod_split_key_value("a=b=c", &key, &value);
  EXPECT_EQ(key + "|" + value, "a|b=c");
  mod_split_key_value("plain", &key, &value);
  EXPECT_EQ(key + "|" + value, "plain|");
}

TEST_F(NetplayMods, LobbyPlanWithoutEntriesIsAVanillaSession) {
  std::string error;
  // Prepares a real plan first, so that there is an active fingerprint for the vanilla reset to
  // clear.
  ASSERT_TRUE(mod_launch_prepare("", &error, true)) << error;
  ASSERT_FALSE(mod_active_plan_fingerprint().empty());
  const std::string before = selection();
  // A plan that is present but has no entries is an instruction of its own: the host plays without
  // mods.
  g_plan.plan_present = 1;
  g_plan.entry_count = 0;
  // The old text must be gone afterwards, which shows that success clears the error.
  error = "stale";
  testing::internal::CaptureStdout();
  EXPECT_TRUE(mod_netplay_apply_host_plan("", &error));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tarnwheel: mods cleared for netplay (vanilla session)\n"), std::string::npos) << out;
  EXPECT_EQ(error, "");
  EXPECT_EQ(mod_active_plan_fingerprint(), "");
  EXPECT_EQ(selection(), before);  // the player's selection stays
  EXPECT_EQ(g_digest, "");         // the host settings digest is cleared
}

TEST_F(NetplayMods, RefusedLobbyPlansLeaveTheSelection) {
  const std::string before = selection();
  // A refused plan must leave the session fingerprint alone as well as the selection, so each row
  // looks for this text again.
  mod_set_session_fingerprint("kept");
  struct Case {
    const char* name;
    void (*make)();
    const char* message;
  } cases[] = {
      {"no fingerprint", [] { set_entry(0, "alpha", "", "b"); }, "Netplay mod plan is missing its fingerprint."},
      {"negative count", [] { g_plan.entry_count = -1; }, "Netplay mod plan is malformed."},
      {"13 entries", [] { g_plan.entry_count = 13; }, "Netplay mod plan is malformed."},
      {"huge count", [] { g_plan.entry_count = 0x7FFFFFFF; }, "Netplay mod plan is malformed."},
      {"fingerprint without NUL",
       [] {
         set_entry(0, "alpha", "", "b");
         // Fills the array to its last byte so that no terminator is left. The field has to be
         // checked within its own size before it is used as a string.
         std::memset(g_plan.fingerprint, 'f', sizeof g_plan.fingerprint);
       },
       "Netplay mod plan is malformed."},
      {"feature text without NUL",
       [] {
         std::snprintf(g_plan.fingerprint, sizeof g_plan.fingerprint, "abc");
         set_entry(0, "alpha", "", "b");
         // This has to come after set_entry, which would otherwise put a terminator back into the
         // field.
         std::memset(g_plan.entries[0].features, 'b', sizeof g_plan.entries[0].features);
       },
       "Netplay mod plan is malformed."},
      {"package id without NUL",
       [] {
         std::snprintf(g_plan.fingerprint, sizeof g_plan.fingerprint, "abc");
         std::memset(g_plan.entries[0].package, 'a', sizeof g_plan.entries[0].package);
       },
       "Netplay mod plan is malformed."},
      {"unknown feature",
       [] {
         std::snprintf(g_plan.fingerprint, sizeof g_plan.fingerprint, "abc");
         // The valid part comes first, so z set to 2 or b switched on would show in the selection
         // if the refusal were not undone in full.
         set_entry(0, "alpha", "", "b=z~2,nope");
       },
       "alpha: unknown netplay feature nope"},
      {"missing package",
       [] {
         std::snprintf(g_plan.fingerprint, sizeof g_plan.fingerprint, "abc");
         set_entry(0, "alpha", "", "b");
         // The alpha entry is good and the second one fails, so this row checks that work on an
         // earlier entry does not survive.
         set_entry(1, "ghost", "", "");
       },
       "ghost is not installed"},
      {"missing version",
       [] {
         std::snprintf(g_plan.fingerprint, sizeof g_plan.fingerprint, "abc");
         set_entry(0, "alpha", "9.9.9", "b");
       },
       "package version is not installed"},
  };
  for (const Case& c : cases) {
    // Without this reset, the unterminated fields of one row would make the following rows
    // malformed too.
    std::memset(&g_plan, 0, sizeof g_plan);
    g_plan.plan_present = 1;
    g_plan.entry_count = 1;
    c.make();
    // The loop sets a count of 1, and with that the second entry of this row would not be part of
    // the plan.
    if (std::strcmp(c.name, "missing package") == 0) g_plan.entry_count = 2;
    std::string error;
    EXPECT_FALSE(mod_netplay_apply_host_plan("", &error)) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(selection(), before) << c.name;
    EXPECT_EQ(mod_session_fingerprint(), "kept") << c.name;
  }
}

TEST_F(NetplayMods, HostPlanBecomesTheSessionSelectionUntilRestored) {
  // Switched on so that the host plan, which does not mention view, has something to switch off.
  m().set_feature_enabled("view", "pad", true, nullptr);
  const std::string before = selection();
  // Brings a copy to the state that the plan describes, a and pad off and b on with z at 3, to get
  // the fingerprint a host with that selection would send.
  const std::string expected = fingerprint_after([](ModPackageManager& c) {
    c.set_feature_enabled("alpha", "a", false, nullptr);
    c.set_feature_enabled("alpha", "b", true, nullptr);
    c.set_feature_enabled("view", "pad", false, nullptr);
    c.set_feature_option("alpha", "b", "z", "3", nullptr);
  });
  g_plan.plan_present = 1;
  g_plan.entry_count = 1;
  std::snprintf(g_plan.fingerprint, sizeof g_plan.fingerprint, "%s", expected.c_str());
  set_entry(0, "alpha", "1.0.0", "b=z~3");
  std::string error;
  ASSERT_TRUE(mod_netplay_apply_host_plan("", &error)) << error;
  // a is not listed, b is with z=3; view is not in the plan at all.
  EXPECT_EQ(selection(), "a-b+x0y0z3 pad-");
  EXPECT_EQ(mod_active_plan_fingerprint(), expected);
  EXPECT_EQ(mod_session_fingerprint(), expected);
  EXPECT_EQ(mod_summary_label(), expected);  // what the netplay start publishes
  // Ending the session brings back the player's own selection, pad included, and empties both the
  // session and the active fingerprint.
  mod_netplay_restore_local_plan();
  EXPECT_EQ(selection(), before);
  EXPECT_EQ(mod_session_fingerprint(), "");
  EXPECT_EQ(mod_active_plan_fingerprint(), "");
}

TEST_F(NetplayMods, FingerprintMatch) {
  const std::string local = mod_resolve_fingerprint();
  ASSERT_EQ(local.size(), 64u);
  std::string error;
  // An empty session fingerprint means that the host set no expectation, so the check passes.
  mod_set_session_fingerprint("");
  EXPECT_TRUE(mod_netplay_check_plan_match(&error));
  mod_set_session_fingerprint(local);
  EXPECT_TRUE(mod_netplay_check_plan_match(&error));
  // Differs only in the 17th character: refused, with equal 16-character
  // prefixes in the message.
  std::string host = local;
  // Index 16 is the first character that the shortened form in the message leaves out. Swapping
  // between '0' and '1' makes sure that it really changes.
  host[16] = host[16] == '0' ? '1' : '0';
  mod_set_session_fingerprint(host);
  EXPECT_FALSE(mod_netplay_check_plan_match(&error));
  EXPECT_EQ(error, "this machine resolves the session's mods differently from the host (host " + local.substr(0, 16) +
                       ", here " + local.substr(0, 16) + ")");
  // The host's expectation is checked by the netplay launch itself.
  EXPECT_FALSE(mod_launch_prepare("", &error, false));
  EXPECT_NE(error.find("differently from the host"), std::string::npos) << error;
  // Nothing resolves here: the bare message.
  root_.add("installed", "broken", "1.0.0",
            feature("f", true) + "[[dependency]]\nid = \"absent\"\nversion = \"^1.0.0\"\n");
  // Opened again to pick up the new package. Its feature is on by default and depends on a package
  // that is not installed, so resolving fails and the local fingerprint is empty.
  ASSERT_TRUE(mod_catalog_open(root_.path(), "SLUS-00001", 0x80010000u, "", &error)) << error;
  ASSERT_EQ(mod_resolve_fingerprint(), "");
  mod_set_session_fingerprint(host);
  EXPECT_FALSE(mod_netplay_check_plan_match(&error));
  EXPECT_EQ(error, "this machine resolves the session's mods differently from the host");
  // The session fingerprint is held outside the fixture, so the test clears what it has set.
  mod_set_session_fingerprint("");
}

TEST_F(NetplayMods, LanCommitPublishesAVerifiedFingerprint) {
  std::string error;
  ASSERT_TRUE(mod_lan_commit("", &error)) << error;
  const std::string first = mod_summary_label();
  EXPECT_EQ(first, mod_resolve_fingerprint());
  EXPECT_EQ(mod_session_fingerprint(), first);  // a later preparation checks against it
  EXPECT_TRUE(mod_netplay_check_plan_match(&error)) << error;
  // A second commit in the session keeps the selection from before the first.
  const std::string before = selection();
  // Changing b between the commits must alter the published fingerprint. The restore still returns
  // to the state saved at the first commit, so this edit is lost with the session.
  m().set_feature_enabled("alpha", "b", true, nullptr);
  ASSERT_TRUE(mod_lan_commit("", &error)) << error;
  EXPECT_NE(mod_summary_label(), first);
  mod_netplay_restore_local_plan();
  EXPECT_EQ(selection(), before);
  EXPECT_EQ(mod_summary_label(), "");
  // A commit that does not resolve fails and keeps the previous label.
  mod_set_summary_label("previous");
  root_.add("installed", "broken", "1.0.0",
            feature("f", true) + "[[dependency]]\nid = \"absent\"\nversion = \"^1.0.0\"\n");
  ASSERT_TRUE(mod_catalog_open(root_.path(), "SLUS-00001", 0x80010000u, "", &error)) << error;
  // Set once more after the catalog is opened, so that the last check depends only on what the
  // failed commit does to the label.
  mod_set_summary_label("previous");
  EXPECT_FALSE(mod_lan_commit("", &error));
  EXPECT_EQ(mod_summary_label(), "previous");
}

TEST_F(NetplayMods, OwnViewKeepsOnlyObservingFeatures) {
  // This feature qualifies for the own view through the input role of its plugin. Feature alpha/a
  // is also on but declares no such role.
  m().set_feature_enabled("view", "pad", true, nullptr);
  std::string error = "stale";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(mod_netplay_own_view_setup("", &error));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tarnwheel: netplay keeps view/pad for this player's own view only\n"), std::string::npos)
      << out;
  EXPECT_EQ(error, "");
  EXPECT_TRUE(mod_own_view_active());
  EXPECT_TRUE(mod_own_view_any_marked());
  EXPECT_TRUE(m().feature_enabled("alpha", "a"));  // the player's selection stays
  // A vanilla reset ends own view.
  mod_clear_for_vanilla_netplay(nullptr);
  EXPECT_FALSE(mod_own_view_active());

  // Feature keys: a role without writes stays; a write, an overlay or a
  // derived disc of the package drops it.
  ModPlan plan;
  auto feat = [](const char* pkg, const char* f, bool input) {
    ModActiveFeature a;
    a.id = "x";
    a.package = pkg;
    a.feature = f;
    a.netplay_input = input;
    return a;
  };
  // Of these, p/plain drops out because it lacks the input role, q/in because of the write below,
  // and r/in because of the derived disc. That leaves p/in and s/in.
  plan.active_features = {feat("p", "in", true), feat("p", "plain", false), feat("q", "in", true),
                          feat("r", "in", true), feat("s", "in", true)};
  ModPlanWrite w;
  w.package = "q";
  w.feature = "in";
  plan.writes.push_back(w);
  ModPlanDerivedDisc d;
  // The disc is given a package and no feature, and that is enough to drop r/in.
  d.package = "r";
  plan.derived_discs.push_back(d);
  EXPECT_EQ(mod_own_view_feature_keys(plan), (std::vector<std::string>{"p/in", "s/in"}));
}

TEST_F(NetplayMods, TitleProfileAndSettingsDigest) {
  g_profile_registered = true;
  g_profile.simulation_plugin = "test.sim";
  g_profile.profile_id = "night-drive";
  g_profile.settings_package = "cfg";
  g_profile.settings_feature = "main";
  // Values that differ from the defaults and from each other show in the digest text whose they
  // are and in which order they come.
  m().set_feature_option("cfg", "main", "a", "1", nullptr);
  m().set_feature_option("cfg", "main", "b", "2", nullptr);
  // The digest over the player's values, in option order.
  ModPlan plan;
  std::string digest, error;
  // Without an offer the player's own values are used, here 1 and 2.
  ASSERT_TRUE(mod_title_settings_verify(g_profile, nullptr, &plan, &digest, &error)) << error;
  // The digest covers exactly these bytes: a heading, the package, version and feature, then one
  // id=value line per option, each closed by a newline. A change to any of them gives another
  // digest.
  const std::string text = "psx-trusted-settings-v1\ncfg\n1.0.0\nmain\na=1\nb=2\n";
  EXPECT_EQ(mod_title_settings_text("cfg", "1.0.0", "main", m()), text);
  EXPECT_EQ(digest, mod_sha256_hex(text.data(), text.size()));
  EXPECT_FALSE(m().feature_enabled("cfg", "main"));  // the player's selection is not changed
  // An offer: the declared defaults, then the offered values.
  NetplayModPlan offer = settings_offer("main=b~4");
  ASSERT_TRUE(mod_title_settings_verify(g_profile, &offer, &plan, &digest, &error)) << error;
  // The offer names only b, so a falls back to its declared default 0 and not to the player's 1.
  // The digest therefore does not depend on the settings of the machine that checks it.
  const std::string offered = "psx-trusted-settings-v1\ncfg\n1.0.0\nmain\na=0\nb=4\n";
  EXPECT_EQ(digest, mod_sha256_hex(offered.data(), offered.size()));
  std::snprintf(offer.entries[0].features, 392, "main=b~4,other");
  EXPECT_FALSE(mod_title_settings_verify(g_profile, &offer, &plan, &digest, &error));
  EXPECT_EQ(error, "Title netplay profile accepts only its declared settings feature");

  // The profile decides the whole session.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(mod_lan_commit("/disc.cue", &error)) << error;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tarnwheel: title netplay profile night-drive (test.sim)\n"), std::string::npos) << out;
  EXPECT_EQ(g_engaged, 1);
  // The commit uses the player's values again, not those of the offer verified before.
  EXPECT_EQ(g_digest, mod_sha256_hex(text.data(), text.size()));
  const std::string fp_text = "profile:" + g_digest;
  // With a title profile the active fingerprint comes from the profile's own link, fed with the
  // settings digest.
  EXPECT_EQ(mod_active_plan_fingerprint(), mod_sha256_hex(fp_text.data(), fp_text.size()));

  // Failures carry a reason.
  g_fingerprint_fails = true;
  EXPECT_FALSE(mod_title_netplay_profile_apply("/disc.cue", &error));
  EXPECT_EQ(error, "Title netplay profile fingerprint cannot be computed");
  // The fingerprint link is still set to fail, yet the missing plugin is the error reported, so
  // the plugin is looked up first.
  g_profile.simulation_plugin = "test.absent";
  EXPECT_FALSE(mod_netplay_own_view_setup("/disc.cue", &error));
  EXPECT_EQ(error, "Title netplay simulation plugin is not registered");
  // Withdrawn so that the restore in TearDown runs without a title profile.
  g_profile_registered = false;
}

// The settings offer of a lobby checked on its own: it needs a registered
// profile with a settings package and an offer of exactly one entry; a
// usable offer gives the digest over the declared defaults and the offered
// values, and the player's selection stays as it was.
TEST_F(NetplayMods, SettingsOfferNeedsOneEntryForTheProfilesPackage) {
  // A value away from the default, so that a=0 in the expected text can only come from the
  // declared default.
  m().set_feature_option("cfg", "main", "a", "5", nullptr);
  // One offer serves all rows. Each row overwrites its presence, count and package, while the
  // feature text stays the same.
  NetplayModPlan offer = settings_offer("main=b~3");
  const char* missing = "Title netplay settings offer is missing";
  struct Case {
    bool profile, settings_package;
    uint32_t present;
    int32_t entries;
    const char* package;
    const char* error;  // null: accepted
  } cases[] = {
      {false, false, 1, 1, "cfg", missing},
      {true, false, 1, 1, "cfg", missing},
      {true, true, 0, 1, "cfg", missing},
      {true, true, 1, 0, "cfg", missing},
      {true, true, 1, 2, "cfg", missing},
      {true, true, 1, 1, "alpha", "Title netplay profile accepts only its declared settings package"},
      {true, true, 1, 1, "cfg", nullptr},
  };
  for (const Case& c : cases) {
    g_profile_registered = c.profile;
    // Starts from an empty profile, so a settings package from an earlier row cannot make a later
    // one pass.
    g_profile = ModTitleProfile{};
    g_profile.simulation_plugin = "test.sim";
    g_profile.profile_id = "night-drive";
    if (c.settings_package) {
      g_profile.settings_package = "cfg";
      g_profile.settings_feature = "main";
    }
    offer.plan_present = c.present;
    offer.entry_count = c.entries;
    std::snprintf(offer.entries[0].package, 96, "%s", c.package);
    // A refusal must leave the digest output as it was, so the caller's old value is not
    // overwritten by a partial result.
    std::string digest = "unset", error;
    const bool ok = mod_title_settings_verify(&offer, &digest, &error);
    // Only a registered profile with a settings package, together with a present offer of one
    // entry for cfg, reaches the digest. The other rows stop with a reason.
    EXPECT_EQ(ok, c.error == nullptr) << error;
    if (c.error) {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(digest, "unset");
      continue;
    }
    const std::string text = "psx-trusted-settings-v1\ncfg\n1.0.0\nmain\na=0\nb=3\n";
    EXPECT_EQ(digest, mod_sha256_hex(text.data(), text.size()));
  }
  // The offer and both outputs may be null; the call then simply returns false.
  EXPECT_FALSE(mod_title_settings_verify(nullptr, nullptr, nullptr));  // no offer at all
  EXPECT_FALSE(m().feature_enabled("cfg", "main"));
  EXPECT_EQ(m().feature_option_value("cfg", "main", "a"), "5");
  EXPECT_EQ(g_engaged, 0);  // checking an offer engages nothing
  g_profile_registered = false;
}

}  // namespace
