// The backend registry: the built-in backend registered first, duplicates,
// the limit of eight, lookup, the bundled/user choice and activation; the
// built-in descriptor's identity and kernel anchors against the built ROM.
#include <gtest/gtest.h>

#include "core/bios_backend.h"
#include "core/bios_hooks.h"
#include "core/cpu_run.h"
#include "util/crc32.h"
#include "util/sha256.h"

#include <cstdio>
#include <vector>

namespace {

// Exercises the process-wide backend table by adding fake backends beside the built-in one,
// looking them up, activating them and running through them. The fake run functions execute no
// guest code. They store the addresses they receive in these globals, so a test can tell that a
// run call reached the active backend. The fixture resets the registry around each test, because
// registrations and the active backend outlive a test body. The last test recomputes the built-in
// descriptor's identity from the ROM file and skips if that file is absent.
uint32_t g_ran_pc = 0, g_ran_stop = 0;
void run_a(PsxCpuContext*, uint32_t pc) { g_ran_pc = pc; }
void run_until_a(PsxCpuContext*, uint32_t pc, uint32_t stop) {
  g_ran_pc = pc;
  g_ran_stop = stop;
}

// The empty initializer leaves the other fields zero, among them bundled, which is 1 in the
// built-in descriptor.
PsxBiosDescriptor user_descriptor() {
  PsxBiosDescriptor d{};
  d.kbless_ram_lo = 0x600;
  d.kbless_ram_hi = 0x700;
  d.deliver_event_ret = 0x1234;
  d.crc32 = 0xABCDEF01u;
  d.size = 0x80000;
  std::snprintf(d.image_id, sizeof d.image_id, "USERBIOS");
  return d;
}
PsxBiosDescriptor g_user_desc = user_descriptor();
// The rows meet at 0x640 and together span 0x600 to 0x700, the same range as kbless_ram_lo to
// kbless_ram_hi above. The 2 in g_user must follow the number of rows.
const uint32_t g_functions[2][3] = {{0x600, 0x600, 0x640}, {0x640, 0x640, 0x700}};
PsxBiosBackend g_user = {&g_user_desc, run_a, run_until_a, g_functions, 2, nullptr, 0};

class BiosBackend : public ::testing::Test {
 protected:
  void SetUp() override { psx_bios_backend_registry_reset(); }
  // Activation leaves the entry hook installed and the stop armed, so resetting the registry is
  // not enough. The hook is cleared before the stop state is refreshed.
  void TearDown() override {
    psx_bios_backend_registry_reset();
    psx_bios_use_builtin_backend();
    psx_bios_entry_hook = nullptr;
    psx_bios_stop_refresh();
  }
};

TEST_F(BiosBackend, BuiltinFirstThenUserBackends) {
  EXPECT_EQ(psx_bios_backend_count(), 1u);
  const PsxBiosBackend* b = psx_bios_backend_bundled();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b, psx_bios_builtin_backend());
  EXPECT_STREQ(b->descriptor->image_id, "TWBOOTROM");
  EXPECT_EQ(b->descriptor->bundled, 1);
  EXPECT_EQ(b->descriptor->shell_entry_phys, 0x30000u) << "the boot ROM runs its shell from RAM at 0x30000";
  EXPECT_EQ(b->patch_range_count, 0u);
  EXPECT_FALSE(psx_bios_backend_have_user());
  EXPECT_EQ(psx_bios_backend_find("TWBOOTROM"), b);
  EXPECT_EQ(psx_bios_backend_find("USERBIOS"), nullptr);

  EXPECT_TRUE(psx_bios_backend_register(&g_user));
  // Repeating a pointer reports success but takes no second slot: the count below is 2, not 3.
  EXPECT_TRUE(psx_bios_backend_register(&g_user)) << "already registered";
  EXPECT_EQ(psx_bios_backend_count(), 2u);
  EXPECT_TRUE(psx_bios_backend_have_user());
  EXPECT_EQ(psx_bios_backend_find("USERBIOS"), &g_user);
  EXPECT_EQ(psx_bios_backend_bundled(), b) << "the bundled one stays the choice for the built-in image";

  EXPECT_FALSE(psx_bios_backend_register(nullptr));
  static PsxBiosBackend no_descriptor{};
  EXPECT_FALSE(psx_bios_backend_register(&no_descriptor));

