// A private temporary folder per test, removed with everything in it.
#pragma once
#include "../support/temp_dir.h"

class TempDir : public tw_test::TempDir {
 public:
  TempDir() : tw_test::TempDir("tw-util-") {}
};
