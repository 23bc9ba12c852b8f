// Turning a 2048-byte-sector ISO 9660 image into a raw MODE2/2352 data track
// with a cue sheet, as console discs are dumped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mkdisc {

// Every ISO sector becomes a MODE2 form 1 sector at the same LBA (00:02:00 is
// LBA 0). Submodes as on pressed discs: data (08h) throughout, end-of-record
// (01h) on the primary descriptor, end-of-record and end-of-file (89h) on the
// descriptor set terminator and on the last sector of every file and
// directory of the root and of the directories one level below it.
std::vector<uint8_t> wrap_iso(const std::vector<uint8_t> &iso);

// Audio tracks follow the data track in the same image file, each after a
// 2-second pregap of silence (stored, INDEX 00), as on mixed-mode discs.
constexpr uint32_t kAudioPregapSectors = 150;

// Replaces the volume and directory-record dates genisoimage took from the
// clock and the staged files with 2000-01-01 00:00:00, so the same inputs
// always give the same disc image.
void normalize_iso_dates(std::vector<uint8_t> &iso);

// The cue sheet for an image file holding a data track of data_sectors
// sectors and then the audio tracks (sizes in 2352-byte sectors, without
// their pregaps).
std::string cue_text(const std::string &bin_name, uint32_t data_sectors = 0,
                     const std::vector<uint32_t> &audio_sectors = {});

// Audio for a track: a RIFF WAVE file (PCM, 16-bit, stereo, 44100 Hz) or raw
// 16-bit little-endian stereo samples; padded with silence to whole sectors.
// Returns "" or the reason.
std::string load_audio(const std::vector<uint8_t> &file, std::vector<uint8_t> &pcm);

// SYSTEM.CNF as console discs carry it (CRLF lines).
std::string system_cnf_text(const std::string &exe_name);

// True for an ISO 9660 level-1 name: 1-8 of A-Z 0-9 _, optionally a dot
// and 0-3 more.
bool valid_iso_name(const std::string &name);
// 1-8 of A-Z 0-9 _.
bool valid_iso_dir_name(const std::string &name);

} // namespace mkdisc
