/*
 * Checks that a loaded library yields callable symbols, that a move hands the open library to the
 * new object, and that a failed open leaves an error text and nothing open.
 */
#include "platform/dynlib.h"

#include <gtest/gtest.h>

namespace {

TEST(DynamicLibrary, LoadsAndFindsSymbols) {
  DynamicLibrary lib;
  std::string error;
  ASSERT_TRUE(lib.open("libm.so.6", &error)) << error;
  auto cosine = lib.function<double (*)(double)>("cos");
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(lib.symbol("tw_no_such_symbol_81"), nullptr);
  DynamicLibrary moved = std::move(lib);
  EXPECT_FALSE(lib.is_open());
  EXPECT_TRUE(moved.is_open());
  moved.close();
  // The same name resolved before the close, so null here comes from the closed state.
  EXPECT_EQ(moved.symbol("cos"), nullptr);
}

TEST(DynamicLibrary, MissingLibraryReportsTheLoaderMessage) {
  for (const char* path : {"/nonexistent/libtw_missing.so", "libtw_missing_41.so", ""}) {
    DynamicLibrary lib;
    std::string error;
    EXPECT_FALSE(lib.open(path, &error)) << path;
    EXPECT_FALSE(error.empty()) << path;
    EXPECT_FALSE(lib.is_open());
  }
}

}  // namespace
