// The dispatch-miss ring and its target table, alias resolution, the
// function-entry hook's rings and trace, and game-entry detection with its
// effects on the real bus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

#include "core/bus_links.h"
#include "core/code_pages.h"
#include "bus_fixture.h"
#include "core/bios_hooks.h"
#include "core/dispatch_miss.h"

namespace {

// Feeds made-up program counters to the dispatch-miss recorder, the alias resolver and the
// function-entry hook, then reads back their rings and counters. All of that state is global, so
// each test starts with a reset. For the resolver, probe() plays the dispatcher: it accepts the
// addresses in g_accept and logs every query in g_probed, which makes the search order visible.
// The FunctionEntry tests add a real bus, and their enter() loads the registers the hook records
// before calling it.
std::set<uint32_t> g_accept;
std::vector<uint32_t> g_probed;
// The log only grows here, so a caller that compares it must clear g_probed first.
int probe(uint32_t pc) {
  g_probed.push_back(pc);
  return g_accept.count(pc) ? 1 : 0;
}

TEST(DispatchMiss, TargetsCountedAndRankedByCountThenPc) {
  psx_dispatch_miss_reset();
  const uint32_t seq[] = {0x00001000, 0x80002000, 0x00001000, 0xA0003000, 0x80002000, 0x00001000, 0x00000800};
  for (uint32_t pc : seq) psx_dispatch_alias_record(pc, pc | 0x80000000u, 0x1111, 0x801FFF00u, 7, 1);
  psx_dispatch_alias_record(0, 0, 0, 0, 0, 0);  // ringed but not counted
  // Seven records from the loop and the one with pc 0 make 8, while the zero pc is missing from
  // the four distinct targets.
  EXPECT_EQ(psx_dispatch_miss_count(), 8u);
  EXPECT_EQ(psx_dispatch_miss_distinct(), 4u);

  uint32_t pcs[8], paireds[8], origins[8];
  uint64_t counts[8];
  ASSERT_EQ(psx_dispatch_miss_top(pcs, paireds, counts, origins, 8), 4u) << "fewer present than asked";
  // Equal counts are ordered by the lower pc, so 0x800 comes before 0xA0003000, both seen once.
  const uint32_t want_pc[] = {0x00001000, 0x80002000, 0x00000800, 0xA0003000};
  const uint64_t want_count[] = {3, 2, 1, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(pcs[i], want_pc[i]) << i;
    EXPECT_EQ(counts[i], want_count[i]) << i;
    EXPECT_EQ(origins[i], 1u);
  }
  EXPECT_EQ(paireds[0], 0x80001000u);
  // Only the pc array is passed here: the other outputs are optional, and the limit of 2 cuts the
  // list after the highest ranks.
  EXPECT_EQ(psx_dispatch_miss_top(pcs, nullptr, nullptr, nullptr, 2), 2u);
  EXPECT_EQ(pcs[1], 0x80002000u);

  PsxDispatchMissRecord r{};
  // The index is the sequence number counted from 0, so 3 is the fourth element of seq.
  psx_dispatch_miss_get(&r, 3);
  EXPECT_EQ(r.seq, 3u);
  EXPECT_EQ(r.pc, 0xA0003000u);
  EXPECT_EQ(r.frame, 7u);
  EXPECT_STREQ(psx_dispatch_miss_origin_name(1), "bios");
  EXPECT_STREQ(psx_dispatch_miss_origin_name(0), "game");

  psx_dispatch_miss_reset();
  EXPECT_EQ(psx_dispatch_miss_count(), 0u);
  EXPECT_EQ(psx_dispatch_miss_distinct(), 0u);
  EXPECT_EQ(psx_dispatch_miss_top(pcs, nullptr, nullptr, nullptr, 8), 0u);
}

TEST(DispatchMiss, TableFullLeavesTargetsUncounted) {
  psx_dispatch_miss_reset();
  // Every pc is new and nonzero. The table holds 1024 targets, so the last 76 of the 1100 still
  // raise the total but get no entry.
  for (uint32_t i = 0; i < 1100; ++i) psx_dispatch_alias_record(0x80000000u + 4 * (i + 1), 0, 0, 0, 0, 0);
  EXPECT_EQ(psx_dispatch_miss_distinct(), 1024u);
  EXPECT_EQ(psx_dispatch_miss_count(), 1100u);
  psx_dispatch_miss_reset();
}

TEST(DispatchMiss, AliasResolveTriesSegmentsInOrder) {
  struct Case {
    uint32_t pc;
    std::vector<uint32_t> accept;
    uint32_t want;
    std::vector<uint32_t> probed;  // after the pc itself
  };
  const Case cases[] = {
      // KUSEG: only the KSEG0 and then the KSEG1 form.
      {0x00001000, {0xA0001000}, 0xA0001000, {0x80001000, 0xA0001000}},
      {0x00001000, {}, 0, {0x80001000, 0xA0001000}},
      // KSEG1: the physical address first, then KSEG0.
      {0xA0002000, {0x80002000}, 0x80002000, {0x00002000, 0x80002000}},
      {0xA0002000, {0x00002000, 0x80002000}, 0x00002000, {0x00002000}},
      // KSEG0: physical, then KSEG1.
      {0x80003000, {0xA0003000}, 0xA0003000, {0x00003000, 0xA0003000}},
  };
  for (const Case& c : cases) {
    // Reset per case, so the count below is 1 for a resolved alias and 0 for a failed one.
    psx_dispatch_miss_reset();
    g_accept = std::set<uint32_t>(c.accept.begin(), c.accept.end());
    g_probed.clear();
    EXPECT_EQ(psx_dispatch_alias_resolve(c.pc, probe, 1, 2, 3), c.want) << std::hex << c.pc;
    ASSERT_FALSE(g_probed.empty());
    // The first query is the pc itself and is left out of the comparison. In the first row
    // 0x00001000 and 0x80001000 are refused, then 0xA0001000 is accepted and the search ends.
    EXPECT_EQ(std::vector<uint32_t>(g_probed.begin() + 1, g_probed.end()), c.probed) << std::hex << c.pc;
    EXPECT_EQ(psx_dispatch_miss_count(), c.want ? 1u : 0u);
    if (c.want) {
      PsxDispatchMissRecord r{};
      psx_dispatch_miss_get(&r, 0);
      EXPECT_EQ(r.pc, c.pc);
      EXPECT_EQ(r.paired, c.want);
      EXPECT_EQ(r.origin, 0u);
    }
  }
  g_accept = {0x80004000};
  // A result of 0 covers several outcomes: the pc needs no alias, no alias was accepted, or there
  // is no probe function.
  EXPECT_EQ(psx_dispatch_alias_resolve(0x80004000, probe, 0, 0, 0), 0u) << "dispatchable as it is";
  EXPECT_EQ(psx_dispatch_alias_resolve(0x80004000, nullptr, 0, 0, 0), 0u);
  psx_dispatch_miss_reset();
}

TEST(FnTrace, ArmListAndEnvironment) {
  psx_dispatch_entry_reset();
  psx_dispatch_fntrace_arm(0x80010000u);
  psx_dispatch_fntrace_arm(0x80010000u);
  EXPECT_EQ(psx_dispatch_fntrace_armed_count(), 1u);
  // One slot is already taken, so 31 of these 40 fit in the list of 32 and the other nine are
  // dropped.
  for (uint32_t i = 0; i < 40; ++i) psx_dispatch_fntrace_arm(0x80020000u + 4 * i);
  EXPECT_EQ(psx_dispatch_fntrace_armed_count(), 32u);
  EXPECT_EQ(psx_dispatch_fntrace_armed_at(0), 0x80010000u);
  EXPECT_EQ(psx_dispatch_fntrace_armed_at(32), 0u);
  psx_dispatch_fntrace_disarm_all();
  EXPECT_EQ(psx_dispatch_fntrace_armed_count(), 0u);

  // Spaces, commas, semicolons and tabs all separate items. The unreadable word is skipped, ALL
  // takes no slot and the repeated address is armed once, which leaves two entries.
  setenv("TW_TEST_FNTRACE_ARM", " 0x80012345,junk;ALL\t0x80012345 077", 1);
  psx_dispatch_fntrace_arm_from_env("TW_TEST_FNTRACE_ARM");
  EXPECT_EQ(psx_dispatch_fntrace_armed_count(), 2u);
  EXPECT_EQ(psx_dispatch_fntrace_armed_at(0), 0x80012345u);
  EXPECT_EQ(psx_dispatch_fntrace_armed_at(1), 077u) << "C notation: a leading 0 is octal";
  // Trace-all is on: any entry is recorded.
  PsxCpuContext ctx{};
  // This pc is not in the armed list, so only trace-all can account for the record.
  psx_dispatch_on_function_entry(&ctx, 0x80099990u);
  EXPECT_EQ(psx_dispatch_fntrace_count(), 1u);
  psx_dispatch_fntrace_arm(0);
  psx_dispatch_on_function_entry(&ctx, 0x80099990u);
  EXPECT_EQ(psx_dispatch_fntrace_count(), 1u) << "clearing turns trace-all off";
  unsetenv("TW_TEST_FNTRACE_ARM");
}

class FunctionEntry : public coretest::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    psx_dispatch_entry_reset();
  }
  // The reverse of SetUp: the entry state is reset while the bus is still there.
  void TearDown() override {
    psx_dispatch_entry_reset();
    BusFixture::TearDown();
  }
  // Gives a0 a value derived from pc and s3 (register 19) a fixed one, so a trace record can be
  // checked field by field: pc 0x80010000 gives a0 0x80010001.
  void enter(uint32_t pc, uint32_t sp, uint32_t ra = 0x80011110u) {
    ctx.gpr[PSX_REG_SP] = sp;
    ctx.gpr[PSX_REG_RA] = ra;
    ctx.gpr[4] = pc ^ 1;
    ctx.gpr[19] = 0x5353;
    psx_dispatch_on_function_entry(&ctx, pc);
  }
};

