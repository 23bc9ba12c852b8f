// The "pfx 1" preset text, its shader resolvers and preset files, and the
// settings entries of the post-processing slots (no GL needed).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "gl/postfx.h"

namespace {

// Owns the preset of one parse. The destructor hands it to postfx_preset_clear, so a test may
// leave early through an ASSERT without leaking shader texts. Copying is deleted because two
// objects would otherwise clear the same shader pointers.
struct Parsed {
  int ok = 0;
  std::string err;
  PostfxPreset preset{};
  Parsed() = default;
  Parsed(const Parsed&) = delete;
  ~Parsed() { postfx_preset_clear(&preset); }
};

// The buffer starts full of 'X', so a message that is cut short or lacks its terminator cannot
// pass an exact comparison. It is read only after a failure: on success nothing promises a
// terminator in it. The two null arguments leave the parser without a file resolver, which is why
// 'mine.glsl' is refused in the table below.
void parse(Parsed& out, const std::string& text) {
  char err[256];
  std::memset(err, 'X', sizeof err);
  out.ok = postfx_parse_preset(text.c_str(), "test", nullptr, nullptr, &out.preset, err, sizeof err);
  out.err = out.ok ? "" : err;
}

std::string passes(int n) {
  std::string t = "pfx 1\n";
  for (int i = 0; i < n; ++i) t += "pass p" + std::to_string(i) + "\nshader builtin:blur\n";
  return t;
}

const char kHead[] = "pfx 1\npass a\nshader builtin:blur\n";

}  // namespace

