// The replacement catalogue: scanning a root's replacement tree, config.yaml
// options, cache limits, aliases and the diagnostics of what was ignored.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "hd/hd_texcache.h"

namespace fs = std::filesystem;

namespace {

// These strings serve twice: tests add an extension to make a file, and find() takes them bare as
// lookup keys.
const char* kA = "texupload-P4-0123456789abcdef-00000000000000AA-16x32-0-0-64x32-P0-15";
const char* kC16 = "texupload-C16-0000000000000001-16x16-0-0-16x16";
const char* kPage = "texpage-C16-0000000000000002-256x256-0-0-16x16";

class Catalog : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart, and remove_all clears what an earlier
  // run with the same id left behind. The empty replacements folder exists before each test body
  // starts.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw_catalog_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "replacements");
  }
  // cache_ is still null here in a test that never calls scan(), and null again when the last scan
  // was refused, as in RootForms.
  void TearDown() override {
    texcache_destroy(cache_);
    fs::remove_all(dir_);
  }
  // The content is one byte and no image at all, so the entries these tests find come from file
  // names alone, without decoding.
  void touch(const fs::path& rel) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << "x";
  }
  // Binary mode keeps the "\r\n" one test writes as it stands. Opening truncates, so a second call
  // replaces the earlier options instead of adding to them.
  void config(const std::string& text) { std::ofstream(dir_ / "config.yaml", std::ios::binary) << text; }
  // Frees the previous catalogue first, so references and find() results taken before a rescan
  // dangle. Clearing cache_ and error_ means that what a test sees afterwards comes from this scan
  // and not from the one before.
  int scan(const fs::path& root) {
    texcache_destroy(cache_);
    cache_ = nullptr;
    error_[0] = 0;
    return texcache_scan_root(root.string().c_str(), &cache_, error_, sizeof error_);
  }
  // Needs a successful scan, as cache_ is dereferenced. Null means either that the name does not
  // parse or that no entry has it; the pointer leads into the catalogue's entries and lasts no
  // longer than they do.
  const ReplacementEntry* find(const char* name) {
    ReplacementName n;
    if (!texcache_parse_name(name, &n)) return nullptr;
    // The index is keyed by the canonical name rather than the text passed in, so spellings that
    // differ in digit case reach the same entry.
    auto it = cache_->name_index.find(texcache_entry_name(n));
    return it == cache_->name_index.end() ? nullptr : &cache_->entries[it->second];
  }

  fs::path dir_;
  TextureCache* cache_ = nullptr;
  char error_[256];
};

TEST_F(Catalog, TreeEntriesDuplicatesAndDiagnostics) {
  touch(fs::path("replacements") / "b" / (std::string(kA) + ".png"));
  // Same canonical name, digit case differs: later in path order, ambiguous.
  touch(fs::path("replacements") / "c" / "texupload-P4-0123456789ABCDEF-00000000000000aa-16x32-0-0-64x32-P0-15.png");
  // A third spelling of the same name: the width has a leading zero and the extension differs, yet
  // neither makes it a separate entry.
  touch(fs::path("replacements") / "d" / "texupload-P4-0123456789ABCDEF-00000000000000AA-016x32-0-0-64x32-P0-15.webp");
  touch(fs::path("replacements") / (std::string(kC16) + ".bmp"));          // unsupported format
  touch(fs::path("replacements") / "vram-write-0-0-16x16.png");           // grammar refuses the kind
  touch(fs::path("replacements") / "notes.txt");                          // passed over silently
  touch(fs::path("replacements") / (std::string(kPage) + ".jpg"));
  fs::path deep = "replacements";
  // Builds d0 to d16 below replacements, 17 levels, one more than the walk accepts. The file put
  // there has a valid name and format, so depth alone keeps it out.
  for (int i = 0; i < 17; ++i) deep /= "d" + std::to_string(i);
  touch(deep / (std::string(kC16) + ".png"));  // at depth 17: never reached

  ASSERT_EQ(scan(dir_), 1) << error_;
  ASSERT_NE(cache_, nullptr);
  // Six files carry well-formed names but only two entries result: the three spellings of kA share
  // one, kPage is the other, and both kC16 files are refused.
  EXPECT_EQ(cache_->entries.size(), 2u);
  const ReplacementEntry* a = find(kA);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ambiguous, 1);
  EXPECT_NE(a->path.find("/b/"), std::string::npos);  // the first in path order keeps the entry
  EXPECT_EQ(cache_->ambiguous_count, 1u);             // counted once for three files
  ASSERT_NE(find(kPage), nullptr);
  EXPECT_EQ(find(kPage)->ambiguous, 0);
  EXPECT_EQ(find(kC16), nullptr);
  // The P4 upload sits in slot 0 and the C16 page in slot 2, so the slot follows the colour mode
  // in the name. Duplicates add nothing to the index.
  EXPECT_EQ(cache_->texupload_index[0].size(), 1u);
  EXPECT_EQ(cache_->texpage_index[2].size(), 1u);
  // The walk's own order is the file system's; the parse diagnostics follow it.
  const std::string& d = cache_->diagnostics;
  EXPECT_NE(d.find("replacement nesting exceeds 16 levels"), std::string::npos) << d;
  EXPECT_NE(d.find("unsupported replacement image format"), std::string::npos) << d;
  // The leading separator is part of the check: this message comes from parsing, after the walk
  // has already reported the depth and the format.
  EXPECT_NE(d.find("; invalid or unsupported replacement filename"), std::string::npos) << d;
  // One each for the deep folder, the .bmp and the vram-write name. Neither notes.txt nor the
  // duplicates count as ignored.
  EXPECT_EQ(cache_->ignored_count, 3u);
  EXPECT_EQ(fs::path(cache_->root), dir_);
  EXPECT_EQ(cache_->dumps_dir, dir_ / "dumps");

  TextureCacheStats st;
  texcache_stats(cache_, &st);
  EXPECT_EQ(st.entries, 2u);
  EXPECT_EQ(st.ambiguous, 1u);
  EXPECT_EQ(st.ignored, 3u);
  EXPECT_STREQ(st.message, cache_->diagnostics.c_str());
}

