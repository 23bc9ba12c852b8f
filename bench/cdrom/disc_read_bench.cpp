// Sequential sector reads per second from a BIN (cue sheet) and from CHDs
// made by chdman with each CD codec.
#include "cdrom/disc_image.h"

#include "disc_fixture.h"

#include <benchmark/benchmark.h>

#include <map>

using namespace discfx;

namespace {

// A 2000-sector disc: 1500 data sectors and 500 audio sectors in one BIN.
struct BenchDisc {
    TempDir dir;
    std::string cue;
    BenchDisc() {
        std::vector<uint8_t> bin;
        for (uint32_t l = 0; l < 1500; ++l) append(bin, disc_data_sector(l));
        for (uint32_t l = 1500; l < 2000; ++l) append(bin, audio_sector(l));
        write_file(dir.file("bench.bin"), bin);
        cue = dir.file("bench.cue");
        // INDEX times are minutes:seconds:frames at 75 frames a second, so 00:20:00 is sector 20 *
        // 75 = 1500, right where the audio loop starts; change the loop bounds and this time
        // together.
        write_text(cue, "FILE \"bench.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
                        " TRACK 02 AUDIO\n  INDEX 01 00:20:00\n");
    }
    // Maps a codec list to its CHD path; an empty path records a failed conversion, so it is not
    // tried again.
    std::map<std::string, std::string> made;
    std::string chd(const char* codecs) {
        auto it = made.find(codecs);
        if (it != made.end()) return it->second;
        std::string out = dir.file(std::string(codecs) + ".chd");
        if (!make_chd(cue, out, codecs, 0)) out.clear();
        made[codecs] = out;
        return out;
    }
};

// Built on first use and shared by the benchmarks, so the BIN is written once and each CHD is made
// at most once per run.
BenchDisc& disc() {
    static BenchDisc d;
    return d;
}

void read_all_raw(benchmark::State& state, const std::string& path) {
    DiscImage img;
    if (path.empty() || !img.open(path)) {
        state.SkipWithError("cannot open the bench disc (is chdman installed?)");
        return;
    }
    std::vector<uint8_t> buf(2352);
    uint32_t leadout = img.leadout_lba();
    uint32_t lba = 0;
    for (auto _ : state) {
        if (!img.read_raw_sector(lba, buf.data())) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buf.data());
        // Wraps before the lead-out, so the iteration count may exceed the disc's length; each
        // pass mixes data and audio sectors 3 to 1.
        if (++lba == leadout) lba = 0;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_SequentialRawBin(benchmark::State& state) { read_all_raw(state, disc().cue); }
// The conversion runs while the argument is evaluated, before the timed loop starts.
void BM_SequentialRawChdCdlz(benchmark::State& state) { read_all_raw(state, disc().chd("cdlz")); }
void BM_SequentialRawChdCdzl(benchmark::State& state) { read_all_raw(state, disc().chd("cdzl")); }
void BM_SequentialRawChdCdfl(benchmark::State& state) { read_all_raw(state, disc().chd("cdfl")); }
// The whole comma-separated list is one cache key and one file name, separate from the
// single-codec CHDs.
void BM_SequentialRawChdDefault(benchmark::State& state) { read_all_raw(state, disc().chd("cdlz,cdzl,cdfl")); }

BENCHMARK(BM_SequentialRawBin);
BENCHMARK(BM_SequentialRawChdCdlz);
BENCHMARK(BM_SequentialRawChdCdzl);
BENCHMARK(BM_SequentialRawChdCdfl);
BENCHMARK(BM_SequentialRawChdDefault);

} // namespace

BENCHMARK_MAIN();
