/*
 * Checks how the keys of the [video] table are read, by feeding short TOML texts to the settings
 * reader. One test runs bodies that must load and looks at the stored fields; the other runs
 * bodies that must be refused and compares the message word for word. Both are driven by local
 * tables of rows, so a new case is a new row and the loop at the end of the test stays as it is.
 * Each row is read from its own text, and no settings object is shared between rows.
 */
#include <gtest/gtest.h>

#include <functional>

#include "config_test_util.h"

namespace {

// Puts the header in front, so a row holds keys only. This helper is for text that must load;
// bodies that must be refused go straight to read_settings in the Messages test.
GameRuntimeSettings video(const std::string& body) { return READ_OK("[video]\n" + body + "\n"); }

}  // namespace

// Many rows sit on the edge of an accepted range and have a partner in Messages just outside it:
// internal_resolution 2 and 8640 load here, 1 and 8641 are refused there. When a limit moves, both
// tables have to change.
TEST(ConfigVideoTable, ValuesStored) {
  using Check = std::function<void(const GameRuntimeSettings&)>;
  // Some rows pin behaviour that the messages do not reveal. An out-of-range scanline_strength is
  // pulled to the nearest end instead of refused (3.0 gives 1.0, -1 gives 0.0) and nan gives 0.5.
  // The names "scaled" for dithering and "vsync" for vsync load although their messages do not
  // list them. supersample is kept in thousandths, so 1.5 is stored as 1500.
  const struct {
    // Keys in one body are separated by \n because TOML wants each key on its own line.
    const char* body;
    // The lambdas take auto&, which becomes a const reference when called through Check, so a row
    // can inspect the settings but not change them.
    Check check;
  } cases[] = {
      {"internal_resolution = 1080", [](auto& s) { EXPECT_EQ(s.internal_resolution, 1080); }},
      {"internal_resolution = \"1080p\"", [](auto& s) { EXPECT_EQ(s.internal_resolution, 1080); }},
      {"internal_resolution = \"4K\"", [](auto& s) { EXPECT_EQ(s.internal_resolution, 2160); }},
      {"internal_resolution = \"native\"", [](auto& s) { EXPECT_EQ(s.internal_resolution, 1); }},
      {"internal_resolution = \"display\"", [](auto& s) { EXPECT_EQ(s.internal_resolution, -1); }},
      {"internal_resolution = 2", [](auto& s) { EXPECT_EQ(s.internal_resolution, 2); }},
      {"internal_resolution = 8640", [](auto& s) { EXPECT_EQ(s.internal_resolution, 8640); }},
      {"dynamic_resolution = true\ndynamic_resolution_min = \"480\"",
       [](auto& s) {
         // The flag and its minimum are separate keys, and the minimum is given here as a quoted
         // number: "480" is none of the named sizes, yet it is read as 480 lines.
         EXPECT_TRUE(s.dynamic_resolution);
         EXPECT_EQ(s.dynamic_resolution_min, 480);
       }},
      {"supersampling = 32\ndepth24_trailing_margin = 0\nresolution_reference_lines = 1024\nwindow_width = 640",
       [](auto& s) {
         // These four values are each the last one accepted on one side: 32 from 1..32, 0 from
         // 0..64, 1024 from 120..1024 and 640 from 640..7680.
         EXPECT_EQ(s.supersampling, 32u);
         EXPECT_EQ(s.depth24_trailing_margin, 0u);
         EXPECT_EQ(s.resolution_reference_lines, 1024u);
         EXPECT_EQ(s.window_width, 640u);
       }},
      {"supersample = 1.5", [](auto& s) { EXPECT_EQ(s.supersample_milli, 1500u); }},
      {"supersample = 1", [](auto& s) { EXPECT_EQ(s.supersample_milli, 1000u); }},
      {"supersample = 4.0", [](auto& s) { EXPECT_EQ(s.supersample_milli, 4000u); }},
      {"supersample = 1.2345", [](auto& s) { EXPECT_EQ(s.supersample_milli, 1235u); }},  // rounded to nearest
      {"bloom = 2", [](auto& s) { EXPECT_EQ(s.bloom, 2.0f); }},
      {"bloom = 0.3", [](auto& s) { EXPECT_EQ(s.bloom, 0.3f); }},
      {"antialiasing = false\nantialiasing_mode = \"fxaa_hq\"",
       [](auto& s) {
         // Turning antialiasing off does not reset the mode; the two keys are stored
         // independently.
         EXPECT_FALSE(s.antialiasing);
         EXPECT_EQ(s.antialiasing_mode, AntialiasingMode::fxaa_hq);
       }},
      {"texture_filtering = \"xbr\"", [](auto& s) { EXPECT_EQ(static_cast<uint32_t>(s.texture_filtering), 3u); }},
      {"texture_filtering = \"bilinear\"", [](auto& s) { EXPECT_EQ(s.texture_filtering, TextureFiltering::bilinear); }},
      {"fmv_filter = \"bicubic\"", [](auto& s) { EXPECT_EQ(static_cast<uint32_t>(s.fmv_filter), 3u); }},
      {"renderer = \"software\"", [](auto& s) { EXPECT_EQ(static_cast<uint32_t>(s.renderer), 0u); }},
      {"renderer = \"vulkan\"\noffer_vulkan = true",
       [](auto& s) {
         // Comparing the number instead of the enumerator pins the numbering too, so reordering
         // the enum makes this row fail. The other rows with a static_cast work the same way.
         EXPECT_EQ(static_cast<uint32_t>(s.renderer), 2u);
         EXPECT_TRUE(s.offer_vulkan);
       }},
      {"post_shader = \"\"", [](auto& s) { EXPECT_TRUE(s.post_shader.empty()); }},
      {"post_shader = \"shaders/crt.slangp\"",
       [](auto& s) { EXPECT_EQ(s.post_shader, kProjectRoot / "shaders/crt.slangp"); }},
      {"post_shader = \"/usr/share/x.glsl\"", [](auto& s) { EXPECT_EQ(s.post_shader, "/usr/share/x.glsl"); }},
      {"pgxp_tolerance = 2\npgxp_position_fallback = false\npgxp_depth_threshold = 0.5\ngeometry_correction = true\n"
       "perspective_texturing = true\npgxp_cpu_mode = true\npgxp_preserve_projection = true\npgxp_depth_buffer = true\n"
       "pgxp_color_correction = true\npgxp_mod_only = true\nfmv_chroma_smoothing = true",
       [](auto& s) {
         EXPECT_EQ(s.pgxp_tolerance, 2.0);
         // The has_ flag records that the key was written, apart from its value.
         EXPECT_TRUE(s.has_pgxp_tolerance);
         EXPECT_FALSE(s.pgxp_position_fallback);
         // This is the case that needs the flag: the value is false, yet the key counts as set, so
         // false alone cannot stand for an absent key.
         EXPECT_TRUE(s.has_pgxp_position_fallback);
         EXPECT_EQ(s.pgxp_depth_threshold, 0.5);
         // Flags joined with && give one failure for the whole group, without saying which flag
         // was false.
         EXPECT_TRUE(s.geometry_correction && s.perspective_texturing && s.pgxp_cpu_mode);
         EXPECT_TRUE(s.pgxp_preserve_projection && s.pgxp_depth_buffer && s.pgxp_color_correction);
         EXPECT_TRUE(s.pgxp_mod_only && s.fmv_chroma_smoothing);
       }},
      {"texture_lod = \"mipmap\"", [](auto& s) { EXPECT_EQ(s.texture_lod, TextureLod::mipmap); }},
      {"anisotropic_filtering = 16", [](auto& s) { EXPECT_EQ(s.anisotropic_filtering, 16); }},
      {"anisotropic_filtering = 4294967297", [](auto& s) { EXPECT_EQ(s.anisotropic_filtering, 1); }},
      {"dithering = \"scaled\"", [](auto& s) { EXPECT_EQ(s.dithering, Dithering::on); }},
      {"dithering = \"fine\"", [](auto& s) { EXPECT_EQ(static_cast<uint32_t>(s.dithering), 2u); }},
      {"dithering = \"off\"", [](auto& s) { EXPECT_EQ(static_cast<uint32_t>(s.dithering), 0u); }},
      {"pgxp_seam = \"wide\"", [](auto& s) { EXPECT_EQ(static_cast<uint32_t>(s.pgxp_seam), 2u); }},
      {"crt_filter = \"trinitron\"\nscanlines = true", [](auto& s) {
         // The filter choice and the scanlines switch are set together to show that both are kept.
         EXPECT_EQ(static_cast<uint32_t>(s.crt_filter), 3u);
         EXPECT_TRUE(s.scanlines);
       }},
      {"scanline_strength = 3.0", [](auto& s) { EXPECT_EQ(s.scanline_strength, 1.0); }},
      {"scanline_strength = -1", [](auto& s) { EXPECT_EQ(s.scanline_strength, 0.0); }},
      {"scanline_strength = 0.25", [](auto& s) { EXPECT_EQ(s.scanline_strength, 0.25); }},
      {"scanline_strength = nan", [](auto& s) { EXPECT_EQ(s.scanline_strength, 0.5); }},
      {"fmv_skip_total_table = 0x80012345\nfmv_skip_movie_id = 4294967296\nfmv_skip_end_total = -1\n"
       "auto_skip_fmv = true\noffer_skip_fmv = false\nfmv_skip_no_xa = true\nfmv_skip_no_xa_hold = 3600",
       [](auto& s) {
         // 0x80012345 does not fit a signed 32-bit integer, but TOML integers are 64 bits wide, so
         // it arrives whole and is stored unsigned.
         EXPECT_EQ(s.fmv_skip_total_table, 0x80012345u);
         EXPECT_EQ(s.fmv_skip_movie_id, 0u);  // low 32 bits only
         // -1 is accepted and keeps its low 32 bits, which are all ones.
         EXPECT_EQ(s.fmv_skip_end_total, 0xFFFFFFFFu);
         EXPECT_TRUE(s.auto_skip_fmv);
         // auto_skip_fmv and offer_skip_fmv are given opposite values, so a mix-up between the two
         // keys would show.
         EXPECT_FALSE(s.offer_skip_fmv);
         EXPECT_TRUE(s.fmv_skip_no_xa);
         // 3600 is the top of the accepted range 4..3600. The row below writes 4294967300, which
         // is 2^32 + 4: it is cut to 32 bits before the range test, passes as 4 and is stored as
         // 4. anisotropic_filtering behaves alike, where 4294967297 is read as 1.
         EXPECT_EQ(s.fmv_skip_no_xa_hold, 3600u);
       }},
      {"fmv_skip_no_xa_hold = 4294967300", [](auto& s) { EXPECT_EQ(s.fmv_skip_no_xa_hold, 4u); }},
      // The margin's earlier key name still sets it; the margin's own key wins.
      {"display24_right_mask = 16", [](auto& s) { EXPECT_EQ(s.depth24_trailing_margin, 16u); }},
      {"display24_right_mask = 16\ndepth24_trailing_margin = 4",
       [](auto& s) { EXPECT_EQ(s.depth24_trailing_margin, 4u); }},
      {"low_latency_input = false\ntexture_window_batching = true\nrender_thread = true\npresent_thread = true\n"
       "frame_generation = true\nframe_generation_method = \"reprojection\"\nframe_interpolation = true\n"
       "frame_interpolation_fps = 90\noffer_frame_interpolation = false",
       [](auto& s) {
         EXPECT_FALSE(s.low_latency_input);
         EXPECT_TRUE(s.texture_window_batching && s.render_thread && s.present_thread && s.frame_generation);
         // The string is turned into an enumerator; a name outside the two known ones is refused
         // in Messages.
         EXPECT_EQ(s.frame_generation_method, FrameGenerationMethod::reprojection);
         EXPECT_TRUE(s.frame_interpolation);
         // 90 is the smallest rate accepted apart from 0, which the message describes as the
         // display's own.
         EXPECT_EQ(s.frame_interpolation_fps, 90);
         EXPECT_FALSE(s.offer_frame_interpolation);
       }},
      {"frame_interpolation_fps = 0", [](auto& s) { EXPECT_EQ(s.frame_interpolation_fps, 0); }},
      {"vsync = \"adaptive\"", [](auto& s) { EXPECT_EQ(static_cast<int32_t>(s.vsync), -1); }},
      {"vsync = \"immediate\"", [](auto& s) { EXPECT_EQ(static_cast<int32_t>(s.vsync), 0); }},
      {"vsync = \"vsync\"", [](auto& s) { EXPECT_EQ(static_cast<int32_t>(s.vsync), 1); }},
      {"vsync = \"vrr\"", [](auto& s) { EXPECT_EQ(static_cast<int32_t>(s.vsync), 2); }},
      {"aspect_ratio = \"21:9\"", [](auto& s) {
         // The text is split at the colon into two numbers. 21/9 is about 2.33, between the limits
         // 4:3 (1.33) and 32:9 (3.56).
         EXPECT_EQ(s.aspect_ratio_w, 21u);
         EXPECT_EQ(s.aspect_ratio_h, 9u);
       }},
      {"aspect_ratio = \"16:10\"", [](auto& s) {
         // The ratio is stored as written and not reduced: 16:10 stays 16 and 10, not 8 and 5.
         EXPECT_EQ(s.aspect_ratio_w, 16u);
         EXPECT_EQ(s.aspect_ratio_h, 10u);
       }},
  };
  for (const auto& c : cases) {
    // The expectations sit in lambdas up in the table, so a failure's line number alone would not
    // show the input; the trace adds the row's body to the report.
    SCOPED_TRACE(c.body);
    // The settings are a temporary that lives until the check returns, which is long enough
    // because the checks keep no reference to it.
    c.check(video(c.body));
  }
}