TEST_F(Catalog, RootForms) {
  // The replacement folder itself, in any letter case, with the root above it.
  fs::rename(dir_ / "replacements", dir_ / "RePlacements");
  touch(fs::path("RePlacements") / (std::string(kC16) + ".png"));
  // Appending an empty component leaves a trailing separator on the path, which must not hide the
  // folder's name when the root is worked out.
  ASSERT_EQ(scan(dir_ / "RePlacements" / ""), 1) << error_;
  EXPECT_EQ(fs::path(cache_->root), dir_);
  EXPECT_EQ(cache_->entries.size(), 1u);

  // No replacement tree, or no root at all: an empty catalogue.
  ASSERT_EQ(scan(dir_ / "elsewhere"), 1) << error_;
  EXPECT_EQ(cache_->entries.size(), 0u);

  touch("file.bin");
  // A path that exists but is a plain file is an error, unlike the missing folder above, which
  // gives an empty catalogue.
  EXPECT_EQ(scan(dir_ / "file.bin"), 0);
  EXPECT_STREQ(error_, "texture pack root is not a directory");
  EXPECT_EQ(cache_, nullptr);
  // Called directly, without scan(). This leaks nothing because the refused scan just before left
  // cache_ null.
  EXPECT_EQ(texcache_scan_root("", &cache_, error_, sizeof error_), 0);
  EXPECT_STREQ(error_, "texture pack root is unset");
}

