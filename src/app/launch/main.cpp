// The tarnwheel program: the launch is its main function.
#include "app/launch/launch.h"

int main(int argc, char** argv) { return app_main(argc, argv); }
