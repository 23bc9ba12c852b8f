// Port INI: the reader's line rules, integer look-ups, and the bridge into
// the process environment. Every variable the bridge can touch is saved
// before and restored after each test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>

#include "config/ini_file.h"
#include "config_test_util.h"

namespace fs = std::filesystem;

namespace {

// The fixture saves, clears and restores exactly these names, so a variable the bridge sets but
// this list lacks would leak from one test into the next, or from the calling shell into the
// tests. PS1_VORLUNE_TEST_ORIGINAL is an input that changes what the bridge exports; it is listed
// so that a test setting it cannot affect later ones.
const char* const kVariables[] = {
    "PS1_VORLUNE_FILL_SCREEN", "PS1_VORLUNE_OUTPUT_ASPECT", "PS1_VORLUNE_WINDOW_WIDTH", "PS1_VORLUNE_WINDOW_HEIGHT",
    "PS1_VORLUNE_REFRESH_HZ",  "PSX_INTERNAL_RESOLUTION",   "PSX_AA_MODE",              "PSX_TEXTURE_FILTER",
    "PSX_GEOMETRY_CORRECTION", "PSX_PERSPECTIVE_TEXTURING", "PSX_PGXP_CPU_MODE",        "PSX_PGXP_COLOR",
    "PSX_TEXTURE_LOD",         "PSX_ANISO",                 "PSX_FMV_CHROMA",           "PSX_VSYNC",
    "PSX_BLOOM",               "PSX_POST_SHADER",           "PS1_VORLUNE_TEST_ORIGINAL",
};

// Keeps unset (nullopt) apart from set but empty, and copies the text because a later setenv or
// unsetenv may invalidate the pointer getenv returned.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

class IniBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVariables) {
      // The value has to be read before unsetenv, or there would be nothing left to restore.
      saved_[v] = env(v);
      unsetenv(v);
    }
    // port_ini is a global that bridge() overwrites, so it needs the same save and restore as the
    // environment.
    saved_ini_ = port_ini;
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // A variable that was unset must be removed again; setting it to an empty string would leave
      // it present.
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    port_ini = saved_ini_;
  }
  // Loads text as the port INI and runs the bridge.
  void bridge(const std::string& text) {
    // config_port_ini_to_env takes no argument, so the text reaches it through port_ini and
    // loading must come first. The bin folder matters as well: the style tests expect shader paths
    // in bin/vorlune-postfx, next to this INI file.
    config_ini_load(port_ini, dir_.write("bin/vorlune-port.ini", text));
    config_port_ini_to_env();
  }
  TempDir dir_;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
  IniFile saved_ini_;
};

}  // namespace

TEST(IniFileRead, LineRules) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string text;
    std::map<std::string, std::string> values;
  };
  // A line splits at its first equals sign, so "style=a=b=" gives the key "style" and the value
  // "a=b=". Nothing is trimmed except the line ending, which is why "aa = 4" yields the key "aa "
  // and a hash marks a comment only in the first column.
  const Case cases[] = {
      {"plain", "fill=0\naspect=16:9\n", {{"fill", "0"}, {"aspect", "16:9"}}},
      {"CRLF like LF", "fill=0\r\naspect=16:9\r\n", {{"fill", "0"}, {"aspect", "16:9"}}},
      {"blanks kept", "aa = 4\n", {{"aa ", " 4"}}},
      {"value keeps further equals signs", "style=a=b=\n", {{"style", "a=b="}}},
      {"empty value", "bloom=\n", {{"bloom", ""}}},
      {"skipped lines", "#fill=1\n=x\nnoequals\n\n \t\n", {}},
      {"indented hash is a key", " #fill=1\n", {{" #fill", "1"}}},
      {"last occurrence wins, no final newline", "width=1280\nwidth=1920", {{"width", "1920"}}},
  };
  for (const Case& c : cases) {
    IniFile ini;
    const fs::path p = dir.write("port.ini", c.text);
    config_ini_load(ini, p);
    EXPECT_EQ(ini.path, p);
    EXPECT_EQ(ini.values, c.values) << c.what;
  }
  IniFile ini;
  // A missing file must still empty the map; otherwise settings from an earlier load would
  // survive.
  ini.values["stale"] = "1";
  config_ini_load(ini, dir.path() / "missing.ini");
  EXPECT_TRUE(ini.values.empty());

  // Iteration follows key order, not file order: fill, aniso, aa comes back as aa, aniso, fill.
  config_ini_load(ini, dir.write("order.ini", "fill=1\naniso=2\naa=3\n"));
  std::string order;
  for (const auto& [k, v] : ini.values) order += k + ",";
  EXPECT_EQ(order, "aa,aniso,fill,");
}

