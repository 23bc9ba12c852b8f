// Plan resolution over temporary mods roots: the active set, targets,
// dependencies and their order, conflicts, built-in resolvers (registered
// here), plugins, overlays, resources with donor media, derived-disc
// providers, the fingerprint, and media preparation through a registered
// preparer whose output resolution then verifies.
#include <gtest/gtest.h>

#include "mods/mod_plan.h"
#include "mods/mod_registry.h"
#include "mods_fixture.h"

using namespace TarnwheelV4;
using mods_test::feature;
using mods_test::ModsRoot;

namespace {

// Drives the package manager end to end: a test writes manifests and data files under a temporary
// root, has load() scan them, then checks the plan or the exact error texts that resolve()
// returns. Selections changed through the manager and callables put in the registry show up at the
// next resolve(), while a rewritten manifest is followed by another load(). Error lists are
// compared whole, so wording and order are both part of what is checked. Registrations outlive the
// manager, so the fixture empties the registry after each test.
const std::string kGame = "SLUS-00001";
const std::string kDisc = std::string(64, 'd');

// The address goes in unquoted, so a hexadecimal text such as 0x80010000 becomes a TOML integer,
// while the byte lists are quoted strings.
std::string patch(const std::string& f, const std::string& address, const std::string& expected,
                  const std::string& replace) {
  return "[[patch]]\nfeature = \"" + f + "\"\ntarget = \"main_exe\"\naddress = " + address + "\nexpected = \"" +
         expected + "\"\nreplace = \"" + replace + "\"\n";
}

// The range is fixed at 0 to 9, so both the default and values set later by a test have to stay
// inside it.
std::string int_option(const std::string& f, const std::string& id, int def) {
  return "[[option]]\nfeature = \"" + f + "\"\nid = \"" + id + "\"\nlabel = \"" + id +
         "\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = " + std::to_string(def) + "\n";
}

// Keeps the order of the plan, so that one comparison checks both which packages take part and the
// order they come in.
std::vector<std::string> ids(const ModPlan& plan) {
  std::vector<std::string> out;
  for (const ModPackage* p : plan.packages) out.push_back(p->id);
  return out;
}

class ModResolve : public ::testing::Test {
 protected:
  // Runs even when a fatal assertion ends the test early. Some registered callables capture test
  // locals or the fixture by reference, so leaving them registered would let a later test call
  // into dead objects.
  void TearDown() override {
    mod_registry_clear();
    mod_registry_clear_resolvers();
    mod_registry_clear_preparers();
  }
  // A manifest that the scan ignored is reported here by name. Without that, a typing error in a
  // test manifest would show up later as a package puzzlingly absent from the plan.
  ModPackageManager& load() {
    manager_.reset(root_.path());
    EXPECT_TRUE(manager_.refresh(nullptr));
    for (const std::string& m : manager_.ignored_manifests) ADD_FAILURE() << m;
    return manager_;
  }
  // The last argument, false, keeps prepared resources in the resolution; the preparer test calls
  // the manager directly when it needs true.
  ModPlan resolve() { return manager_.resolve(kGame, "", kDisc, false); }

  ModsRoot root_;
  ModPackageManager manager_;
};

}  // namespace

TEST_F(ModResolve, EmptyCatalogStillFingerprints) {
  load();
  const ModPlan plan = resolve();
  EXPECT_TRUE(plan.ok);
  EXPECT_TRUE(plan.errors.empty());
  // With no package taking part, the hashed text shrinks to the source disc line alone.
  const std::string text = "source_disc=" + kDisc + "\n";
  EXPECT_EQ(plan.fingerprint, mod_sha256_hex(text.data(), text.size()));
  // An empty disc hash gives another fingerprint, so the disc identity counts even without mods.
  EXPECT_NE(manager_.resolve(kGame, "", "", false).fingerprint, plan.fingerprint);
}

