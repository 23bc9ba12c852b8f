// Launch with mods end to end over a private mods root: the catalog opens,
// the selection resolves, a feature package's disc overlay is checked against
// the stock CUE/BIN, a legacy package's derived disc is built with xdelta3
// into cache/<fingerprint>.bin, state.toml is rewritten and every stage is
// timed in the launch ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "app/frame/runtime_settings.h"
#include "app/launch/cli.h"
#include "app/launch/mod_builtins.h"
#include "hd/hd_textures.h"
#include "mods/mod_donor.h"
#include "mods/mod_fingerprint_cache.h"
#include "mods/mod_launch.h"
#include "mods/mod_manifest.h"
#include "mods/mod_plan.h"
#include "mods/mod_store.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using TarnwheelV4::mod_sha256_hex;
using TarnwheelV4::ModDonorBuffer;
using TarnwheelV4::mod_verify_donor_media;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha(const std::string& bytes) { return mod_sha256_hex(bytes.data(), bytes.size()); }

std::string sector_bytes(int count, int seed) {
  std::string out(static_cast<size_t>(count) * 2352, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 7 + seed * (i / 2352 + 1)) & 0xFF);
  return out;
}

class ModLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TARNWHEEL_XDELTA3");
    stock_ = sector_bytes(8, 1);
    std::string derived = stock_;
    for (size_t i = 3000; i < 3400; ++i) derived[i] = static_cast<char>(i);
    derived += sector_bytes(1, 9);  // the derived disc is one sector longer
    derived_sha_ = sha(derived);
    dir_.write("disc/game.bin", stock_);
    cue_ = dir_.write("disc/game.cue", "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    const fs::path wanted = dir_.write("work/derived.bin", derived);
    const fs::path patch = root() / "installed/legacy/1.0.0/patch.vcdiff";
    fs::create_directories(patch.parent_path());
    const std::string cmd = "xdelta3 -e -f -s '" + (dir_.path() / "disc/game.bin").string() + "' '" + wanted.string() +
                            "' '" + patch.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    dir_.write("mods/installed/legacy/1.0.0/manifest.toml",
               "format_version = 9\nid = \"legacy\"\nversion = \"1.0.0\"\nname = \"Legacy disc\"\n"
               "[[target]]\ngame_id = \"SLUS-00001\"\n"
               "[[derived_disc]]\npatch = \"patch.vcdiff\"\npatch_sha256 = \"" + sha(read_file(patch)) +
                   "\"\noutput_size = " + std::to_string(derived.size()) + "\noutput_sha256 = \"" + derived_sha_ +
                   "\"\n");
    write_feature(sha(stock_.substr(100, 5)));
  }

  void write_feature(const std::string& expected) {
    dir_.write("mods/installed/feat/1.0.0/data/p.bin", "PATCH");
    dir_.write("mods/installed/feat/1.0.0/manifest.toml",
               "format_version = 9\nid = \"feat\"\nversion = \"1.0.0\"\nname = \"Feature pack\"\n"
               "[[target]]\ngame_id = \"SLUS-00001\"\ndisc_sha256 = \"" + sha(stock_) + "\"\n"
               "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n"
               "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 100\nfile = \"data/p.bin\"\n"
               "sha256 = \"" + sha("PATCH") + "\"\nexpected_sha256 = \"" + expected + "\"\n");
  }

  fs::path root() const { return dir_.path() / "mods"; }

  // Opens the catalog with the legacy package switched on and prepares.
  bool launch(std::string* error) {
    std::string why;
    EXPECT_TRUE(mod_catalog_open(root(), "SLUS-00001", 0x80010000u, cue_, &why)) << why;
    EXPECT_TRUE(mod_package_manager().set_package_enabled("legacy", true, &why)) << why;
    return mod_launch_prepare(cue_, error, true);
  }

  fs::path cache_file() const { return root() / "cache" / (mod_active_plan_fingerprint() + ".bin"); }

  tw_test::TempDir dir_{"tw-modlaunch-"};
  std::string stock_;
  std::string derived_sha_;
  fs::path cue_;
};