TEST(IniFileRead, Lookups) {
  IniFile ini;
  // 99 is the fallback, so it marks a rejected text. Values from -1 to 32767 pass, while -2 and
  // 32768 fall back. A leading blank is accepted, but anything after the digits, even a blank,
  // rejects the whole text.
  const std::pair<const char*, int32_t> ints[] = {
      {"5", 5},     {"+5", 5},  {"-1", -1}, {"32767", 32767}, {"-2", 99}, {"32768", 99},
      {"5x", 99},   {"5 ", 99}, {"", 99},   {" 7", 7},        {"99999999999999999999", 99}, {"-", 99},
  };
  for (const auto& [text, want] : ints) {
    ini.values["k"] = text;
    EXPECT_EQ(config_ini_get_int(ini, "k", 99), want) << '"' << text << '"';
  }
  EXPECT_EQ(config_ini_get_int(ini, "absent", -1), -1);
  ini.values["k"] = "v";
  EXPECT_EQ(config_ini_get(ini, "k", "d"), "v");
  EXPECT_EQ(config_ini_get(ini, "K", "d"), "d");
}

TEST_F(IniBridge, EmptyFileOnlyDefaultsFill) {
  bridge("");
  // SetUp has cleared the whole list, so a value found here can only come from the bridge.
  for (const char* v : kVariables) {
    if (std::string(v) == "PS1_VORLUNE_FILL_SCREEN") {
      EXPECT_EQ(env(v), "0");  // the game's aspect unless the player fills
    } else {
      EXPECT_EQ(env(v), std::nullopt) << v;
    }
  }
}

TEST_F(IniBridge, FileOverridesInheritedValues) {
  setenv("PS1_VORLUNE_FILL_SCREEN", "1", 1);
  setenv("PSX_BLOOM", "inherited", 1);
  setenv("PSX_VSYNC", "inherited", 1);
  bridge("fill=0\nbloom=\nvsync=2\naa = 4\nwidth=1280\nwidth=1920\nresolution=1080p\n");
  EXPECT_EQ(env("PS1_VORLUNE_FILL_SCREEN"), "0");
  EXPECT_EQ(env("PSX_BLOOM"), "inherited");  // an empty value never clears
  EXPECT_EQ(env("PSX_VSYNC"), "2");
  EXPECT_EQ(env("PSX_AA_MODE"), std::nullopt);  // the key is "aa " with a blank
  EXPECT_EQ(env("PS1_VORLUNE_WINDOW_WIDTH"), "1920");
  EXPECT_EQ(env("PSX_INTERNAL_RESOLUTION"), "1080p");
}

TEST_F(IniBridge, InheritedFillSurvivesFileWithoutIt) {
  setenv("PS1_VORLUNE_FILL_SCREEN", "0", 1);
  bridge("aspect=4:3\n");
  EXPECT_EQ(env("PS1_VORLUNE_FILL_SCREEN"), "0");
  EXPECT_EQ(env("PS1_VORLUNE_OUTPUT_ASPECT"), "4:3");
}

