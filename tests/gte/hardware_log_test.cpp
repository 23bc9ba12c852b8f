// Every GTE command against registers captured on a real console: each case
// loads its "before" registers through MTC2/CTC2 in register order, runs the
// command, and compares all 64 registers read back through MFC2/CFC2 with the
// "after" registers. The last group runs no command and checks the transfer
// round trip alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gte/gte.h"

namespace {

// Replays captured register dumps through the GTE functions and reports the registers that differ.
// The parser turns the log into a list of cases, which is read once per process and shared by the
// numbering check and the parameterized test. Each parameter is a command name that picks its
// cases from that list, so a case runs only if its name is among the suite's values. Indices 0 to
// 31 mean data registers and 32 to 63 control registers.
struct Case {
    int number = 0;
    std::string name;      // command name, "none" for the transfer-only group
    bool has_command = false;
    uint32_t cmd = 0;
    uint32_t before[64] = {};
    uint32_t after[64] = {};
};

std::string log_path() {
    return std::string(TW_SOURCE_DIR) + "/tests/fixtures/hardware/gte_valid_0xc0ffee_50.log";
}

// Parses the capture; returns an empty list and sets error when unreadable.
std::vector<Case> load_cases(std::string& error) {
    std::vector<Case> out;
    std::ifstream in(log_path());
    if (!in) {
        error = "console capture missing: " + log_path();
        return out;
    }
    std::string line;
    Case cur;
    bool open = false;
    // The log has no end-of-case mark, so a case is stored when the next header appears and once
    // more after the loop; without that last call the final case would be lost.
    auto finish = [&] {
        if (open) out.push_back(cur);
        open = false;
    };
    while (std::getline(in, line)) {
        unsigned idx, val;
        int num;
        if (std::sscanf(line.c_str(), "Test %d", &num) == 1) {
            finish();
            cur = Case{};
            cur.number = num;
            // The name stays "none" unless a GTE line with all seven fields follows.
            cur.name = "none";
            open = true;
        } else if (std::sscanf(line.c_str(), "> r[%u] = 0x%x", &idx, &val) == 2 && idx < 64) {
            cur.before[idx] = val;
        } else if (std::sscanf(line.c_str(), "< r[%u] = 0x%x", &idx, &val) == 2 && idx < 64) {
            cur.after[idx] = val;
        } else if (line.rfind("GTE 0x", 0) == 0) {
            unsigned op, sf, lm, tx, vx, mx;
            char name[16];
            if (std::sscanf(line.c_str(), "GTE 0x%x %15s (sf=%u, lm=%u, tx=%u, vx=%u, mx=%u)", &op,
                            name, &sf, &lm, &tx, &vx, &mx) == 7) {
                cur.has_command = true;
                cur.name = name;
                // Rebuilds the command word from its printed fields. For example op 0x12 with
                // sf=1, mx=1, vx=2, tx=3, lm=1 gives 0x80000 + 0x20000 + 0x10000 + 0x6000 + 0x400
                // + 0x12 = 0xB6412.
                cur.cmd = op | (sf << 19) | (mx << 17) | (vx << 15) | (tx << 13) | (lm << 10);
            }
        }
    }
    finish();
    return out;
}

const std::vector<Case>& cases(std::string& error) {
    // err must be declared before all, because the initializer of all writes into it. Later calls
    // return the same list and message without reading the file again.
    static std::string err;
    static std::vector<Case> all = load_cases(err);
    error = err;
    return all;
}

const char* kDataNames[32] = {"VXY0", "VZ0", "VXY1", "VZ1", "VXY2", "VZ2", "RGBC", "OTZ",
                              "IR0", "IR1", "IR2", "IR3", "SXY0", "SXY1", "SXY2", "SXYP",
                              "SZ0", "SZ1", "SZ2", "SZ3", "RGB0", "RGB1", "RGB2", "RES1",
                              "MAC0", "MAC1", "MAC2", "MAC3", "IRGB", "ORGB", "LZCS", "LZCR"};

std::string reg_name(int i) {
    return i < 32 ? kDataNames[i] : "ctrl" + std::to_string(i - 32);
}

class HardwareLog : public ::testing::TestWithParam<const char*> {};

TEST(HardwareLogFile, HasEveryCaptureCase) {
    std::string error;
    const auto& all = cases(error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_FALSE(all.empty());
    // Cases are numbered 1..N without gaps, so none was lost by the parser.
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].number, (int)i + 1);
}

TEST_P(HardwareLog, EveryRegisterMatchesTheConsole) {
    std::string error;
    const auto& all = cases(error);
    ASSERT_TRUE(error.empty()) << error;
    const std::string want = GetParam();
    int ran = 0, failed = 0;
    for (const Case& c : all) {
        if (c.name != want) continue;
        ++ran;
        PsxCpuContext ctx;
        // Zeroing the context for each case keeps one case's results out of the next.
        std::memset(&ctx, 0, sizeof ctx);
        // Ascending order matters because some writes change other registers: SXYP pushes the SXY
        // queue, and IRGB sets IR1 to IR3.
        for (int i = 0; i < 32; ++i) psx_gte_write_data(&ctx, i, c.before[i]);
        for (int i = 0; i < 32; ++i) psx_gte_write_control(&ctx, i, c.before[32 + i]);
        if (c.has_command) psx_gte_command_untimed(&ctx, c.cmd);
        std::ostringstream diff;
        for (int i = 0; i < 64; ++i) {
            uint32_t got = i < 32 ? psx_gte_read_data(&ctx, i) : psx_gte_read_control(&ctx, i - 32);
            if (got != c.after[i]) {
                char buf[96];
                std::snprintf(buf, sizeof buf, " %s got %08x want %08x;", reg_name(i).c_str(), got,
                              c.after[i]);
                diff << buf;
            }
        }
        if (!diff.str().empty()) {
            // Counting goes on past five, so the summary below stays exact while the output stays
            // short.
            if (++failed <= 5)
                ADD_FAILURE() << "test " << c.number << " cmd " << std::hex << c.cmd << ":" << diff.str();
        }
    }
    // A name in the value list that matches no case fails here instead of passing without a
    // comparison.
    EXPECT_GT(ran, 0) << "no capture cases for " << want;
    EXPECT_EQ(failed, 0) << failed << " of " << ran << " cases differ";
}

INSTANTIATE_TEST_SUITE_P(Commands, HardwareLog,
                         ::testing::Values("RTPS", "NCLIP", "OP", "DPCS", "INTPL", "MVMVA", "NCDS",
                                           "CDP", "NCDT", "NCCS", "CC", "NCS", "NCT", "SQR", "DCPL",
                                           "DPCT", "AVSZ3", "AVSZ4", "RTPT", "GPF", "GPL", "NCCT",
                                           "none"));

}  // namespace
