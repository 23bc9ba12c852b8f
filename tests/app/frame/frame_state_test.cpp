// The host frame's state machines with fake counters, 60 FPS smoothing, the
// SDL-road placement, runtime setters, the front-end rings, overlays and
// volume, present-shot names, and the report parsers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/frame/accessors.h"
#include "app/frame/host_frame.h"
#include "app/frame/host_overlays.h"
#include "app/frame/present.h"
#include "app/frame/reports.h"
#include "app/frame/runtime_settings.h"
#include "app/ui/savestate_menu.h"
#include "platform/sdl/sdl_host.h"
#include "spu/master_volume.h"

// The step function keeps its count in the state passed by reference, so each character of the
// string is one frame and order matters. Seven loading frames give three dots and four A, then six
// release frames bring the A run to ten, and the last four frames are normal again.
TEST(HostFrameStateMachines, LoadAccelerationStartsOnTheFourthLoadingFrameAndReleasesAfterSix) {
  LoadAccelState s;
  std::string got;
  const std::string loading = "11111110000000000";
  for (char c : loading) got += load_accel_step(s, true, c == '1', 6) ? 'A' : '.';
  // Three loading frames accelerate nothing; the fourth to seventh do; six
  // release frames follow.
  EXPECT_EQ(got, "...AAAAAAAAAA....");
  // With the second argument false, loading frames are not even counted: ten of them leave the
  // counter at 0, so none count toward the four-frame start.
  LoadAccelState off;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(load_accel_step(off, false, true, 6));
  EXPECT_EQ(off.loading_frames, 0u);
}

// The presented frame is the last of its group, not the first, so a run begins with skipped
// frames. Speeds 2 and 4 share the every-second pattern, while 8 and -1 share the every-fourth
// one.
TEST(HostFrameStateMachines, FastForwardPresentsEverySecondOrFourthFrame) {
  struct Case {
    int speed;
    const char* expect;
  } cases[] = {{4, ".P.P.P.P"}, {2, ".P.P.P.P"}, {8, "...P...P"}, {-1, "...P...P"}};
  for (const Case& c : cases) {
    // A fresh state for each speed, because the position within the group carries over from call
    // to call. Eight steps show the four-frame group twice.
    FastForwardState s;
    std::string got;
    for (int i = 0; i < 8; ++i) got += fast_forward_step(s, c.speed) ? 'P' : '.';
    EXPECT_EQ(got, c.expect) << "speed " << c.speed;
  }
  // "max" and "0" both become -1, the value that presents every fourth frame in the table above.
  // 16 is still taken as a number. 17, trailing text and a null string all fall back to 4.
  EXPECT_EQ(fast_forward_parse_speed("max"), -1);
  EXPECT_EQ(fast_forward_parse_speed("0"), -1);
  EXPECT_EQ(fast_forward_parse_speed("16"), 16);
  EXPECT_EQ(fast_forward_parse_speed("17"), 4);
  EXPECT_EQ(fast_forward_parse_speed("3x"), 4);
  EXPECT_EQ(fast_forward_parse_speed(nullptr), 4);
}

