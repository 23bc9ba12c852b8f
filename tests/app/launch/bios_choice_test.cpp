// BIOS choice at launch: the BIOS argument, bios.cfg and the shipped image
// in their order, the name-key search, the accepted-image text and the
// refusals, against the built-in backend (the project's boot ROM) and one
// user backend registered here for an image made here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/launch/bios_choice.h"
#include "app/launch/choice_fixture.h"
#include "core/bios_backend.h"
#include "core/bios_module.h"
#include "support/crc_forge.h"
#include "support/file_chooser_fakes.h"
#include "util/crc32.h"

namespace fs = std::filesystem;

namespace {

// The size that the user descriptor and the generated images share: 0x80000 is 524288 bytes, the
// "exactly 512 KB" of the refusal text.
constexpr uint32_t kImageSize = 0x80000;

// A 512 KiB image with a fill pattern of its own.
std::string pattern_image(uint8_t seed) {
  std::string image(kImageSize, '\0');
  // The shift drops the low three bits, so nearby seeds give equal bytes in some places and
  // different ones in others. Seeds 7 and 9 differ at byte 0 (7 >> 3 = 0, 9 >> 3 = 1) but agree at
  // byte 1 (138 >> 3 = 140 >> 3 = 17). The CRC tells such images apart, their size does not.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 131 + seed) >> 3);
  return image;
}

// A 512 KiB image whose CRC-32 is that of a console BIOS profile.
std::string profile_image(uint8_t seed, uint32_t crc) {
  const std::string text = pattern_image(seed);
  std::vector<uint8_t> image(text.begin(), text.end());
  // The forging works in place on a byte vector, hence the copy out of the string and back. The
  // CRC is the profile's, while the contents stay this test's own pattern.
  tw_test::forge_crc(image, crc);
  return std::string(image.begin(), image.end());
}

constexpr uint32_t kScph1001Crc = 0x37157331u;

// The four shipped profiles as the accepted text lists them when a player's
// image of one of them can be run.
const std::string kProfilesText =
    "SCPH-1001 (512 KB, built on first use), SCPH-5500 (512 KB, built on first use), SCPH-5501 (512 KB, built on "
    "first use), SCPH-5552 (512 KB, built on first use)";

std::string hex8(uint32_t v) {
  // Eight digits and the terminating zero. The width pads small values, so 0x1A becomes
  // "0000001A", the form the refusal text prints a CRC in.
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// Fixture with one user backend, prepared for each test but registered only by those that call
// register_user_backend(), since others need the registry without it. The registry is shared by
// the whole process, so it is reset on the way in and on the way out.
class BiosChoice : public tw_test::ChoiceTest {
 protected:
  void SetUp() override {
    ChoiceTest::SetUp();
    psx_bios_backend_registry_reset();
    launch_bios_choice_init();
    user_image_ = pattern_image(7);
    // Descriptor fields not set below stay zero, among them the bundled flag, so this backend does
    // not pass for the shipped one.
    std::memset(&user_descriptor_, 0, sizeof user_descriptor_);
    user_descriptor_.size = kImageSize;
    // Taken from the bytes that place_user_image() writes, so the image must exist first; size and
    // CRC of a placed file then agree with the descriptor.
    user_descriptor_.crc32 = crc32_compute(user_image_.data(), user_image_.size());
    std::strcpy(user_descriptor_.image_id, "SCPH-7777");
    // A copy of the built-in backend that differs in its descriptor alone. The pointer has to be
    // replaced after the copy, which would otherwise overwrite it with the built-in one.
    user_backend_ = *psx_bios_builtin_backend();
    user_backend_.descriptor = &user_descriptor_;
  }
  void TearDown() override {
    // The registry may still refer to user_backend_, a member that goes away with the fixture, so
    // it is emptied before that happens.
    psx_bios_backend_registry_reset();
    launch_bios_choice_init();
    ChoiceTest::TearDown();
  }
  // The registry keeps the address, not a copy: tests compare the active backend with
  // &user_backend_. Changes to user_descriptor_ therefore belong before this call.
  void register_user_backend() { ASSERT_TRUE(psx_bios_backend_register(&user_backend_)); }
  fs::path place_rom(const char* rel) {
    const fs::path p = exe_dir_ / rel;
    fs::create_directories(p.parent_path());
    // copy_file throws when the target exists, so a test that places the ROM twice under one name
    // has to remove the first copy.
    fs::copy_file(TW_BOOTROM, p);
    return p;
  }
  fs::path place_user_image(const char* rel) { return dir_.write(fs::path("exe") / rel, user_image_); }

  std::string user_image_;
  PsxBiosDescriptor user_descriptor_;
  PsxBiosBackend user_backend_;
};

// The key is the file name without its extension, from after the last hyphen, in upper case.
// "psx-scph1001.rom" gives SCPH1001, but "SCPH-1001.bin" gives just 1001, and a name ending in a
// hyphen gives an empty key. A leading dot does not start an extension, so ".hidden" keeps its
// whole name.
TEST_F(BiosChoice, NameKeys) {
  struct Key {
    fs::path path;
    std::string key;
  };
  const Key keys[] = {
      {"SCPH-1001.bin", "1001"},         {"scph1001.bin", "SCPH1001"}, {"dir/psx-scph1001.rom", "SCPH1001"},
      {"a-b-scph5501.BIN", "SCPH5501"}, {"trailing-.bin", ""},        {"noext", "NOEXT"},
      {".hidden", ".HIDDEN"},
  };
  for (const Key& k : keys) EXPECT_EQ(launch_bios_name_key(k.path), k.key) << k.path;

  struct Match {
    fs::path file;
    std::string key;
    bool want;
  };
  // A match needs an equal key and the extension .bin or .rom in either case. An empty key matches
  // nothing, not even a file whose own key is empty.
  const Match matches[] = {
      {"SCPH1001.BIN", "SCPH1001", true},  {"psx-scph1001.Rom", "SCPH1001", true},
      {"SCPH-1001.BIN", "SCPH1001", false},  // its key is 1001
      {"scph1001.img", "SCPH1001", false},   {"scph1001", "SCPH1001", false},
      {"trailing-.bin", "", false},
  };
  for (const Match& m : matches) EXPECT_EQ(launch_bios_name_matches(m.file, m.key), m.want) << m.file;
}

// Checks the search through two entry points: launch_locate_bios_file() with a relative name and
// launch_find_bios_nocase() with a full path. Both must find the same file, yet they are held to
// different results when there is none.
TEST_F(BiosChoice, CaseInsensitiveSearch) {
  struct Case {
    const char* name;
    std::vector<const char*> files;  // made under the executable's folder
    const char* asked;               // relative to the executable's folder
    const char* want;                // relative to the executable's folder; empty: not found
  };
  const Case cases[] = {
      {"other case", {"bios/SCPH1001.BIN"}, "bios/scph1001.bin", "bios/SCPH1001.BIN"},
      {"prefix and .rom", {"bios/psx-scph1001.rom"}, "bios/scph1001.bin", "bios/psx-scph1001.rom"},
      {"key 1001 is another name", {"bios/SCPH-1001.BIN"}, "bios/scph1001.bin", ""},
      {"the bios sub-folder", {"bios/Scph1001.bin"}, "scph1001.bin", "bios/Scph1001.bin"},
      {"a folder of that name is not a file", {"bios/scph1001.bin/x", "bios/SCPH1001.ROM"}, "bios/scph1001.bin",
       "bios/SCPH1001.ROM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of an earlier case would answer a later one: SCPH1001.BIN of the first case would be
    // found in the third, which expects nothing.
    fs::remove_all(exe_dir_ / "bios");
    // The folders on the way are made too, so "bios/scph1001.bin/x" turns the asked name itself
    // into a folder.
    for (const char* f : c.files) dir_.write(fs::path("exe") / f, "x");
    // Joined onto the executable's folder (the working folder is elsewhere).
    const fs::path got = launch_locate_bios_file(c.asked, argv0());
    if (*c.want) {
      EXPECT_EQ(got, exe_dir_ / c.want);
    } else {
      // What path comes back for a miss is left open here; it just must not name an existing file.
      EXPECT_FALSE(fs::is_regular_file(got)) << got;
    }
    // Given as a full path.
    const fs::path full = launch_find_bios_nocase(exe_dir_ / c.asked);
    // On a miss this function hands back the path it was given, unchanged, so a caller can still
    // name it in a message.
    EXPECT_EQ(full, *c.want ? exe_dir_ / c.want : exe_dir_ / c.asked);
  }
  EXPECT_EQ(launch_find_in_dir("", "SCPH1001"), fs::path());
  // The last case left SCPH1001.ROM as a regular file. Its key would match, but a file is not a
  // folder to search, so the result is empty, as for the empty path above.
  EXPECT_EQ(launch_find_in_dir(exe_dir_ / "bios" / "SCPH1001.ROM", "SCPH1001"), fs::path());
}

TEST_F(BiosChoice, SourcesInOrder) {
  struct Case {
    const char* name;
    bool user_backend;
    bool openbios;
    const char* arg;  // null: not given
    const char* bios_cfg;
    const char* want;     // relative to the executable's folder; empty: none
    const char* want_id;  // the active descriptor's name
  };
  // The first case names different files in the argument and in bios.cfg, so the result shows
  // which one won. The "\r\n" case shows that a Windows line end does not become part of the path.
  const Case cases[] = {
      {"--bios", true, false, "bios/mine.bin", "bios/openbios.bin\n", "bios/mine.bin", "SCPH-7777"},
      {"--bios found by its name key", true, false, "bios/scph7777.bin", nullptr, "bios/PSX-SCPH7777.BIN",
       "SCPH-7777"},
      {"bios.cfg when no argument", true, false, nullptr, "bios/mine.bin\r\n", "bios/mine.bin", "SCPH-7777"},
      {"an empty argument reads bios.cfg", true, false, "", "bios/openbios.bin\n", "bios/openbios.bin", "TWBOOTROM"},
      // A player's profile image can always run, so openbios does not skip
      // the argument and bios.cfg; without them it takes the shipped image.
      {"openbios: the argument first", false, true, "bios/scph1001.bin", "bios/openbios.bin\n", "bios/scph1001.bin",
       "SCPH1001"},
      {"openbios: bios.cfg first", false, true, nullptr, "bios/scph1001.bin\n", "bios/scph1001.bin", "SCPH1001"},
      {"openbios: the shipped image without argument or bios.cfg", false, true, nullptr, nullptr,
       "bios/openbios.bin", "TWBOOTROM"},
      {"openbios with a user backend: the argument first", true, true, "bios/mine.bin", nullptr, "bios/mine.bin",
       "SCPH-7777"},
      {"the shipped image given as the argument", false, false, "bios/openbios.bin", nullptr, "bios/openbios.bin",
       "TWBOOTROM"},
      {"a player's SCPH-1001 image found by its name key", false, false, "SCPH1001.BIN", nullptr,
       "bios/scph1001.bin", "SCPH1001"},
  };
  place_rom("bios/openbios.bin");
  place_user_image("bios/mine.bin");
  place_user_image("bios/PSX-SCPH7777.BIN");
  // The images are placed once for the whole table; between cases just the registry and bios.cfg
  // change.
  dir_.write("exe/bios/scph1001.bin", profile_image(1, kScph1001Crc));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the backend registered for the case before, so a case with user_backend false really
    // runs without it.
    psx_bios_backend_registry_reset();
    if (c.user_backend) register_user_backend();
    // Removing a file that is not there is no error, so the first case needs no special treatment.
    fs::remove(exe_dir_ / "bios.cfg");
    if (c.bios_cfg) dir_.write("exe/bios.cfg", c.bios_cfg);
    fs::path got;
    const std::string err =
        stderr_of([&] { got = launch_choose_bios(argv0(), c.openbios, c.arg, "Tarnwheel"); });
    EXPECT_EQ(got, exe_dir_ / c.want);
    EXPECT_EQ(err, "");
    // No file request was opened: each case is settled by the sources it names.
    EXPECT_TRUE(request_titles_.empty());
    EXPECT_STREQ(psx_bios_active_descriptor()->image_id, c.want_id);
  }
  // Checked once after the loop. The loop removes bios.cfg but not a temporary file, so one left
  // behind by any of the cases would still be here.
  EXPECT_FALSE(fs::exists(exe_dir_ / "bios.cfg.tmp"));
}

// Refusals by content, size, file type and absence. Each must give an empty path, one warning box
// and exactly the expected error text, without going on to a file request.
TEST_F(BiosChoice, RefusedCandidatesEndTheChoice) {
  register_user_backend();
  // The right size with the wrong contents, so the refusal has to come from the CRC.
  const std::string other = pattern_image(9);
  const uint32_t other_crc = crc32_compute(other.data(), other.size());
  dir_.write("exe/bios/other.bin", other);
  const fs::path huge = exe_dir_ / "bios" / "huge.bin";
  dir_.write("exe/bios/huge.bin", "");
  // The cast comes before the shift because 16 << 30 does not fit an int. The result, 17179869184,
  // is the byte count the message must show.
  fs::resize_file(huge, uint64_t(16) << 30);  // sparse: only refusing it unread is quick
  const std::string head = "BIOS Mismatch: This file is not a PlayStation BIOS that this program can run.\n\n";
  const std::string tail =
      "\n\nExpected: a BIOS image of exactly 512 KB (524288 bytes) that is one of these: SCPH-7777 (512 KB), " +
      kProfilesText +
      ".\n\nStart without --bios (and without a BIOS in settings.toml or bios.cfg) to use the built-in BIOS "
      "instead.\n";
  struct Case {
    const char* name;
    const char* arg;
    const char* bios_cfg;
    std::string err;
  };
  // The folder message shows the resolved full path, while the missing-file message repeats the
  // path as the player gave it.
  const Case cases[] = {
      {"bios.cfg names another image", nullptr, "bios/other.bin\n",
       head + "The file holds 524288 bytes; its CRC-32 is " + hex8(other_crc) + "." + tail},
      {"a too-large file is refused unread", "bios/huge.bin", nullptr,
       head + "The file holds 17179869184 bytes, far more than a BIOS." + tail},
      // What the player named is never replaced by another BIOS.
      {"a folder", "bios", nullptr,
       "BIOS Mismatch: That BIOS is not a file (a folder).\n\nSelected path:\n" + (exe_dir_ / "bios").string() +
           "\n"},
      {"a missing file", "bios/absent.bin", nullptr,
       "BIOS Not Found: The BIOS file named for this launch does not exist.\n\nSelected path:\nbios/absent.bin\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(exe_dir_ / "bios.cfg");
    if (c.bios_cfg) dir_.write("exe/bios.cfg", c.bios_cfg);
    // The box count below is per case, so boxes of the case before must be gone.
    boxes_.clear();
    // A non-empty start value, so the empty result below proves that the call returned it.
    fs::path got = "unset";
    const std::string err =
        stderr_of([&] { got = launch_choose_bios(argv0(), false, c.arg, "Tarnwheel"); });
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(err, c.err);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].kind, HostMessageKind::kWarning);
    EXPECT_TRUE(request_titles_.empty());  // a refused candidate does not lead to the request
  }
  // Start values the function would not report for this file: the size must change to the real
  // one, and the CRC must stay 1 as the sign that no byte was read.
  uint32_t crc = 1;
  int64_t size = -1;
  EXPECT_EQ(launch_match_bios_file(huge, &crc, &size), nullptr);
  EXPECT_EQ(size, int64_t(16) << 30);
  EXPECT_EQ(crc, 1u);  // not read
}

// Two calls with openbios set. In the first, bios.cfg names a refused image and the shipped one
// takes over after a warning; in the second, the shipped image is itself wrong and nothing is left
// to run.
TEST_F(BiosChoice, OpenbiosFallsBackToTheShippedImageOrSaysItIsMissing) {
  register_user_backend();
  dir_.write("exe/bios/other.bin", pattern_image(9));
  dir_.write("exe/bios.cfg", "bios/other.bin\n");
  // A refused candidate falls back to the shipped image when the game asks for it.
  place_rom("bios/openbios.bin");
  fs::path got;
  std::string err = stderr_of([&] { got = launch_choose_bios(argv0(), true, nullptr, "Tarnwheel"); });
  EXPECT_EQ(got, exe_dir_ / "bios/openbios.bin");
  EXPECT_EQ(err.rfind("BIOS Mismatch: ", 0), 0u) << err;
  // The bundled backend is active although a user backend is registered: the image found decides,
  // not the registration.
  EXPECT_EQ(psx_bios_backend_active(), psx_bios_backend_bundled());

  // The shipped file replaced by another image.
  fs::remove(exe_dir_ / "bios/openbios.bin");
  // The file is there and has the right size, so this covers the "does not match" half of the
  // message rather than a missing file.
  dir_.write("exe/bios/openbios.bin", pattern_image(3));
  // With bios.cfg gone the shipped image is the one source left, and the refusal of other.bin
  // cannot mix into the error text compared below.
  fs::remove(exe_dir_ / "bios.cfg");
  err = stderr_of([&] { got = launch_choose_bios(argv0(), true, nullptr, "Tarnwheel"); });
  // The variable still held the shipped path of the first call, so an empty value comes from the
  // second.
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(err,
            "Bundled BIOS Missing: This build ships its own BIOS (TWBOOTROM), but the bundled image is missing or does "
            "not match.\n\nExpected next to the executable:\nbios/openbios.bin\n\nReinstall or rebuild.\n");
}

TEST_F(BiosChoice, RequestIntroducesItselfAndRetries) {
  register_user_backend();
  const fs::path other = dir_.write("exe/bios/other.bin", pattern_image(9));
  const fs::path mine = place_user_image("bios/mine.bin");
  // The picker's answers in order: the first is refused with a mismatch box, which leads to a
  // second request, and the second is accepted.
  answers_ = {other, mine};
  fs::path got;
  const std::string err =
      stderr_of([&] { got = launch_choose_bios(argv0(), false, nullptr, "Hollow Tale"); });
  EXPECT_EQ(got, mine);
  ASSERT_EQ(request_titles_.size(), 2u);
  const std::string accepted = "SCPH-7777 (512 KB), " + kProfilesText;
  // The escapes are the UTF-8 bytes of a long dash. The space after them matters: a hex escape
  // takes in the hex digits that follow it, so a letter such as "a" directly behind would change
  // the byte.
  EXPECT_EQ(request_titles_[0], "Hollow Tale \xE2\x80\x94 Step 1 of 2: select PlayStation BIOS (" + accepted + ")");
  ASSERT_EQ(boxes_.size(), 2u);  // the introduction, then the refusal of the first pick
  EXPECT_EQ(boxes_[0].kind, HostMessageKind::kInformation);
  EXPECT_EQ(boxes_[0].title, "Hollow Tale \xE2\x80\x94 PlayStation BIOS needed");
  EXPECT_EQ(boxes_[0].text,
            "Hollow Tale requires a PlayStation BIOS.\n\nStep 1 of 2 \xE2\x80\x94 PlayStation BIOS\n\nIn the next "
            "window, select your PlayStation BIOS dump. This build requires the exact image it was compiled from: " +
                accepted +
                ". Usually named SCPH1001.BIN and exactly 512 KB. Dump from your own console or otherwise legally "
                "obtain it.\n\n(This is NOT the game disc \xE2\x80\x94 that is asked for next.)");
  EXPECT_EQ(boxes_[1].title, "BIOS Mismatch");
  // Boxes are also printed to the error stream as "title: text", the introduction first.
  EXPECT_EQ(err.rfind(boxes_[0].title + ": " + boxes_[0].text + "\n", 0), 0u);
  // The accepted pick is remembered, not the refused one, and it is written relative to the
  // executable's folder.
  EXPECT_EQ(read_file(exe_dir_ / "bios.cfg"), "bios/mine.bin\n");
  EXPECT_EQ(psx_bios_backend_active(), &user_backend_);
}

// Without a picker the BIOS request goes to the desktop's portal (a fake one
// on a private session bus here): the image it names is verified, used and
// remembered; the portal's filters are the request's.
TEST_F(BiosChoice, TheDesktopPortalPicksTheImage) {
  // Takes away the picker that the other request tests answer through, so the request has to look
  // for a chooser of the desktop.
  launch_set_file_picker(nullptr);
  tw_test::FakePortal portal;
  if (!portal.start(true)) GTEST_SKIP() << "no dbus-daemon here";
  tw_test::EnvGuard env;
  env.no_choosers();
  env.set("DBUS_SESSION_BUS_ADDRESS", portal.address());
  env.set("TARNWHEEL_NO_DIALOGS", "0");  // the stand-in portal waits for nobody
  register_user_backend();
  // The space in the name is deliberate: the portal answers with a URI, where it is written %20,
  // and the path must come back decoded both in the result and in bios.cfg.
  const fs::path mine = place_user_image("bios/my bios.bin");
  portal.answer(0, {"file://" + fs::absolute(exe_dir_).string() + "/bios/my%20bios.bin"});
  fs::path got;
  stderr_of([&] { got = launch_choose_bios(argv0(), false, nullptr, "Hollow Tale"); });
  EXPECT_EQ(got, fs::absolute(mine));
  EXPECT_EQ(read_file(exe_dir_ / "bios.cfg"), "bios/my bios.bin\n");
  EXPECT_EQ(psx_bios_backend_active(), &user_backend_);
  const std::vector<tw_test::FakePortal::Seen> seen = portal.seen();
  // One request is enough because its answer is accepted; the retry is covered by the test above.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].title.rfind("Hollow Tale \xE2\x80\x94 Step 1 of 2: select PlayStation BIOS (", 0), 0u);
  EXPECT_EQ(seen[0].filter_names, (std::vector<std::string>{"PlayStation BIOS (*.bin)", "All Files (*.*)"}));
}

// Without a window the introduction goes to the error stream instead of a box, and the request
// ends in a refusal that names --bios. No user backend is registered here, so the accepted list
// holds the four profiles alone.
TEST_F(BiosChoice, HeadlessPrintsTheIntroductionAndRefusesTheRequest) {
  app_headless = true;
  fs::path got = "unset";
  const std::string err = stderr_of([&] { got = launch_choose_bios(argv0(), false, nullptr, "Tarnwheel"); });
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(boxes_.empty());
  const std::string accepted = kProfilesText;
  EXPECT_EQ(err.rfind("Tarnwheel \xE2\x80\x94 PlayStation BIOS needed: Tarnwheel requires a PlayStation BIOS.", 0), 0u)
      << err;
  const std::string refusal = "tarnwheel: headless \xE2\x80\x94 cannot prompt for 'Tarnwheel \xE2\x80\x94 Step 1 of 2: "
                              "select PlayStation BIOS (" +
                              accepted + ")'.\n  Supply it on the command line:  --bios <path>   (or set it in "
                                         "game.toml).\n";
  // Must stop the test when the output is too short: the unsigned subtraction below would wrap
  // round and substr would throw.
  ASSERT_GE(err.size(), refusal.size());
  EXPECT_EQ(err.substr(err.size() - refusal.size()), refusal);
}

// No launch_choose_bios() call comes first here, and the text lists no profiles; tests that make
// the call before asking do see them. What that call leaves behind must therefore not carry over
// from one test to the next.
TEST_F(BiosChoice, AcceptedText) {
  EXPECT_EQ(launch_accepted_bios_text(), "(this build ships its own BIOS)");
  register_user_backend();
  PsxBiosDescriptor second = user_descriptor_;
  // Gives the second entry a size of its own: 1048576 bytes are listed as 1024 KB. The entries
  // appear in the order of registration.
  second.size = 1024 * 1024;
  std::strcpy(second.image_id, "SCPH-9999");
  PsxBiosBackend second_backend = user_backend_;
  second_backend.descriptor = &second;
  ASSERT_TRUE(psx_bios_backend_register(&second_backend));
  EXPECT_EQ(launch_accepted_bios_text(), "SCPH-7777 (512 KB), SCPH-9999 (1024 KB)");
}

// A player's image of a console BIOS this build has no backend for: the
// builder beside the executable (here the stand-in builder) makes one on
// first use, and the second launch finds it built.
TEST_F(BiosChoice, BuiltOnFirstUse) {
  const fs::path tc = exe_dir_ / "overlay_toolchain";
  fs::create_directories(tc / "python");
  // The stub stands where the Python interpreter is expected, so it runs in its place. The script
  // and the tool written below can be empty, as they merely have to exist.
  fs::create_symlink(TW_BINARY_DIR "/tools/bios_builder_stub/bios_builder_stub", tc / "python" / "python3");
  dir_.write("exe/overlay_toolchain/bios_module_build.py", "");
  dir_.write("exe/overlay_toolchain/tarnwheel-bios", "");
  const fs::path scph1001 = dir_.write("exe/bios/scph1001.bin", profile_image(1, kScph1001Crc));
  // The failing build needs a profile of its own: SCPH-1001 is in the cache by then and would be
  // found without running the builder.
  const fs::path scph5500 = dir_.write("exe/bios/scph5500.bin", profile_image(2, 0xFF3EEB8Cu));
  const std::string& profiles = kProfilesText;
  const std::string preparing =
      "Preparing your BIOS: SCPH-1001 is not part of this build, so it will be compiled from your own image now. This "
      "happens once and can take a minute; the game starts when it finishes.\n";

  fs::path got;
  std::string err = stderr_of([&] { got = launch_choose_bios(argv0(), false, "bios/scph1001.bin", "Tarnwheel"); });
  // The built module names itself SCPH1001 without the hyphen, so it is listed beside the profile
  // SCPH-1001 and not in place of it.
  EXPECT_EQ(launch_accepted_bios_text(), "SCPH1001 (512 KB), " + profiles);
  EXPECT_EQ(got, scph1001);
  EXPECT_NE(err.find(preparing), std::string::npos) << err;
  EXPECT_EQ(psx_bios_active_descriptor()->crc32, kScph1001Crc);
  EXPECT_FALSE(psx_bios_active_descriptor()->bundled);

  // The next launch (a fresh registry) finds the module in the cache.
  psx_bios_backend_registry_reset();
  err = stderr_of([&] { got = launch_choose_bios(argv0(), false, "bios/scph1001.bin", "Tarnwheel"); });
  EXPECT_EQ(got, scph1001);
  // The notice comes with a build, so its absence, together with the accepted path, shows that the
  // cached module was used.
  EXPECT_EQ(err.find("Preparing your BIOS"), std::string::npos) << err;

  // A builder that fails.
  ASSERT_EQ(setenv("BIOS_STUB_EXIT", "3", 1), 0);
  err = stderr_of([&] { got = launch_choose_bios(argv0(), false, scph5500.c_str(), "Tarnwheel"); });
  // Cleared before the checks, so the setting does not reach later builds in this process.
  unsetenv("BIOS_STUB_EXIT");
  EXPECT_TRUE(got.empty());
  EXPECT_NE(err.find("BIOS Not Prepared: Could not build a backend for this BIOS: bios_module_build.py exited 3 (see "
                     "log above)\n\nSee the log beside the executable. Clear the BIOS field to play on the bundled "
                     "OpenBIOS.\n"),
            std::string::npos)
      << err;

  // A compiled-in backend of a profile's name: that profile is not listed twice.
  psx_bios_backend_registry_reset();
  // The backend points at this descriptor, so renaming it before registration is enough. Its CRC
  // is still that of the pattern image, which shows that the list drops a profile by name and not
  // by contents.
  std::strcpy(user_descriptor_.image_id, "SCPH-5500");
  register_user_backend();
  EXPECT_EQ(launch_accepted_bios_text(),
            "SCPH-5500 (512 KB), SCPH-1001 (512 KB, built on first use), SCPH-5501 (512 KB, built on first use), "
            "SCPH-5552 (512 KB, built on first use)");
}

}  // namespace