// Each body holds a value that must be refused, and the expected text is the complete message.
// Where a key has no wording of its own for a value of the wrong type, the row expects kTomlError
// instead.
TEST(ConfigVideoTable, Messages) {
  const std::string res =
      "[video] internal_resolution must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number of lines";
  // Same wording as above with the other key's name, so the message has to name the key that was
  // actually at fault.
  const std::string dmin =
      "[video] dynamic_resolution_min must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number of lines";
  // Ends in a colon and a space because the refused text is appended unchanged. 5:4 is 1.25 and so
  // narrower than 4:3; "16:9 " fails for its trailing blank, which the message keeps.
  const std::string aspect =
      "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", \"16:9\"): ";
  const struct {
    const char* body;
    // A std::string, unlike the body, because some rows build their message from the shared texts
    // above.
    std::string message;
  } cases[] = {
      {"supersampling = 0", "[video] supersampling out of range (1..32): 0"},
      {"supersampling = 33", "[video] supersampling out of range (1..32): 33"},
      {"depth24_trailing_margin = 65", "[video] depth24_trailing_margin out of range (0..64): 65"},
      {"depth24_trailing_margin = -1", "[video] depth24_trailing_margin out of range (0..64): -1"},
      {"display24_right_mask = 65", "[video] display24_right_mask out of range (0..64): 65"},
      {"internal_resolution = 1", res},
      {"internal_resolution = 8641", res},
      {"internal_resolution = -1", res},
      {"internal_resolution = \"1080i\"", res},
      {"internal_resolution = \"\"", res},
      {"internal_resolution = true", res},  // another type is the key's message too
      {"internal_resolution = 1080.0", res},
      {"internal_resolution = \"1080\\u0000junk\"", res},
      {"dynamic_resolution_min = 0", dmin},
      {"dynamic_resolution_min = [720]", dmin},
      {"resolution_reference_lines = 119", "[video] resolution_reference_lines out of range (120..1024): 119"},
      {"resolution_reference_lines = 1025", "[video] resolution_reference_lines out of range (120..1024): 1025"},
      {"window_width = 0", "[video] window_width out of range (640..7680): 0"},
      {"window_width = 7681", "[video] window_width out of range (640..7680): 7681"},
      {"antialiasing_mode = \"FXAA\"", "[video] antialiasing_mode must be \"off\", \"fxaa\" or \"fxaa_hq\": FXAA"},
      {"bloom = -0.1", "[video] bloom out of range (0.0..2.0): -0.1"},
      {"bloom = 2.5", "[video] bloom out of range (0.0..2.0): 2.5"},
      {"bloom = 3", "[video] bloom out of range (0.0..2.0): 3"},
      {"bloom = nan", "[video] bloom out of range (0.0..2.0): nan"},
      {"bloom = \"1\"", kTomlError},
      {"supersample = 4.01", "[video] supersample out of range (1.0..4.0): 4.01"},
      {"supersample = 0.999", "[video] supersample out of range (1.0..4.0): 0.999"},
      {"supersample = inf", "[video] supersample out of range (1.0..4.0): inf"},
      {"texture_filtering = \"Bilinear\"",
       "[video] texture_filtering must be \"nearest\", \"bilinear\" or \"xbr\": Bilinear"},
      {"fmv_filter = \"lanczos\"",
       "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": lanczos"},
      {"renderer = \"d3d\"", "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": d3d"},
      {"renderer = \" opengl\"", "[video] renderer must be \"software\", \"opengl\" or \"vulkan\":  opengl"},
      {"texture_lod = \"on\"", "[video] texture_lod must be \"off\" or \"mipmap\": on"},
      {"anisotropic_filtering = 0", "[video] anisotropic_filtering must be 1..16: 0"},
      {"anisotropic_filtering = 17", "[video] anisotropic_filtering must be 1..16: 17"},
      {"anisotropic_filtering = -1", "[video] anisotropic_filtering must be 1..16: -1"},
      {"dithering = \"none\"", "[video] dithering must be \"on\", \"fine\" or \"off\": none"},
      {"pgxp_seam = \"narrow\"", "[video] pgxp_seam must be \"off\", \"fine\" or \"wide\""},
      {"pgxp_tolerance = \"0.5\"", kTomlError},
      {"crt_filter = \"pvm\"", "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": pvm"},
      {"fmv_skip_no_xa_hold = 3", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
      {"fmv_skip_no_xa_hold = 3601", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
      {"frame_generation_method = \"ai\"",
       "[video] frame_generation_method must be \"redraw\"|\"reprojection\": ai"},
      {"vsync = \"On\"", "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\"|\"vrr\": On"},
      {"vsync = true", kTomlError},
      {"frame_interpolation_fps = 60", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
      {"frame_interpolation_fps = -1", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
      {"aspect_ratio = \"5:4\"", aspect + "5:4"},
      {"aspect_ratio = \"16:9 \"", aspect + "16:9 "},
      {"aspect_ratio = 1.77", kTomlError},
      {"scanline_strength = \"x\"", kTomlError},
      {"offer_vulkan = 1", kTomlError},
      // Keys are read in table order: the earlier key's fault is reported.
      {"window_width = 1\nsupersampling = 99", "[video] supersampling out of range (1..32): 99"},
  };
  // A wrong name is quoted back exactly as written, including the leading blank in " opengl", so
  // the comparison must stay exact and not trim.
  for (const auto& c : cases) EXPECT_EQ(read_settings(std::string("[video]\n") + c.body + "\n"), c.message) << c.body;
  // Here video is a plain value where a table is needed, which cannot be written through the loop
  // because the loop adds the header itself.
  EXPECT_EQ(read_settings("video = 1\n"), kTomlError);
}