TEST_F(FunctionEntry, TraceRecordsArmedPcsAndFreezesAfterAJumpToZero) {
  psx_dispatch_fntrace_arm(0x80010000u);
  psx_dispatch_fntrace_arm(0x00000000u + 0x20);  // inside the first 64 bytes
  enter(0x80010000u, 0x801FFF00u);
  enter(0x80010100u, 0x801FFF00u);  // not armed
  ASSERT_EQ(psx_dispatch_fntrace_count(), 1u);
  PsxFnTraceRecord r{};
  ASSERT_TRUE(psx_dispatch_fntrace_get(0, &r));
  EXPECT_EQ(r.target, 0x80010000u);
  EXPECT_EQ(r.a0, 0x80010001u);
  EXPECT_EQ(r.s3, 0x5353u);
  EXPECT_EQ(r.sp, 0x801FFF00u);

  enter(0x20, 0x801FFF00u);  // the freezing entry is still recorded
  EXPECT_EQ(psx_dispatch_fntrace_count(), 2u);
  EXPECT_TRUE(psx_dispatch_fntrace_frozen());
  // This pc is armed and was recorded before, so only the freeze can keep the count at 2.
  enter(0x80010000u, 0x801FFF00u);
  EXPECT_EQ(psx_dispatch_fntrace_count(), 2u) << "frozen";
  psx_dispatch_fntrace_clear();
  EXPECT_EQ(psx_dispatch_fntrace_count(), 0u);
}