// Each text should stop the parser with exactly one known message. Line numbers count from 1 and
// include blank and comment lines, so the wanted numbers change whenever a line is added to a
// shared prefix such as kHead.
TEST(PostfxParse, EveryMessageWithItsLine) {
  struct Case {
    std::string text;
    const char* want;
  };
  // Names are kept to 31 characters. The case that uses this declares 40 n's and then 31 n's
  // followed by an x; both are cut to the same 31 n's, so the second counts as a duplicate
  // although the texts differ.
  const std::string name40(40, 'n');
  const std::string five_inputs = std::string(kHead) + "input s0 source\ninput s1 source\ninput s2 mask\n"
                                                       "input s3 source_down\ninput s4 source\n";
  std::string nine_uniforms = kHead;
  for (int i = 0; i < 9; ++i) nine_uniforms += "uniform u" + std::to_string(i) + " 1\n";
  const Case cases[] = {
      {"", "line 0: empty preset"},
      {"# only\n\n   # comments\n", "line 3: empty preset"},
      {"pfx 1\n# nothing else", "line 2: no passes"},
      {"pfx 2\n", "line 1: expected 'pfx 1' first"},
      {"pfx 1.0\n", "line 1: expected 'pfx 1' first"},
      {"PFX 1\n", "line 1: expected 'pfx 1' first"},
      {"\n# c\npass a\n", "line 3: expected 'pfx 1' first"},
      {"pfx 1\nshader builtin:blur\n", "line 2: 'shader' outside a pass"},
      {"pfx 1\n  pass   # no name\n", "line 2: pass needs a name"},
      {"pfx 1\npass a\nshader builtin:blur\npass a\n", "line 4: duplicate pass 'a'"},
      {"pfx 1\npass " + name40 + "\nshader builtin:blur\npass " + name40.substr(0, 31) + "x\n",
       "line 4: duplicate pass 'nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn'"},
      {passes(16) + "pass extra\n", "line 34: more than 16 passes"},
      {"pfx 1\npass a\nshader\n", "line 3: shader needs an argument"},
      {"pfx 1\npass a\nshader builtin:nope\n", "line 3: unknown built-in shader 'nope'"},
      {"pfx 1\npass a\nshader mine.glsl\n", "line 3: built-in presets take built-in shaders only: 'mine.glsl'"},
      {std::string(kHead) + "input u_tex\n", "line 4: input <sampler> <source>"},
      {five_inputs, "line 8: more than 4 inputs"},
      {std::string(kHead) + "input u_tex previous\n", "line 4: the first pass has no previous"},
      {std::string(kHead) + "input u_tex a\n",
       "line 4: unknown input 'a' (source, mask, previous or an earlier pass)"},
      {std::string(kHead) + "pass b\ninput u_tex b\n",
       "line 5: unknown input 'b' (source, mask, previous or an earlier pass)"},
      {std::string(kHead) + "input u_tex c\npass c\n",
       "line 4: unknown input 'c' (source, mask, previous or an earlier pass)"},
      {std::string(kHead) + "input u_tex Source\n",
       "line 4: unknown input 'Source' (source, mask, previous or an earlier pass)"},
      {std::string(kHead) + "scale 0\n", "line 4: scale must be in (0, 4]"},
      {std::string(kHead) + "scale -1\n", "line 4: scale must be in (0, 4]"},
      {std::string(kHead) + "scale 4.5\n", "line 4: scale must be in (0, 4]"},
      {std::string(kHead) + "scale half\n", "line 4: scale must be in (0, 4]"},
      {std::string(kHead) + "scale\n", "line 4: scale must be in (0, 4]"},
      {std::string(kHead) + "format rgb\n", "line 4: format must be rgba8 or rgba16f"},
      {std::string(kHead) + "filter cubic\n", "line 4: filter must be linear or nearest"},
      {std::string(kHead) + "blend add\n", "line 4: blend must be replace or screen"},
      {std::string(kHead) + "generated never\n", "line 4: generated must be reuse or run"},
      {nine_uniforms, "line 12: more than 8 uniforms"},
      {std::string(kHead) + "uniform\n", "line 4: uniform needs a name"},
      {std::string(kHead) + "uniform u_x # none\n", "line 4: uniform 'u_x' needs 1..4 values"},
      {std::string(kHead) + "uniform u_x 1 1.5f\n", "line 4: bad number '1.5f'"},
      {std::string(kHead) + "frobnicate 1\n", "line 4: unknown directive 'frobnicate'"},
      {std::string(kHead) + "pfx 1\n", "line 4: unknown directive 'pfx'"},
      // The final checks carry no line.
      {"pfx 1\npass a\nshader builtin:blur\npass b\n", "pass 'b' has no shader"},
      {std::string(kHead) + "blend screen\npass b\nshader builtin:blur\n", "pass 'a': only the last pass may blend"},
  };
  for (const Case& c : cases) {
    Parsed p;
    parse(p, c.text);
    EXPECT_EQ(p.ok, 0) << c.text;
    EXPECT_EQ(p.err, c.want) << c.text;
    EXPECT_EQ(p.preset.pass_count, 0) << c.text;
    // The whole array is checked, not just the first pass_count entries: pass_count is 0 after a
    // failure, so a shader left behind by a pass parsed before the error would be missed
    // otherwise.
    for (const PostfxPass& pass : p.preset.passes) EXPECT_EQ(pass.shader, nullptr);
  }
}

