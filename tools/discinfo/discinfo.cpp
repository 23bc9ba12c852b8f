// discinfo: prints a disc image's track table and, on request, a digest of
// every sector, so two images of one disc (a cue/bin and its CHD, say) can
// be compared line by line.
//
//   discinfo IMAGE                     track table
//   discinfo IMAGE --sectors [FIRST [COUNT]]
//                                      plus one line per sector: LBA, MSF,
//                                      CRC-32 of the 2352 raw bytes and of
//                                      the 2048 user bytes ("-" when a form
//                                      cannot be read)
#include "cdrom/disc_image.h"
#include "util/crc32.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void msf_text(uint32_t lba, char out[16]) {
    uint32_t abs = lba + 150;
    std::snprintf(out, 16, "%02u:%02u:%02u", abs / 4500, (abs / 75) % 60, abs % 75);
}

bool parse_u32(const char* s, uint32_t& out) {
    if (!s || !*s) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (errno || *end || v > 0xFFFFFFFFull || s[0] == '-') return false;
    out = uint32_t(v);
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: discinfo IMAGE [--sectors [FIRST [COUNT]]]\n"
                         "  IMAGE: .cue, .chd, .bin, .img or .iso\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string path = argv[1];
    bool sectors = false;
    uint32_t first = 0, count = 0xFFFFFFFFu;
    if (argc >= 3) {
        if (std::strcmp(argv[2], "--sectors") != 0) return usage();
        sectors = true;
        if (argc >= 4 && !parse_u32(argv[3], first)) return usage();
        if (argc >= 5 && !parse_u32(argv[4], count)) return usage();
        if (argc > 5) return usage();
    }

    DiscImage img;
    if (!img.open(path)) {
        std::fprintf(stderr, "discinfo: cannot open %s: %s\n", path.c_str(), img.last_error().c_str());
        return 1;
    }
    const uint32_t leadout = img.leadout_lba();
    char msf[16];
    std::printf("image: %s\n", path.c_str());
    std::printf("data file: %s\n", img.data_path().c_str());
    std::printf("volume: %s\n", img.volume_id().empty() ? "(none)" : img.volume_id().c_str());
    msf_text(leadout, msf);
    std::printf("tracks: %d  lead-out: %u (%s)\n", img.track_count(), leadout, msf);
    std::printf("track  type   pregap      start       msf        sectors\n");
    const auto& tracks = img.tracks();
    for (size_t i = 0; i < tracks.size(); ++i) {
        const DiscTrack& t = tracks[i];
        uint32_t end = i + 1 < tracks.size() ? tracks[i + 1].pregap_start : leadout;
        msf_text(t.start, msf);
        std::printf("%5u  %-5s  %-10u  %-10u  %s  %u\n", t.number, t.audio ? "AUDIO" : "DATA", t.pregap_start,
                    t.start, msf, end >= t.start ? end - t.start : 0);
    }
    if (!sectors) return 0;

    std::printf("lba        msf       raw-crc32  user-crc32\n");
    std::vector<uint8_t> raw(2352), user(2048);
    uint64_t last = uint64_t(first) + count;
    if (last > leadout) last = leadout;
    for (uint64_t lba = first; lba < last; ++lba) {
        msf_text(uint32_t(lba), msf);
        char raw_text[9] = "-", user_text[9] = "-";
        if (img.read_raw_sector(uint32_t(lba), raw.data()))
            std::snprintf(raw_text, sizeof raw_text, "%08x", crc32_compute(raw.data(), raw.size()));
        if (img.read_sector(uint32_t(lba), user.data()))
            std::snprintf(user_text, sizeof user_text, "%08x", crc32_compute(user.data(), user.size()));
        std::printf("%-9u  %s  %-9s  %s\n", uint32_t(lba), msf, raw_text, user_text);
    }
    return 0;
}
