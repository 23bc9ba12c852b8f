// Start-up precision settings (configuration, environment variables, PGXP
// mod request) and the game.toml [video] fov_scale reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "gte/pgxp.h"

namespace {

// Feeds combinations of configuration, environment and mod request into the settings call, then
// compares the returned summary with the live switches read back through their getters. A second
// group writes small TOML files and checks the scale returned together with the text on stderr.
// The order of these names is shared with the env column of the case table: geometry, perspective,
// CPU mode, culling. Environment and precision switches belong to the process, so the fixture
// clears them around each test.
const char* const kEnv[4] = {"PSX_GEOMETRY_CORRECTION", "PSX_PERSPECTIVE_TEXTURING", "PSX_PGXP_CPU_MODE",
                             "PSX_PGXP_CULLING"};

struct Settings : ::testing::Test {
    void SetUp() override {
        // Variables set in the shell that starts the tests would otherwise override the table
        // rows.
        for (auto* e : kEnv) unsetenv(e);
    }
    void TearDown() override {
        for (auto* e : kEnv) unsetenv(e);
        // A request left pending would be picked up by the next settings call in the same process.
        pgxp_clear_mod_request();
        pgxp_geom_set_enabled(0);
        pgxp_set_cpu_mode(0);
        pgxp_set_culling(0);
        pgxp_set_tolerance(0.5f);
        pgxp_set_position_fallback(1);
    }
};

TEST_F(Settings, EnvironmentOverridesConfigurationAndModRequest) {
    struct Case {
        const char* name;
        // Configuration side of the case; lock makes the call ignore the three switches before it,
        // and netplay keeps culling off.
        int geometry, perspective, cpu, lock, netplay;
        // Mod side of the case; mod alone asks for geometry and perspective, while the other two
        // are extras that count only with it.
        int mod, mod_cpu, mod_cull;
        const char* env[4];  // nullptr = unset
        PgxpEffective expect;
    };
    // The environment has the last word over configuration and mod, but two limits remain: culling
    // needs geometry and stays off in netplay. In "environment switches off" the empty string
    // counts as off for CPU mode, and the mod's culling request falls because geometry is "0".
    const Case cases[] = {
        {"configuration alone", 1, 1, 1, 0, 0, 0, 0, 0, {}, {1, 1, 1, 0}},
        {"nothing asked", 0, 0, 0, 0, 0, 0, 0, 0, {}, {0, 0, 0, 0}},
        {"lock ignores the configuration", 1, 1, 1, 1, 0, 0, 0, 0, {}, {0, 0, 0, 0}},
        {"mod request under lock", 0, 0, 0, 1, 0, 1, 1, 1, {}, {1, 1, 1, 1}},
        {"mod without cpu mode", 0, 0, 1, 1, 0, 1, 0, 0, {}, {1, 1, 0, 0}},
        {"environment switches off", 1, 1, 1, 0, 0, 1, 1, 1, {"0", "0", "", nullptr}, {0, 0, 0, 0}},
        {"environment switches on", 0, 0, 0, 0, 0, 0, 0, 0, {"1", "yes", "1", "1"}, {1, 1, 1, 1}},
        {"culling needs geometry", 0, 0, 0, 0, 0, 0, 0, 0, {nullptr, nullptr, nullptr, "1"}, {0, 0, 0, 0}},
        {"no culling in netplay", 1, 0, 0, 0, 1, 1, 0, 1, {nullptr, nullptr, nullptr, "1"}, {1, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 4; ++i) {
            // A null entry has to be unset explicitly, or the value from the previous row would
            // remain.
            if (c.env[i]) setenv(kEnv[i], c.env[i], 1);
            else unsetenv(kEnv[i]);
        }
        // Must come before the settings call, which reads the request and uses it up.
        pgxp_set_mod_request(c.mod, c.mod_cpu, c.mod_cull);
        PgxpSettings s{c.geometry, c.perspective, c.cpu, 0.25f, 1, 1, 1, 0, c.lock, c.netplay};
        PgxpEffective e{};
        int32_t report[12];
        pgxp_apply_settings(&e, &s, report);
        EXPECT_EQ(e.geometry, c.expect.geometry) << c.name;
        EXPECT_EQ(e.perspective, c.expect.perspective) << c.name;
        EXPECT_EQ(e.cpu_tracking, c.expect.cpu_tracking) << c.name;
        EXPECT_EQ(e.culling, c.expect.culling) << c.name;
        // The getters show that the result was also applied, not only reported in the structure.
        EXPECT_EQ(pgxp_geom_enabled(), (int)c.expect.geometry) << c.name;
        EXPECT_EQ(pgxp_cpu_mode(), (int)c.expect.cpu_tracking) << c.name;
        EXPECT_EQ(pgxp_culling(), (int)c.expect.culling) << c.name;
        EXPECT_EQ(pgxp_texture_correction(), (int)c.expect.perspective) << c.name;
        // The report separates unset (-1) from off (0) and on (1): "yes" gives 1, while an empty
        // string or "0" gives 0.
        EXPECT_EQ(report[3], c.env[0] ? (c.env[0][0] && c.env[0][0] != '0') : -1) << c.name;
        EXPECT_EQ(report[7], c.mod) << c.name;
        // The mod request is consumed.
        int mc, ml;
        // A result of 0 shows that no request is left to affect the next row.
        EXPECT_EQ(pgxp_take_mod_request(&mc, &ml), 0) << c.name;
    }
}

TEST_F(Settings, ToleranceAndFallbackOnlyWhenGiven) {
    PgxpSettings s{0, 0, 0, 0.25f, 1, 1, 1, 1, 0, 0};
    // Both output pointers may be null when only the side effects are wanted.
    pgxp_apply_settings(nullptr, &s, nullptr);
    EXPECT_FLOAT_EQ(pgxp_tolerance(), 0.25f);
    EXPECT_EQ(pgxp_position_fallback(), 1);
    EXPECT_EQ(pgxp_preserve_projection(), 1);
    // The values themselves stay in the structure; only the "given" marks are cleared. The call
    // then stores a negative tolerance instead of 0.25 and switches the fallback off.
    s.tolerance_given = 0;
    s.position_fallback_given = 0;
    s.preserve_projection = 0;
    pgxp_apply_settings(nullptr, &s, nullptr);
    EXPECT_LT(pgxp_tolerance(), 0.0f);
    EXPECT_EQ(pgxp_position_fallback(), 0);
    EXPECT_EQ(pgxp_preserve_projection(), 0);
    // A mod request's options count only while it is active.
    pgxp_set_mod_request(0, 1, 1);
    // Starting from 7 shows that both outputs are written as 0 even when no request is active.
    int mc = 7, ml = 7;
    EXPECT_EQ(pgxp_take_mod_request(&mc, &ml), 0);
    EXPECT_EQ(mc, 0);
    EXPECT_EQ(ml, 0);
}

TEST(FovScale, ReadsTheVideoTable) {
    // The process id in the name keeps test processes running at the same time apart.
    const auto dir = std::filesystem::temp_directory_path() / ("tw_pgxp_fov_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    struct Case { const char* name; const char* text; double expect; const char* message; };
    // A missing key or table silently means 1.0, while a bad value or broken syntax also means 1.0
    // but must print a message. The range excludes 0 and includes 8.
    const Case cases[] = {
        {"float", "[video]\nfov_scale = 1.5\n", 1.5, nullptr},
        {"integer", "[video]\nfov_scale = 2\n", 2.0, nullptr},
        {"upper limit", "[video]\nfov_scale = 8\n", 8.0, nullptr},
        {"no key", "[video]\nother = 1\n", 1.0, nullptr},
        {"no table", "title = \"x\"\n", 1.0, nullptr},
        {"zero", "[video]\nfov_scale = 0\n", 1.0, "must be > 0 and <= 8"},
        {"too large", "[video]\nfov_scale = 8.5\n", 1.0, "must be > 0 and <= 8"},
        {"not finite", "[video]\nfov_scale = inf\n", 1.0, "must be > 0 and <= 8"},
        {"string", "[video]\nfov_scale = \"wide\"\n", 1.0, "must be a number"},
        {"broken file", "[video\nfov_scale = 2\n", 1.0, "fov_scale ignored"},
    };
    for (const auto& c : cases) {
        const auto path = dir / "game.toml";
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // it is read, and each row overwrites the last.
        std::ofstream(path) << c.text;
        testing::internal::CaptureStderr();
        EXPECT_DOUBLE_EQ(psx_gte_read_fov_scale(path.c_str()), c.expect) << c.name;
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
            // Searching backwards from position 0 can match only at the start, so the message must
            // begin with this prefix.
            EXPECT_EQ(err.rfind("tarnwheel: [video] fov_scale ignored (", 0), 0u) << err;
        } else {
            EXPECT_EQ(err, "") << c.name;
        }
    }
    // Unlike a file without the key, a file that cannot be found is reported.
    testing::internal::CaptureStderr();
    EXPECT_DOUBLE_EQ(psx_gte_read_fov_scale((dir / "missing.toml").c_str()), 1.0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("using 1.0 (faithful)"), std::string::npos);
    std::filesystem::remove_all(dir);
}

}  // namespace