// The stock disc's fingerprint is kept in the writable-state folder and
// taken from there while the data file keeps its size, time and inode: a
// file changed behind an unchanged identity still gives the kept value, any
// change of the identity hashes it again.
TEST_F(ModLaunch, DiscFingerprintIsKeptWhileTheFileIdentityHolds) {
  const fs::path folder = dir_.path() / "state";
  mod_fingerprint_cache_set_folder(folder);
  struct Unset {
    ~Unset() { mod_fingerprint_cache_set_folder({}); }
  } unset;
  std::string error;
  ASSERT_TRUE(launch(&error)) << error;
  const fs::path bin = dir_.path() / "disc/game.bin";
  const std::string kept = read_file(folder / "image_fingerprints.txt");
  EXPECT_NE(kept.find(sha(stock_) + " " + std::to_string(stock_.size()) + " "), std::string::npos) << kept;
  EXPECT_NE(kept.find(fs::absolute(bin).lexically_normal().string()), std::string::npos) << kept;

  auto fingerprint = [&] {
    std::string fp, why;
    EXPECT_TRUE(mod_image_fingerprint_kept(cue_, &fp, &why)) << why;
    return fp;
  };
  auto mtime = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(bin.c_str(), &st), 0);
    return st.st_mtim;
  };
  auto set_mtime = [&](timespec t) {
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, bin.c_str(), times, 0), 0);
  };
  std::string bytes = stock_;
  bytes[5000] ^= 0x5A;
  const timespec t0 = mtime();
  {
    std::fstream f(bin, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5000);
    f.put(bytes[5000]);
  }
  set_mtime(t0);
  EXPECT_EQ(fingerprint(), sha(stock_)) << "same size, time and inode: the kept value";

  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"time", [&] { set_mtime({t0.tv_sec + 5, t0.tv_nsec}); }},
      {"size", [&] {
         bytes += "tail";
         dir_.write("disc/game.bin", bytes);
       }},
      {"inode", [&] {
         const timespec t = mtime();
         bytes[6000] ^= 0x33;
         dir_.write("disc/replacement.bin", bytes);
         fs::rename(dir_.path() / "disc/replacement.bin", bin);
         set_mtime(t);
       }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    c.apply();
    EXPECT_EQ(fingerprint(), sha(bytes));
    EXPECT_EQ(fingerprint(), sha(bytes));  // and kept again
  }

  // A damaged file is read past, never trusted, and rewritten.
  dir_.write("state/image_fingerprints.txt",
             "garbage\n" + std::string(64, 'g') + " 1 2 3 4 /x\n" + sha("x") + " 99999999999999999999999 1 2 3 " +
                 bin.string() + "\n" + sha("x") + " " + std::to_string(bytes.size()) + " -1 2\n\n");
  EXPECT_EQ(fingerprint(), sha(bytes));
  EXPECT_NE(read_file(folder / "image_fingerprints.txt").find(sha(bytes)), std::string::npos);
}

TEST_F(ModLaunch, PreparesDerivedDiscOverlaysAndState) {
  uint64_t before = 0;
  mod_launch_timings_snapshot(nullptr, 0, &before, nullptr);
  std::string error;
  ASSERT_TRUE(launch(&error)) << error;
  const fs::path cache = cache_file();
  EXPECT_EQ(mod_boot_image_override(), cache.string());
  EXPECT_EQ(sha(read_file(cache)), derived_sha_);
  EXPECT_NE(read_file(root() / "state.toml").find("legacy"), std::string::npos);
  // The overlay at offset 100 is indexed under raw sector 0.
  ASSERT_NE(mod_plan_sector_overlays(true, 0), nullptr);
  EXPECT_EQ(mod_plan_sector_overlays(true, 1), nullptr);
  // The stock fingerprint is the .bin's, never the sheet's.
  std::string fp;
  ASSERT_TRUE(mod_image_fingerprint(cue_, &fp, nullptr));
  EXPECT_EQ(fp, sha(stock_));

  uint64_t total = 0;
  std::vector<ModLaunchTiming> records(256);
  records.resize(mod_launch_timings_snapshot(records.data(), records.size(), &total, nullptr));
  ASSERT_EQ(total - before, 8u);
  records.erase(records.begin(), records.end() - 8);
  std::vector<uint32_t> stages;
  for (const ModLaunchTiming& t : records) {
    EXPECT_EQ(t.ok, 1u) << mod_launch_phase_name(t.stage);
    stages.push_back(t.stage);
  }
  // Children close before their parent, the commit scope last. The disc
  // hash runs on a thread of its own beside the media preparation, and the
  // resolution (a package targets the disc) waits for it.
  const auto hash = std::find(stages.begin(), stages.end(), 3u);
  ASSERT_NE(hash, stages.end());
  EXPECT_LT(hash - stages.begin(), std::find(stages.begin(), stages.end(), 6u) - stages.begin());
  EXPECT_EQ(records[hash - stages.begin()].parent_id, 0u);
  records.erase(records.begin() + (hash - stages.begin()));
  stages.erase(hash);
  EXPECT_EQ(stages, (std::vector<uint32_t>{4, 6, 7, 8, 9, 10, 2}));
  EXPECT_STREQ(records[3].package, "legacy");
  EXPECT_EQ(records[3].parent_id, records[6].scope_id);
}