TEST_F(ModResolve, DefaultFeatureTakesPartAndFingerprintFollowsOptions) {
  // Only "fast" is on by default. "slow" is declared with an option of its own to show what a
  // disabled feature adds to the fingerprint.
  root_.add("installed", "speed", "1.0.0",
            feature("fast", true) + feature("slow") + int_option("fast", "n", 2) + int_option("slow", "m", 1) +
                patch("fast", "0x80010000", "00 00", "01 02"));
  load();
  const ModPlan a = resolve();
  // The streamed message is evaluated only when the assertion fails, so errors[0] is not read from
  // the empty list of a good plan.
  ASSERT_TRUE(a.ok) << a.errors[0];
  EXPECT_EQ(ids(a), std::vector<std::string>{"speed"});
  ASSERT_EQ(a.writes.size(), 1u);
  EXPECT_EQ(resolve().fingerprint, a.fingerprint);
  // The write line reads target@address:expected>replacement:package:feature in bare hex, so 00 00
  // becoming 01 02 at 0x80010000 gives main_exe@80010000:0000>0102. The disabled feature and its
  // option are listed too.
  EXPECT_EQ(mod_plan_fingerprint_text(a, a.selections, kDisc),
            "source_disc=" + kDisc + "\nspeed@1.0.0\nfeature:fast=enabled\nfeature:fast:n=2\n"
            "feature:slow=disabled\nfeature:slow:m=1\nmain_exe@80010000:0000>0102:speed:fast\n");
  std::string error;
  // Changing m from 1 to 3 alters the line feature:slow:m=1, so the fingerprint moves although no
  // write does.
  ASSERT_TRUE(manager_.set_feature_option("speed", "slow", "m", "3", &error)) << error;  // a disabled feature
  const ModPlan b = resolve();
  ASSERT_TRUE(b.ok);
  EXPECT_NE(b.fingerprint, a.fingerprint);
  EXPECT_EQ(manager_.option_value_in(b, "speed", "slow", "m"), "3");
  EXPECT_EQ(manager_.option_value_in(b, "speed", "fast", "n"), "2");
}

TEST_F(ModResolve, ActiveSetMessages) {
  const std::string other_game = "format_version = 9\nid = \"elsewhere\"\nversion = \"1.0.0\"\nname = \"E\"\n"
                                 "[[target]]\ngame_id = \"SCES-99999\"\n" + feature("f", true);
  // Written as a whole manifest because its target has to name a game other than kGame.
  root_.write("installed/elsewhere/1.0.0/manifest.toml", other_game);
  root_.add("installed", "a", "1.0.0", feature("f", true) + "[[dependency]]\nid = \"b\"\n", "conflicts = [\"c\"]");
  // Installed, but its one feature is off by default, so b takes no part and cannot satisfy the
  // dependency of a.
  root_.add("installed", "b", "1.0.0", feature("f"));
  root_.add("installed", "c", "1.0.0", feature("f", true), "conflicts = [\"a\"]\nresolver = \"builtin:x\"");
  load();
  const ModPlan plan = resolve();
  EXPECT_FALSE(plan.ok);
  // A failed plan carries neither fingerprint nor packages, so a caller has nothing half-resolved
  // to use.
  EXPECT_TRUE(plan.fingerprint.empty());
  EXPECT_TRUE(plan.packages.empty());
  // Resolution gathers the errors instead of stopping at the first. The target mismatch comes
  // ahead of the messages for a and c, a conflict declared on both sides is reported once from
  // each side, and the resolver is named without its "builtin:" prefix.
  EXPECT_EQ(plan.errors, (std::vector<std::string>{"package does not target this game/image: elsewhere",
                                                   "a requires enabled package b", "a conflicts with c",
                                                   "c conflicts with a", "c: built-in resolver is unavailable: x"}));
}

