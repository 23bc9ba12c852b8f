// The precise-geometry triangle log, switched by its ".on" file.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "gl_harness.h"
#include "support/temp_dir.h"

namespace {

// A file that does not exist reads as an empty string, so the check for "no log yet" needs no
// separate existence test.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PgxpTriangleLog, LinesOnlyWhileTheOnFileExists) {
  tw_test::TempDir dir;
  const std::string log = (dir.path() / "tri.log").string();
  ::setenv("PSX_PGXP_TRI_LOG", log.c_str(), 1);
  GLT_START_OR_SKIP(1);
  const RendererOps& o = *gl_get_ops_table();
  std::vector<uint16_t> vram(1024 * 512, 0);
  o.init(vram.data());
  o.draw_triangle_flat(0, 0, 10, 0, 0, 10, 1);  // logging off: no file
  EXPECT_EQ(slurp(log), "");
  std::ofstream(log + ".on").put('\n');
  set_pgxp_depth(1);
  // Three different depths show which vertex each one belongs to in the log line: (1,2) gets
  // 1100.0, (10,0) gets 1200.0 and (0,10) gets 1300.0.
  o.set_color_perspective(1, 1100, 1200, 1300);
  o.draw_triangle_flat(1, 2, 10, 0, 0, 10, 1);  // clears first, then the triangle
  std::remove((log + ".on").c_str());
  // The switch file is gone by now, so this triangle must leave the text logged so far exactly as
  // it was.
  o.draw_triangle_flat(0, 0, 10, 0, 0, 10, 1);
  set_pgxp_depth(0);
  EXPECT_EQ(slurp(log),
            "C\nG 1 -1 1 1.000 2.000 1100.0 10.000 0.000 1200.0 0.000 10.000 1300.0 area 0 0 1023 511\n");
}

}  // namespace
