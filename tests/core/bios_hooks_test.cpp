// The BIOS call hook against a small fake kernel: the event control block
// functions carried out natively, their cycle charges, the call ring with its
// merging of repeated calls, boot skip and the kernel's character output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/bus.h"
#include "bus_fixture.h"
#include "core/bios_backend.h"
#include "core/bios_hooks.h"
#include "core/dispatch.h"
#include "core/dispatch_miss.h"
#include "core/interp.h"
#include "core_test_support.h"

namespace {

using coretest::GuestMemory;

// Block i starts at kTable + i * 28, so block 2 is at 0x80001038. The handles the guest sees are
// 0xF1000000 plus the same index.
constexpr uint32_t kTable = 0x80001000u;  // EvCB table in RAM
constexpr uint32_t kEvcbCount = 4;
constexpr uint32_t kAnchor = 0xBFC0ABC0u;  // return anchor inside DeliverEvent
// The shell entry is a physical address, and the boot skip test passes it to the hook in this
// form, without segment bits.
constexpr uint32_t kShell = 0x30000u;

// One request to the fake backend. The ra value has to be captured while the call is made, because
// the hook puts the caller's ra back before it returns.
struct RunUntilCall {
  uint32_t pc, stop, ra;
};
// The recorder is a global because the backend takes plain function pointers with no user
// argument. SetUp empties it, so each test sees its own calls.
std::vector<RunUntilCall> g_run_until;

void fake_run(PsxCpuContext*, uint32_t) {}
void fake_run_until(PsxCpuContext* ctx, uint32_t pc, uint32_t stop) {
  g_run_until.push_back({pc, stop, ctx->gpr[PSX_REG_RA]});
  ctx->gpr[4] = 0xDEAD;  // a callback clobbers its arguments
}

// Fields not set here stay zero from the value initialisation. A zero anchor means the BIOS image
// does not offer that feature, which is how g_desc_bare gets neither native calls nor boot skip.
PsxBiosDescriptor make_descriptor(uint32_t deliver_anchor, uint32_t shell) {
  PsxBiosDescriptor d{};
  d.shell_entry_phys = shell;
  d.deliver_event_ret = deliver_anchor;
  d.size = 0x80000;
  std::snprintf(d.image_id, sizeof d.image_id, "TESTBIOS");
  return d;
}

PsxBiosDescriptor g_desc_full = make_descriptor(kAnchor, kShell);
PsxBiosDescriptor g_desc_bare = make_descriptor(0, 0);
PsxBiosBackend g_full = {&g_desc_full, fake_run, fake_run_until, nullptr, 0, nullptr, 0};
PsxBiosBackend g_bare = {&g_desc_bare, fake_run, fake_run_until, nullptr, 0, nullptr, 0};

// Puts the hook on top of fake guest memory and a backend whose run functions execute nothing.
// Native event functions therefore act on mem alone, and a callback shows up as an entry in
// g_run_until.
class BiosHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything else runs, so that TearDown can put back the values that were there
    // before this fixture.
    saved_ram_ = psx_ram_base;
    saved_mask_ = psx_ram_mask;
    coretest::reset_timing_state();
    coretest::init_context(&ctx, &mem);
    psx_dispatch_entry_reset();
    psx_bios_backend_registry_reset();
    ASSERT_TRUE(psx_bios_backend_register(&g_full));
    ASSERT_TRUE(psx_bios_backend_activate(&g_full));
    // This has to follow the activation, which resets the options. The first argument asks for
    // native calls and the second for boot skip.
    psx_bios_hle_configure(1, 1);
    g_run_until.clear();
    // The hook finds the table through two words in low memory: its address at 0x120 and its size
    // in bytes at 0x124. Four blocks of 28 bytes make 112.
    mem.wr32(0x120, kTable);
    mem.wr32(0x124, kEvcbCount * 28);
  }
  void TearDown() override {
    psx_bios_backend_registry_reset();
    // The hook is a global pointer that outlives the fixture, so it is cleared here and a later
    // test starts without it.
    psx_bios_entry_hook = nullptr;
    psx_bios_stop_refresh();
    psx_ram_base = saved_ram_;  // the fake RAM goes away with the fixture
    psx_ram_mask = saved_mask_;
  }
  // The field argument is a byte offset: 0 is the class, 4 the status, 8 the spec, 12 the mode and
  // 16 the callback address.
  uint32_t evcb(uint32_t i, uint32_t field) { return mem.rd32(kTable + i * 28 + field); }
  void set_evcb(uint32_t i, uint32_t cls, uint32_t status, uint32_t spec, uint32_t mode, uint32_t fn) {
    const uint32_t e = kTable + i * 28;
    mem.wr32(e, cls);
    mem.wr32(e + 4, status);
    mem.wr32(e + 8, spec);
    mem.wr32(e + 12, mode);
    mem.wr32(e + 16, fn);
  }
  // Calls B0h function fn; returns the hook's answer, the charge in *cycles.
  int call(uint32_t vec, uint32_t fn, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0,
           uint64_t* cycles = nullptr) {
    // The function number travels in register 9 and the arguments in registers 4 to 7, as in a
    // guest call through one of the BIOS vectors.
    ctx.gpr[9] = fn;
    ctx.gpr[4] = a0;
    ctx.gpr[5] = a1;
    ctx.gpr[6] = a2;
    ctx.gpr[7] = a3;
    // A marker in the result register: a test that expects 0 or 1 there can pass only if the hook
    // wrote the value.
    ctx.gpr[2] = 0x5555;
    ctx.gpr[PSX_REG_RA] = 0x80012340u;
    // The charge is taken as a difference of the guest clock, so cycles from earlier calls in the
    // same test do not count.
    const uint64_t before = psx_sched_now();
    // The answer is 1 when the hook has dealt with the call and 0 when the BIOS code still has to
    // run.
    const int r = psx_bios_entry_hook(&ctx, vec);
    if (cycles) *cycles = psx_sched_now() - before;
    return r;
  }
  PsxHleCallRecord last_record() {
    PsxHleCallRecord r{};
    // The newest record has index count - 1. If the lookup fails, the test is marked as failed and
    // a zeroed record comes back.
    EXPECT_TRUE(psx_bios_hle_log_get(psx_bios_hle_log_count() - 1, &r));
    return r;
  }

  GuestMemory mem;
  PsxCpuContext ctx{};
  uint8_t* saved_ram_ = nullptr;
  uint32_t saved_mask_ = 0;
};