TEST_F(ModLaunch, CachedDiscIsVerifiedAndRebuiltWhenTampered) {
  std::string error;
  ASSERT_TRUE(launch(&error)) << error;
  const fs::path cache = cache_file();
  const std::string good = read_file(cache);
  // Same size, other contents: rebuilt, not used.
  std::string bad = good;
  bad[5000] ^= 0x55;
  { std::ofstream(cache, std::ios::binary | std::ios::trunc) << bad; }
  testing::internal::CaptureStdout();
  ASSERT_TRUE(launch(&error)) << error;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tarnwheel: cached derived disc does not match its checksum, rebuilding: " + cache.string()),
            std::string::npos);
  EXPECT_NE(out.find("tarnwheel: building derived disc for legacy..."), std::string::npos);
  EXPECT_EQ(read_file(cache), good);
  // A good cache file is taken as it is.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(launch(&error)) << error;
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("building derived disc"), std::string::npos);
}

TEST_F(ModLaunch, FailuresReportTheirLine) {
  const fs::path script = dir_.write("bin/slow", "#!/bin/sh\nsleep 30\n");
  chmod(script.c_str(), 0755);
  struct Case {
    const char* name;
    std::string decoder;  // TARNWHEEL_XDELTA3
    bool bad_expected;
    std::string message;
  };
  const Case cases[] = {
      {"missing decoder", "/nonexistent/xdelta3", false,
       "this mod needs the trusted xdelta3 decoder, but it is missing: /nonexistent/xdelta3"},
      {"failing decoder", "/bin/false", false, "trusted xdelta3 decoder failed with exit code 1"},
      {"stock range", "", true, "feat/f: stock overlay range checksum failed"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root() / "cache");
    if (c.decoder.empty()) unsetenv("TARNWHEEL_XDELTA3");
    else setenv("TARNWHEEL_XDELTA3", c.decoder.c_str(), 1);
    write_feature(c.bad_expected ? std::string(64, 'a') : sha(stock_.substr(100, 5)));
    std::string error;
    EXPECT_FALSE(launch(&error)) << c.name;
    EXPECT_EQ(error, c.message) << c.name;
    EXPECT_EQ(mod_boot_image_override(), "") << c.name;
    // Nothing half-built stays in the cache.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root() / "cache", ec))
      ADD_FAILURE() << c.name << ": left " << e.path();
  }
  unsetenv("TARNWHEEL_XDELTA3");
  // The decoder is stopped at its time-out.
  EXPECT_FALSE(mod_run_xdelta3(script, cue_, cue_, dir_.path() / "out.bin", 200));
  EXPECT_EQ(mod_last_error(), "trusted xdelta3 decoder did not finish within 200 ms and was stopped");
}