TEST(HostFrameStateMachines, MovieSkipHoldsMutesAndFades) {
  // Decodes on frames 1-3 with XA audio, then none: the skip acts on every
  // decoding frame and the next 3 (hold 4).
  MovieSkipState m;
  // The values are a running count of decodes, so a frame counts as decoding when the number
  // differs from the previous one. The count rises on frames 1 to 3 and frames 4 to 6 are the
  // hold, which gives six S before the two idle frames.
  const uint32_t decodes[] = {0, 1, 2, 3, 3, 3, 3, 3, 3};
  std::string acted;
  for (uint32_t d : decodes) acted += movie_skip_step(m, d, true, false, 0) ? 'S' : '.';
  EXPECT_EQ(acted, ".SSSSSS..");
  // Without XA and without the no-XA switch nothing acts.
  MovieSkipState quiet;
  // The hold of 10 has no effect here: with both the XA flag and the no-XA switch false, a rising
  // decode count starts nothing.
  for (uint32_t d : decodes) EXPECT_FALSE(movie_skip_step(quiet, d, false, false, 10));
  // No-XA hold of 2 frames.
  MovieSkipState noxa;
  std::string got;
  for (uint32_t d : {0u, 1u, 1u, 1u}) got += movie_skip_step(noxa, d, false, true, 2) ? 'S' : '.';
  EXPECT_EQ(got, ".SS.");  // the decoding frame and one more

  // Audio: one fade-out on the first acting frame, muted while acting and 8
  // frames after, then the unmute.
  AudioMuteState a;
  std::vector<AudioFeedAction> seq;
  // Twelve steps in all: 0 to 2 act, 3 to 10 are the eight frames that remain muted, and 11
  // unmutes. The whole sequence is run before any check, so the muted flag read below is the state
  // after the last step.
  for (char c : std::string("SSS.........")) seq.push_back(audio_mute_step(a, c == 'S'));
  EXPECT_EQ(seq[0], AudioFeedAction::kDrainFadeOut);
  EXPECT_EQ(seq[1], AudioFeedAction::kStayMuted);
  EXPECT_EQ(seq[2], AudioFeedAction::kStayMuted);
  for (int i = 3; i < 11; ++i) EXPECT_EQ(seq[i], AudioFeedAction::kNone) << i;
  EXPECT_TRUE(a.muted == false);
  EXPECT_EQ(seq[11], AudioFeedAction::kUnmute);

  // The phase lives with the caller and is advanced by each call. Out of 90 calls 3 return true,
  // one in thirty on average; the test fixes the total, not which calls they are.
  uint32_t phase = 0;
  int continued = 0;
  for (int i = 0; i < 90; ++i) continued += present_phase_step(phase) ? 1 : 0;
  EXPECT_EQ(continued, 3);
}

TEST(Presentation, SixtyFpsSmoothingBlendsTheNewFrameAfterARepeat) {
  // The earlier frame is remembered between calls outside this test, so the run starts from a
  // reset and ends with one, or later tests would inherit its history.
  host_frame_present_reset(1, 0);
  const uint32_t f1 = 0xFF204060u, f2 = 0xFF406080u, f3 = 0xFF6080A0u;
  std::vector<uint32_t> px(64 * 64);
  // The picture is one flat colour and is smoothed in place, so a single pixel read back stands
  // for the whole frame.
  auto show = [&](uint32_t c) {
    std::fill(px.begin(), px.end(), c);
    host_frame_smooth_60fps(px.data(), 64, 64, true);
    return px[100];
  };
  EXPECT_EQ(show(f1), f1);
  EXPECT_EQ(show(f1), f1);
  // The blend needs the repeat of f1 just before it. Each channel is averaged: 0x20 and 0x40 give
  // 0x30, 0x40 and 0x60 give 0x50, 0x60 and 0x80 give 0x70. The second f2 then comes out unmixed
  // and serves as the repeat that lets f3 blend.
  EXPECT_EQ(show(f2), 0xFF305070u);  // (F1 + F2) / 2
  EXPECT_EQ(show(f2), f2);
  EXPECT_EQ(show(f3), 0xFF507090u);
  // A full-screen cut after a repeat is shown as it is.
  show(f3);
  // The extra f3 above supplies the repeat, so only the size of the change prevents a blend here.
  // Averaging f3 with white would have given 0xFFAFBFCF.
  EXPECT_EQ(show(0xFFFFFFFFu), 0xFFFFFFFFu);
  // Not eligible (24-bit or unwidened): untouched, history dropped.
  std::fill(px.begin(), px.end(), f1);
  host_frame_smooth_60fps(px.data(), 64, 64, false);
  EXPECT_EQ(px[0], f1);
  host_frame_present_reset(0, 0);
}

