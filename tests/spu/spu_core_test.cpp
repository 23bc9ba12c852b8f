// SPU registers, sound-RAM transfers, the IRQ address, key on addressing, the
// CD-audio ring and the diagnostic rings, driven through the SPU's entry points.
#include "spu_test_support.h"

using namespace spu_test;

namespace {

using SpuCore = SpuTest;

// One write followed by one read, often at another address, because several registers read back a
// composed value instead of the stored one.
struct ReadCase {
  const char* name;
  uint32_t write_addr, write_value, read_addr, expected;
};
class SpuRegisterReads : public SpuTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SpuRegisterReads, ComposeTheValueTheGuestSees) {
  const ReadCase& c = GetParam();
  // No samples run between the write and the read, so cases that expect 0 for a level or an
  // envelope see it before it has moved.
  w(c.write_addr, c.write_value);
  EXPECT_EQ(r(c.read_addr), c.expected) << c.name;
}

// Voice registers are 0x10 bytes apart and the volume window holds 4 bytes per voice, left then
// right, so offset 0x30 pairs with window + 12 for voice 3. Status copies the low six control bits
// and adds the request bits: 0x3F + 0x80 + 0x200 = 0x2BF, and 0x20 + 0x80 + 0x100 = 0x1A0.
INSTANTIATE_TEST_SUITE_P(
    Table, SpuRegisterReads,
    ::testing::Values(
        ReadCase{"fixed voice volume reads as stored", kVoiceBase, 0x1234, kVoiceBase, 0x1234},
        ReadCase{"current-volume window doubles a fixed volume", kVoiceBase, 0x1234, kVolWindow, 0x2468},
        ReadCase{"window right volume of voice 1", kVoiceBase + 0x12, 0x0100, kVolWindow + 6, 0x0200},
        ReadCase{"fixed volume 0x4000 is negative when doubled", kVoiceBase + 0x30, 0x4000, kVolWindow + 12, 0x8000},
        ReadCase{"sweep-mode volume reads its level (0 before any sample)", kVoiceBase, 0x8000, kVoiceBase, 0},
        ReadCase{"main volume reads as stored", kMainL, 0x3FFF, kMainL, 0x3FFF},
        ReadCase{"current main volume is the effective one", kMainL, 0x3FFF, kCurMainL, 0x7FFE},
        ReadCase{"status: mode bits, DMA read requests bits 7 and 9", kCtrl, 0xC03F, kStatus, 0x02BF},
        ReadCase{"status: DMA write requests bits 7 and 8", kCtrl, 0x8020, kStatus, 0x01A0},
        ReadCase{"ENDX writes are stored only", kEndxLo, 0xFFFF, kEndxLo, 0},
        ReadCase{"envelope register reads the envelope", kVoiceBase + kEnv, 0x1234, kVoiceBase + kEnv, 0},
        ReadCase{"pitch modulation bits read back", kPmonLo, 0x00FE, kPmonLo, 0x00FE},
        ReadCase{"reverb registers read back", kRvbRegs + 0x3E, 0xBEEF, kRvbRegs + 0x3E, 0xBEEF},
        ReadCase{"past the window reads 0", 0x1F801E60u, 0x1111, 0x1F801E60u, 0},
        ReadCase{"below the register file ignores writes", 0x1F801BFEu, 0x1111, 0x1F801BFEu, 0}));

TEST_F(SpuCore, FifoWritesSoundRamAndSkipsBytesPastTheEnd) {
  // The register counts in units of 8 bytes: 0xFFFF * 8 = 0x7FFF8. Four halfwords fill the last
  // unit and the fifth lands at address 0.
  w(kXferAddr, 0xFFFF);  // 0x7FFF8
  for (uint16_t v : {0x1111, 0x2222, 0x3333, 0x4444, 0x5555}) w(kXferFifo, v);
  const uint8_t* ram = psx_spu_ram();
  EXPECT_EQ(ram[0x7FFF8], 0x11);
  EXPECT_EQ(ram[0x7FFF9], 0x11);
  EXPECT_EQ(ram[0x7FFFE], 0x44);
  EXPECT_EQ(ram[0x7FFFF], 0x44);
  EXPECT_EQ(ram[0], 0x55) << "the address wraps at 512 KiB";
  EXPECT_EQ(ram[1], 0x55);
}