TEST(ModLaunchHelpers, QuoteArgumentAndCue) {
  const std::pair<std::string, std::string> quoted[] = {
      {"", ""}, {"plain", "plain"}, {"a b", "\"a b\""}, {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"dir\\ x\\", "\"dir\\ x\\\\\""}, {"a\\\"b", "\"a\\\\\\\"b\""},
  };
  for (const auto& [in, out] : quoted) EXPECT_EQ(mod_quote_argument(in), out) << in;

  tw_test::TempDir dir("tw-modcue-");
  const fs::path none = dir.write("none.cue", "REM nothing\n");
  EXPECT_EQ(mod_read_disc_cue(none), fs::path());
  EXPECT_EQ(mod_last_error(), "disc CUE has no source file: " + none.string());
  EXPECT_EQ(mod_read_disc_cue(dir.write("a.cue", "  file data.bin BINARY\n")), dir.path() / "data.bin");
  EXPECT_EQ(mod_read_disc_cue(dir.path() / "img.ISO"), dir.path() / "img.ISO");
  // The decoder's output must be a regular file of exactly the declared size.
  TarnwheelV4::ModPlanDerivedDisc disc;
  disc.output_size = 4;
  EXPECT_TRUE(mod_file_has_size(dir.write("four.bin", "1234"), disc));
  EXPECT_FALSE(mod_file_has_size(dir.write("three.bin", "123"), disc));
  EXPECT_FALSE(mod_file_has_size(dir.path() / "missing.bin", disc));
  EXPECT_FALSE(mod_file_has_size(dir.path(), disc));
  std::string fp = "x", error;
  EXPECT_TRUE(mod_image_fingerprint("", &fp, &error));
  EXPECT_EQ(fp, "");
  EXPECT_FALSE(mod_image_fingerprint(dir.path() / "missing.bin", &fp, &error));
  EXPECT_EQ(error, "cannot fingerprint image: " + (dir.path() / "missing.bin").string());
}

TEST(ModLaunchHelpers, NoCatalogPreparesNothing) {
  tw_test::TempDir dir("tw-modnone-");
  std::string error;
  // A failed open (an unreadable state file) leaves mods off.
  dir.write("mods/state.toml", "this is = = not toml");
  EXPECT_FALSE(mod_catalog_open(dir.path() / "mods", "G", 0, "", &error));
  EXPECT_FALSE(mod_catalog_is_open());
  EXPECT_TRUE(mod_launch_prepare(dir.path() / "disc.cue", &error, true));
  EXPECT_EQ(mod_boot_image_override(), "");
}

}  // namespace

