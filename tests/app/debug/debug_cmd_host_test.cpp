// The application's video, OpenGL and screenshot debug commands through a
// running debug server: replies parse as JSON, switches read back, error
// texts, and screenshots written inside the diagnostics folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include "app/debug/debug_commands.h"
#include "app/frame/accessors.h"
#include "app/launch/timing.h"
#include "diag/debug_server.h"
#include "core/host_frame.h"
#include "diag/diag.h"
#include "diag/timing_ring.h"
#include "diag/diag_links.h"
#include "diag/frame_hook.h"
#include "bus/bus.h"
#include "gl/render_pass_service.h"
#include "gpu/gpu.h"
#include "mods/mod_runtime_state.h"
#include "../../support/debug_client.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs the application's debug server for one test. SetUp points the server at a scratch folder,
// launches it and starts a thread that polls it; the test body is then the client, sending
// requests through raw or ask. TearDown undoes this in reverse: the thread ends, the server stops,
// and the folder goes last, since commands may still write into it until then.
class DebugCmdHost : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folders.
    folder_ = fs::temp_directory_path() / ("tw_dbg_host_" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    debug_server_set_folder(folder_);
    debug_server_use_ephemeral_port(true);
    // Whatever the launch prints is captured and dropped, so it does not mix with the test output.
    testing::internal::CaptureStdout();
    app_debug_server_launch(0);
    testing::internal::GetCapturedStdout();
    // The test body blocks while it waits for a reply, so the server has to be polled from a
    // second thread.
    loop_ = std::thread([this] {
      while (!quit_) {
        debug_server_poll();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  void TearDown() override {
    // The flag has to be set before the join, or the loop never ends; the join comes before the
    // stop so that no poll runs on a server being shut down.
    quit_ = true;
    loop_.join();
    debug_server_stop();
    // With an error code, a failed removal is ignored instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  // Wraps bare JSON members into one request line: "cmd":"dynres" becomes
  // {"cmd":"dynres","id":7,"token":"..."} and a line feed. The members must not be empty, or the
  // object would start with a comma. Tests call it directly when the reply's exact text matters or
  // may not be JSON.
  std::string raw(const std::string& members) {
    return tw_test::debug_exchange("{" + members + ",\"id\":7,\"token\":\"" + debug_server_token() + "\"}\n");
  }
  // An empty or malformed reply makes the parse throw, which fails the test, so a command that
  // answers nothing has to go through raw.
  json ask(const std::string& members) { return json::parse(raw(members)); }
  fs::path folder_;
  // Atomic because the test thread sets it while the polling thread reads it.
  std::atomic<bool> quit_{false};
  std::thread loop_;
};

TEST_F(DebugCmdHost, VideoReportAndDynamicResolutionWithoutGl) {
  const json info = ask("\"cmd\":\"video_info\"");
  EXPECT_EQ(info["ok"], true);
  EXPECT_EQ(info["backend"], "software");
  EXPECT_EQ(info["gl"], 0);
  EXPECT_TRUE(info.contains("hires_window_mib"));
  EXPECT_EQ(ask("\"cmd\":\"dynres\"")["ok"], true);
  EXPECT_EQ(ask("\"cmd\":\"dynres_force\"")["error"], "need scale (0 releases)");
  // A negative scale is refused with the same text as a missing one, before the state of dynamic
  // resolution matters; the next request has a usable scale and so reaches that later check.
  EXPECT_EQ(ask("\"cmd\":\"dynres_force\",\"scale\":-2")["error"], "need scale (0 releases)");
  EXPECT_EQ(ask("\"cmd\":\"dynres_force\",\"scale\":2")["error"], "dynamic resolution is not on");
  EXPECT_EQ(ask("\"cmd\":\"dynres_check\"")["error"], "need seq");
  EXPECT_EQ(ask("\"cmd\":\"dynres_check\",\"seq\":\"1,2\"")["error"], "runtime scale steps are not available");
}

TEST_F(DebugCmdHost, HdTexturesChecksItsSwitches) {
  const json plain = ask("\"cmd\":\"hd_textures\"");
  EXPECT_EQ(plain["ok"], true);
  EXPECT_EQ(plain["backend"], "software");
  EXPECT_EQ(plain["replacement_backend_supported"], false);
  // 2 is the first value past the allowed 0 and 1.
  EXPECT_EQ(ask("\"cmd\":\"hd_textures\",\"replacements\":2")["error"], "replacements and dump must be 0 or 1");
  EXPECT_EQ(ask("\"cmd\":\"hd_textures\",\"reload\":1")["error"],
            "no texture pack is configured; enable the mod and click Play");
}

TEST_F(DebugCmdHost, GlCommandsWithoutAPipeline) {
  EXPECT_EQ(ask("\"cmd\":\"frame_perf\"")["error"],
            "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)");
  // The rectangle would end at 1020 + 8 = 1028, past the 1024 columns of VRAM. The one text covers
  // this and the missing pipeline, so the check does not tell which of the two refused it.
  EXPECT_EQ(ask("\"cmd\":\"gl_fbo_peek\",\"x\":1020,\"w\":8")["error"], "GL pipeline inactive or rect out of range");
  EXPECT_EQ(ask("\"cmd\":\"gl_vram_diff\"")["error"], "GL pipeline inactive");
  // A lowest frame of 999999 together with n 0 leaves no event to list, yet the reply must still
  // carry an empty array.
  const json coh = ask("\"cmd\":\"gl_coh_ring\",\"n\":0,\"frame_min\":999999");
  EXPECT_TRUE(coh["events"].is_array());
  EXPECT_TRUE(coh["events"].empty());
  EXPECT_TRUE(ask("\"cmd\":\"gl_present_ring\"")["events"].is_array());
  const json sites = ask("\"cmd\":\"batch_sites\"");
  EXPECT_TRUE(sites["tex"].is_array() && sites["flat"].is_array());
  EXPECT_TRUE(ask("\"cmd\":\"gl_interp\"").contains("source"));
  // synth_recurse answers nothing: the connection just closes.
  EXPECT_EQ(raw("\"cmd\":\"synth_recurse\""), "");
}

TEST_F(DebugCmdHost, SwitchesReadBackAfterTheChange) {
  const json aa = ask("\"cmd\":\"post_aa\",\"mode\":2");
  EXPECT_EQ(aa["mode"], 2);
  EXPECT_EQ(aa["gpu_us"], 0.0);
  // Set back to 0 so that the filter does not stay on for later tests in the same process.
  EXPECT_EQ(ask("\"cmd\":\"post_aa\",\"mode\":0")["mode"], 0);
  // The mode is read first because its starting value is not assumed; sending only aniso must then
  // leave it alone.
  const json lod0 = ask("\"cmd\":\"texture_lod\"");
  const json lod = ask("\"cmd\":\"texture_lod\",\"aniso\":8");
  EXPECT_EQ(lod["mode"], lod0["mode"]);
  EXPECT_EQ(lod["aniso"], 8);
  EXPECT_EQ(ask("\"cmd\":\"dithering\",\"mode\":2")["mode"], 2);
  EXPECT_EQ(ask("\"cmd\":\"dithering\",\"mode\":1")["mode"], 1);
  EXPECT_EQ(ask("\"cmd\":\"gl_ws_ablate\",\"mode\":3")["mode"], 3);
  EXPECT_EQ(ask("\"cmd\":\"gl_ws_ablate\",\"mode\":0")["mode"], 0);
  EXPECT_EQ(ask("\"cmd\":\"accurate_blending\",\"on\":0")["on"], 0);
  EXPECT_EQ(ask("\"cmd\":\"accurate_blending\",\"on\":1")["on"], 1);
  // bloom: a strength outside 0..2 is ignored, a quoted number reads 0.
  const double before = ask("\"cmd\":\"bloom\"")["strength"];
  EXPECT_DOUBLE_EQ(ask("\"cmd\":\"bloom\",\"strength\":3")["strength"].get<double>(), before);
  EXPECT_DOUBLE_EQ(ask("\"cmd\":\"bloom\",\"strength\":1.5")["strength"].get<double>(), 1.5);
  // The 0 read from the quoted number lies inside 0..2, so unlike the 3 above it is accepted and
  // replaces the 1.5.
  EXPECT_DOUBLE_EQ(ask("\"cmd\":\"bloom\",\"strength\":\"1\"")["strength"].get<double>(), 0.0);
}

TEST_F(DebugCmdHost, ScreenshotsLandInsideTheDiagnosticsFolder) {
  // The GPU is initialised and reset first, so the picture depends only on the words written
  // below.
  psx_gpu_init();
  psx_gpu_reset(1);
  // Display on, 320 x 240 from VRAM (0, 0); red left half, blue right half.
  psx_gpu_gp1_write(0x03000000);
  psx_gpu_gp1_write(0x08000001);
  psx_gpu_gp1_write(0x05000000);
  // The horizontal range runs from 0x260 to 0xC60, which is 2560 GPU clocks, or 320 pixels at 8
  // clocks each.
  psx_gpu_gp1_write(0x06C60260);
  psx_gpu_gp1_write(0x07046C10 + 0);
  // Two GP0 fills of three words each: colour, top left corner, size. The colour is stored
  // blue-green-red, so 0x0000FF is red and 0xFF0000 blue. The size 0x00F000A0 is 240 rows by 160
  // columns, and the second corner 0xA0 starts the blue half at column 160.
  for (uint32_t word : {0x020000FFu, 0x00000000u, 0x00F000A0u, 0x02FF0000u, 0x000000A0u, 0x00F000A0u})
    psx_gpu_gp0_write(word);
  const json shot = ask("\"cmd\":\"screenshot_file\",\"path\":\"shot.png\"");
  ASSERT_EQ(shot["ok"], true) << shot.dump();
  int w = 0, h = 0, n = 0;
  // Asking for 3 channels fixes the layout at red, green, blue, which the byte offsets below count
  // on.
  unsigned char* px = stbi_load((folder_ / "shot.png").c_str(), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, shot["width"].get<int>());
  EXPECT_EQ(h, shot["height"].get<int>());
  EXPECT_GT(px[0], 200);   // red at the top left
  EXPECT_LT(px[2], 50);
  // Column 200 of the middle row, well inside the blue half that begins at 160. For a 320 x 240
  // picture this is (120 * 320 + 200) * 3 = 115800, and adding 2 reaches the blue byte.
  const size_t right = (static_cast<size_t>(h / 2) * w + 200) * 3;
  EXPECT_GT(px[right + 2], 200);  // blue on the right half
  stbi_image_free(px);
  const json hires = ask("\"cmd\":\"screenshot_hires\",\"path\":\"hires.png\"");
  ASSERT_EQ(hires["ok"], true) << hires.dump();
  EXPECT_EQ(hires["scale"], 1);
  const json buffer = ask("\"cmd\":\"dump_buffer\",\"path\":\"buf.png\",\"y\":256");
  EXPECT_EQ(buffer["y"], 256);
  EXPECT_TRUE(fs::exists(folder_ / "buf.png"));
  // One path climbs out of the folder and the other is absolute; both must be refused with the
  // same text.
  for (const char* bad : {"../out.png", "/tmp/out.png"})
    EXPECT_EQ(ask(std::string("\"cmd\":\"screenshot_file\",\"path\":\"") + bad + "\"")["error"],
              "path must be relative to the diagnostics folder");
  // A missing argument is reported ahead of the ring's state, so these two checks hold whether or
  // not a frame was ever recorded.
  EXPECT_EQ(ask("\"cmd\":\"display_ring_get\",\"path\":\"r.png\"")["error"], "missing frame");
  EXPECT_EQ(ask("\"cmd\":\"display_ring_aux\",\"frame\":3")["error"], "missing path");
  // The ring's storage is made by the first frame recorded into it and kept
  // for the process.
  EXPECT_EQ(ask("\"cmd\":\"display_ring_get\",\"frame\":70,\"path\":\"r.png\"")["error"],
            debug_display_ring_started() ? "frame not in display ring" : "display ring not started");
  EXPECT_EQ(ask("\"cmd\":\"display_ring_stats\"")["capacity"], 64);
  EXPECT_EQ(ask("\"cmd\":\"host_osd_shot\"")["error"], "need path");
  EXPECT_EQ(ask("\"cmd\":\"host_osd_shot\",\"path\":\"osd.png\"")["error"], "no host OSD text image");
  EXPECT_EQ(ask("\"cmd\":\"wide_full\"")["error"], "no wide surface (SW backend? native-wide engaged?)");
  EXPECT_EQ(ask("\"cmd\":\"screenshot_wide_hires\"")["error"], "no wide surface (native-wide not engaged?)");

  // A name in the folder that is a hard link to a file elsewhere is
  // replaced by each writer, never written through: the other name keeps
  // its bytes.
  const fs::path victim = folder_.string() + "_victim";
  for (const char* request : {"\"cmd\":\"screenshot\",\"path\":\"l.png\"",
                              "\"cmd\":\"screenshot_file\",\"path\":\"l.png\"",
                              "\"cmd\":\"screenshot_hires\",\"path\":\"l.png\"",
                              "\"cmd\":\"dump_buffer\",\"path\":\"l.png\"",
                              "\"cmd\":\"overlay_fp_dump\",\"path\":\"l.png\"",
                              "\"cmd\":\"gcp_ring\",\"path\":\"l.png\"",
                              "\"cmd\":\"event_ring_dump\",\"path\":\"l.png\"",
                              "\"cmd\":\"dirty_insn_dump_file\",\"path\":\"l.png\"",
                              "\"cmd\":\"dirty_block_dump_file\",\"path\":\"l.png\""}) {
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // link is made. Rewriting them each round keeps one failing command from spoiling the next
    // check.
    std::ofstream(victim, std::ios::binary) << "the other name's bytes";
    // The previous round left its output under this name, and creating a link over an existing
    // name would throw.
    fs::remove(folder_ / "l.png");
    fs::create_hard_link(victim, folder_ / "l.png");
    const json j = ask(request);
    EXPECT_EQ(j["ok"], true) << request << j.dump();
    std::ifstream in(victim, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == "the other name's bytes") << request;
    // The count was 2 just after linking. Back at 1, it shows that l.png now names a different
    // file, which the next check requires to hold data.
    EXPECT_EQ(fs::hard_link_count(victim), 1u) << request;
    EXPECT_GT(fs::file_size(folder_ / "l.png"), 0u) << request;
  }
  fs::remove(victim);
}

TEST_F(DebugCmdHost, RenderPassStereoAndOpenXr) {
  const json stats = ask("\"cmd\":\"render_pass_stats\"");
  ASSERT_EQ(stats["ok"], true);
  EXPECT_TRUE(stats["last_failure"].is_null());
  EXPECT_EQ(stats["last_abort_detail"], "");
  EXPECT_TRUE(stats["admission"].is_object());
  EXPECT_TRUE(stats["span_fail"]["pc"].is_string());
  // Leaving out on means switch on; the request after it turns the refusal off again so that it
  // does not outlast the test.
  const json refuse = ask("\"cmd\":\"render_pass_refuse\"");
  EXPECT_EQ(refuse["on"], 1);
  EXPECT_NE(refuse["status"], 0);
  EXPECT_EQ(ask("\"cmd\":\"render_pass_refuse\",\"on\":0")["on"], 0);
  // The count of 101 is wrong here too, but the missing path is reported first; only with a path
  // does the count error show.
  EXPECT_EQ(ask("\"cmd\":\"stereo_dump\",\"count\":101")["error"], "missing path");
  EXPECT_EQ(ask("\"cmd\":\"stereo_dump\",\"count\":101,\"path\":\"eyes\"")["error"], "count must be 1..100");
  EXPECT_EQ(ask("\"cmd\":\"stereo_dump\",\"path\":\"../eyes\"")["error"],
            "path must be relative to the diagnostics folder");
  EXPECT_EQ(ask("\"cmd\":\"render_pass_dump\"")["error"], "missing path");
  // A checked path arms the dumps inside the diagnostics folder; count 0
  // disarms.
  EXPECT_EQ(ask("\"cmd\":\"render_pass_dump\",\"count\":2,\"path\":\"passes\"")["count"], 2);
  EXPECT_EQ(pass_dump_count(), 2);
  // Only the last component is compared, since the stored folder need not be spelled the same way
  // as the relative path that was sent.
  EXPECT_EQ(std::filesystem::path(pass_dump_folder()).filename(), "passes");
  EXPECT_EQ(ask("\"cmd\":\"render_pass_dump\",\"count\":0,\"path\":\"passes\"")["count"], 0);
  const json stereo = ask("\"cmd\":\"stereo_stats\"");
  EXPECT_TRUE(stereo["captures"].is_array() && stereo["captures"].empty());
  EXPECT_EQ(stereo["eye_hashes"][0].get<std::string>().size(), 16u);
  EXPECT_EQ(ask("\"cmd\":\"openxr_control\",\"enable\":1")["error"],
            "OpenXR enable refused (not compiled or rendering)");
  // Switching off succeeds even where switching on is refused, and the reply still explains why
  // the feature is unavailable.
  const json off = ask("\"cmd\":\"openxr_control\",\"enable\":0,\"recenter\":1");
  EXPECT_EQ(off["ok"], true);
  EXPECT_EQ(off["compiled"], 0);
  EXPECT_EQ(off["last_failure"], "not_compiled");
  EXPECT_EQ(off["stage"], "off");
  // The exact member count, 35, makes this fail when a field is added to the reply or dropped from
  // it, so it has to change along with the reply.
  EXPECT_EQ(off.size(), 2u + 33u);
  EXPECT_EQ(off["losses"], 0);
  const json recentred = ask("\"cmd\":\"openxr_control\",\"recenter\":1");
  EXPECT_EQ(recentred["ok"], true);
  EXPECT_EQ(recentred["stage"], "off");
  // The views reply comes in pieces with line feeds between them.
  const std::string views = raw("\"cmd\":\"openxr_views\"");
  // Line feeds between tokens are legal JSON whitespace, so the joined pieces still parse as one
  // object.
  EXPECT_GE(std::count(views.begin(), views.end(), '\n'), 3);
  const json v = json::parse(views);
  // An assertion, because indexing a const json array past its end is undefined behaviour; the
  // test has to stop before the element checks.
  ASSERT_EQ(v["eyes"].size(), 2u);
  EXPECT_EQ(v["eyes"][1]["eye"], 1);
  EXPECT_EQ(v["eyes"][0]["rotation_q12"].size(), 9u);
  EXPECT_EQ(v["eyes"][0]["projection_q16"].size(), 4u);
  const json in = ask("\"cmd\":\"openxr_input\"");
  EXPECT_EQ(in["stick"].size(), 2u);
  EXPECT_EQ(in["buttons_active"].size(), 2u);
  EXPECT_EQ(in["p1_source"], 0);
  const json hands = ask("\"cmd\":\"openxr_hands\"");
  EXPECT_EQ(hands["ok"], true);
  // This is the largest unsigned 32-bit value, reported as the age while OpenXR is off.
  EXPECT_EQ(hands["age_ms"], 4294967295u);
  ASSERT_EQ(hands["pose"].size(), 2u);
  EXPECT_EQ(hands["pose"][1].size(), 2u);
  EXPECT_EQ(hands["pose"][1][1]["orientation_xyzw"].size(), 4u);
}

TEST_F(DebugCmdHost, HostSettingsAndReports) {
  // 4:5 is narrower than 4:3, although both terms lie within 1..99.
  EXPECT_EQ(ask("\"cmd\":\"display_aspect\",\"num\":4,\"den\":5")["error"],
            "invalid display aspect (4:3 or wider, terms 1..99)");
  EXPECT_EQ(ask("\"cmd\":\"display_aspect\",\"adaptive\":1")["ok"], false);
  // A width of 63 is one below the limit. The text also covers a missing window, so either cause
  // passes.
  EXPECT_EQ(ask("\"cmd\":\"window_size\",\"w\":63,\"h\":200")["error"], "need a window and 64<=w,h<=16384");
  const json key = ask("\"cmd\":\"debug_key\",\"key\":5");
  EXPECT_EQ(key["ok"], false);
  EXPECT_EQ(key["state"], "unavailable (debug tools not built)");
  EXPECT_EQ(ask("\"cmd\":\"debug_key\",\"key\":42")["state"], "");
  const json set = ask("\"cmd\":\"scanline\",\"on\":1,\"pct\":40");
  EXPECT_EQ(set["scanlines"], 1);
  EXPECT_EQ(set["strength_pct"], 40);
  // 101 percent is ignored, not clamped to 100, so the earlier 40 stays.
  EXPECT_EQ(ask("\"cmd\":\"scanline\",\"pct\":101")["strength_pct"], 40);
  // An explicit 0 must be taken as a value and not mistaken for an argument left out.
  const json zero = ask("\"cmd\":\"scanline\",\"on\":0,\"pct\":0");
  EXPECT_EQ(zero["scanlines"], 0);
  EXPECT_EQ(zero["strength_pct"], 0);
  const json ring = ask("\"cmd\":\"present_ring\",\"n\":0");
  EXPECT_TRUE(ring["events"].is_array());
  EXPECT_EQ(ask("\"cmd\":\"netplay_status\"")["architecture"], "off");
  EXPECT_EQ(ask("\"cmd\":\"render_thread\"")["ok"], true);
  EXPECT_EQ(ask("\"cmd\":\"frame_gen\"")["ok"], true);
  const json seq = ask("\"cmd\":\"present_shot_seq\"");
  EXPECT_EQ(seq["ok"], true);
  EXPECT_TRUE(seq.contains("wrote"));
  // A name outside the screenshots folder is refused for what it is; a
  // plain one is staged for the next present.
  for (const char* bad : {"../x.png", "/tmp/x.png", "a/b.png", ".", ".."}) {
    // Even a path that stays below the folder, such as a/b.png, is refused, as are the two
    // directory names.
    const json j = ask(std::string("\"cmd\":\"present_shot\",\"path\":\"") + bad + "\"");
    EXPECT_EQ(j["ok"], false) << bad;
    EXPECT_EQ(j["error"], "path must be a plain file name inside the screenshots folder") << bad;
  }
  EXPECT_EQ(ask("\"cmd\":\"present_shot\",\"path\":\"x.png\"")["staged"], true);
  char staged[64];
  ASSERT_TRUE(app_present_shot_take(staged, sizeof staged));  // taken here: no present writes it
  EXPECT_STREQ(staged, "x.png");
}

// Mod counters (at most 128 shown, names cleaned) and the resident cache's
// reports, which stay empty while nothing prepares a pack.
TEST_F(DebugCmdHost, ModCountersAndResidentReports) {
  // The list is static and is filled completely before the first c_str is taken, as a growing
  // vector may move its strings. The pointers passed to mod_counter_add thus stay valid through
  // the test and after it.
  static std::vector<std::string> names;
  names.push_back("say \"hi\"\\now");
  for (int i = 0; i < 200; ++i) names.push_back("counter_" + std::to_string(i));
  for (const std::string& n : names) mod_counter_add(n.c_str(), 2);
  const json c = ask("\"cmd\":\"mod_counters\"");
  ASSERT_EQ(c["ok"], true) << c.dump();
  ASSERT_EQ(c["counters"].size(), 128u);
  // 201 names are added and 128 are shown, so at least 73 do not fit; each was raised by 2, giving
  // at least 146 in the overflow.
  EXPECT_GE(c["overflow"].get<uint64_t>(), 2u * 73u);
  bool cleaned = false;
  for (const json& e : c["counters"]) {
    const std::string name = e["name"];
    EXPECT_EQ(name.find_first_of("\"\\"), std::string::npos) << name;
    // Dropping the quotes and the backslash turns the first name into this one. It is searched for
    // by name, so its position in the list does not matter.
    if (name == "say hinow") cleaned = e["count"] == 2;
  }
  EXPECT_TRUE(cleaned);

  const json st = ask("\"cmd\":\"resident_status\"");
  EXPECT_EQ(st["ok"], true);
  EXPECT_TRUE(st["packs"].is_array());
  EXPECT_EQ(ask("\"cmd\":\"resident_events\",\"count\":0")["error"], "count must be positive");
  // A negative lower bound is accepted as a plain bound, unlike the count of 0 above.
  const json ev = ask("\"cmd\":\"resident_events\",\"frame_lo\":-5");
  EXPECT_EQ(ev["ok"], true);
  EXPECT_EQ(ev["capacity"], 8192);
  EXPECT_TRUE(ev["entries"].is_array());
  EXPECT_TRUE(ev["total"].is_number());
}

TEST_F(DebugCmdHost, LaunchTimingsListTheNewestScopesOldestFirst) {
  {
    // Scopes end in reverse order of construction, so the inner one is recorded first and the
    // outer one becomes the newest entry. The braces end both before the request is sent.
    StartupTraceScope outer(kModStageOverlayJoin);
    StartupTraceScope inner(kModStageOverlayWorker);
    // The tab and the quote have to survive JSON escaping, and the 70 characters exceed what a
    // label keeps: 63 come back, with the truncation flag set.
    inner.set_labels("pack\tage\"", std::string(70, 'f'));
    inner.set_ok(true);
  }
  const json all = ask("\"cmd\":\"host_launch_timings\"");
  ASSERT_EQ(all["ok"], true);
  EXPECT_EQ(all["capacity"], 256);
  ASSERT_GE(all["entries"].size(), 2u);
  const json& last = all["entries"].back();  // the outer scope ends last
  const json& before = all["entries"][all["entries"].size() - 2];
  EXPECT_EQ(before["parent_id"], last["scope_id"]);
  EXPECT_LT(before["seq"].get<uint64_t>(), last["seq"].get<uint64_t>());
  EXPECT_EQ(before["stage"], "overlay_worker");
  EXPECT_EQ(before["ok"], 1);
  EXPECT_EQ(before["package"], "pack\tage\"");
  EXPECT_EQ(before["feature"], std::string(63, 'f'));
  EXPECT_EQ(before["labels_truncated"], 1);
  // A count of 0 is not an error here: it yields a single entry, the newest.
  const json one = ask("\"cmd\":\"host_launch_timings\",\"count\":0");
  ASSERT_EQ(one["entries"].size(), 1u);
  EXPECT_EQ(one["entries"][0]["seq"], last["seq"]);
}

}  // namespace

// Follows one pushed frame through the thumbnail ring and out as a PNG, then records timeline
// events, then freezes both rings with a capture mark. The parts share host_frame_number and the
// event count, so their order matters: the frozen total is checked against the three events
// recorded earlier.
TEST_F(DebugCmdHost, PresentImageRingTimelineAndCaptureMark) {
  // A presented 8 x 4 red frame becomes a 240 x 120 thumbnail.
  EXPECT_EQ(ask("\"cmd\":\"present_image_ring_get\",\"path\":\"t.png\"")["error"], "need frame or sequence and path");
  // The 8 x 4 shape is 2:1, so a thumbnail 120 rows high comes out 240 columns wide.
  std::vector<uint32_t> red(8 * 4, 0x00FF0000u);
  present_image_ring_push_scaled(500, red.data(), 8, 4, 8);
  const json stats = ask("\"cmd\":\"present_image_ring_stats\"");
  ASSERT_EQ(stats["ok"], true) << stats.dump();
  EXPECT_EQ(stats["newest"], 500);
  EXPECT_EQ(stats["capacity"], 600);
  EXPECT_EQ(stats["height"], 120);
  // The sequence number is read back instead of assumed, since earlier pushes in the process would
  // shift it.
  const int seq = stats["newest_sequence"].get<int>();
  const json got =
      ask("\"cmd\":\"present_image_ring_get\",\"frame\":1,\"sequence\":" + std::to_string(seq) + ",\"path\":\"t.png\"");
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_EQ(got["frame"], 500);  // the sequence wins over the frame
  EXPECT_EQ(got["width"], 240);
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load((folder_ / "t.png").c_str(), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 240);
  EXPECT_EQ(h, 120);
  // Red comes back as 0xF8, not 0xFF: 255 cut to five bits is 31, and 31 * 8 = 248, with the low
  // bits left at zero.
  EXPECT_EQ(px[0], 0xF8);
  EXPECT_EQ(px[2], 0);
  stbi_image_free(px);
  EXPECT_EQ(ask("\"cmd\":\"present_image_ring_get\",\"frame\":99999,\"path\":\"t.png\"")["error"],
            "image not in presented-image ring");
  EXPECT_EQ(ask("\"cmd\":\"present_image_ring_get\",\"frame\":500,\"path\":\"../t.png\"")["error"],
            "path must be relative to the diagnostics folder");

  // GPU timeline: the window check, then the events of frame 0 by name.
  EXPECT_EQ(ask("\"cmd\":\"gpu_timeline\",\"from\":10,\"to\":3")["error"], "to < from");
  host_frame_number = 0;
  // Events may already have been counted in this process, so the totals are checked relative to
  // this number.
  const uint64_t before = trace_gpu_timeline_count();
  trace_gpu_timeline(1, 1, 0);
  trace_gpu_timeline(6, 3, 0x00100020);
  trace_gpu_timeline(42, 0, 0);
  const json tl = ask("\"cmd\":\"gpu_timeline\",\"from\":-4,\"to\":0");
  ASSERT_EQ(tl["ok"], true) << tl.dump();
  EXPECT_EQ(tl["total"], before + 3);
  EXPECT_EQ(tl["truncated"], false);
  ASSERT_GE(tl["events"].size(), 3u);
  // Each event is an array. Index 3 holds the name, which is a question mark for the unknown code
  // 42, and index 5 holds the last argument given to trace_gpu_timeline.
  const json last = tl["events"].back();
  EXPECT_EQ(last[3], "?");
  EXPECT_EQ(tl["events"][tl["events"].size() - 2][3], "present");
  EXPECT_EQ(tl["events"][tl["events"].size() - 2][5], 0x00100020);

  // Capture mark: a bad op changes nothing; a mark freezes the rings once;
  // release keeps the mark's frame and count.
  for (const char* op : {"\"op\":\"\"", "\"op\":\"Mark\""})
    EXPECT_EQ(ask(std::string("\"cmd\":\"capture_mark\",") + op)["error"], "op must be status|mark|release");
  // Leaving op out asks for the status, whereas an empty op was refused just above. The refusal of
  // "Mark" shows that case counts.
  EXPECT_EQ(ask("\"cmd\":\"capture_mark\"")["frozen"], 0);
  host_frame_number = 77;
  const json mark = ask("\"cmd\":\"capture_mark\",\"op\":\"mark\"");
  EXPECT_EQ(mark["frozen"], 1);
  EXPECT_EQ(mark["count"], 1);
  EXPECT_EQ(mark["wide_ok"], 0);  // no wide compositor here
  EXPECT_EQ(mark["gp0_ring"], json::parse("[0,0]"));
  EXPECT_EQ(ask("\"cmd\":\"present_image_ring_stats\"")["frozen"], 1);
  // The rings are frozen, so this event must be dropped and the total stays at before + 3.
  trace_gpu_timeline(1, 0, 0);
  EXPECT_EQ(ask("\"cmd\":\"gpu_timeline\"")["total"], before + 3);
  // A second mark while frozen does not raise the count. The frame reported after the release is
  // 90, not the 77 of the first mark.
  host_frame_number = 90;
  EXPECT_EQ(ask("\"cmd\":\"capture_mark\",\"op\":\"mark\"")["count"], 1);
  const json released = ask("\"cmd\":\"capture_mark\",\"op\":\"release\"");
  EXPECT_EQ(released["frozen"], 0);
  EXPECT_EQ(released["count"], 1);
  EXPECT_EQ(released["frame"], 90);
  EXPECT_EQ(ask("\"cmd\":\"present_image_ring_stats\"")["frozen"], 0);
  EXPECT_EQ(ask("\"cmd\":\"wide_shot\"")["error"], "active backend has no wide compositor");
  // The frame number is shared by the whole process, so it goes back to 0 for later tests.
  host_frame_number = 0;
}

namespace {
// The ring callbacks below are lambdas without captures, so the frame number and the VRAM they
// read must live outside the test body.
uint64_t g_ring_frame = 0;
std::vector<uint16_t> g_ring_vram(1024 * 512);
}  // namespace

// Feeds the display ring one frame through replaced links, then reads it back as a picture and as
// raw VRAM. The links and the context are detached before the first request, so the replies must
// come from what the ring recorded and not from the callbacks.
TEST_F(DebugCmdHost, DisplayRingFramesAsPngAndRawVram) {
  DiagRingLinks l{};
  l.frame = [] { return g_ring_frame; };
  l.display_info = [](DiagDisplayInfo* d) { *d = DiagDisplayInfo{0, 0, 320, 240, 240, 0, 0, 0, 0, 0}; };
  l.vram = [] { return static_cast<const uint16_t*>(g_ring_vram.data()); };
  diag_set_ring_links(&l);
  PsxCpuContext ctx{};
  trace_attach_cpu_context(&ctx);
  // Clears frames left by earlier tests; otherwise the count of 1 valid frame below would not
  // hold.
  debug_frame_hook_reset();
  // In the 15-bit pixel format red is the low five bits, 0x001F, and blue the high five, 0x7C00.
  // Rows are 1024 words apart, the width of VRAM, not 320.
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) g_ring_vram[y * 1024 + x] = static_cast<uint16_t>(x < 160 ? 0x001F : 0x7C00);
  g_ring_frame = 134;  // slot 6
  debug_frame_hook();
  trace_attach_cpu_context(nullptr);
  // Both l and ctx are locals whose addresses were handed out, so they are detached before the
  // test returns.
  diag_set_ring_links(nullptr);

  const json stats = ask("\"cmd\":\"display_ring_stats\"");
  EXPECT_EQ(stats["valid"], 1);
  EXPECT_EQ(stats["oldest_frame"], 134);
  EXPECT_EQ(stats["newest_frame"], 134);
  // 70 and 134 both leave 6 when divided by the capacity of 64, so they share a slot. The ring has
  // to compare the stored frame number, or it would return frame 134 here.
  EXPECT_EQ(ask("\"cmd\":\"display_ring_get\",\"frame\":70,\"path\":\"r.png\"")["error"], "frame not in display ring");
  const json got = ask("\"cmd\":\"display_ring_get\",\"frame\":134,\"path\":\"r.png\"");
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_EQ(got["depth24"], 0);
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load((folder_ / "r.png").c_str(), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_GT(px[0], 200);  // red on the left
  const size_t right = (static_cast<size_t>(100) * w + 200) * 3;
  EXPECT_GT(px[right + 2], 200);  // blue on the right
  stbi_image_free(px);
  const json aux = ask("\"cmd\":\"display_ring_aux\",\"frame\":134,\"path\":\"r.bin\"");
  EXPECT_EQ(aux["vram_words"], 524288);
  // 1024 * 512 = 524288 words of two bytes make 1048576 bytes, so the file is the bare VRAM with
  // no header.
  EXPECT_EQ(fs::file_size(folder_ / "r.bin"), 1048576u);
  EXPECT_EQ(ask("\"cmd\":\"display_ring_aux\",\"frame\":134,\"path\":\"/tmp/r.bin\"")["error"],
            "path must be relative to the diagnostics folder");
  // Empties the ring again so that the made-up frame is not found by a later test.
  debug_frame_hook_reset();
}