TEST_F(SpuCore, DmaWordsWalkSoundRamFromTheTransferAddress) {
  w(kXferAddr, 0x0200);  // 0x1000
  // The return value is the transfer address after the word. Bytes are stored low first, so 0xD4
  // is at 0x1000 and the top byte of the second word, 0x01, is at 0x1007.
  EXPECT_EQ(psx_spu_dma_write(0xA1B2C3D4u), 0x1004u);
  EXPECT_EQ(psx_spu_dma_write(0x01020304u), 0x1008u);
  EXPECT_EQ(psx_spu_ram()[0x1000], 0xD4);
  EXPECT_EQ(psx_spu_ram()[0x1007], 0x01);
  // Reads and writes advance the same transfer address, so it must be set back before reading the
  // words.
  w(kXferAddr, 0x0200);
  EXPECT_EQ(psx_spu_dma_read(), 0xA1B2C3D4u);
  EXPECT_EQ(psx_spu_dma_read(), 0x01020304u);
  w(kXferAddr, 0xFFFF);
  psx_spu_dma_write(1);
  // The first word moves the address from 0x7FFF8 to 0x7FFFC, and the second reaches 0x80000,
  // which wraps to 0.
  EXPECT_EQ(psx_spu_dma_write(2), 0u) << "wraps after the last word";
}

TEST_F(SpuCore, IrqAtTheAddressFiresOnceUntilAcknowledged) {
  w(kIrqAddr, 0x0200);  // byte 0x1000
  // Bit 0x40 of the control register enables the SPU interrupt, and clearing it also acknowledges
  // one.
  w(kCtrl, 0x8040);
  w(kXferAddr, 0x01FF);  // 0x0FF8
  for (int i = 0; i < 4; ++i) w(kXferFifo, 0);
  // Bit 0x200 is the SPU's line in the interrupt controller. The fourth write leaves the transfer
  // address at 0x1000, yet advancing onto the unit does not fire; the next access there does.
  EXPECT_EQ(psx_irq_stat() & 0x200u, 0u) << "0x0FF8..0x0FFF is the unit before";
  w(kXferFifo, 0);  // 0x1000
  EXPECT_EQ(psx_irq_stat() & 0x200u, 0x200u);
  EXPECT_EQ(r(kStatus) & 0x40u, 0x40u);
  PsxSpuEvent ev[4];
  // Room for four events but only one returned, so the hit was logged once. Voice 0xFF marks a
  // transfer rather than a voice.
  ASSERT_EQ(psx_spu_events_tail(ev, 4), 1u);
  EXPECT_EQ(ev[0].kind, 5);
  EXPECT_EQ(ev[0].voice, 0xFF);
  EXPECT_EQ(ev[0].address, 0x1000u);

  // Clears the interrupt controller only. The SPU's own status flag stays set, and that flag holds
  // back a second interrupt.
  psx_irq_set_registers(0, 0);
  w(kXferAddr, 0x0200);
  w(kXferFifo, 0);
  psx_spu_dma_write(0);
  EXPECT_EQ(psx_irq_stat() & 0x200u, 0u) << "flag still set: no second interrupt";

  w(kCtrl, 0x8000);  // acknowledge
  EXPECT_EQ(r(kStatus) & 0x40u, 0u);
  // The transfer address has to leave the unit before the enable bit returns, because enabling
  // while it is on the unit fires at once.
  w(kXferAddr, 0x01FF);
  w(kCtrl, 0x8040);
  EXPECT_EQ(psx_irq_stat() & 0x200u, 0u);
  // These two words cover 0x0FF8 and 0x0FFC, so the third is the first to touch 0x1000.
  psx_spu_dma_write(0);
  psx_spu_dma_write(0);
  EXPECT_EQ(psx_irq_stat() & 0x200u, 0u);
  psx_spu_dma_write(0);
  EXPECT_EQ(psx_irq_stat() & 0x200u, 0x200u) << "a DMA word at the unit hits again";
}

TEST_F(SpuCore, IrqAddressMeetingTheTransferAddressFiresAtOnce) {
  w(kCtrl, 0x8040);
  w(kIrqAddr, 0x0300);
  w(kXferAddr, 0x0300);
  EXPECT_EQ(psx_irq_stat() & 0x200u, 0x200u) << "transfer address written onto the IRQ address";

  // Dropping the enable bit acknowledges the SPU flag and the next line clears the controller.
  // Both are needed for the next trigger to show.
  w(kCtrl, 0x8000);
  psx_irq_set_registers(0, 0);
  w(kCtrl, 0x8040);
  EXPECT_EQ(psx_irq_stat() & 0x200u, 0x200u) << "enabling with the transfer address on the unit";

  w(kCtrl, 0x8000);
  psx_irq_set_registers(0, 0);
  // Moves the IRQ address away while disabled, so enabling is quiet and the later write of 0x0300
  // is the only trigger.
  w(kIrqAddr, 0x0400);
  w(kCtrl, 0x8040);
  EXPECT_EQ(psx_irq_stat() & 0x200u, 0u);
  w(kIrqAddr, 0x0300);
  EXPECT_EQ(psx_irq_stat() & 0x200u, 0x200u) << "IRQ address written onto the transfer address";
}