TEST_F(Catalog, ConfigOptionsAndLimits) {
  // The values vary in form on purpose: trailing comment, quotes, leading zeros, a carriage
  // return, and booleans as words in mixed case or as a digit.
  config(
      "# options\n"
      "MaxVRAMWriteSplits: 3\n"
      "MaxVRAMWriteCoalesceWidth: 64   # comment\n"
      "MaxVRAMWriteCoalesceHeight: '16'\n"
      "DumpTextureWidthThreshold: 8\n"
      "DumpTextureHeightThreshold: 0009\n"
      "DumpVRAMWriteWidthThreshold: 1\n"
      "DumpVRAMWriteHeightThreshold: 2\n"
      "DumpTexturePages: Yes\n"
      "DumpFullTexturePages: on\n"
      "DumpTextureForceAlphaChannel: TRUE\n"
      "DumpVRAMWriteForceAlphaChannel: off\n"
      "DumpC16Textures: 1\n"
      "ReducePaletteRange: no\n"
      "ConvertCopiesToWrites: \"true\"\n"
      "ReplacementScaleLinearFilter: yes\r\n"
      "MaxHashCacheEntries: 10000\n"
      "MaxHashCacheVRAMUsageMB: 0\n"
      "MaxReplacementCacheVRAMUsage: 100\n");
  ASSERT_EQ(scan(dir_), 1) << error_;
  // This reference dies with the rescan below, so the later checks go through cache_ again.
  const TextureCacheOptions& o = cache_->options;
  EXPECT_EQ(o.MaxVRAMWriteSplits, 3);
  EXPECT_EQ(o.MaxVRAMWriteCoalesceWidth, 64);
  EXPECT_EQ(o.MaxVRAMWriteCoalesceHeight, 16);
  EXPECT_EQ(o.DumpTextureWidthThreshold, 8);
  // 0009 is read as decimal; as octal the digit 9 would not be valid.
  EXPECT_EQ(o.DumpTextureHeightThreshold, 9);
  EXPECT_EQ(o.DumpVRAMWriteWidthThreshold, 1);
  EXPECT_EQ(o.DumpVRAMWriteHeightThreshold, 2);
  EXPECT_EQ(o.DumpTexturePages, 1);
  EXPECT_EQ(o.DumpFullTexturePages, 1);
  EXPECT_EQ(o.DumpTextureForceAlphaChannel, 1);
  EXPECT_EQ(o.DumpVRAMWriteForceAlphaChannel, 0);
  EXPECT_EQ(o.DumpC16Textures, 1);
  EXPECT_EQ(o.ReducePaletteRange, 0);
  EXPECT_EQ(o.ConvertCopiesToWrites, 1);
  EXPECT_EQ(o.ReplacementScaleLinearFilter, 1);
  EXPECT_TRUE(texcache_linear_filter(cache_));
  // 10000 is cut to the cap of 4096, while the 0 on the next line is kept as a real value.
  EXPECT_EQ(cache_->max_hash_cache_entries, 4096u);
  EXPECT_EQ(cache_->max_hash_cache_vram_usage, 0u);
  // 100 MB is cut to 64 x 1048576 = 67108864 bytes.
  EXPECT_EQ(cache_->max_replacement_cache_vram_usage, 67108864u);
  // Cutting a limit to its cap is silent; only values that cannot be used are reported.
  EXPECT_EQ(cache_->diagnostics, "");

  // Values under the caps pass unchanged. 63 lies one step below the 64 MB cap, so it shows that
  // the cap is not applied too early.
  config("MaxHashCacheVRAMUsageMB: 5\nMaxReplacementCacheVRAMUsage: 63\nMaxHashCacheEntries: 12\n");
  ASSERT_EQ(scan(dir_), 1) << error_;
  EXPECT_EQ(cache_->max_hash_cache_vram_usage, 5u * 1048576);
  EXPECT_EQ(cache_->max_replacement_cache_vram_usage, 63u * 1048576);
  EXPECT_EQ(cache_->max_hash_cache_entries, 12u);

  // Defaults without a file.
  fs::remove(dir_ / "config.yaml");
  ASSERT_EQ(scan(dir_), 1) << error_;
  // These defaults differ from the values configured above (8, no, off), so the first part could
  // not have passed on defaults alone.
  EXPECT_EQ(cache_->options.DumpTextureWidthThreshold, 16);
  EXPECT_EQ(cache_->options.ReducePaletteRange, 1);
  EXPECT_EQ(cache_->options.DumpVRAMWriteForceAlphaChannel, 1);
  EXPECT_EQ(cache_->max_hash_cache_entries, 256u);
}

TEST_F(Catalog, ConfigDiagnostics) {
  // Option names are matched by exact letter case, unlike boolean values. 4294967296 is 2^32, one
  // more than 32 bits hold, and is refused, whereas 10000 in the previous test was merely capped.
  config("dumptexturepages: yes\n"
         "MaxVRAMWriteSplits: 70000\n"
         "MaxVRAMWriteSplits: -1\n"
         "DumpC16Textures: maybe\n"
         "MaxHashCacheEntries: 4294967296\n"
         "just words\n" +
         std::string(4097, 'k') + ": 1\n"
         "Other:\n"
         "  Nested: 1\n"
         "\n"
         "# comment: ignored\n");
  ASSERT_EQ(scan(dir_), 1) << error_;
  EXPECT_EQ(cache_->diagnostics,
            "unsupported config.yaml option: dumptexturepages; invalid config.yaml integer: MaxVRAMWriteSplits; "
            "invalid config.yaml integer: MaxVRAMWriteSplits; invalid config.yaml boolean: DumpC16Textures; "
            "invalid config.yaml cache limit: MaxHashCacheEntries; unsupported config.yaml syntax; "
            "oversized config.yaml line; unsupported config.yaml option: Other; "
            "unsupported nested config.yaml option: Nested");
  // One per bad line: "Other:" and the line nested under it count separately, while the blank line
  // and the comment add nothing.
  EXPECT_EQ(cache_->ignored_count, 9u);
  EXPECT_EQ(cache_->options.MaxVRAMWriteSplits, 0);

  // Oversized file: one diagnostic, nothing read.
  config("DumpC16Textures: yes\n" + std::string(1048576, '#'));
  ASSERT_EQ(scan(dir_), 1) << error_;
  // The text is 21 bytes over 1048576. Its first line is a valid option, so DumpC16Textures
  // staying 0 shows that the file is dropped whole, not cut at the limit.
  EXPECT_EQ(cache_->diagnostics, "config.yaml exceeds 1 MiB");
  EXPECT_EQ(cache_->options.DumpC16Textures, 0);
}