// The four outputs are native calls on, boot skip on, a notice that native calls are unavailable,
// and a notice that boot skip is. The last row shows that keeping the intro does not cancel an
// explicit skip request: without a shell anchor it still yields the notice.
TEST(BiosHleOptions, ResolveTable) {
  struct Case {
    int32_t in[6];
    int32_t out[4];
  };
  // in: hle requested, keep intro, boot skip requested, DeliverEvent anchor,
  // shell anchor, boot skip permitted.
  const Case cases[] = {
      {{0, 0, 0, 1, 1, 1}, {0, 0, 0, 0}},
      {{1, 0, 0, 1, 1, 1}, {1, 1, 0, 0}},  // HLE brings boot skip along
      {{1, 1, 0, 1, 1, 1}, {1, 0, 0, 0}},  // unless the intro is kept
      {{1, 0, 0, 0, 1, 1}, {0, 1, 1, 0}},  // no DeliverEvent anchor
      {{1, 0, 0, 1, 0, 1}, {1, 0, 0, 1}},  // no shell anchor
      {{0, 0, 1, 0, 1, 1}, {0, 1, 0, 0}},
      {{0, 0, 1, 0, 1, 0}, {0, 0, 0, 0}},  // not permitted: nothing, no notice
      {{0, 1, 1, 0, 0, 1}, {0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    // Filled with 9, which is no valid output, so a value the resolver leaves unwritten fails the
    // comparison.
    int32_t out[4] = {9, 9, 9, 9};
    psx_bios_hle_resolve_options(out, c.in);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(out[i], c.out[i]) << "case " << (&c - cases) << " output " << i;
  }
}

TEST_F(BiosHooks, WithoutDeliverEventAnchorTheModeStaysLle) {
  ASSERT_TRUE(psx_bios_backend_activate(&g_bare));
  EXPECT_FALSE(psx_bios_hle_calls_enabled());
  // Both features are requested again, and both stay off because g_desc_bare has zero for both
  // anchors.
  psx_bios_hle_configure(1, 1);
  EXPECT_FALSE(psx_bios_hle_calls_enabled());
  EXPECT_FALSE(psx_bios_boot_skip_enabled());
  EXPECT_STREQ(psx_bios_mode_name(), "LLE (recompiled BIOS)");
  EXPECT_EQ(call(0xB0, 8, 1, 2, 0x2000, 0), 0);  // OpenEvent runs in the BIOS
  EXPECT_EQ(last_record().route, PSX_HLE_ROUTE_BIOS);

  ASSERT_TRUE(psx_bios_backend_activate(&g_full));
  EXPECT_FALSE(psx_bios_hle_calls_enabled()) << "activation resets the options";
  psx_bios_hle_configure(1, 0);
  EXPECT_STREQ(psx_bios_mode_name(), "HLE (LLE fallback)");
}

// The charge is 6 cycles for each block looked at plus 40. Taking block 0 costs 46, passing blocks
// 0 and 1 to take block 2 costs 58, and searching all four in vain costs 64.
TEST_F(BiosHooks, OpenEventFillsFreeBlocksThenReportsFull) {
  set_evcb(1, 0x11, 0x2000, 0, 0, 0);  // in use
  uint64_t cycles = 0;
  ASSERT_EQ(call(0xB0, 8, 0xF0000009u, 0x20, 0x2000, 0x80020000u, &cycles), 1);
  EXPECT_EQ(ctx.gpr[2], 0xF1000000u);
  EXPECT_EQ(cycles, 1u * 6 + 40);
  EXPECT_EQ(evcb(0, 0), 0xF0000009u);
  // A new event starts disabled, with status 0x1000. The status is not an argument, so the spec in
  // a1 lands at offset 8 and not at 4.
  EXPECT_EQ(evcb(0, 4), 0x1000u);
  EXPECT_EQ(evcb(0, 8), 0x20u);
  EXPECT_EQ(evcb(0, 12), 0x2000u);
  EXPECT_EQ(evcb(0, 16), 0x80020000u);

  ASSERT_EQ(call(0xB0, 8, 5, 6, 0x1000, 0, &cycles), 1);
  EXPECT_EQ(ctx.gpr[2], 0xF1000002u) << "skips the block in use";
  EXPECT_EQ(cycles, 3u * 6 + 40);
  ASSERT_EQ(call(0xB0, 8, 7, 8, 0x1000, 0), 1);
  EXPECT_EQ(ctx.gpr[2], 0xF1000003u);

  ASSERT_EQ(call(0xB0, 8, 9, 9, 0x1000, 0, &cycles), 1);
  EXPECT_EQ(ctx.gpr[2], 0xFFFFFFFFu);
  EXPECT_EQ(cycles, kEvcbCount * 6 + 40);
  // A full table is a valid answer and not a reason to fall back: the call is still logged as
  // carried out natively, with the result 0xFFFFFFFF.
  const PsxHleCallRecord r = last_record();
  EXPECT_EQ(r.vec, 0xB0u);
  EXPECT_EQ(r.fn, 8u);
  EXPECT_EQ(r.v0, 0xFFFFFFFFu);
  EXPECT_EQ(r.route, PSX_HLE_ROUTE_HLE);
}

// A block takes part if its class and spec match and its status is 0x2000, enabled. Its mode then
// decides: 0x2000 sets the status to 0x4000, ready, and 0x1000 runs the callback.
TEST_F(BiosHooks, DeliverEventMarksAndCallsBack) {
  set_evcb(0, 0xF0000001u, 0x2000, 0x20, 0x2000, 0);            // mark: becomes ready
  set_evcb(1, 0xF0000001u, 0x2000, 0x20, 0x1000, 0x80030000u);  // callback
  set_evcb(2, 0xF0000001u, 0x1000, 0x20, 0x2000, 0);            // disabled: untouched
  set_evcb(3, 0xF0000001u, 0x2000, 0x40, 0x2000, 0);            // other spec
  uint64_t cycles = 0;
  ASSERT_EQ(call(0xB0, 7, 0xF0000001u, 0x20, 0, 0, &cycles), 1);
  EXPECT_EQ(ctx.gpr[2], 0u);
  // The whole table is charged whether blocks match or not: 4 * 12 + 36 = 84 cycles. The fake
  // callback adds nothing, since it does not advance the clock.
  EXPECT_EQ(cycles, kEvcbCount * 12 + 36);
  EXPECT_EQ(evcb(0, 4), 0x4000u);
  EXPECT_EQ(evcb(2, 4), 0x1000u);
  EXPECT_EQ(evcb(3, 4), 0x2000u);
  ASSERT_EQ(g_run_until.size(), 1u);
  EXPECT_EQ(g_run_until[0].pc, 0x80030000u);
  EXPECT_EQ(g_run_until[0].stop, kAnchor);
  // The return address equals the stop address, so the callback's ordinary return ends the nested
  // run.
  EXPECT_EQ(g_run_until[0].ra, kAnchor);
  EXPECT_EQ(ctx.gpr[PSX_REG_RA], 0x80012340u) << "ra restored after the callback";
}

TEST_F(BiosHooks, DeliverEventWithoutMatchStillCharges) {
  uint64_t cycles = 0;
  ASSERT_EQ(call(0xB0, 7, 0xF0000001u, 0x20, 0, 0, &cycles), 1);
  EXPECT_EQ(ctx.gpr[2], 0u);
  EXPECT_EQ(cycles, kEvcbCount * 12 + 36);
  EXPECT_TRUE(g_run_until.empty());
}

TEST_F(BiosHooks, TestEnableDisableClose) {
  set_evcb(2, 1, 0x4000, 2, 0x2000, 0);
  uint64_t cycles = 0;
  // Testing a ready event uses it up: the result is 1 and the status falls back to 0x2000, so the
  // same test made again gives 0.
  ASSERT_EQ(call(0xB0, 11, 0xF1000002u, 0, 0, 0, &cycles), 1);
  EXPECT_EQ(ctx.gpr[2], 1u);
  EXPECT_EQ(evcb(2, 4), 0x2000u) << "ready becomes enabled";
  EXPECT_EQ(cycles, 40u);
  ASSERT_EQ(call(0xB0, 11, 0xF1000002u), 1);
  EXPECT_EQ(ctx.gpr[2], 0u);

  ASSERT_EQ(call(0xB0, 13, 0xF1000002u), 1);  // DisableEvent
  EXPECT_EQ(evcb(2, 4), 0x1000u);
  ASSERT_EQ(call(0xB0, 12, 0xF1000002u), 1);  // EnableEvent
  EXPECT_EQ(evcb(2, 4), 0x2000u);
  ASSERT_EQ(call(0xB0, 12, 0xF1000001u), 1);  // a free block stays free
  EXPECT_EQ(evcb(1, 4), 0u);
  // The result is 1 even though the free block was left alone.
  EXPECT_EQ(ctx.gpr[2], 1u);
  ASSERT_EQ(call(0xB0, 9, 0xF1000002u, 0, 0, 0, &cycles), 1);  // CloseEvent
  EXPECT_EQ(evcb(2, 4), 0u);
  EXPECT_EQ(cycles, 36u);

  EXPECT_EQ(call(0xB0, 10, 0xF1000002u), 0) << "WaitEvent runs in the BIOS";
  EXPECT_EQ(last_record().route, PSX_HLE_ROUTE_BIOS);
  // The logged result is 0 and not the 0x5555 marker, because a call handed to the BIOS has no
  // result yet when it is recorded.
  EXPECT_EQ(last_record().v0, 0u);
}

TEST_F(BiosHooks, AbsentOrOversizedTableRunsInTheBios) {
  // The sizes stand for no table, one byte less than a single block, and 4097 blocks (4097 * 28 =
  // 0x1C01C).
  for (uint32_t size : {0u, 27u, 0x1C01Cu}) {
    mem.wr32(0x124, size);
    EXPECT_EQ(call(0xB0, 8, 1, 2, 3, 4), 0) << size;
  }
  // The size is now good for one block, so the zero address alone causes the refusal.
  mem.wr32(0x124, 28);
  mem.wr32(0x120, 0);
  EXPECT_EQ(call(0xB0, 11, 0xF1000000u), 0);
}

TEST_F(BiosHooks, RepeatedPollsMergeIntoOneRecord) {
  set_evcb(0, 1, 0x2000, 2, 0x2000, 0);
  const uint64_t before = psx_bios_hle_log_count();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(call(0xB0, 11, 0xF1000000u), 1);
  EXPECT_EQ(psx_bios_hle_log_count(), before + 1);
  PsxHleCallRecord r = last_record();
  EXPECT_EQ(r.repeat, 50u);
  // The two stamps belong to the first and the last of the 50 calls, so 49 charges of 40 cycles
  // lie between them.
  EXPECT_EQ(r.cycle_last - r.cycle, 49u * 40);
  // A different result breaks the run; the old record is still found among
  // the newest eight.
  mem.wr32(kTable + 4, 0x4000);
  ASSERT_EQ(call(0xB0, 11, 0xF1000000u), 1);
  ASSERT_EQ(call(0xB0, 11, 0xF1000000u), 1);
  // The first call returns 1 and opens a new record. It also sets the status back to 0x2000, so
  // the second returns 0 and joins the older record, whose repeat count goes from 50 to 51.
  EXPECT_EQ(psx_bios_hle_log_count(), before + 2);
  EXPECT_EQ(last_record().v0, 1u);
  ASSERT_TRUE(psx_bios_hle_log_get(before, &r));
  EXPECT_EQ(r.repeat, 51u);
  EXPECT_FALSE(psx_bios_hle_log_get(psx_bios_hle_log_count(), &r));
}

TEST_F(BiosHooks, A0AndC0CallsAreLoggedAndRunInTheBios) {
  EXPECT_EQ(call(0xA0, 0x13, 1, 2, 3, 4), 0);
  PsxHleCallRecord r = last_record();
  EXPECT_EQ(r.vec, 0xA0u);
  EXPECT_EQ(r.fn, 0x13u);
  EXPECT_EQ(r.a0, 1u);
  EXPECT_EQ(r.a3, 4u);
  EXPECT_EQ(r.ra, 0x80012340u);
  EXPECT_EQ(r.route, PSX_HLE_ROUTE_BIOS);
  EXPECT_EQ(call(0xC0, 0x07), 0);
  EXPECT_EQ(last_record().vec, 0xC0u);
  const uint64_t n = psx_bios_hle_log_count();
  EXPECT_EQ(call(0x1234, 0), 0) << "other addresses are not logged";
  EXPECT_EQ(psx_bios_hle_log_count(), n);
}

TEST_F(BiosHooks, BootSkipFiresOnce) {
  ASSERT_TRUE(psx_bios_boot_skip_enabled());
  // 0x80030000 is the cached-segment address of kShell. A stop there is wanted while the skip is
  // pending and is dropped once it has fired.
  EXPECT_TRUE(psx_bios_stop_wanted(0x80030000u));
  ASSERT_EQ(call(kShell, 0), 1);
  EXPECT_EQ(ctx.gpr[2], 0u);
  const PsxHleCallRecord r = last_record();
  EXPECT_EQ(r.vec, kShell);
  EXPECT_EQ(r.route, PSX_HLE_ROUTE_BOOT_SKIP);
  EXPECT_FALSE(psx_bios_stop_wanted(0x80030000u));
  EXPECT_EQ(call(kShell, 0), 0) << "the second entry runs the shell";

  psx_bios_hle_configure(0, 1);  // a new configuration may skip again, before the game
  psx_dispatch_set_game_entry_pc(0x80010000u);
  psx_dispatch_set_game_entered(1);
  EXPECT_FALSE(psx_bios_boot_skip_pending());
  EXPECT_EQ(call(kShell, 0), 0) << "never once the game runs";
  // Entering the game only holds the skip back and does not use it up, so it is pending again once
  // the flag is cleared.
  psx_dispatch_set_game_entered(0);
  EXPECT_TRUE(psx_bios_boot_skip_pending());
  EXPECT_EQ(call(kShell, 0), 1);
}

TEST_F(BiosHooks, CharacterOutputReachesTheTtyWithAnyBios) {
  for (const PsxBiosBackend* b : {&g_bare, &g_full}) {
    // Activation resets the options and no configure call follows, so both rounds run with native
    // event calls off.
    ASSERT_TRUE(psx_bios_backend_activate(b));
    uint64_t before = 0;
    // With no buffer and a length of zero, the dump just reports the running total of characters.
    psx_bus_tty_dump(nullptr, 0, &before);
    ASSERT_EQ(call(0xA0, 0x3C, 'h'), 1);
    // Only the low byte counts: 0x169 is printed and returned as 'i', 0x69.
    ASSERT_EQ(call(0xB0, 0x3D, 0x100 | 'i'), 1);
    EXPECT_EQ(ctx.gpr[2], static_cast<uint32_t>('i'));
    ASSERT_EQ(call(0xB0, 0x3C, 'x'), 0) << "B0h:3Ch is not character output";
    char buf[2];
    uint64_t after = 0;
    ASSERT_EQ(psx_bus_tty_dump(buf, 2, &after), 2u);
    EXPECT_EQ(after, before + 2);
    EXPECT_EQ(std::string(buf, 2), "hi");
    EXPECT_EQ(last_record().route, PSX_HLE_ROUTE_BIOS);
  }
  // Ends the line that the two rounds of "hi" left open.
  psx_bus_tty_putc('\n');
}

}  // namespace

namespace {

// DeliverEvent's callback runs as guest code on the real bus through the
// dispatch loop and the interpreter, and comes back at the anchor.
PsxBiosDescriptor g_desc_loop = make_descriptor(0x80031000u, 0);
// This backend uses the real dispatch functions, so the anchor at 0x80031000 has to stop a loop
// that is running guest code.
PsxBiosBackend g_loop = {&g_desc_loop, psx_bios_dispatch, psx_bios_dispatch_until, nullptr, 0, nullptr, 0};

class BiosHooksOnBus : public coretest::BusFixture {
 protected:
  void TearDown() override {
    psx_bios_backend_registry_reset();
    psx_bios_entry_hook = nullptr;
    psx_bios_stop_refresh();
    // The base class is torn down last, after the registry and the hook have let go of the bus it
    // provides.
    BusFixture::TearDown();
  }
};

TEST_F(BiosHooksOnBus, DeliverEventCallbackRunsAsGuestCode) {
  psx_interp_init();
  psx_dispatch_init();
  psx_dispatch_entry_reset();
  psx_bios_backend_registry_reset();
  ASSERT_TRUE(psx_bios_backend_activate(&g_loop));
  psx_bios_hle_configure(1, 0);
  ASSERT_TRUE(psx_bios_hle_calls_enabled());
  // Callback: *(u32 *)0x80040000 = a0 + 1; return.
  const uint32_t code[] = {0x3C088004u, 0x24890001u, 0xAD090000u, 0x03E00008u, 0x00000000u};
  for (uint32_t i = 0; i < 5; ++i) poke(0x80030000u + 4 * i, code[i]);
  poke(0x120, kTable);
  // The table has two blocks and only the second is filled in, so the hook has to go past the
  // first to find the match.
  poke(0x124, 2 * 28);
  const uint32_t e = kTable + 28;  // the second block
  poke(e, 0xF0000003u);
  poke(e + 4, 0x2000);
  poke(e + 8, 0x40);
  poke(e + 12, 0x1000);
  poke(e + 16, 0x80030000u);

  ctx.gpr[9] = 7;
  ctx.gpr[4] = 0xF0000003u;
  ctx.gpr[5] = 0x40;
  ctx.gpr[PSX_REG_RA] = 0x80012340u;
  // The callback runs on the caller's context, so the stack pointer gets a known value here and
  // must hold it again afterwards.
  ctx.gpr[PSX_REG_SP] = 0x801FFF00u;
  ASSERT_EQ(psx_bios_entry_hook(&ctx, 0xB0), 1);
  EXPECT_EQ(peek(0x80040000u), 0xF0000004u) << "the callback ran with the event's class in a0";
  EXPECT_EQ(ctx.gpr[2], 0u);
  EXPECT_EQ(ctx.gpr[PSX_REG_RA], 0x80012340u);
  EXPECT_EQ(ctx.gpr[PSX_REG_SP], 0x801FFF00u);
}

}  // namespace