TEST_F(SpuCore, IrqStaysQuietWhileDisabled) {
  w(kCtrl, 0x8000);
  // Goes through an address match, a FIFO write and a DMA write with bit 0x40 clear. Neither the
  // interrupt nor the status flag may appear.
  w(kIrqAddr, 0x0200);
  w(kXferAddr, 0x0200);
  w(kXferFifo, 0);
  psx_spu_dma_write(0);
  EXPECT_EQ(psx_irq_stat() & 0x200u, 0u);
  EXPECT_EQ(r(kStatus) & 0x40u, 0u);
}

TEST_F(SpuCore, KeyOnDropsAddressBitZeroAndLoopRegisterSetsTheRepeatAddress) {
  spu_on();
  voice_setup(5, 0);
  // 0x0201 * 8 is 0x1008. Dropping bit 0 gives 0x1000, a 16-byte block boundary. This write comes
  // after voice_setup so that it replaces the start address given there.
  wv(5, kStart, 0x0201);
  wv(5, kLoop, 0x0201);
  PsxSpuVoiceSnapshot s;
  psx_spu_debug_voice(5, &s);
  EXPECT_EQ(s.repeat_addr, 0x1000u);
  key_on(1u << 5);
  psx_spu_debug_voice(5, &s);
  EXPECT_EQ(s.cur_addr, 0x1000u);
  EXPECT_EQ(s.active, 1u);
  // The first sample fetches a whole 16-byte block, which moves the current address to 0x1010
  // although only one sample has played.
  run_samples(1);
  psx_spu_debug_voice(5, &s);
  EXPECT_EQ(s.cur_addr, 0x1010u) << "the first block came from 0x1000";
  PsxSpuEvent ev;
  ASSERT_EQ(psx_spu_events_tail(&ev, 1), 1u);
  EXPECT_EQ(ev.kind, 1);
  EXPECT_EQ(ev.voice, 5);
  EXPECT_EQ(ev.address, 0x1000u);
  EXPECT_EQ(ev.pitch, 0x1000);
}

TEST_F(SpuCore, CdRingKeepsTheNewestEightSeconds) {
  std::vector<uint32_t> frames(400000);
  for (uint32_t i = 0; i < frames.size(); ++i) frames[i] = i;
  psx_spu_cd_audio_push(frames.data(), static_cast<int32_t>(frames.size()));
  PsxSpuStatusSnapshot st;
  psx_spu_debug_status(&st);
  // The ring holds 8 * 44100 = 352800 frames, so 400000 pushed lose the oldest 47200. The push
  // counter and tap 1 count the frames kept, not those offered.
  EXPECT_EQ(st.cd_frames, 352800u);
  EXPECT_EQ(st.cd_overflow_frames, 47200u);
  EXPECT_EQ(st.cd_push_frames, 352800u);
  EXPECT_EQ(audio_tap_frames(1), 352800u);

  psx_spu_cd_audio_push(frames.data(), 100);  // drops the 100 oldest
  psx_spu_debug_status(&st);
  EXPECT_EQ(st.cd_frames, 352800u);
  EXPECT_EQ(st.cd_overflow_frames, 47300u);

  // The oldest surviving frame is 47300: played with the SPU on and captured.
  spu_on(0x0001);
  run_samples(1);
  // The left sample is the low half of a frame and the capture puts it at the start of sound RAM,
  // low byte first. Each frame holds its own index, so the value names the frame that was played.
  EXPECT_EQ(static_cast<uint16_t>(psx_spu_ram()[0] | psx_spu_ram()[1] << 8), 47300u & 0xFFFF);

  psx_spu_cd_audio_push(nullptr, 5);
  psx_spu_cd_audio_push(frames.data(), 0);
  // The reset clears the fill and both counters, not just the queued frames.
  psx_spu_cd_ring_reset();
  psx_spu_debug_status(&st);
  EXPECT_EQ(st.cd_frames, 0u);
  EXPECT_EQ(st.cd_overflow_frames, 0u);
  EXPECT_EQ(st.cd_push_frames, 0u);
}

