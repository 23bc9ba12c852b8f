/* The demo's tune: two SPU voices play a short phrase from two one-period
 * ADPCM waveforms uploaded to sound RAM at start. Voice 0 carries the
 * melody (a sine with some second harmonic), voice 1 the bass (a rounded
 * square); each note is keyed on with an attack-decay-sustain envelope and
 * keyed off into an exponential release. The phrase lasts 3.2 seconds,
 * then 3.2 seconds of rest, and starts again. */
#include "demo.h"
#include "tw_guest.h"
#include "tw_io.h"

#define WAVE_LEAD 0x1000 /* sound RAM byte addresses, 16-byte blocks */
#define WAVE_BASS 0x1010

#define STEP_FRAMES 12 /* one melody note: 0.2 s at 60 frames a second */
#define STEPS 32       /* 16 notes, 16 steps of rest */
#define REST (-128)

/* One period of 28 samples as 4-bit values (filter 0, shift 0: n plays as
 * n << 12). */
static const int8_t lead_wave[28] = {0, 2, 4, 6, 7, 7, 7, 6, 5, 4, 3, 2, 1, 0,
                                     0, 0, -1, -2, -3, -4, -5, -6, -7, -7, -7, -6, -4, -2};
static const int8_t bass_wave[28] = {0, 5, 7, 7, 6, 5, 6, 7, 6, 5, 6, 7, 7, 5,
                                     0, -5, -7, -7, -6, -5, -6, -7, -6, -5, -6, -7, -7, -5};

/* Voice pitch of C4 .. B4 for a 28-sample period (4096 plays at 44.1 kHz). */
static const uint16_t octave4[12] = {680, 721, 764, 809, 857, 908, 962, 1019, 1080, 1144, 1212, 1284};

/* Semitones from C4, one per step. */
static const int8_t melody[STEPS] = {
    12, 16, 19, 16, 17, 21, 24, 21, 19, 23, 26, 23, 24, 19, 16, 12,
    REST, REST, REST, REST, REST, REST, REST, REST, REST, REST, REST, REST, REST, REST, REST, REST,
};
/* One bass note per four steps. */
static const int8_t bass[STEPS / 4] = {-12, -19, -17, -12, REST, REST, REST, REST};

static uint16_t pitch_of(int semitone)
{
    int octave = 0;
    while (semitone < 0) semitone += 12, octave--;
    while (semitone >= 12) semitone -= 12, octave++;
    uint32_t p = octave4[semitone];
    p = octave >= 0 ? p << octave : p >> -octave;
    return (uint16_t)(p > 0x3FFF ? 0x3FFF : p);
}

static void upload_wave(uint32_t addr, const int8_t *wave)
{
    uint8_t block[16];
    block[0] = 0x00; /* filter 0, shift 0 */
    block[1] = 0x07; /* loop start, end, repeat: the block plays forever */
    for (int i = 0; i < 14; i++)
        block[2 + i] = (uint8_t)((wave[2 * i] & 0xF) | (wave[2 * i + 1] & 0xF) << 4);
    tw_write16(SPU_XFER_ADDR, (uint16_t)(addr >> 3));
    for (int i = 0; i < 16; i += 2) tw_write16(SPU_XFER_FIFO, (uint16_t)(block[i] | block[i + 1] << 8));
    tw_write16(SPU_CNT, 0xC010); /* manual write: the FIFO goes to sound RAM */
    for (int i = 0; i < 10000 && (tw_read16(SPU_STAT) & 0x0400); i++) {
    }
    tw_write16(SPU_CNT, 0xC000);
}

static void voice_setup(int v, uint32_t wave, uint16_t volume)
{
    tw_write16(SPU_VOICE(v, SPU_V_VOLL), volume);
    tw_write16(SPU_VOICE(v, SPU_V_VOLR), volume);
    tw_write16(SPU_VOICE(v, SPU_V_START), (uint16_t)(wave >> 3));
    /* Attack linear, about 3 ms; decay to 9/16 in about 0.2 s; sustain
     * falling slowly; release exponential, about 0.1 s. */
    tw_write16(SPU_VOICE(v, SPU_V_ADSR_LO), 0x18C8);
    tw_write16(SPU_VOICE(v, SPU_V_ADSR_HI), 0xCF2B);
}

static void note_on(int v, int semitone)
{
    tw_write16(SPU_VOICE(v, SPU_V_PITCH), pitch_of(semitone));
    tw_write16(SPU_KON_LO, (uint16_t)(1u << v));
}

static void note_off(int v) { tw_write16(SPU_KOFF_LO, (uint16_t)(1u << v)); }

void demo_tune_start(void)
{
    tw_write16(SPU_CNT, 0xC000); /* on, not muted, no transfer */
    upload_wave(WAVE_LEAD, lead_wave);
    upload_wave(WAVE_BASS, bass_wave);
    tw_write16(SPU_MAIN_L, 0x3FFF);
    tw_write16(SPU_MAIN_R, 0x3FFF);
    voice_setup(0, WAVE_LEAD, 0x1C00);
    voice_setup(1, WAVE_BASS, 0x1400);
}

/* Where the tune is: the step and the frame within it. */
static uint32_t step, tick;

void demo_tune_frame(void)
{
    const int lead = melody[step], low = bass[step / 4];
    if (tick == 0 && lead != REST) note_on(0, lead);
    if (tick == STEP_FRAMES - 2 && lead != REST) note_off(0);
    if (step % 4 == 0 && tick == 0 && low != REST) note_on(1, low);
    if (step % 4 == 3 && tick == STEP_FRAMES - 2 && low != REST) note_off(1);
    if (++tick == STEP_FRAMES) {
        tick = 0;
        if (++step == STEPS) step = 0;
    }
}