TEST_F(ModResolve, DependencyOrderAndCycle) {
  root_.add("installed", "a", "1.0.0", feature("f", true) + "[[dependency]]\nid = \"b\"\nversion = \">=1.0.0\"\n");
  root_.add("installed", "b", "1.2.0", feature("f", true));
  load();
  ModPlan plan = resolve();
  ASSERT_TRUE(plan.ok) << plan.errors[0];
  // The dependency comes before the package that needs it, although a sorts before b. Version
  // 1.2.0 satisfies >=1.0.0.
  EXPECT_EQ(ids(plan), (std::vector<std::string>{"b", "a"}));

  // Rewrites b under the same version so that a and b now need each other; the cycle is reported
  // once, naming a.
  root_.add("installed", "b", "1.2.0", feature("f", true) + "[[dependency]]\nid = \"a\"\n");
  load();
  plan = resolve();
  EXPECT_EQ(plan.errors, std::vector<std::string>{"dependency cycle includes a"});

  // The cycle has to go first, otherwise it could hide the version error. Then a asks for >=2.0.0,
  // which 1.2.0 does not meet, and the message quotes the range.
  root_.add("installed", "b", "1.2.0", feature("f", true));
  root_.add("installed", "a", "1.0.0", feature("f", true) + "[[dependency]]\nid = \"b\"\nversion = \">=2.0.0\"\n");
  load();
  EXPECT_EQ(resolve().errors, std::vector<std::string>{"a requires b >=2.0.0"});
}

TEST_F(ModResolve, RegisteredResolverAndPlugins) {
  // The manifest says "builtin:emit", while the registry knows the resolver as plain "emit".
  root_.add("installed", "coded", "1.0.0", feature("f", true) + int_option("f", "level", 4),
            "resolver = \"builtin:emit\"");
  root_.add("installed", "plug", "1.0.0",
            feature("f", true) + "[[plugin]]\nfeature = \"f\"\nid = \"psx.fast-loading\"\nnetplay = \"input\"\n"
                                 "[[plugin]]\nfeature = \"f\"\nid = \"psx.missing\"\n");
  load();
  int calls = 0;
  // Registered after load(): the resolver is looked up when a plan is resolved, not when the
  // catalog is scanned.
  ASSERT_TRUE(mod_registry_register_resolver(
      "emit", [&calls](const ModPackage& p, const ModSelection& sel, const ModResolveContext& ctx,
                       std::vector<ModPlanWrite>& writes, std::vector<std::string>&) {
        ++calls;
        // The context already lists plug as active, although its plugins are not available yet in
        // the first resolution.
        EXPECT_EQ(ctx.active.count("plug"), 1u);
        const std::string level = mod_select_option_value(p, sel, "f", "level");
        ModPlanWrite w;
        w.address = 0x80020000;
        w.expected = {0};
        // The option default of 4 becomes the single replacement byte, which ties the write
        // checked below to the option value.
        w.replacement = {static_cast<uint8_t>(std::stoi(level))};
        w.package = p.id;
        w.feature = "f";
        writes.push_back(w);
        writes.push_back(w);  // an exact duplicate merges
        return true;
      }));
  ModPlan plan = resolve();
  EXPECT_EQ(plan.errors, (std::vector<std::string>{"plug/f: trusted plugin is unavailable: psx.fast-loading",
                                                   "plug/f: trusted plugin is unavailable: psx.missing"}));
  // The resolver ran once even though the plan failed on the plugins of another package.
  EXPECT_EQ(calls, 1);

  // Any kind of registration makes a plugin id available: here one id gets an activation callback
  // and the other a site hook.
  ASSERT_TRUE(mod_registry_register_activation("psx.fast-loading", [] {}));
  ASSERT_TRUE(mod_registry_add_site_hook("psx.missing", 0x80010000, 0, [](PsxCpuContext*, uint32_t) {}));
  plan = resolve();
  ASSERT_TRUE(plan.ok) << plan.errors[0];
  ASSERT_EQ(plan.writes.size(), 1u);
  EXPECT_EQ(plan.writes[0].replacement, std::vector<uint8_t>{4});
  // Both entries come from plug, one for each plugin it declares; coded has a feature but no
  // plugin and adds none.
  ASSERT_EQ(plan.active_features.size(), 2u);
  EXPECT_EQ(plan.active_features[0].id, "psx.fast-loading");
  EXPECT_TRUE(plan.active_features[0].netplay_input);

  // A resolver that emits a malformed write, and one that fails quietly.
  mod_registry_clear_resolvers();
  // The name "emit" is registered again, which is why the resolvers are cleared first.
  ASSERT_TRUE(mod_registry_register_resolver(
      "emit", [](const ModPackage& p, const ModSelection&, const ModResolveContext&, std::vector<ModPlanWrite>& writes,
                 std::vector<std::string>&) {
        ModPlanWrite w;
        // Two expected bytes against one replacement byte: the lengths have to agree for a write
        // to be valid.
        w.expected = {1, 2};
        w.replacement = {3};
        w.package = p.id;
        w.feature = "f";
        writes.push_back(w);
        return true;
      }));
  EXPECT_EQ(resolve().errors, std::vector<std::string>{"coded/f: resolver emitted invalid write"});
  mod_registry_clear_resolvers();
  ASSERT_TRUE(mod_registry_register_resolver(
      "emit", [](const ModPackage&, const ModSelection&, const ModResolveContext&, std::vector<ModPlanWrite>&,
                 std::vector<std::string>&) { return false; }));
  // A resolver that returns false without adding an error still fails the plan, under a general
  // message that names the package alone.
  EXPECT_EQ(resolve().errors, std::vector<std::string>{"coded: built-in resolver failed"});
}