TEST_F(FunctionEntry, RecentEntriesAndStackSwitches) {
  // The cell holds a pointer to a pointer: 0x108 leads to RAM offset 0x200, and the word there,
  // 0x80003000, is what the switch record reports as tcb.
  poke(0x108, 0x80000200u);  // current-TCB cell
  poke(0x200, 0x80003000u);
  enter(0x80010000u, 0x801FFF00u);  // first sp: remembered, nothing recorded
  EXPECT_EQ(psx_dispatch_stack_switch_count(), 0u);
  enter(0x80010100u, 0x801FF000u);  // same 64 KiB: no switch
  EXPECT_EQ(psx_dispatch_stack_switch_count(), 0u);
  enter(0x80010200u, 0x1F800300u, 0x80015550u);
  ASSERT_EQ(psx_dispatch_stack_switch_count(), 1u);
  const PsxStackSwitch s = psx_dispatch_stack_switch_at(0);
  // The second entry's sp, 0x801FF000, is not reported: the remembered value moves only when a
  // switch is recorded.
  EXPECT_EQ(s.prev_sp, 0x801FFF00u) << "the last sp that crossed 64 KiB";
  EXPECT_EQ(s.new_sp, 0x1F800300u);
  EXPECT_EQ(s.target, 0x80010200u);
  EXPECT_EQ(s.ra, 0x80015550u);
  EXPECT_EQ(s.tcb, 0x80003000u);
  // Unlike the trace, this ring takes entries without any armed pc, oldest at index 0.
  ASSERT_EQ(psx_dispatch_recent_count(), 3u);
  EXPECT_EQ(psx_dispatch_recent_at(1).pc, 0x80010100u);
  EXPECT_EQ(psx_dispatch_recent_at(2).sp, 0x1F800300u);
}