// The accepting side of the limits: 16 passes, 4 inputs and 8 uniforms must all fit, where one
// more of each fails in the table above. The second text also holds values that the parser cuts or
// overrides.
TEST(PostfxParse, LimitsAndForcedFieldsOfAGoodPreset) {
  Parsed full;
  parse(full, passes(16));
  ASSERT_EQ(full.ok, 1) << full.err;
  EXPECT_EQ(full.preset.pass_count, 16);

  const std::string name40(40, 'q');
  std::string text =
      "  # a preset with comments, CRLF lines and every field\r\n"
      "pfx 1   # header\r\n"
      "pass " + name40 + "\r\n"
      "\tshader builtin:blur # trailing words are ignored\r\n"
      "input s0 source\ninput s1 mask\ninput s2 source_down\ninput " + std::string(40, 's') + " source\n"
      "scale 2x\nformat rgba16f\nfilter nearest\ngenerated reuse\n";
  // Each uniform's value equals its index, so finding 7 in the last slot shows that all eight were
  // stored in order.
  for (int i = 0; i < 8; ++i) text += "uniform u" + std::to_string(i) + " " + std::to_string(i) + "\n";
  // Pass b refers to the first pass by its name as stored, cut to 31 characters. Its fifth uniform
  // value, its scale of 4 and its 'generated reuse' are accepted as text but do not survive into
  // the preset.
  text += "pass b\nshader builtin:fxaa\ninput u_tex previous\ninput u_a " + name40.substr(0, 31) +
          "\nuniform u_v 1 2 3 4 5\nuniform u_w -0.5e1\nscale 4\ngenerated reuse\nblend screen\n";
  Parsed p;
  parse(p, text);
  ASSERT_EQ(p.ok, 1) << p.err;
  const PostfxPreset& pr = p.preset;
  EXPECT_STREQ(pr.name, "test");
  EXPECT_EQ(pr.pass_count, 2);
  EXPECT_EQ(pr.uses_mask, 1);
  const PostfxPass& a = pr.passes[0];
  EXPECT_EQ(std::string(a.name), name40.substr(0, 31));
  ASSERT_NE(a.shader, nullptr);
  // The texts are compared, not the pointers, so the preset may hold its own copy of the built-in
  // shader.
  EXPECT_STREQ(a.shader, postfx_builtin_shader("blur"));
  EXPECT_EQ(a.input_count, 4);
  EXPECT_EQ(a.inputs[0].source, kPostfxSource);
  EXPECT_EQ(a.inputs[1].source, kPostfxMask);
  EXPECT_EQ(a.inputs[2].source, kPostfxSourceDown);
  EXPECT_EQ(std::string(a.inputs[3].sampler), std::string(31, 's'));
  // The text says '2x': scale takes the leading number and ignores the rest, unlike a uniform
  // value, where '1.5f' is an error.
  EXPECT_FLOAT_EQ(a.scale, 2.0f);
  EXPECT_EQ(a.format, 1);
  EXPECT_EQ(a.filter, 1);
  EXPECT_EQ(a.generated, 1);
  EXPECT_EQ(a.blend, 0);
  EXPECT_EQ(a.uniform_count, 8);
  EXPECT_FLOAT_EQ(a.uniforms[7].values[0], 7.0f);
  const PostfxPass& b = pr.passes[1];
  // An input that reads another pass stores that pass's index. 'previous' in pass 1 and the first
  // pass's name therefore both give 0.
  EXPECT_EQ(b.inputs[0].source, 0);
  EXPECT_EQ(b.inputs[1].source, 0);
  // The last pass keeps scale 1 and runs on generated frames.
  EXPECT_FLOAT_EQ(b.scale, 1.0f);
  EXPECT_EQ(b.generated, 0);
  EXPECT_EQ(b.blend, 1);
  ASSERT_EQ(b.uniform_count, 2);
  EXPECT_EQ(b.uniforms[0].value_count, 4);
  EXPECT_FLOAT_EQ(b.uniforms[0].values[3], 4.0f);
  EXPECT_EQ(b.uniforms[1].value_count, 1);
  EXPECT_FLOAT_EQ(b.uniforms[1].values[0], -5.0f);
}

