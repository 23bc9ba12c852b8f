// Interpreter throughput on CPU-bound guest loops run through the runtime
// dispatcher, with diagnostics off. Reported: guest instructions per second
// and the ratio to the console's 33.8688 MHz clock (counter "x_console").
// Each loop runs with the run loop's fast path (argument 1) and with every
// instruction through the general executor (argument 0), so one run shows
// the ratio between them even on a busy host.
//
// Poll loops whose count unoptimised code keeps on the stack
// (callgrind_frames.sh, a frame, start-up excluded): padpoll 14.31 -> 0.88 M,
// its JOY_STAT waits passed in one step up to a margin before the serial
// port's next event, the count's word stored once with the last round's
// value; gpupoll 6.82 -> 6.83 M (its GPUSTAT polls mostly find the GPU ready
// at the first read: what remains is the program's own stack traffic, its
// I/O accesses at about 550 host instructions a load, and the drawing).
// demo 1.99 -> 1.99 M, cpuload 2.86 -> 2.86 M, idleloop 0.14 -> 0.14 M; whole
// runs: cputest 21.0 -> 21.0 M, iopoll 130.9 -> 130.8 M. Tried and dropped:
// the runs of seen words kept across a call out that left the cache tags and
// the executed filter alone (gpupoll -0.09 M, padpoll -0.01 M, iopoll
// +18.9 M).
// Then: GPUSTAT polls passed while the GPU draws, up to the drawing's end (a
// loop's rounds end a margin before it), and an I/O store, or an I/O load
// inside a watched loop of ten words or more, keeping the fetch checks (seen
// runs, block stamps) when the cache tags, the executed filter and the
// interrupt poll stayed put: gpupoll 6.89 -> 4.97 M, padpoll 0.88 -> 0.79 M;
// demo 1.99 -> 1.99 M, cpuload 2.86 -> 2.86 M, idleloop 0.14 -> 0.14 M; whole
// runs: cputest 21.0 -> 21.1 M, iopoll 130.8 -> 131.3 M. The same kept for
// every I/O load: iopoll 148.7 M (the segments after a kept stamp cost more
// than the words' own checks in its short waits).
//
// CPU-bound stretches left to the lanes (callgrind_frames.sh, a frame,
// start-up excluded, in the order taken): the deadline cap 16 -> 256 Ki
// cycles with a register write working the deadline out again, cpuload
// 3.76 -> 3.46 M (events at the cap 34 -> 2 a frame, and with them the words
// stepped one by one near each); a segment's store into a page of decoded
// code at a word no block holds made straight into RAM, 3.41 M; blocks found
// free to fetch kept so from one run of the fast path to the next while the
// cache tags and the executed filter stay, 3.38 M; a loop whose rounds did
// not repeat dropping its transfer watch with its snapshot (its CRC rounds
// had run one by one through the run loop, 205 a frame), 3.26 M; a lane
// round's end without a transfer flag, a countdown and the multiply key
// alone, transfer pairs ending the pass, loads with their own RAM and
// scratchpad reads and loads into r0 apart, 2.86 M (lane rounds about 116
// -> 100 host instructions). demo 1.99 -> 1.99 M, idleloop 0.14 -> 0.14 M;
// whole runs: cputest 21.2 -> 21.0 M, iopoll 131.5 -> 130.9 M.
//
// Fused word pairs (two adjacent segment words whose values one handler of
// the values pass runs, PSX_SEG_PAIRS in interp_blocks.h; a chain's pass
// runs them word by word), before -> after (host instructions a guest one,
// callgrind_rows.sh):
//   ALU/load/store 15.4 -> 14.5, call loop 25.8 -> 25.9, table walk 24.6 ->
//   23.4, kernel copy 19.8 -> 18.8, uncached loop 15.4 -> 14.5.
// callgrind_frames.sh (a frame, start-up excluded): cpuload 4.05 -> 3.72 M
// (its lane rounds 3.27 -> 2.95 M: a CRC round about 130 -> 115 host
// instructions, a fill round 121 -> 112), demo 2.26 -> 2.26 M (1138.0/1409.3
// -> 1138.0/1409.5 M for 120/240 frames), idleloop 0.13 -> 0.13 M; whole
// runs: cputest 19.8 -> 19.7 M, iopoll 127.3 -> 127.0 M. Tried and taken
// back: segments within 64 cycles of the deadline through the timing pass
// (cpuload -0.002 M, idleloop +0.011 M) and a block's words found seen in
// one check after a call out (cpuload -0.04 M, iopoll +12 M, demo +0.01 M).
// Of cpuload's 3.72 M, 2.95 M are the lane rounds' values pass and 0.42 M
// run_fast (about 2,000 words a frame stepped one by one after event runs
// and near deadlines, about 630 segment runs a frame).
//
// Both changes below together (host instructions by callgrind_rows.sh,
// host instructions a guest one; callgrind_frames.sh for the frames):
//   ALU/load/store 15.4, call loop 25.8, table walk 24.6, kernel copy 19.8,
//   uncached loop 15.4; cpuload 4.05 M host instructions a frame, demo
//   2.72 M (start-up excluded, runs of F and 2F frames).
//
// One of them on its own (host instructions by callgrind_rows.sh; guest
// instructions/s wall, RelWithDebInfo, the 16-core host at a load of about
// 18..21, pinned to one core, argument 2, this tree and the one before run
// in turn, three runs each), before -> after plain chain hops (a hop out of a
// block without loads or multiplies whose outcome leaves no countdown in
// flight checks only its target, the generation, the cycles left and the
// count, and goes on with the next block's hop), branch and jump targets
// worked out when a block is decoded, JR apart from JALR, and chains that
// run up to the interrupt poll (they stopped 36 instructions short of it,
// and each block run in between started a chain of its own):
//   loop             guest instructions/s       host instructions a guest one
//   ALU/load/store   150..206 M -> 231..240 M   18.2 -> 17.6
//   call loop         96..101 M -> 119..153 M   42.9 -> 27.8
//   table walk       144..170 M -> 122..149 M   25.1 -> 24.7 (wall: noise)
//   kernel copy       99..174 M -> 144..165 M   23.3 -> 22.7
//   uncached loop    (not run)                  18.2 -> 17.6
// demo (callgrind_frames.sh): 2.72 M -> 2.72 M host instructions a frame;
// cpuload 4.57 M -> 4.45 M. A round of the call loop (8 words, three
// blocks) costs about 220 host instructions, a plain hop about 44 of them.
//
// Measured on a tree of its own beside that (host instructions by
// callgrind_rows.sh), before -> after a lane round's end checked its target, multiply key and scratchpad
// loads in one compare (the block epoch checked only where a store through
// the bus moves it, the multiplier's wait only on the longer check, no
// multiply count), each store width kept the page of addresses found to
// take direct stores (one compare on the store path; the callbacks and the
// page's verdict found out off it) and multiply latencies were kept by the
// word's place in the block:
//   loop             host instructions a guest one
//   ALU/load/store   18.2 -> 16.0
//   call loop        42.9 -> 38.9
//   table walk       25.1 -> 24.8
//   kernel copy      23.3 -> 20.4
//   uncached loop    18.2 -> 16.0
// callgrind_frames.sh (host instructions a frame, start-up excluded: runs of
// F and 2F frames, the difference over F): cpuload 4.57 -> 4.18 M, demo 2.72
// -> 2.72 M (1178.5/1504.5 -> 1177.1/1502.9 M for 120/240 frames),
// idleloop 0.13 -> 0.13 M; whole runs: cputest 18.4 -> 18.3 M, iopoll 125.5
// -> 125.5 M. Of cpuload's 4.18 M, 3.40 M are the lane rounds' values pass
// (26,300 rounds a frame of the fill and CRC loops, about 129 host
// instructions a round: 8 to 9 an ALU word, 15 a branch, 17 a load, 19 a
// byte store, 27 a multiply, 22 the round's end), 0.49 M run_fast itself
// (about 2,000 words a frame stepped one by one: a block's first round after
// a call out, the rounds near a deadline), 0.08 M the plain and chain values
// passes, 0.12 M stores through the bus with their code-page notes (the
// buffer's first page, shared with the end of the program, takes its stores
// through the bus) and the events.
// Tried and left out: segments nearer the deadline than the batch limit run
// with their own timing pass instead of word by word (4.18 -> 4.18 M: the
// steps saved cost what the extra passes do); GCC's no-gcse and
// no-crossjumping on the values pass (4.18 -> 4.33 M, no-gcse alone 4.55 M).
// callgrind_configs.sh's rows (emulation thread, F = 120, one run each):
// none 2.960 -> 2.961 M, all 3.697 -> 3.697 M host instructions a frame.
//
// Before that (host instructions by callgrind_rows.sh), before ->
// after the values pass's stores got one handler per width, word addresses
// came from a base kept per block, a lane round's key checks were folded
// and RAM's mirror mask took the segment bits:
//   loop             host instructions a guest one
//   ALU/load/store   19.7 -> 18.3
//   call loop        44.0 -> 42.9
//   table walk       25.8 -> 25.2
//   kernel copy      26.2 -> 23.7
//   uncached loop    19.7 -> 18.4
// cpuload (callgrind_frames.sh): 4.81 -> 4.59 M host instructions a frame.
// Each ALU word of the pass costs about 9 host instructions (three register
// indices, the operation, the next handler), a lane round's end about 35.
//
// Before that (RelWithDebInfo, the 16-core host at a load of about
// 24, pinned to one core, argument 2, this tree and the one before run in
// turn, three runs each; host instructions by callgrind_rows.sh as below),
// before -> after kernel loads in segments (a kernel load whose next word is
// a segment word leaving its register alone lands at once in the values
// pass, put back in flight when the pass stops right after it), chain hops
// that put no countdown in place when none is in flight, and plain stores
// into watched code pages with the overlay tier linked:
//   loop             guest instructions/s      host instructions a guest one
//   ALU/load/store   (not changed)             19.7 -> 19.7
//   call loop         85..133 M -> 94..139 M   45.6 -> 44.0
//   table walk       136..245 M -> 170..210 M  25.8 -> 25.8
//   kernel copy       25..37 M -> 168..258 M  131.8 -> 26.2 (its rounds run
//                                              as a lane)
//   uncached loop    (not changed)             19.7 -> 19.7
// cpuload (callgrind_frames.sh): 5.60 M -> 4.81 M host instructions a frame
// (its buffer shares a page with the end of its code: each byte store there
// left the fast state, and the fill loop's next round stepped word by word);
// 84% of what is left is the lane rounds' values pass. demo, cputest,
// iopoll and idleloop within 0.6% (start-up) and unchanged a frame.
//
// Before that (RelWithDebInfo, the 16-core host at a load of about
// 15..28, pinned to one core, argument 2, the range over runs of five
// repetitions, this tree and the one before run in turn; host instructions
// by callgrind (bench/interp/callgrind_rows.sh) inside
// psx_dispatch for one run of 100,000 rounds, over the guest instructions
// run), before -> after hops kept per outcome (a chain's next hop to the
// same target checks only the counts and the cycles left while nothing
// calls out, decodes or times a block anew; a block without multiplies or
// loads skips the multiply-key check), uncached segments (a block
// whose every fetch was found uncached runs its segments with each fetch's
// charge in their timing) and kernel loads landing before a segment whose
// first word leaves their register alone:
//   loop             guest instructions/s    host instructions a guest one
//   ALU/load/store   204 M -> 244 M (noise)   19.6 -> 19.7
//   call loop         70..90 M -> 72..105 M  56.1 -> 45.6
//   table walk       144 M -> 131 M (noise)   25.8 -> 25.8
//   kernel copy       24..40 M -> 25..43 M   129.4 -> 131.8
//   uncached loop     25..33 M -> 140..300 M 176.5 -> 19.7
// Wall figures swing by 1.5x between runs of one binary on that host; the
// callgrind ones do not. The call loop's three blocks a round still cost
// about 60 host instructions a hop (the outcome put in place, the hop's
// checks, the next block's start). The kernel copy is not changed: its two
// loads keep the visible load delay and are no segment words, so each round
// steps three words and ends its block in the run loop (about 1,000 host
// instructions a round). cpuload (callgrind_frames.sh): 5.58 M -> 5.60 M
// host instructions a frame, two thirds of it in lane rounds' values.
//
// Before that (RelWithDebInfo, the 16-core host shared with other
// builds at a load of about 30, pinned to one core, argument 2; wall figures
// swing by 2x from run to run there, callgrind's do not), before -> after
// chains (a whole-segment block's transfer going straight into the block it
// reached before, inside one values pass) and scratchpad loads in the values
// pass:
//   loop             guest instructions/s      host instructions (callgrind, the
//                                              whole process, one run of 100,000
//                                              rounds, about 28 M of it set-up)
//   ALU/load/store   209 M -> 197 M (noise)     35.2 M ->  35.9 M
//   call loop         20 M ->  66..80 M        167.7 M ->  65.0 M
//   table walk        32 M -> 139..147 M       164.5 M ->  51.2 M
//   kernel copy       28 M ->  24..29 M        122.8 M -> 124.5 M
//   uncached loop     23 M ->  19..23 M        156.3 M -> 158.3 M
// The call loop's three blocks a round now pass from one to the next inside
// the values pass (their timing put in place from the remembered outcome of
// each, about 40 host instructions a block besides the words); the table
// walk's scratchpad load no longer ends its segment, so its rounds run as a
// lane. Not changed: the kernel copy (kernel loads keep the visible load
// delay and are no segment words: each word takes the step) and the
// uncached loop (every fetch is charged, so no block is all seen).
//
// Before (the tree these changes started from):
//   loop             guest instructions/s   host instructions (callgrind, the
//                                           whole process, one run of 100,000
//                                           rounds, about 28 M of it set-up)
//   ALU/load/store   184..235 M (5.4..6.9x)   35.3 M  (general executor: 167 M)
//   call loop         14..31 M (0.4..0.9x)   167.8 M  (general executor: 166 M)
//   table walk        23..30 M (0.7..0.9x)   164.5 M  (general executor: 264 M)
//   kernel copy       24..26 M (0.7..0.8x)   122.8 M  (general executor: 166 M)
//   uncached loop     19..31 M (0.6..0.9x)   156.3 M  (general executor: 235 M)
// The ALU loop is one decoded block branching to itself: its rounds stay in
// the segment values pass with their timing remembered (about 9 host
// instructions a guest instruction). The others ended a block every two to
// four words (a call, a return, a branch per element, a store pair): each
// block cost its lookup, the segment's timing memo, the transfer's checks
// and the next block's entry, 400..500 host instructions, which the fast
// path paid where the general executor pays its own per-word cost.
//
// The figures below were taken on earlier trees, most on a quieter host.
// Measured on the 16-core build host while other builds ran (best of three
// runs pinned to one core, RelWithDebInfo), guest instructions per second:
//   call loop         fast path 183..187 M (5.4..5.5x the console), general 126 M
//   ALU/load/store    fast path 124..150 M (3.7..4.4x), general 122..130 M
//   table walk        fast path 118..132 M (3.5..3.9x), general 112..115 M
// The interpreter before the fast path ran these loops at 124..134 M/s in the
// same conditions (72 M/s on a quieter day's first measurement). Host
// instructions per guest instruction (callgrind), fast path against the
// general executor: 0.65 (calls), 0.86 (ALU/load/store), 0.87 (table walk),
// 1.11 (kernel copy: two stores per eight instructions, each a full write-back
// and re-read of the fast state; 56 M/s either way).
//
// Argument 2 runs the fast path on the bus's own RAM and store handlers, as
// the program does. Unobserved RAM and scratchpad stores there go to the bus
// without leaving the fast state; callgrind, host instructions inside the
// dispatcher for one run of each loop, before and after that change:
//   ALU/load/store  125.8 M -> 116.1 M (-7.7%)
//   table walk      204.1 M -> 192.3 M (-5.8%)
//   kernel copy     169.5 M -> 153.0 M (-9.7%)
//   call loop        89.7 M ->  89.3 M (no stores)
// Wall time on the shared host swings by more than that between runs (the
// demo's speed line read 4.2x..6.8x for one unchanged binary in a minute).
//
// Later changes to the fast path (instruction-cache refills and uncached
// fetches charged in place instead of handing the instruction to the
// general executor, BIOS words fetched directly, a direct-mapped filter of
// recently run words in front of the executed-word bitmap, instruction
// fields taken where each case uses them): callgrind, host instructions of
// the whole benchmark process for one run of each loop with argument 2
// (about 20 M of it is the harness's set-up), before -> after:
//   ALU/load/store  137.6 M -> 126.1 M
//   call loop       111.5 M ->  96.7 M
//   table walk      215.6 M -> 199.5 M
//   kernel copy     173.9 M -> 162.3 M
//   uncached loop   430.7 M -> 151.3 M (each fetch used to leave the fast path)
// and the runner on the demo disc for 120 frames: 6049 M -> 4942 M. Wall
// time, same host, pinned, interleaved runs: uncached loop 20..22 M/s ->
// 60..84 M/s; the other loops within the host's noise of +0..30%.
//
// Second pass (callgrind, same measure: the whole process, one run of each
// loop with argument 2). Runs of words already found cached and marked
// executed pass the fetch check with one compare (the direct-mapped tables
// are consulted once per word until a call out of the fast state or a
// filter eviction empties the runs); multiply/divide starts and HI/LO waits
// are done on the fast state's own cycle copy instead of writing it back and
// re-reading it (with every flag read of the eligibility test) around each;
// RAM code is fetched directly through KSEG1 too:
//   ALU/load/store  126.2 M -> 120.6 M
//   call loop        96.8 M ->  94.7 M
//   table walk      199.5 M -> 165.4 M (multiply and MFLO in the loop)
//   kernel copy     162.4 M -> 157.7 M
//   uncached loop   151.3 M -> 152.9 M (no run is kept for uncached words:
//                                       each fetch is charged)
// and the runner on the demo disc for 120 frames, both builds from the same
// tree otherwise: 4758 M -> 4607 M.
// Tried and left out: keeping the runs across every call out (an event may
// run nested guest code or reset the machine, which rewrites both tables;
// the scheduler gives no cheap signal that none ran); writing only the
// touched countdowns still running instead of every touched slot (-1% on
// these loops, +0.7% on the demo).
//
// Loop skipping (side-effect-free loops whose state repeats pass their
// rounds in one step; BM_PollLoop): callgrind, host instructions of the
// headless runner, before -> after, identical TTY, PNGs and instruction
// counts (about 61 M of each run is start-up: memory, MDEC self-test):
//   demo disc, 120 frames         4,607 M -> 1,703 M (frames 30..120, after
//                                 the boot's CD waits: 37.8 M -> 7.9 M a frame,
//                                 57% of it now the GPU's rasteriser)
//   CPU test program, 60 frames   3,139 M ->   129 M
//   idle program, 120 frames      5,004 M ->   175 M (41.7 M -> 1.5 M a frame)
//   cpuload (CRC, multiply,         962 M ->   981 M (+2%: the back-branch
//   divide), 30 frames                                 test on every loop)
// BM_PollLoop/2 ran at 270x the console against 1.5x for every round run
// (wall clock, busy host). The demo for 600 frames: 3.5..4.2x real time ->
// 12.6..13.1x on the same busy host.
//
// Quiet syncs, idle rounds past polls and the deadline cap, byte stores in
// the fast state (callgrind_frames.sh, host instructions a frame without
// start-up, before -> after):
//   demo disc          7.99 M ->  8.01 M (60% the software rasteriser; its
//                                         I/O is the disc drive's, busy)
//   CPU test program   91.8 M -> 89.2 M for its whole run (3 frames)
//   cpuload           30.72 M -> 26.17 M (byte stores went through the
//                                         machine's TTY-port callback, each
//                                         leaving the fast state)
//   idle program       0.92 M ->  0.10 M (the branch to itself ran an
//                                         interrupt poll's worth of rounds,
//                                         4096 instructions, per skip)
// A polled I_STAT read (bench/bus BM_PolledIstatRead, host instructions a
// read from the bus entry): 478 -> 150; GPUSTAT 487 -> 141; a timer read
// (device time moves it) stays at 486.