TEST_F(IniBridge, EveryKeyReachesItsVariable) {
  const std::pair<const char*, const char*> keys[] = {
      {"fill", "PS1_VORLUNE_FILL_SCREEN"},   {"aspect", "PS1_VORLUNE_OUTPUT_ASPECT"},
      {"width", "PS1_VORLUNE_WINDOW_WIDTH"}, {"height", "PS1_VORLUNE_WINDOW_HEIGHT"},
      {"refresh", "PS1_VORLUNE_REFRESH_HZ"}, {"resolution", "PSX_INTERNAL_RESOLUTION"},
      {"aa", "PSX_AA_MODE"},                 {"filter", "PSX_TEXTURE_FILTER"},
      {"geometry", "PSX_GEOMETRY_CORRECTION"}, {"perspective", "PSX_PERSPECTIVE_TEXTURING"},
      {"cpu", "PSX_PGXP_CPU_MODE"},          {"color", "PSX_PGXP_COLOR"},
      {"lod", "PSX_TEXTURE_LOD"},            {"aniso", "PSX_ANISO"},
      {"fmv", "PSX_FMV_CHROMA"},             {"vsync", "PSX_VSYNC"},
      {"bloom", "PSX_BLOOM"},
  };
  std::string text;
  // Each value is built from its own key, such as "v-width", so two swapped variables would fail.
  // It also shows that the text is passed on unchecked, even for keys that normally hold numbers.
  // The style key is left out because its variable receives a file path instead of the value.
  for (const auto& [key, var] : keys) text += std::string(key) + "=v-" + key + "\n";
  bridge(text);
  for (const auto& [key, var] : keys) EXPECT_EQ(env(var), std::string("v-") + key) << var;
}

TEST_F(IniBridge, OriginalLookKeepsOnlyWindowKeys) {
  const std::string text =
      "fill=0\naspect=4:3\nwidth=800\nheight=600\nrefresh=60\nresolution=4k\naa=4\nfilter=xbr\ngeometry=1\n"
      "perspective=1\ncpu=1\ncolor=1\nlod=1\naniso=16\nfmv=1\nvsync=0\nbloom=1\nstyle=vibrant\n";
  setenv("PS1_VORLUNE_TEST_ORIGINAL", "1", 1);
  bridge(text);
  EXPECT_EQ(env("PS1_VORLUNE_FILL_SCREEN"), "0");
  EXPECT_EQ(env("PS1_VORLUNE_OUTPUT_ASPECT"), "4:3");
  EXPECT_EQ(env("PS1_VORLUNE_WINDOW_WIDTH"), "800");
  EXPECT_EQ(env("PS1_VORLUNE_WINDOW_HEIGHT"), "600");
  EXPECT_EQ(env("PS1_VORLUNE_REFRESH_HZ"), "60");
  for (const char* v : {"PSX_INTERNAL_RESOLUTION", "PSX_AA_MODE", "PSX_TEXTURE_FILTER", "PSX_GEOMETRY_CORRECTION",
                        "PSX_PERSPECTIVE_TEXTURING", "PSX_PGXP_CPU_MODE", "PSX_PGXP_COLOR", "PSX_TEXTURE_LOD",
                        "PSX_ANISO", "PSX_FMV_CHROMA", "PSX_VSYNC", "PSX_BLOOM", "PSX_POST_SHADER"}) {
    EXPECT_EQ(env(v), std::nullopt) << v;
  }
  // "0" counts as off, the same as unset. The first run left PSX_ANISO unset, so the 16 checked
  // below must come from this second run.
  setenv("PS1_VORLUNE_TEST_ORIGINAL", "0", 1);
  bridge(text);
  EXPECT_EQ(env("PSX_ANISO"), "16");
  EXPECT_EQ(env("PSX_POST_SHADER"), (dir_.path() / "bin" / "vorlune-postfx" / "vibrant.pfx").string());
}

TEST_F(IniBridge, PostShaderStyles) {
  // Only the exact names select a shader. A different case, a trailing blank, an unknown name or
  // an empty value leaves the inherited variable alone.
  const std::pair<const char*, std::optional<std::string>> styles[] = {
      {"vibrant", "vibrant.pfx"}, {"neutral", "neutral.pfx"}, {"Vibrant", std::nullopt},
      {"vivid", std::nullopt},    {"neutral ", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [style, file] : styles) {
    // Set again on every pass because a matching style overwrites it: without this, "Vibrant"
    // would find the path left by "neutral" instead of "inherited".
    setenv("PSX_POST_SHADER", "inherited", 1);
    bridge(std::string("style=") + style + "\n");
    const std::string want = file ? (dir_.path() / "bin" / "vorlune-postfx" / *file).string() : "inherited";
    EXPECT_EQ(env("PSX_POST_SHADER"), want) << style;
  }
}