TEST(PostfxParse, BuiltInPresetsAndUniformSetter) {
  struct Want {
    const char* name;
    int passes;
    int mask;
  };
  for (const Want& w : {Want{"bloom", 8, 1}, Want{"fxaa", 1, 0}, Want{"fxaa_hq", 1, 0}}) {
    PostfxPreset p{};
    char err[256] = {};
    ASSERT_EQ(postfx_load_builtin_preset(w.name, &p, err, sizeof err), 1) << w.name << ": " << err;
    EXPECT_EQ(p.pass_count, w.passes) << w.name;
    EXPECT_EQ(p.uses_mask, w.mask) << w.name;
    if (w.passes == 8) {
      const char* names[8] = {"bright", "h1", "v1", "h2", "v2", "h3", "v3", "composite"};
      for (int i = 0; i < 8; ++i) {
        EXPECT_STREQ(p.passes[i].name, names[i]);
        EXPECT_EQ(p.passes[i].generated, i < 7 ? 1 : 0);
        EXPECT_FLOAT_EQ(p.passes[i].scale, i < 7 ? 0.25f : 1.0f);
        EXPECT_EQ(p.passes[i].format, i < 7 ? 1 : 0);
      }
      EXPECT_EQ(p.passes[0].inputs[0].source, kPostfxSourceDown);
      EXPECT_EQ(p.passes[7].blend, 1);
      EXPECT_FLOAT_EQ(p.passes[6].uniforms[0].values[1], 3.0f);
      const float v[4] = {1.25f, 9.0f, 0.0f, 0.0f};
      // The result is the number of uniforms set. u_strength occurs once; u_dir gives 6, as many
      // as the passes h1 to v3. The count of 7 in the second call is capped at 4, which is also
      // the length of v.
      EXPECT_EQ(postfx_set_uniform(&p, "u_strength", 1, v), 1);
      EXPECT_FLOAT_EQ(p.passes[7].uniforms[0].values[0], 1.25f);
      EXPECT_EQ(postfx_set_uniform(&p, "u_dir", 7, v), 6);
      EXPECT_EQ(p.passes[1].uniforms[0].value_count, 4);
    } else {
      // Index 4 of "fxaa" is the terminating NUL, so 0 is expected; in "fxaa_hq" it is '_', so 1
      // is expected.
      EXPECT_FLOAT_EQ(p.passes[0].uniforms[0].values[0], w.name[4] ? 1.0f : 0.0f);
    }
    postfx_preset_clear(&p);
  }
  PostfxPreset p{};
  char err[256] = {};
  EXPECT_EQ(postfx_load_builtin_preset("sharpen", &p, err, sizeof err), 0);
  EXPECT_STREQ(err, "unknown preset 'sharpen'");
  EXPECT_EQ(postfx_builtin_shader("nope"), nullptr);
}

namespace {

// A fresh folder for one test, deleted with its contents when the object goes out of scope. Keep a
// single owner: the destructor of a copy would delete the folder too.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/tw_postfx_XXXXXX";
    path = ::mkdtemp(templ);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  // Binary mode keeps CR, NUL and other raw bytes as given. The temporary stream closes at the end
  // of its statement, so the file is complete before the path is returned. A folder within the
  // name, as in 'w/s.glsl', has to exist already.
  std::string put(const std::string& name, const std::string& text) const {
    std::ofstream(path / name, std::ios::binary) << text;
    return (path / name).string();
  }
};

// The 'ok:' or 'err:' prefix lets one string comparison check both the outcome and the text. The
// resolver's result is released with free, which accepts the null of a failure.
std::string resolve_file(const char* arg, const char* dir) {
  char err[160] = {};
  char* text = postfx_resolve_file_shader(arg, const_cast<char*>(dir), err, sizeof err);
  std::string out = text ? std::string("ok:") + text : std::string("err:") + err;
  std::free(text);
  return out;
}

}  // namespace