namespace {

std::string audit(const std::vector<std::string>& folders, int* code) {
  std::vector<std::string> args = {"tarnwheel", "--audit-mod-plugins"};
  args.insert(args.end(), folders.begin(), folders.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  std::FILE* out = std::tmpfile();
  *code = launch_audit_mod_plugins(static_cast<int>(argv.size()), argv.data(), 1, out);
  std::rewind(out);
  std::string text;
  for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
  std::fclose(out);
  return text;
}

// The six built-in plug-ins are each declared by a bundled package.
TEST(ModBuiltins, AuditOverBundledManifests) {
  mod_builtin_register_all();
  const std::string bundled = (fs::path(TW_SOURCE_DIR) / "data/mods/bundled").string();
  int code = -1;
  EXPECT_EQ(audit({bundled}, &code),
            "mod plugin audit: 6 manifest(s), 6 declared id(s), 6 registered id(s)\nmod plugin audit: PASS\n");
  EXPECT_EQ(code, 0);
  const std::string none = audit({}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_NE(none.find("  UNDECLARED (can never run): psx.8mb-ram\n"), std::string::npos) << none;
  EXPECT_NE(none.find("mod plugin audit: FAIL\n"), std::string::npos);
  // A manifest that cannot be read is one error line and a failure.
  tw_test::TempDir dir("tw-modaudit-");
  const fs::path bad = dir.write("x/manifest.toml", "format_version = 9\nid = \"x\"\nversion = \"one\"\n");
  dir.write("x/Manifest.toml", "ignored");
  const std::string report = audit({bundled, dir.path().string()}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_NE(report.find("  manifest error: " + bad.string() + ": "), std::string::npos) << report;
  EXPECT_NE(report.find("mod plugin audit: 6 manifest(s), 6 declared id(s), 6 registered id(s)\n"),
            std::string::npos);
}

TEST(ModBuiltins, RenderLinesAndActivationValues) {
  for (int32_t ok : {0, 120, 8192}) EXPECT_TRUE(mod_builtin_set_render_lines(ok)) << ok;
  for (int32_t bad : {1, 119, 8193}) EXPECT_FALSE(mod_builtin_set_render_lines(bad)) << bad;
  EXPECT_EQ(mod_builtin_render_lines(), 8192);
  mod_builtin_clear_render_lines();
  EXPECT_EQ(mod_builtin_render_lines(), 0);
  // Outside an activation there is no feature to read from.
  char value[16];
  EXPECT_FALSE(mod_api_option_value("dump", value, sizeof value));
  testing::internal::CaptureStdout();
  mod_builtin_bezel_activate();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "tarnwheel: bezel artwork enabled with no image selected\n");
}

}  // namespace

namespace {

// A mods root in dir holding the bundled packages, with the built-in
// plug-ins registered.
fs::path bundled_mods_root(const tw_test::TempDir& dir) {
  mod_builtin_register_all();
  const fs::path root = dir.path() / "mods";
  fs::create_directories(root / "bundled");
  fs::copy(fs::path(TW_SOURCE_DIR) / "data/mods/bundled", root / "bundled", fs::copy_options::recursive);
  return root;
}

// The bundled packages, switched on in a mods root, reach their settings
// through the plan and the activation callbacks.
TEST(ModBuiltins, ActivationReadsThePlansValues) {
  tw_test::TempDir dir("tw-modbuiltin-");
  const fs::path root = bundled_mods_root(dir);
  const fs::path disc = dir.write("disc.bin", std::string(2352, '\0'));
  std::string error;
  ASSERT_TRUE(mod_catalog_open(root, "SLUS-00001", 0, "", &error)) << error;
  TarnwheelV4::ModPackageManager& m = mod_package_manager();
  ASSERT_TRUE(m.set_feature_enabled("psx.enhancement.fast-loading", "fast-loading", true, &error)) << error;
  ASSERT_TRUE(m.set_feature_option("psx.enhancement.fast-loading", "fast-loading", "multiplier", "8", &error)) << error;
  ASSERT_TRUE(m.set_feature_enabled("psx.enhancement.cd-speed", "cd-speed", true, &error)) << error;
  ASSERT_TRUE(m.set_feature_option("psx.enhancement.cd-speed", "cd-speed", "instant", "true", &error)) << error;
  ASSERT_TRUE(mod_launch_prepare(disc, &error, true)) << error;
  app_frontend_settings_reset();
  mod_runtime_activate();
  EXPECT_EQ(app_frontend_settings().load_accel_multiplier_req, 8);
  EXPECT_EQ(app_frontend_settings().load_accel_release_req, 0);
  EXPECT_EQ(app_frontend_settings().disc_speed_divisor_req, 0);
  EXPECT_EQ(app_frontend_settings().disc_instant_budget_req, 32);
}

// The HD-textures feature opens the HD texture session on the pack folder
// that the catalog prepared for the game; outside an activation there is no
// folder to open.
TEST(ModBuiltins, HdTexturesOpenTheSessionOnThePackFolder) {
  tw_test::TempDir dir("tw-modhd-");
  const fs::path root = bundled_mods_root(dir);
  const fs::path disc = dir.write("disc.bin", std::string(2352, '\0'));
  std::string error;
  ASSERT_TRUE(mod_catalog_open(root, "abc 1.2", 0, "", &error)) << error;
  const fs::path pack = fs::absolute(root / "texture-packs/abc_1_2");
  EXPECT_TRUE(fs::is_directory(pack / "replacements"));
  EXPECT_TRUE(fs::is_directory(pack / "dumps"));
  TarnwheelV4::ModPackageManager& m = mod_package_manager();
  ASSERT_TRUE(m.set_feature_enabled("psx.enhancement.hd-textures", "hd-textures", true, &error)) << error;
  ASSERT_TRUE(mod_launch_prepare(disc, &error, true)) << error;
  testing::internal::CaptureStdout();
  mod_runtime_activate();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tarnwheel: HD textures: " + pack.string() + " (replacements on, dumping off)\n"),
            std::string::npos)
      << out;
  HdDiag diag{};
  hd_diag(&diag);
  EXPECT_EQ(std::string(diag.root), pack.string());
  EXPECT_EQ(diag.replacements, 1);
  EXPECT_EQ(diag.dump, 0);
  EXPECT_EQ(mod_hd_textures_set_dump(1), 1);
  hd_diag(&diag);
  EXPECT_EQ(diag.dump, 1);
  hd_session_close();
  EXPECT_EQ(mod_hd_textures_set_dump(1), 0);  // no session open

  testing::internal::CaptureStderr();
  EXPECT_EQ(mod_hd_textures_enable("pack", 1, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tarnwheel: HD textures require a selected pack folder\n");
}

// A CHD is identified by its decoded raw sectors, and overlay ranges are
// checked against them.
TEST_F(ModLaunch, ChdFingerprintAndRanges) {
  app_mod_disc_link();
  const fs::path chd = dir_.path() / "disc/GAME.CHD";
  const std::string cmd = "chdman createcd -i '" + cue_.string() + "' -o '" + chd.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "chdman is not available";
  std::string fp, error;
  ASSERT_TRUE(mod_image_fingerprint(chd, &fp, &error)) << error;
  EXPECT_EQ(fp, sha(stock_));
  ASSERT_TRUE(launch(&error)) << error;  // stock cue: the derived disc is built
  std::string why;
  ASSERT_TRUE(mod_catalog_open(root(), "SLUS-00001", 0, "", &why)) << why;
  EXPECT_TRUE(mod_launch_prepare(chd, &error, true)) << error;  // the overlay range matches in the CHD
  write_feature(std::string(64, 'b'));
  ASSERT_TRUE(mod_catalog_open(root(), "SLUS-00001", 0, "", &why)) << why;
  EXPECT_FALSE(mod_launch_prepare(chd, &error, true));
  EXPECT_EQ(error, "feat/f: stock overlay range checksum failed");
  EXPECT_FALSE(mod_image_fingerprint(dir_.path() / "none.chd", &fp, &error));
  EXPECT_EQ(error, "cannot decode image fingerprint: " + (dir_.path() / "none.chd").string());
}

// A donor disc is opened through the disc image library: a CHD of a disc
// gives the same canonical bytes (the 2048-byte user data of its data
// track) as its cue sheet.
TEST_F(ModLaunch, DonorDiscFromAChd) {
  // A 64-sector ISO 9660 volume as mode 1 raw sectors.
  constexpr uint32_t kSectors = 64;
  std::vector<uint8_t> volume(size_t(kSectors) * 2048);
  for (size_t i = 0; i < volume.size(); ++i) volume[i] = uint8_t(i * 7 + i / 2048);
  uint8_t* pvd = &volume[16 * 2048];
  std::memset(pvd, 0, 2048);
  pvd[0] = 1, pvd[6] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  for (int i = 0; i < 4; ++i) pvd[80 + i] = pvd[87 - i] = uint8_t(kSectors >> (8 * i));
  pvd[129] = 0x08, pvd[130] = 0x08;  // 2048-byte blocks, both byte orders
  std::string raw;
  for (uint32_t k = 0; k < kSectors; ++k) {
    std::string s(2352, '\0');
    std::memset(&s[1], 0xFF, 10);
    s[15] = 1;
    std::memcpy(&s[16], &volume[size_t(k) * 2048], 2048);
    raw += s;
  }
  const fs::path cue = dir_.path() / "donor.cue", chd = dir_.path() / "donor.chd";
  std::ofstream(dir_.path() / "donor.bin", std::ios::binary) << raw;
  std::ofstream(cue) << "FILE \"donor.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n";
  const std::string cmd = "chdman createcd -i '" + cue.string() + "' -o '" + chd.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "chdman is not available";
  app_mod_disc_link();
  for (const fs::path& path : {cue, chd}) {
    SCOPED_TRACE(path.string());
    ModDonorBuffer out;
    std::string message;
    ASSERT_TRUE(mod_verify_donor_media(path, "psx-disc", volume.size(), mod_sha256_hex(volume), out, &message))
        << message;
    EXPECT_TRUE(*out == volume);
  }
}

}  // namespace