TEST_F(Catalog, Aliases) {
  // Not a replacement name, and the exact diagnostics below show that the walk passes over it
  // without a message. It becomes an entry only through the aliases.
  touch(fs::path("replacements") / "art" / "hero.png");
  touch(fs::path("replacements") / (std::string(kPage) + ".png"));
  // This file exists, so "../outside.png" is refused for leaving the tree and not for a missing
  // target.
  touch("outside.png");
  // The name ending in 9 is used only with targets that must fail, so it never becomes an entry. A
  // "|" takes its path from the deeper line below it; ">" is refused, and the line after it is
  // then judged by itself.
  config(std::string("Aliases:\n") +
         "  " + kA + ": art/hero.png\n" +
         "  " + kC16 + ": |\n" +
         "      art/hero.png\n" +
         "  " + kPage + ": art/hero.png\n" +     // the tree already has it: no change
         "  not-a-name: art/hero.png\n" +
         "  texupload-C16-0000000000000009-16x16-0-0-16x16: /etc/hero.png\n" +
         "  texupload-C16-0000000000000009-16x16-0-0-16x16: ../outside.png\n" +
         "  texupload-C16-0000000000000009-16x16-0-0-16x16: C:\\hero.png\n" +
         "  texupload-C16-0000000000000009-16x16-0-0-16x16: \\hero.png\n" +
         "  texupload-C16-0000000000000009-16x16-0-0-16x16: art/hero.txt\n" +
         "  texupload-C16-0000000000000009-16x16-0-0-16x16: art/missing.png\n" +
         "  texupload-C16-0000000000000009-16x16-0-0-16x16: >\n" +
         "  art/x.png\n" +  // too shallow for the block: read as a line of its own
         "DumpC16Textures: yes\n" +
         "  " + kC16 + ": art/hero.png\n");
  ASSERT_EQ(scan(dir_), 1) << error_;
  // Two from the aliases, which may share one target file, and one from the tree.
  EXPECT_EQ(cache_->entries.size(), 3u);
  ASSERT_NE(find(kA), nullptr);
  EXPECT_EQ(fs::path(find(kA)->path), dir_ / "replacements" / "art" / "hero.png");
  ASSERT_NE(find(kC16), nullptr);
  EXPECT_EQ(fs::path(find(kC16)->path), dir_ / "replacements" / "art" / "hero.png");
  EXPECT_EQ(fs::path(find(kPage)->path).filename(), std::string(kPage) + ".png");
  EXPECT_EQ(find(kPage)->ambiguous, 0);
  // A key without indentation ends the alias section. The option takes effect, and the indented
  // kC16 line after it is reported as a nested option instead of read as an alias.
  EXPECT_EQ(cache_->options.DumpC16Textures, 1);
  EXPECT_EQ(cache_->diagnostics,
            "invalid alias key; unsupported alias path; unsupported alias path; unsupported alias path; "
            "unsupported alias path; unsupported alias path; alias target missing; unsupported alias block; "
            "unsupported config.yaml syntax; unsupported nested config.yaml option: " + std::string(kC16));
}

TEST_F(Catalog, DiagnosticsTextIsBoundedButCounted) {
  // Built on the stack and not by a scan, so the construct and destruct calls have to be paired by
  // hand.
  TextureCache c;
  texcache_construct(&c);
  for (int i = 0; i < 300; ++i) texcache_add_diagnostic(&c, "0123456789");
  EXPECT_EQ(c.ignored_count, 300u);
  // Unbounded, the text would be 300 x 10 + 299 x 2 = 3598 characters. The upper bound leaves room
  // for one whole message and its separator past 2047. With whole messages the length is 12n - 2,
  // so the lower bound asks for at least 171 of them, which is 2050.
  EXPECT_LE(c.diagnostics.size(), 2047u + 2 + 10);
  EXPECT_GE(c.diagnostics.size(), 2040u);
  texcache_destruct(&c);
}

}  // namespace