TEST(PostfxFiles, ResolversReadOnlyWhatTheyAreGiven) {
  TempDir t;
  t.put("s.glsl", "void main() { o = vec4(1.0); }\n");
  const std::string dir = t.path.string();
  const std::string abs = (t.path / "s.glsl").string();
  ASSERT_EQ(::mkfifo((t.path / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(t.path / "sub");
  // One byte above the largest accepted size of 1048576; limit.glsl sits exactly on it. The pair
  // pins the boundary from both sides.
  t.put("big.glsl", std::string(1048577, ' '));
  t.put("limit.glsl", std::string(1048576, ' '));
  struct Case {
    std::string arg, dir, want;
  };
  const Case cases[] = {
      {"s.glsl", dir, "ok:void main() { o = vec4(1.0); }\n"},
      {abs, "/nowhere", "ok:void main() { o = vec4(1.0); }\n"},  // absolute paths ignore the folder
      {"builtin:blur", dir, std::string("ok:") + postfx_builtin_shader("blur")},
      {"builtin:nope", dir, "err:unknown built-in shader 'nope'"},
      {"missing.glsl", dir, "err:cannot open '" + dir + "/missing.glsl'"},
      {"missing.glsl", "", "err:cannot open 'missing.glsl'"},
      // A pipe or a folder is refused at once instead of blocking the loader.
      {"fifo", dir, "err:cannot open '" + dir + "/fifo'"},
      {"sub", dir, "err:cannot open '" + dir + "/sub'"},
      {"big.glsl", dir, "err:'" + dir + "/big.glsl' too large"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_file(c.arg.c_str(), c.dir.c_str()), c.want) << c.arg;
  char err[160] = {};
  char* limit = postfx_read_text_file((t.path / "limit.glsl").c_str(), err, sizeof err);
  ASSERT_NE(limit, nullptr) << err;
  // The full length shows that the terminator is added after the file's bytes and does not replace
  // the last one.
  EXPECT_EQ(std::strlen(limit), 1048576u);
  std::free(limit);

  // A preset file resolves its shaders against its own folder; '\' counts.
  t.put("p.pfx", "pfx 1\npass a\nshader s.glsl\ninput u_tex source\n");
  PostfxPreset p{};
  ASSERT_EQ(postfx_load_preset_file((t.path / "p.pfx").c_str(), &p, err, sizeof err), 1) << err;
  EXPECT_STREQ(p.passes[0].shader, "void main() { o = vec4(1.0); }\n");
  EXPECT_EQ(std::string(p.name), (t.path / "p.pfx").string().substr(0, 31));
  // The same object receives the next preset, so its shader text has to be released first.
  postfx_preset_clear(&p);
  std::filesystem::create_directory(t.path / "w");
  t.put("w/s.glsl", "// w\n");
  t.put("w\\q.pfx", "pfx 1\npass a\nshader s.glsl\n");  // a file named "w\q.pfx" in the folder
  // On this platform the backslash is an ordinary character, so the preset lies directly in the
  // temporary folder. The loader still takes the part before it as the folder and reads w/s.glsl,
  // whose text differs from that of the outer s.glsl.
  ASSERT_EQ(postfx_load_preset_file((t.path / "w\\q.pfx").c_str(), &p, err, sizeof err), 1) << err;
  EXPECT_STREQ(p.passes[0].shader, "// w\n");
  postfx_preset_clear(&p);
  // Garbage and a NUL inside the text: a message, never a crash.
  t.put("bad.pfx", std::string("pfx 1\npass a\0shader x\n", 22) + "\xff\xfe");
  // The NUL ends the text right after 'pass a', so the shader line behind it is never seen. The
  // explicit length of 22 is what gets the NUL and the rest into the file at all.
  EXPECT_EQ(postfx_load_preset_file((t.path / "bad.pfx").c_str(), &p, err, sizeof err), 0);
  EXPECT_STREQ(err, "pass 'a' has no shader");
  t.put("junk.pfx", "pfx 1\npass a\nshader s.glsl\nin\xff\xfe\x01 \x80\n");
  EXPECT_EQ(postfx_load_preset_file((t.path / "junk.pfx").c_str(), &p, err, sizeof err), 0);
  EXPECT_STREQ(err, "line 4: unknown directive 'in\xff\xfe\x01'");
  EXPECT_EQ(postfx_load_preset_file((t.path / "none.pfx").c_str(), &p, err, sizeof err), 0);
  EXPECT_EQ(std::string(err), "cannot open '" + (t.path / "none.pfx").string() + "'");
  // A tiny error buffer is filled, never overrun.
  char tiny[8];
  std::memset(tiny, 'X', sizeof tiny);
  EXPECT_EQ(postfx_parse_preset("pfx 2", "t", nullptr, nullptr, &p, tiny, 6), 0);
  // A size of 6 leaves room for the five characters of 'line ' and the terminator. The byte at
  // index 6 lies inside the array but outside the stated size, so it must still be 'X'.
  EXPECT_STREQ(tiny, "line ");
  EXPECT_EQ(tiny[6], 'X');
}

// The slots and the bloom strength are global state, so the test starts from a reset with both
// environment variables removed. The order of the calls matters: each expectation builds on what
// earlier calls left behind.
TEST(PostfxSettings, BloomClampEnvironmentAndPresetLatch) {
  postfx_reset();
  unsetenv("PSX_BLOOM");
  unsetenv("PSX_POST_SHADER");
  struct Case {
    float arg;
    const char* env;
    float want;
  };
  // The strength is limited to 0..2. A non-empty variable replaces the argument and is limited
  // too: '9' gives 2. Only its leading number counts, so '0.25x' gives 0.25 and 'off' gives 0.
  const Case cases[] = {{3.0f, nullptr, 2.0f}, {-1.0f, nullptr, 0.0f}, {0.5f, nullptr, 0.5f},
                        {0.5f, "", 0.5f},      {0.5f, "1.5", 1.5f},     {0.0f, "9", 2.0f},
                        {1.0f, "0.25x", 0.25f}, {1.0f, "off", 0.0f}};
  for (const Case& c : cases) {
    if (c.env)
      setenv("PSX_BLOOM", c.env, 1);
    else
      unsetenv("PSX_BLOOM");
    set_bloom(c.arg);
    EXPECT_FLOAT_EQ(postfx_get_bloom(), c.want) << c.arg << " " << (c.env ? c.env : "-");
  }
  unsetenv("PSX_BLOOM");
  EXPECT_EQ(set_bloom(1.0f), 1);  // the mask is needed for bloom
  EXPECT_EQ(postfx_mask_needed(), 1);
  EXPECT_EQ(set_bloom(0.0f), 0);
  BloomDebugRecord r{};
  bloom_debug(3.0f, 0.7f, 0, &r);  // out of range: strength kept
  EXPECT_FLOAT_EQ(r.strength, 0.0f);
  EXPECT_FLOAT_EQ(r.threshold, 0.7f);
  // The two values are judged separately: a strength of 1 is taken while the negative threshold
  // leaves 0.7 in place.
  bloom_debug(1.0f, -1.0f, 0, &r);
  EXPECT_FLOAT_EQ(r.strength, 1.0f);
  EXPECT_FLOAT_EQ(r.threshold, 0.7f);
  EXPECT_EQ(postfx_mask_needed(), 1);
  // With bloom off again, the mask and effects checks further down depend on the player slot
  // alone.
  set_bloom(0.0f);

  TempDir t;
  const std::string mask = t.put("m.pfx", "pfx 1\npass a\nshader builtin:blur\ninput u_tex mask\n");
  const std::string plain = t.put("p.pfx", "pfx 1\npass a\nshader builtin:blur\ninput u_tex source\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(post_shader(mask.c_str()), 1);  // a preset that reads the mask
  EXPECT_EQ(postfx_player_preset_active(), 1);
  EXPECT_EQ(post_shader(plain.c_str()), 0);
  EXPECT_EQ(post_shader("/nonexistent/x.pfx"), 0);
  EXPECT_EQ(postfx_player_preset_active(), 0);
  EXPECT_EQ(postfx_slot_failed(kPostfxSlotPlayer), 1);
  EXPECT_EQ(postfx_load_preset(kPostfxSlotPlayer), 0);  // failed: not tried again
  // A path that does not fit is refused rather than cut into another name.
  const std::string long_path = t.path.string() + "/" + std::string(1100, 'a');
  post_shader(long_path.c_str());
  EXPECT_EQ(postfx_slot_failed(kPostfxSlotPlayer), 1);
  post_shader(nullptr);
  EXPECT_EQ(postfx_effects_enabled(), 0);
  // PSX_POST_SHADER wins once taken: later arguments are ignored.
  setenv("PSX_POST_SHADER", mask.c_str(), 1);
  // The variable is still set here, so the mask preset loads in place of the argument. The later
  // calls, including the one with null, run without the variable and must leave that preset in the
  // slot.
  post_shader(plain.c_str());
  unsetenv("PSX_POST_SHADER");
  post_shader(plain.c_str());
  post_shader(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(postfx_slot_preset(kPostfxSlotPlayer), nullptr);
  EXPECT_EQ(postfx_slot_preset(kPostfxSlotPlayer)->uses_mask, 1);
  EXPECT_EQ(postfx_mask_needed(), 1);
  EXPECT_NE(out.find("tarnwheel: post shader '" + mask + "' (1 passes, mask)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tarnwheel: post shader '" + plain + "' (1 passes)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tarnwheel: post effect '/nonexistent/x.pfx' not loaded: cannot open '/nonexistent/x.pfx'\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("' not loaded: path too long\n"), std::string::npos) << out;
  // Drops the preset taken from the variable, which would otherwise make post_shader ignore its
  // argument in later tests of the same process.
  postfx_reset();
}

// Damaged preset texts (bytes flipped, cut, lines repeated) parse or fail
// with a message; nothing reads past the text or leaks a shader.
TEST(PostfxParse, DamagedTextsNeverCrash) {
  char err[256];
  // Eight full passes; the first reads source_down because it has no previous pass.
  std::string base = "pfx 1\n";
  for (int i = 0; i < 8; ++i)
    base += "pass p" + std::to_string(i) + "\nshader builtin:blur\ninput u_tex " + (i ? "previous" : "source_down") +
            "\ninput u_mask mask\nscale 0.25\nformat rgba16f\nuniform u_dir 1 0\ngenerated reuse\n";
  // The fixed seed makes every run damage the texts in the same way, so a failing round can be
  // repeated. The unsigned arithmetic wraps by definition.
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  int ok = 0, failed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string t = base;
    const int edits = 1 + static_cast<int>(next() >> 16) % 6;
    for (int e = 0; e < edits; ++e) {
      // The modulo needs a text that is not empty. That holds after any number of edits because
      // the cut below keeps at + 1 characters, at least one.
      const size_t at = (next() >> 8) % t.size();
      switch ((next() >> 16) % 4) {
        case 0: t[at] = static_cast<char>(next() >> 16); break;
        case 1: t.resize(at + 1); break;
        case 2: t.insert(at, t.substr(at, (next() >> 16) % 64)); break;
        // Picks one of six characters that matter to the parser: newline, tab, space, '#', CR or
        // NUL. A NUL ends the text early, since it is passed as a C string.
        default: t[at] = "\n\t #\r\0"[(next() >> 16) % 6]; break;
      }
    }
    PostfxPreset p{};
    // Cleared in each round, so a message found after a failure cannot be left over from an
    // earlier one.
    std::memset(err, 0, sizeof err);
    if (postfx_parse_preset(t.c_str(), "fuzz", nullptr, nullptr, &p, err, sizeof err)) {
      ++ok;
      EXPECT_GE(p.pass_count, 1);
      EXPECT_LE(p.pass_count, kPostfxMaxPasses);
      for (int i = 0; i < p.pass_count; ++i) {
        EXPECT_NE(p.passes[i].shader, nullptr);
        EXPECT_LE(p.passes[i].input_count, kPostfxMaxInputs);
        // A pass may read only passes before it. For pass 0 this also requires the fixed sources,
        // such as the mask, to be numbered below 0.
        for (int k = 0; k < p.passes[i].input_count; ++k) EXPECT_LT(p.passes[i].inputs[k].source, i);
      }
    } else {
      ++failed;
      EXPECT_NE(err[0], '\0');
      EXPECT_EQ(p.pass_count, 0);
    }
    postfx_preset_clear(&p);
  }
  // Both outcomes have to occur; if every text failed, the checks on accepted presets would never
  // run.
  EXPECT_GT(ok, 0);
  EXPECT_GT(failed, 0);
}