  // Entries are told apart by backend address, not by image id: six backends share one descriptor
  // and still fill six slots, 2 + 6 = 8. The array is static because the registry hands back the
  // registered pointers and is not reset until TearDown.
  static PsxBiosBackend more[7];
  for (int i = 0; i < 6; ++i) {
    more[i].descriptor = &g_user_desc;
    EXPECT_TRUE(psx_bios_backend_register(&more[i])) << i;
  }
  EXPECT_EQ(psx_bios_backend_count(), 8u);
  more[6].descriptor = &g_user_desc;
  EXPECT_FALSE(psx_bios_backend_register(&more[6])) << "a ninth backend";
  EXPECT_EQ(psx_bios_backend_count(), 8u);
}

TEST_F(BiosBackend, ActivationRunsTheBackendAndResetsHleOptions) {
  EXPECT_FALSE(psx_bios_backend_activate(nullptr));
  // SetUp has emptied the registry of user backends, so this also shows that activation does not
  // need a prior registration.
  ASSERT_TRUE(psx_bios_backend_activate(&g_user));
  // Switched on here so that the check after the next activation can show it going back to off.
  psx_bios_hle_configure(1, 0);
  EXPECT_TRUE(psx_bios_hle_calls_enabled());
  EXPECT_EQ(psx_bios_active_descriptor()->deliver_event_ret, 0x1234u);
  EXPECT_STREQ(psx_bios_active_descriptor()->image_id, "USERBIOS");

  PsxCpuContext ctx{};
  psx_bios_run(&ctx, 0x80010000u);
  EXPECT_EQ(g_ran_pc, 0x80010000u);
  psx_bios_run_until(&ctx, 0x80020000u, 0x80020100u);
  EXPECT_EQ(g_ran_stop, 0x80020100u);

  // Another activation: its descriptor, HLE back to off, the hook still there
  // for the call ring and the character output.
  ASSERT_TRUE(psx_bios_backend_activate(psx_bios_backend_bundled()));
  EXPECT_FALSE(psx_bios_hle_calls_enabled());
  EXPECT_STREQ(psx_bios_active_descriptor()->image_id, "TWBOOTROM");
  EXPECT_EQ(psx_bios_backend_active(), psx_bios_builtin_backend());
  EXPECT_EQ(psx_bios_entry_hook, psx_bios_hle_call_hook);
  EXPECT_TRUE(psx_bios_stop_armed);
}

TEST_F(BiosBackend, BuiltinIdentityIsThatOfTheBuiltBootRom) {
  const char* rom = TW_BINARY_DIR "/guest/bootrom/bootrom.rom";
  std::vector<uint8_t> image;
  if (FILE* f = std::fopen(rom, "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) image.insert(image.end(), buf, buf + n);
    std::fclose(f);
  }
  if (image.empty()) GTEST_SKIP() << "boot ROM not built: " << rom;
  const PsxBiosDescriptor* d = psx_bios_builtin_backend()->descriptor;
  EXPECT_EQ(d->size, image.size());
  EXPECT_EQ(d->crc32, crc32_compute(image.data(), image.size()));
  uint32_t sum = 0;
  // Adds the image up as little-endian words, wrapping at 32 bits: bytes 01 02 03 80 count as
  // 0x80030201. The cast on the top byte avoids shifting a set bit into the sign of an int.
  for (size_t i = 0; i + 4 <= image.size(); i += 4)
    sum += image[i] | image[i + 1] << 8 | image[i + 2] << 16 | static_cast<uint32_t>(image[i + 3]) << 24;
  EXPECT_EQ(d->image_wordsum, sum);
  uint8_t digest[32];
  sha256_digest(image.data(), image.size(), digest);
  // Room for 64 digits and a terminator. Each snprintf writes two digits and a zero that the next
  // one overwrites.
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_STREQ(d->sha256, hex);

  // The kernel anchors: the callback routine the kernel copies to low RAM
  // is the kernel-copy window, with its source in the image, and its return
  // point (lw ra after the jalr) the DeliverEvent anchor.
  ASSERT_EQ(d->kbless_ram_hi - d->kbless_ram_lo, 32u);
  // An assertion that ends the test, since word() indexes the image without a bounds check.
  ASSERT_LE(d->kbless_rom_off + 32, image.size());
  auto word = [&](uint32_t off) {
    return image[off] | image[off + 1] << 8 | image[off + 2] << 16 | static_cast<uint32_t>(image[off + 3]) << 24;
  };
  EXPECT_EQ(word(d->kbless_rom_off + 8), 0x0080F809u) << "jalr a0";
  // A MIPS jalr returns past its delay slot: the jalr at offset 8 has its slot at 12 and returns
  // to 16, here as a KSEG0 address.
  EXPECT_EQ(d->deliver_event_ret, 0x80000000u + d->kbless_ram_lo + 16);
  EXPECT_EQ(word(d->kbless_rom_off + 16), 0x8FBF0014u) << "lw ra,20(sp) at the anchor";
}

}  // namespace