TEST_F(SpuCore, RegisterWritesAndCdPushesAreLoggedAsAudioEvents) {
  const uint64_t before = audio_event_count();
  w(kMainL, 0x1234);
  const uint32_t frame = 0x00020001u;
  psx_spu_cd_audio_push(&frame, 1);
  AudioEvent ev[10];
  // Earlier events may already be in the log, so the tail returns the smaller of the total count
  // and the room given.
  ASSERT_EQ(audio_events_tail(ev, 10), static_cast<uint32_t>(before + 2 < 10 ? before + 2 : 10));
  // Asking for two overwrites the start of ev with the newest two events, older one first.
  const uint32_t n = audio_events_tail(ev, 2);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(ev[0].kind, 1);
  EXPECT_EQ(ev[0].a, kMainL);
  EXPECT_EQ(ev[0].b, 0x1234u);
  EXPECT_EQ(ev[1].kind, 7);
  EXPECT_EQ(ev[1].b, 1u) << "ring fill after the push";
}

TEST(AudioDiagnostics, TapsRatesTailsAndRamReads) {
  audio_taps_reset();
  const int16_t loud[2] = {-32768, 0};
  audio_tap_feed(2, loud, 1);
  AudioStatsSnapshot s;
  audio_taps_snapshot(&s);
  EXPECT_EQ(s.frames[2], 1u);
  EXPECT_EQ(s.audible[2], 1u);
  // The magnitude of -32768 does not fit in int16_t, so the peak has to be held in a wider type.
  EXPECT_EQ(s.peak[2], 32768);
  EXPECT_EQ(s.queue_lowater, 0u) << "unset low-water mark reads 0";
  // An out-of-range tap, a null buffer and a zero count must each leave the frame count at 1.
  audio_tap_feed(9, loud, 1);
  audio_tap_feed(2, nullptr, 1);
  audio_tap_feed(2, loud, 0);
  EXPECT_EQ(audio_tap_frames(2), 1u);

  EXPECT_EQ(audio_tap_rate(7), 44100u);
  audio_tap_set_rate(2, 48000);
  // A rate of 0 is ignored, and the earlier 48000 stays.
  audio_tap_set_rate(2, 0);
  EXPECT_EQ(audio_tap_rate(2), 48000u);

  // Events of kind 2 also feed the pump statistics, with the last argument as queue depth: 10, 11
  // and 12 give a low mark of 10, a high mark of 12 and three calls.
  for (uint32_t i = 0; i < 3; ++i) audio_event_push(2, i, 10 + i);
  AudioEvent few[10];
  ASSERT_EQ(audio_events_tail(few, 10), 3u);
  EXPECT_EQ(few[0].a, 0u);
  EXPECT_EQ(few[2].a, 2u);
  audio_taps_snapshot(&s);
  EXPECT_EQ(s.pump_calls, 3u);
  EXPECT_EQ(s.queue_hiwater, 12u);
  EXPECT_EQ(s.queue_lowater, 10u);
  // Continues numbering from 3 so that a equals the event's position in the log. The log keeps the
  // newest 524288 of 600000, so the oldest left is 75712.
  for (uint32_t i = 3; i < 600000; ++i) audio_event_push(1, i, 0);
  std::vector<AudioEvent> all(1000000);
  ASSERT_EQ(audio_events_tail(all.data(), 1000000), 524288u);
  EXPECT_EQ(all[0].a, 600000u - 524288u);
  EXPECT_EQ(all[524287].a, 599999u);
  EXPECT_EQ(audio_events_tail(nullptr, 5), 0u);

  psx_spu_init();
  std::vector<uint8_t> buf(64, 0xEE);
  // Only 0x80000 - 0x7FFF0 = 16 bytes remain. The 0xEE fill shows that byte 16 onwards was not
  // written.
  EXPECT_EQ(psx_spu_ram_read(0x7FFF0, buf.data(), 64), 16u);
  EXPECT_EQ(buf[15], 0);
  EXPECT_EQ(buf[16], 0xEE);
  EXPECT_EQ(psx_spu_ram_read(0x80000, buf.data(), 4), 0u);
  // The taps and event log are shared by the whole process, so they are emptied here to keep these
  // counts out of later tests.
  audio_taps_reset();
}

}  // namespace
