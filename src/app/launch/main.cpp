// The tarnwheel program: the launch is its main function. A bounded headless
// run (TARNWHEEL_FRAMES and friends, see launch_headless_run.h) ends with a
// speed line.
#include "app/launch/launch.h"
#include "app/launch/launch_headless_run.h"
#include "app/launch/timing.h"

int main(int argc, char** argv) {
  app_static_init();
  launch_headless_run_install_from_env();
  const int code = app_main(argc, argv);
  launch_headless_run_report();
  return code;
}