TEST(Presentation, PlacementLetterboxesShortFramesAndFitsTheAspect) {
  // Logical units: 224 lines in the 4:3 box become 448 rows, centred.
  PresentPlacement p = host_frame_place(true, 224, 1, 640, 0, 0, 4, 3, false);
  // With an output size of 0 x 0 the result is in logical units, where each line takes two rows:
  // 224 x 2 = 448, and (480 - 448) / 2 = 16 rows stay free above.
  EXPECT_EQ(p.h, 448);
  EXPECT_EQ(p.y, 16);
  EXPECT_EQ(p.w, 640);
  EXPECT_EQ(p.x, 0);
  // In a 16:9 logical presentation the 4:3 box is centred.
  p = host_frame_place(true, 240, 1, 853, 0, 0, 16, 9, false);
  // (853 - 640) / 2 is 106.5, and the half is dropped.
  EXPECT_EQ(p.x, 106);
  EXPECT_EQ(p.w, 640);
  // Output pixels: a 16:9 window shows a 4:3 image pillarboxed.
  p = host_frame_place(true, 240, 1, 640, 1280, 720, 16, 9, false);
  // A real output size switches the result to pixels. The height limits the fit: 720 x 4 / 3 = 960
  // wide, leaving (1280 - 960) / 2 = 160 on the left.
  EXPECT_EQ(p.w, 960);
  EXPECT_EQ(p.h, 720);
  EXPECT_EQ(p.x, 160);
  // A wide display aspect outside the box fills a 16:9 window.
  p = host_frame_place(false, 240, 1, 853, 1280, 720, 16, 9, false);
  EXPECT_EQ(p.w, 1280);
  EXPECT_EQ(p.h, 720);
  // Fill screen takes the whole output.
  p = host_frame_place(true, 240, 1, 640, 1000, 500, 4, 3, true);
  // A 4:3 image in 1000 x 500 would be narrower than the output, so the full width shows that
  // filling ignores the aspect.
  EXPECT_EQ(p.w, 1000);
  EXPECT_EQ(p.h, 500);
}