TEST_F(FunctionEntry, GameEntryAtTheEntryAddressClearsTheNullWords) {
  // Marks the four words that the game entry must clear with distinct values. The word at 0x10
  // lies just past them and must survive.
  for (uint32_t a = 0; a < 16; a += 4) poke(a, 0xCAFE0000u | a);
  poke(0x10, 0x12345678u);
  psx_dispatch_set_game_entry_pc(0x80010000u);
  EXPECT_FALSE(psx_dispatch_game_entered());
  EXPECT_TRUE(psx_bios_stop_armed) << "the interpreter hands the entry back";
  EXPECT_TRUE(psx_bios_stop_wanted(0xA0010000u)) << "any segment alias of the entry";
  EXPECT_FALSE(psx_bios_stop_wanted(0x80010004u));

  // One instruction past the entry must neither set the flag nor touch RAM.
  enter(0x80010004u, 0x801FFF00u);
  EXPECT_FALSE(psx_dispatch_game_entered());
  EXPECT_EQ(peek(0), 0xCAFE0000u);
  enter(0x00010000u, 0x801FFF00u);  // KUSEG alias of the entry
  EXPECT_TRUE(psx_dispatch_game_entered());
  ASSERT_NE(psx_bus_links.game_entered, nullptr);
  EXPECT_EQ(psx_bus_links.game_entered(), 1) << "the bus sees it";
  for (uint32_t a = 0; a < 16; a += 4) EXPECT_EQ(peek(a), 0u) << a;
  EXPECT_EQ(peek(0x10), 0x12345678u) << "only the first 16 bytes";
  // Once the game has been entered, the interpreter no longer has to stop at the entry address.
  EXPECT_FALSE(psx_bios_stop_wanted(0x80010000u));

  // Once per boot: a second pass leaves RAM alone.
  poke(0, 0x77u);
  enter(0x80010000u, 0x801FFF00u);
  EXPECT_EQ(peek(0), 0x77u);
  // A state load restores the flag.
  EXPECT_EQ(psx_dispatch_set_game_entered(0), 0);
  // The setter returns the flag as stored, with any nonzero input such as 5 reduced to 1.
  EXPECT_EQ(psx_dispatch_set_game_entered(5), 1);
  psx_dispatch_set_game_entry_pc(0x80010000u);
  EXPECT_FALSE(psx_dispatch_game_entered()) << "a new watch starts over";
}

TEST_F(FunctionEntry, NoWatchNoEntry) {
  enter(0x80010000u, 0x801FFF00u);
  EXPECT_FALSE(psx_dispatch_game_entered());
  // The value for no watch is not word aligned, so it cannot match a MIPS instruction address.
  EXPECT_EQ(psx_dispatch_game_entry_watch_pc(), 0xFFFFFFFFu);
}

}  // namespace