TEST_F(ModResolve, WriteCollisionAcrossPackagesFailsThePlan) {
  // Packages one and two agree on the first byte (01) and differ on the second (02 against 03), so
  // the collision is the single byte at 0x80010001. The reported range leaves out its end, hence
  // 0x80010001-0x80010002.
  root_.add("installed", "one", "1.0.0", feature("f", true) + patch("f", "0x80010000", "00 00", "01 02"));
  root_.add("installed", "two", "1.0.0", feature("g", true) + patch("g", "0x80010000", "00 00", "01 03"));
  // Writes exactly the bytes that one writes, so these two do not collide, and the clash with two
  // is reported against one alone.
  root_.add("installed", "three", "1.0.0", feature("h", true) + patch("h", "0x80010000", "00 00", "01 02"));
  load();
  const ModPlan plan = resolve();
  EXPECT_FALSE(plan.ok);
  EXPECT_EQ(plan.errors, std::vector<std::string>{"two/g collides at main_exe:0x80010001-0x80010002 with one/f"});
  ASSERT_EQ(plan.issues.size(), 1u);
  EXPECT_EQ(plan.issues[0].key, "main_exe:0x80010001-0x80010002");
  // The writes that did not collide are dropped as well, so a failed plan cannot be applied in
  // part.
  EXPECT_TRUE(plan.writes.empty());
}