#include <benchmark/benchmark.h>

#include <vector>

#include "bus/bus.h"
#include "gte/pgxp.h"
#include "interp_harness.h"
#include "interp_links.h"

using namespace mips;

namespace {

constexpr uint32_t kCode = 0x80010000;
constexpr double kConsoleHz = 33868800.0;

// The bus's own RAM (the harness points psx_ram_base at its buffer).
uint8_t* const kBusRam = psx_ram_base;

// Argument: 0 every instruction through the general executor, 1 the fast
// path with the harness's plain memory handlers, 2 the fast path on the
// bus's RAM and handlers (what the program runs with), 3 as 2 with precise
// geometry tracking on (the fast path steps aside while it tracks).
void run_loop(benchmark::State& state, const std::vector<uint32_t>& body, uint32_t base = kCode) {
  InterpHarness h;
  psx_interp_fast_enabled = state.range(0) != 0;
  const bool real_bus = state.range(0) >= 2;
  const bool precise = state.range(0) == 3;
  if (precise) pgxp_set_memory_tracking(1);
  if (real_bus) {
    psx_ram_base = kBusRam;
    psx_ram_mask = 0x1FFFFF;
    psx_bus_attach_context(&h.ctx);
    for (uint32_t i = 0; i < body.size(); i++) psx_bus_write32(base + 4 * i, body[i]);
  } else {
    h.place(base, body);
  }
  h.ctx.gpr[a0] = 0x80100000;
  psx_sched_deadline = ~0ull;
  const uint64_t start = psx_interp_insn_count();
  for (auto _ : state) {
    h.ctx.gpr[t0] = 0;
    h.ctx.gpr[t5] = 100000;
    h.ctx.gpr[ra] = 0;
    uint32_t pc = base;
    while (psx_dispatch(&h.ctx, pc, 0) && h.ctx.pc != 0) pc = h.ctx.pc;
  }
  const double insns = (double)(psx_interp_insn_count() - start);
  state.counters["insn_per_s"] = benchmark::Counter(insns, benchmark::Counter::kIsRate);
  state.counters["x_console"] = benchmark::Counter(insns / kConsoleHz, benchmark::Counter::kIsRate);
  psx_interp_fast_enabled = 1;
  if (precise) pgxp_set_memory_tracking(0);
  if (real_bus) psx_bus_set_sr_ptr(nullptr);
}

// ALU work with a RAM load and store per iteration (8 instructions).
void BM_AluLoadStoreLoop(benchmark::State& state) {
  run_loop(state, {
                      addiu(t0, t0, 1),     // loop:
                      xor_(t1, t1, t0),
                      sll(t2, t1, 3),
                      lw(t4, 0, a0),
                      addu(t3, t3, t2),
                      sw(t3, 4, a0),
                      bne(t0, t5, -7),
                      addu(t6, t6, t4),
                      jr(ra),
                      nop,
                  });
}
BENCHMARK(BM_AluLoadStoreLoop)->Arg(3)->Arg(2)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Register-only loop with a call and return per iteration.
void BM_CallLoop(benchmark::State& state) {
  run_loop(state, {
                      or_(s0, ra, zero),
                      addiu(t0, t0, 1),     // loop:
                      jal(kCode + 0x20),
                      addu(t1, t1, t0),
                      bne(t0, t5, -4),
                      nop,
                      jr(s0),
                      nop,
                      srl(t2, t1, 1),       // 0x20: leaf
                      jr(ra),
                      xor_(t3, t3, t2),
                  });
}
BENCHMARK(BM_CallLoop)->Arg(2)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Game-like code: a loop over a table of halfwords and bytes with the
// scratchpad as a work area, a multiply per element, loads used right after
// they land (12 instructions per element).
void BM_TableWalkLoop(benchmark::State& state) {
  run_loop(state, {
                      lui(a1, 0x1F80),      // a1 = scratchpad
                      or_(t7, a0, zero),
                      lh(t1, 0, t7),        // loop:
                      lbu(t2, 2, t7),
                      addu(t3, t1, t2),
                      mult(t3, t2),
                      sw(t3, 0, a1),
                      lw(t4, 0, a1),
                      mflo(t6),
                      addiu(t0, t0, 1),
                      andi(t7, t0, 0xFF),
                      sll(t7, t7, 2),
                      bne(t0, t5, -11),
                      addu(t7, t7, a0),
                      jr(ra),
                      nop,
                  });
}
BENCHMARK(BM_TableWalkLoop)->Arg(3)->Arg(2)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Kernel code (low RAM): a word copy whose loads keep the visible load delay
// (8 instructions per word).
void BM_KernelCopyLoop(benchmark::State& state) {
  run_loop(state,
           {
               addiu(a1, a0, 0x400),
               lw(t1, 0, a0),        // loop:
               addiu(t0, t0, 1),
               lw(t2, 4, a0),
               sw(t1, 0, a1),
               andi(t3, t0, 0xFF),
               sll(t3, t3, 2),
               bne(t0, t5, -7),
               sw(t2, 4, a1),
               jr(ra),
               nop,
           },
           0x80001000);
}
BENCHMARK(BM_KernelCopyLoop)->Arg(2)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The ALU/load/store loop run uncached (KSEG1), as BIOS ROM code and
// kernel code reached through 0xA0000000 run: every fetch is charged
// 4 cycles by the instruction-cache model.
void BM_UncachedLoop(benchmark::State& state) {
  run_loop(state,
           {
               addiu(t0, t0, 1),     // loop:
               xor_(t1, t1, t0),
               sll(t2, t1, 3),
               lw(t4, 0, a0),
               addu(t3, t3, t2),
               sw(t3, 4, a0),
               bne(t0, t5, -7),
               addu(t6, t6, t4),
               jr(ra),
               nop,
           },
           0xA0010000u);
}
BENCHMARK(BM_UncachedLoop)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond);

// A poll of a RAM word that never changes, with a countdown (6 instructions
// a round): the fast path passes the rounds that repeat in one step (up to
// its interrupt poll every 4096 instructions here, no event being due),
// the general executor runs each.
void BM_PollLoop(benchmark::State& state) {
  run_loop(state, {
                      lw(t1, 0x40, a0),     // loop:
                      nop,
                      bne(t1, zero, 3),     // -> out (never: the word stays 0)
                      addiu(t5, t5, -1),
                      bne(t5, zero, -5),
                      nop,
                      jr(ra),               // out:
                      nop,
                  });
}
BENCHMARK(BM_PollLoop)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
