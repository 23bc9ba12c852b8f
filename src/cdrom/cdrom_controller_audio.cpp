// CD-ROM controller: the CD audio side as far as the drive mechanics go.
// Play keeps the track and position it was started at; the XA decoder state
// is the stream identity (file, channel, coding) of the sectors seen.
// Producing samples for the SPU (ADPCM decoding, CD-DA sectors, the volume
// matrix) is not part of this build yet: play does not advance.
#include "cdrom/cdrom.h"
#include "cdrom/cdrom_controller_state.h"
#include "cdrom/cdrom_neighbours.h"

namespace cdrom {

void stop_cd_audio() {
  g_cd.playing = 0;
  g_cd.play_track = 0;
  g_cd.play_countdown = 0;
  g_cd.play_end_pending = 0;
  g_cd.stat &= 0x7F;
}

void start_cd_audio(int32_t track, int32_t lba) {
  g_cd.play_end_pending = 0;
  g_cd.playing = 1;
  g_cd.play_track = track;
  g_cd.play_lba = lba;
  g_cd.play_countdown = static_cast<int32_t>(kSectorCycles);
}

void reset_xa_decoder() {
  g_cd.xa_last_file = g_cd.xa_last_channel = g_cd.xa_last_coding = 0xFF;
  g_cd.xa_stream_active = 0;
}

void clear_audio_ring() { nb_cd_ring_reset(); }

void cd_audio_step(uint32_t) {}

}  // namespace cdrom

extern "C" int psx_cdrom_xa_stream_active(void) { return cdrom::g_cd.xa_stream_active; }