TEST_F(ModResolve, OverlaysResourcesAndDerivedDiscs) {
  const std::string payload = "hello";
  const std::string payload_sha = mod_sha256_hex(payload.data(), payload.size());
  root_.write("installed/ov/1.0.0/data/p.bin", payload);
  // "donor" declares a size and a hash, so its file is checked and its bytes are loaded into the
  // plan. "plain" declares neither and is carried by path. The size of 5 is the length of "hello".
  root_.add("installed", "ov", "1.0.0",
            "disc_sha256 = \"" + kDisc + "\"\n" + feature("f", true) +
                "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 4096\nfile = \"data/p.bin\"\n"
                "sha256 = \"" + payload_sha + "\"\n" +
                "[[resource]]\nfeature = \"f\"\nid = \"donor\"\nlabel = \"Donor\"\nrequired = true\n"
                "size = 5\nsha256 = \"" + payload_sha + "\"\n" +
                "[[resource]]\nfeature = \"f\"\nid = \"plain\"\nlabel = \"Plain\"\n");
  load();
  ModPlan plan = resolve();
  // "plain" is unselected too but is not marked required, so it causes no error.
  EXPECT_EQ(plan.errors, std::vector<std::string>{"ov/f: required resource not selected: donor"});

  const auto donor = root_.write("donor.bin", payload);
  const auto plain = root_.write("plain.bin", "x");
  std::string error;
  ASSERT_TRUE(manager_.set_feature_resource("ov", "f", "donor", donor, &error)) << error;
  ASSERT_TRUE(manager_.set_feature_resource("ov", "f", "plain", plain, &error)) << error;
  plan = resolve();
  ASSERT_TRUE(plan.ok) << plan.errors[0];
  ASSERT_EQ(plan.overlays.size(), 1u);
  EXPECT_EQ(plan.overlays[0].payload, std::vector<uint8_t>(payload.begin(), payload.end()));
  ASSERT_EQ(plan.resources.size(), 2u);
  // The bytes are present for the verified resource and absent for the other one.
  ASSERT_TRUE(plan.resources[0].donor);
  EXPECT_EQ(plan.resources[0].donor->size(), 5u);
  EXPECT_FALSE(plan.resources[1].donor);
  // Having no declared hash, the plain resource enters the fingerprint through its path.
  EXPECT_NE(mod_plan_fingerprint_text(plan, plan.selections, kDisc).find("resource:ov:f:plain=" + plain.string()),
            std::string::npos);

  // Also five bytes long, so a size check passes and the hash has to catch the change. There is no
  // load() in between: resolution reads the donor file again.
  root_.write("donor.bin", "HELLO");
  EXPECT_EQ(resolve().errors, std::vector<std::string>{"ov/f: donor: donor SHA-256 does not match"});
  // Puts the donor right again so that the overlay is the one thing left to fail.
  root_.write("donor.bin", payload);
  root_.write("installed/ov/1.0.0/data/p.bin", "jello");  // same size, other bytes
  EXPECT_EQ(resolve().errors, std::vector<std::string>{"ov/f: overlay payload changed after installation"});
}

TEST_F(ModResolve, TwoDerivedDiscProviders) {
  // The parentheses matter: with braces, 64 would be taken as a character, giving the
  // two-character string "@a".
  const std::string sha(64, 'a');
  for (const char* id : {"a", "b"}) {
    root_.write(std::string("installed/") + id + "/1.0.0/patch.vcdiff", "x");
    root_.add("installed", id, "1.0.0",
              "[[derived_disc]]\npatch = \"patch.vcdiff\"\npatch_sha256 = \"" + sha + "\"\noutput_size = 10\n"
              "output_sha256 = \"" + sha + "\"\n");
  }
  load();
  std::string error;
  // These packages declare no feature that is on by default, so they stay out until enabled, which
  // lets the test bring in one provider at a time.
  ASSERT_TRUE(manager_.set_package_enabled("a", true, &error)) << error;
  ModPlan plan = resolve();
  ASSERT_TRUE(plan.ok) << plan.errors[0];
  ASSERT_EQ(plan.derived_discs.size(), 1u);
  EXPECT_EQ(plan.derived_discs[0].output_size, 10);
  ASSERT_TRUE(manager_.set_package_enabled("b", true, &error)) << error;
  // Two providers cannot be combined, and one error names both instead of one being picked.
  EXPECT_EQ(resolve().errors, std::vector<std::string>{"more than one derived-disc provider is active: a, b"});
}

