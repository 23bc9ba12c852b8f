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