TEST(RuntimeSettings, SettersAcceptTheirRangesWithExactMessages) {
  app_frontend_settings_reset();
  struct Case {
    // Lambdas without captures convert to plain function pointers, which lets one table hold
    // setters with different signatures.
    int (*op)();
    int result;
    const char* out;
    const char* err;
  };
  // The cases run in order on the same shared settings, and the checks after the loop depend on
  // what they leave behind. Several sit at a limit: a disc budget of 256 passes and 257 fails with
  // the same divisor of 0, so the budget is what is refused.
  const Case cases[] = {
      {[] { return app_mod_set_fixed_aspect(16, 9); }, 1, "tarnwheel: mod selected fixed display aspect 16:9\n", ""},
      {[] { return app_mod_set_fixed_aspect(4, 5); }, 0, "", "tarnwheel: mod rejected invalid display aspect 4:5\n"},
      {[] { return app_mod_set_fixed_aspect(100, 56); }, 0, "", "tarnwheel: mod rejected invalid display aspect 100:56\n"},
      {[] { return app_mod_set_vblank_rate(120); }, 1,
       "tarnwheel: mod selected native guest VBlank pacing at 120 FPS (8.3333 ms/frame)\n", ""},
      {[] { return app_mod_set_vblank_rate(59); }, 0, "", "tarnwheel: mod rejected invalid native VBlank rate 59 FPS\n"},
      {[] { return app_mod_set_vblank_rate(0); }, 1, "tarnwheel: mod selected uncapped native guest VBlank pacing\n", ""},
      {[] { return app_mod_set_interp_blend(2); }, 1,
       "tarnwheel: frame-interpolation blend = hold (render passes supply in-between frames)\n", ""},
      {[] { return app_mod_set_interp_blend(3); }, 0, "", "tarnwheel: mod rejected invalid frame-interpolation blend 3\n"},
      {[] { return app_mod_set_interp_source(1); }, 1, "tarnwheel: frame-interpolation source = guest frame flips\n", ""},
      {[] { return app_mod_set_auto_skip_fmv(2); }, 0, "", "tarnwheel: mod rejected invalid auto-skip-FMV value 2\n"},
      {[] { return app_mod_set_bezel(""); }, 0, "", "tarnwheel: mod rejected empty bezel artwork path\n"},
      {[] { return app_mod_set_load_accel(1025, 6); }, 0, "",
       "tarnwheel: mod rejected load acceleration (multiplier 1025, release frames 6)\n"},
      {[] { return app_mod_set_load_accel(0, 60); }, 1, "", ""},
      {[] { return app_mod_set_disc_speed(0, 257); }, 0, "",
       "tarnwheel: mod rejected disc speed (divisor 0, instant budget 257)\n"},
      {[] { return app_mod_set_disc_speed(0, 256); }, 1, "", ""},
      {[] { return app_mod_set_controller_mode(2, 1); }, 0, "",
       "tarnwheel: mod rejected controller-mode override (player 2, mode 1)\n"},
      {[] { return app_mod_set_adaptive_aspect(0, 0); }, 1,
       "tarnwheel: mod selected adaptive display aspect (initial 16:9, fit to window, no upper aspect limit)\n", ""},
  };
  for (const Case& c : cases) {
    // Both streams are captured for each case, so a success must leave stderr empty and a refusal
    // must leave stdout empty. Cases with two empty strings are accepted silently.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int r = c.op();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result) << c.out << c.err;
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
  const FrontendSettings& s = app_frontend_settings();
  EXPECT_EQ(s.vsync_mode, 0);  // a rate above 60 switched vsync off
  EXPECT_EQ(s.disc_instant_budget_req, 256);
  // The reset clears the vsync mode of 0 left by the table, so the next check shows the mode that
  // goes with 60 FPS.
  app_frontend_settings_reset();
  app_mod_set_vblank_rate(60);
  EXPECT_EQ(app_frontend_settings().vsync_mode, 1);
  app_set_scanlines(1, 2.0f);  // out-of-range strength keeps the stored one
  float strength = 0;
  EXPECT_EQ(app_scanlines(&strength), 1);
  EXPECT_FLOAT_EQ(strength, 0.5f);
  // Player 2 is refused, as in the controller-mode case above, while player 1 is accepted and
  // stored under index 1.
  EXPECT_EQ(app_mod_rumble_pulse(2, 1, 300), 0);
  EXPECT_EQ(app_mod_rumble_pulse(1, 1, 300), 1);
  EXPECT_EQ(app_frontend_settings().rumble_pulse[1].large_min, 255);
  app_frontend_settings_reset();
}

TEST(FrontEndAccessors, RingsKeepTheirLastEntriesOnly) {
  app_accessors_reset();
  // The width doubles as the entry's serial number. Entries are addressed by their number since
  // the reset, not by slot: after 4100 records the ring of 4096 holds 4 to 4099, and 4100 itself
  // is not recorded yet.
  for (int i = 0; i < 4100; ++i) present_ring_record(3, i, 240, 320);
  EXPECT_EQ(app_present_ring_count(), 4100u);
  PresentRingEntry e{};
  EXPECT_FALSE(app_present_ring_get(3, &e));  // older than the last 4096
  ASSERT_TRUE(app_present_ring_get(4, &e));
  EXPECT_EQ(e.width, 4);
  ASSERT_TRUE(app_present_ring_get(4099, &e));
  EXPECT_EQ(e.width, 4099);
  EXPECT_FALSE(app_present_ring_get(4100, &e));
  // This ring keeps 512 entries: 600 - 512 = 88 is the oldest one left, so 87 is already
  // overwritten.
  for (uint32_t i = 0; i < 600; ++i) app_load_transition_record(LoadTransitionEntry{i, 0, 0, 0, 0, 0});
  LoadTransitionEntry l{};
  EXPECT_FALSE(app_load_transitions_get(87, &l));
  ASSERT_TRUE(app_load_transitions_get(88, &l));
  EXPECT_EQ(l.frame, 88u);

  // Stack samples: a 100-character buffer holds the header and the closing
  // text but no samples.
  for (uint32_t f = 0; f <= 512; ++f) app_mem_sample(f, f == 256 ? 90 : 40);
  char small[100];
  app_mem_samples_json(small, sizeof small);
  // A short buffer still yields complete JSON. The count goes on reporting 5 although the list is
  // empty, so a reader must not take it for the length of the list.
  EXPECT_STREQ(small, "{\"now\":{\"f\":512,\"kb\":40},\"max_kb\":90,\"stride\":128,\"count\":5,\"samples\":[]}");
  char big[512];
  const int n = app_mem_samples_json(big, sizeof big);
  EXPECT_EQ(n, static_cast<int>(std::string(big).size()));
  EXPECT_NE(std::string(big).find("{\"f\":256,\"kb\":90}"), std::string::npos);
}

TEST(FrontEndAccessors, PresentShotNamesStayInsideTheScreenshotsFolder) {
  app_accessors_reset();
  app_set_screenshot_root("/state");
  EXPECT_EQ(app_present_shot_resolve("b.png"), "/state/screenshots/b.png");
  EXPECT_EQ(app_present_shot_resolve("..b.png"), "/state/screenshots/..b.png");
  // Separators of either kind are refused, as are the empty name and names that are exactly one or
  // two dots. Leading dots alone do no harm, which is why "..b.png" passes above. Request and
  // resolve must agree on every name.
  for (const char* bad : {"/etc/passwd", "../x.png", "a/../../x.png", "a/b.png", "a\\b.png", "..", ".", ""}) {
    EXPECT_FALSE(app_present_shot_request(bad)) << bad;
    EXPECT_EQ(app_present_shot_resolve(bad), "") << bad;
  }
  // Two requests before a present keep only the second.
  ASSERT_TRUE(app_present_shot_request("one.png"));
  ASSERT_TRUE(app_present_shot_request("two.png"));
  char name[64];
  ASSERT_TRUE(app_present_shot_take(name, sizeof name));
  EXPECT_STREQ(name, "two.png");
  // Taking a request removes it, so one request yields one shot.
  EXPECT_FALSE(app_present_shot_take(name, sizeof name));
  const uint32_t seq = app_present_shot_seq();
  // The sequence number advances even when the write failed, so it signals completion only; the
  // outcome has to be read separately.
  app_present_shot_done(false);
  EXPECT_EQ(app_present_shot_seq(), seq + 1);
  EXPECT_FALSE(app_present_shot_wrote());
  EXPECT_FALSE(app_set_window_size(63, 480));
}

TEST(Overlays, ScalingAndVolumeClamps) {
  host_ui_set_volume(98);
  EXPECT_EQ(host_ui_adjust_volume(5), 100);
  host_ui_set_volume(3);
  EXPECT_EQ(host_ui_adjust_volume(-5), 0);
  // The volume is shared by the whole process, so it goes back to full after the clamp checks.
  host_ui_set_volume(100);
  EXPECT_EQ(host_ui_rewind_strip_height(960, 120), 240);  // 960 x 120 >= 3840
  // 30 x 120 = 3600 falls short of 3840, so the strip keeps the height of 120 instead of doubling.
  EXPECT_EQ(host_ui_rewind_strip_height(30, 120), 120);
  int w = 0, h = 0;
  host_ui_overlay_target(nullptr, &w, &h);  // no renderer: the 640 x 480 fallback
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  EXPECT_EQ(host_ui_overlay_active(), 0);
  // The save-state menu on screen counts as a host overlay, whatever the volume.
  savestate_menu_set_open(1, 0);
  EXPECT_EQ(host_ui_overlay_active(), 1);
  savestate_menu_set_open(0, 0);
  EXPECT_EQ(host_ui_overlay_active(), 0);
}

TEST(FrameReports, ParsersAndPercentiles) {
  // With three gaps the result is the middle one, so a single long gap does not show up. The
  // second call passes the same gaps unsorted, and an empty list gives 0.
  EXPECT_EQ(fps_gap_p95({10, 12, 40}), 12u);
  EXPECT_EQ(fps_gap_p95({40, 10, 12}), 12u);
  EXPECT_EQ(fps_gap_p95({7}), 7u);
  EXPECT_EQ(fps_gap_p95({}), 0u);
  EXPECT_EQ(frame_report_parse_interval("0"), 0);
  EXPECT_EQ(frame_report_parse_interval("abc"), 0);
  EXPECT_EQ(frame_report_parse_interval("1000"), 1000);
  uint32_t ms = 0;
  // A short interval is accepted but raised to 250, whereas a number with trailing text is refused
  // outright.
  ASSERT_TRUE(perf_diag_parse_interval("100", &ms));
  EXPECT_EQ(ms, 250u);
  EXPECT_FALSE(perf_diag_parse_interval("500ms", &ms));
  uint64_t a = 0, b = 0;
  // A window must have a length and may not start at 0.
  EXPECT_FALSE(perf_diag_parse_bench_window("100:100", &a, &b));
  EXPECT_FALSE(perf_diag_parse_bench_window("0:50", &a, &b));
  ASSERT_TRUE(perf_diag_parse_bench_window("100:200", &a, &b));
  EXPECT_EQ(b - a, 100u);
  char text[32];
  // The flag selects the nominal rate, about 50 when true and about 60 when false. Comparing two
  // decimals tolerates a nominal rate slightly off the round number.
  std::snprintf(text, sizeof text, "%.2f", fps_speed(50.0, true));
  EXPECT_STREQ(text, "1.00");
  std::snprintf(text, sizeof text, "%.2f", fps_speed(60.0, false));
  EXPECT_STREQ(text, "1.00");
}

TEST(Overlays, TargetFollowsTheLogicalPresentation) {
  // SDL picks its video driver during initialisation, so the variable has to be set before it. The
  // offscreen driver lets the test run without a display.
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  ASSERT_TRUE(sdl_host_init(kSdlInitVideo));
  SDL_Window* w = sdl_host_create_window("overlays", 640, 480, kSdlWindowHidden);
  ASSERT_NE(w, nullptr);
  SDL_Renderer* r = sdl_host_create_renderer(w, "software", false);
  ASSERT_NE(r, nullptr);
  int tw = 0, th = 0;
  host_ui_overlay_target(r, &tw, &th);  // no logical size: the output
  EXPECT_EQ(tw, 640);
  EXPECT_EQ(th, 480);
  ASSERT_TRUE(sdl_host_set_logical_size(r, 1280, 960));
  host_ui_overlay_target(r, &tw, &th);  // the save-state menu covers 1280 x 960
  EXPECT_EQ(tw, 1280);
  EXPECT_EQ(th, 960);
  // An overlay image is drawn over the whole logical output.
  const uint32_t white[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  HostOverlayTexture set;
  sdl_host_clear(r, 0, 0, 0, 255);
  // The first blit creates the texture and leaves it in the caller's struct, so the caller has to
  // destroy it. The size passed is the logical one: 640 x 480 here would cover only the top-left
  // quarter of the output.
  host_ui_blit_overlay(r, &set, white, 2, 2, 0, tw, th);
  ASSERT_NE(set.texture, nullptr);
  std::vector<uint8_t> rgb(640 * 480 * 3);
  ASSERT_TRUE(sdl_host_read_pixels_rgb24(r, 640, 480, rgb.data()));
  // The output was cleared to black, so 255 in the last pixel's red byte can only come from the
  // white overlay.
  EXPECT_EQ(rgb[(479 * 640 + 639) * 3], 255);  // bottom-right output pixel covered
  // Teardown runs in reverse order of creation, because a texture belongs to its renderer and must
  // not be used once that renderer is gone.
  sdl_host_destroy_texture(set.texture);
  sdl_host_destroy_renderer(r);
  sdl_host_destroy_window(w);
  sdl_host_quit();
}
