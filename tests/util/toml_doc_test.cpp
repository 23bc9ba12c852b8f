#include "util/toml_doc.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string repeat(const std::string& piece, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// Hostile documents end in TomlError: no abort inside the parser, no stack
// overflow on deep nesting (each about 20 KB).
TEST(TomlDoc, MalformedAndDeepDocumentsAreErrors) {
  const std::string cases[] = {
      "[ = \"difficulty\"\n",                                  // table header without a key
      "[[ = 1\n",                                              // the same for an array of tables
      "a = " + repeat("[", 20000) + "\n",                      // nested arrays, unterminated
      "a = " + repeat("[", 10000) + repeat("]", 10000) + "\n",  // nested arrays, well formed
      "a = " + repeat("{b=", 6000) + "1" + repeat("}", 6000) + "\n",  // nested inline tables
      repeat("a.", 10000) + "a = 1\n",                          // a dotted key 10001 tables deep
      "[" + repeat("a.", 10000) + "a]\n",                       // the same as a table header
      "a = 1 \xC3\xA9\n",          // U+00E9 after a value: the blank test had no answer for it
      "[t\xD1\x9Cx]\n",            // U+045C in a table header
      "x = \"unterminated\n",
      "x = 1\nx = 2\n",
  };
  for (const std::string& text : cases) {
    EXPECT_THROW(toml_parse_text(text, "hostile.toml"), TomlError) << text.substr(0, 40);
  }
}

// Nesting deep enough to exhaust the parser's stack (200000 levels) is
// refused before the parser runs, with the line it reached; quoted keys,
// strings and comments full of dots and brackets, and documents just inside
// the limit, are read as before.
TEST(TomlDoc, NestingIsBoundedBeforeParsing) {
  const size_t deep = 200000;
  const std::string refused[] = {
      repeat("k.", deep) + "k = 1\n",
      "[" + repeat("k.", deep) + "k]\n",
      "[[" + repeat("k.", deep) + "k]]\n",
      "a = " + repeat("[", deep) + "\n",
      "a = " + repeat("{b.c=", deep) + "\n",
      "x = 1\n[" + repeat("t.", 300) + "t]\n" + repeat("k.", 300) + "k = 1\n",  // the header's depth counts
      "a = [" + repeat("{b = [", 300) + "\n",
  };
  for (const std::string& text : refused) {
    try {
      toml_parse_text(text, "deep.toml");
      ADD_FAILURE() << "accepted " << text.substr(0, 40);
    } catch (const TomlError& e) {
      EXPECT_NE(std::string(e.what()).find("deep.toml:"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("nested more than 512 deep"), std::string::npos) << e.what();
    }
  }
  const std::string dotted_512 = repeat("k.", 511) + "k = 1\n";
  const std::string accepted[] = {
      dotted_512,
      "s = \"" + repeat("[{.", 2000) + "\"\n",
      "s = '" + repeat("[{.", 2000) + "'\n",
      "m = \"\"\"\n" + repeat("[{.\\\"\n", 2000) + "\"\"\"\n",
      "m = \'\'\'" + repeat("[{.\n", 2000) + "\'\'\'\n",
      "\"" + repeat("a.", 2000) + "\" = 1\n",
      "['" + repeat("a.", 2000) + "']\nk = 1\n",
      "# " + repeat("[{.", 2000) + "\nk = 1\n",
      "a = [\n" + repeat("  [1.5, {x.y = 2}],\n", 2000) + "]\n",
  };
  for (const std::string& text : accepted) {
    EXPECT_NO_THROW(toml_parse_text(text, "fine.toml")) << text.substr(0, 40);
  }
}

TEST(TomlDoc, ValuesTypesAndLookUpErrors) {
  const TomlValue root = toml_parse_text(
      "i = -7\nf = 0.5\ns = \"text\"\nb = true\nd = 1979-05-27\na = [1, \"two\"]\n[t]\nk = 3\n", "doc.toml");
  EXPECT_EQ(root.at("i").as_integer(), -7);
  EXPECT_EQ(root.at("f").as_floating(), 0.5);
  EXPECT_EQ(root.at("s").as_string(), "text");
  EXPECT_TRUE(root.at("b").as_boolean());
  EXPECT_EQ(root.at("d").kind(), TomlValue::Kind::other);
  ASSERT_EQ(root.at("a").as_array().size(), 2u);
  EXPECT_EQ(root.at("a").as_array()[1].as_string(), "two");
  EXPECT_EQ(toml_find(root.at("t"), "k").as_integer(), 3);
  EXPECT_TRUE(root.contains("t"));
  EXPECT_FALSE(root.contains("missing"));

  EXPECT_THROW(root.at("missing"), std::out_of_range);
  EXPECT_THROW(root.at("s").as_integer(), TomlError);
  EXPECT_THROW(root.at("i").as_floating(), TomlError);
  EXPECT_THROW(root.at("d").as_string(), TomlError);
  EXPECT_THROW(root.at("i").contains("x"), TomlError);
  EXPECT_THROW(root.at("a").at("x"), TomlError);
}

}  // namespace