TEST_F(ModResolve, RegisteredPreparerFeedsResolution) {
  const std::string made = "prepared bytes";
  const std::string made_sha = mod_sha256_hex(made.data(), made.size());
  // Two inputs, one of them optional, and one output. "data" declares the size (14 bytes here) and
  // hash that the prepared file has to match.
  root_.add("installed", "port", "1.0.0",
            feature("f", true) +
                "[[resource]]\nfeature = \"f\"\nid = \"source\"\nlabel = \"Source disc\"\ninput_only = true\n"
                "required = true\n"
                "[[resource]]\nfeature = \"f\"\nid = \"extra\"\nlabel = \"Extra\"\ninput_only = true\n"
                "[[resource]]\nfeature = \"f\"\nid = \"data\"\nlabel = \"Data\"\nrequired = true\nsize = " +
                std::to_string(made.size()) + "\nsha256 = \"" + made_sha + "\"\n",
            "prepare = \"extract\"");
  load();
  const auto imports = root_.path() / "imports";
  std::string error;
  // The missing preparer is reported first, although the required source is not selected either.
  EXPECT_FALSE(manager_.prepare_media(kGame, "/discs/game.cue", imports, &error, false));
  EXPECT_EQ(error, "port package: media preparer is not installed");

  std::vector<ModPrepareRequest> seen;
  // Takes two callables. The last argument of prepare_media chooses between them, true meaning the
  // second, which is null here.
  ASSERT_TRUE(mod_registry_register_preparer(
      "extract",
      [&](const ModPrepareRequest& request, std::map<std::string, std::filesystem::path>& outputs, std::string&) {
        seen.push_back(request);
        const auto out = root_.write("imports/data.bin", made);
        // Outputs are keyed by resource id, so "data" has to match the id in the manifest.
        outputs["data"] = out;
        return true;
      },
      nullptr));
  // The message uses the label of the missing input, "Source disc", not its id "source".
  EXPECT_FALSE(manager_.prepare_media(kGame, "/discs/game.cue", imports, &error, false));
  EXPECT_EQ(error, "port package: select Source disc");

  const auto source = root_.write("source.bin", "src");
  ASSERT_TRUE(manager_.set_feature_resource("port", "f", "source", source, &error)) << error;
  EXPECT_FALSE(manager_.prepare_media(kGame, "/discs/game.cue", imports, &error, true));  // no second callable
  // No callable ran to supply a reason, so nothing follows the prefix.
  EXPECT_EQ(error, "port package: ");
  // Prepared resources are left out of a resolution that skips them.
  EXPECT_TRUE(manager_.resolve(kGame, "", kDisc, true).ok);
  // The same state fails an ordinary resolution, because "data" is required and has not been
  // produced yet.
  EXPECT_EQ(resolve().errors, std::vector<std::string>{"port/f: required resource not selected: data"});

  ASSERT_TRUE(manager_.prepare_media(kGame, "/discs/game.cue", imports, &error, false)) << error;
  // One call in total: the earlier attempts failed before reaching the preparer.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].feature_id, "f");
  EXPECT_EQ(seen[0].disc_path, "/discs/game.cue");
  // The data directory is the parent of the mods root.
  EXPECT_EQ(seen[0].data_dir, root_.path().parent_path());
  // An optional input that was not selected still arrives, with an empty path, so a preparer has
  // to test for that. The output "data" is not among the inputs.
  EXPECT_EQ(seen[0].inputs, (std::map<std::string, std::filesystem::path>{{"extra", ""}, {"source", source}}));
  // No selection is made in between: prepare_media itself stored the produced file as the choice
  // for "data".
  const ModPlan plan = resolve();
  ASSERT_TRUE(plan.ok) << plan.errors[0];
  // The two input_only resources serve the preparer and stay out of the plan.
  ASSERT_EQ(plan.resources.size(), 1u);
  EXPECT_EQ(plan.resources[0].resource, "data");
  ASSERT_TRUE(plan.resources[0].donor);
  EXPECT_EQ(std::string(plan.resources[0].donor->begin(), plan.resources[0].donor->end()), made);
}

TEST_F(ModResolve, PreparerOutputsAreChecked) {
  // "plain" has neither size nor hash, so a file returned for it cannot be verified, and that is
  // enough to refuse the output.
  root_.add("installed", "port", "1.0.0",
            feature("f", true) + "[[resource]]\nfeature = \"f\"\nid = \"plain\"\nlabel = \"Plain\"\n",
            "prepare = \"bad\"");
  load();
  ASSERT_TRUE(mod_registry_register_preparer(
      "bad",
      [](const ModPrepareRequest&, std::map<std::string, std::filesystem::path>& outputs, std::string&) {
        outputs["plain"] = "/tmp/x";
        return true;
      },
      nullptr));
  std::string error;
  // A copy taken beforehand, to show that a refused output adds no selection.
  const ModSelections before = manager_.package_selections;
  EXPECT_FALSE(manager_.prepare_media(kGame, "", "", &error, false));
  EXPECT_EQ(error, "preparer returned an undeclared or unverified output");
  EXPECT_EQ(manager_.package_selections.size(), before.size());
}

TEST_F(ModResolve, StoredValuesConstraintsAndOverlayConditions) {
  // The option names no feature, so it belongs to one called after the package, which is why the
  // error below reads "legacy/legacy".
  root_.add("installed", "legacy", "1.0.0",
            "[[option]]\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"choice\"\ndefault = \"slow\"\n"
            "choice = [{ value = \"slow\", label = \"Slow\" }, { value = \"fast\", label = \"Fast\" }]\n");
  root_.add("installed", "rules", "1.0.0",
            feature("f", true) + feature("g") +
                "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\nrequires_feature = \"g\"\n");
  load();
  // Stored directly, without going through a manager setter, so that a value outside the declared
  // choices (slow, fast) reaches resolution.
  manager_.package_selections["legacy"].values["speed"] = "warp";  // switched off: not checked
  ModPlan plan = resolve();
  EXPECT_EQ(plan.errors, std::vector<std::string>{"rules/f: requires Feature g to be enabled"});
  // Switching the package on brings the stored value under the check, and its error joins the one
  // from rules.
  manager_.package_selections["legacy"].enabled = true;
  plan = resolve();
  EXPECT_EQ(plan.errors, (std::vector<std::string>{"legacy/legacy: invalid value for speed",
                                                   "rules/f: requires Feature g to be enabled"}));
}

TEST_F(ModResolve, OverlayWhenFeature) {
  const std::string one = "1", two = "2";
  root_.write("installed/ov/1.0.0/on.bin", one);
  root_.write("installed/ov/1.0.0/off.bin", two);
  // The enabled argument is the bare TOML word true or false, pasted without quotes, and gives the
  // state "base/b" must have for the overlay to be used.
  auto overlay = [](const std::string& file, const std::string& sha, const std::string& enabled, int offset) {
    return "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = " + std::to_string(offset) +
           "\nfile = \"" + file + "\"\nsha256 = \"" + sha + "\"\n" +
           "when_feature = { package = \"base\", feature = \"b\", enabled = " + enabled + " }\n";
  };
  // Opposite conditions on one feature, so exactly one overlay applies at a time. Offsets 0 and 8
  // tell which; the payloads are one byte each, hence the length of 1 given to the hash.
  root_.add("installed", "ov", "1.0.0",
            "disc_sha256 = \"" + kDisc + "\"\n" + feature("f", true) +
                overlay("on.bin", mod_sha256_hex(one.data(), 1), "true", 0) +
                overlay("off.bin", mod_sha256_hex(two.data(), 1), "false", 8));
  root_.add("installed", "base", "1.0.0", feature("b"));
  load();
  ModPlan plan = resolve();  // base takes no part: its feature counts as off
  ASSERT_TRUE(plan.ok) << plan.errors[0];
  ASSERT_EQ(plan.overlays.size(), 1u);
  EXPECT_EQ(plan.overlays[0].offset, 8u);
  std::string error;
  // Turning b on swaps the overlays at the next resolution: the one at offset 8 leaves and the one
  // at offset 0 takes its place.
  ASSERT_TRUE(manager_.set_feature_enabled("base", "b", true, &error)) << error;
  plan = resolve();
  ASSERT_TRUE(plan.ok) << plan.errors[0];
  ASSERT_EQ(plan.overlays.size(), 1u);
  EXPECT_EQ(plan.overlays[0].offset, 0u);
}
