// The command line: the information modes recognised before the launch, and
// the single pass that fills the launch state.
#pragma once
#include <cstdio>

#include "app/launch/launch.h"

// True when an argument from the second on equals option exactly.
bool launch_has_arg(int argc, char** argv, const char* option);

// Walks the arguments once (from the second) and fills cli, the netplay
// options and the launch flags. An unknown option, a value option given as
// the last argument and a renderer or port value that is not one of the
// option's stop the walk with cli.error set; the only positional argument is
// the BIOS image path (a second one is reported on stderr and ignored).
void launch_parse_command_line(int argc, char** argv, LaunchCommandLine& cli, NetplayOptions& netplay);

// Takes the value of a path option at index i: the longest run of following
// arguments (joined with one blank, up to an argument beginning with "--")
// that names an existing entry, else argument i + 1 alone. Moves i to the
// last argument consumed and returns the stored text.
const char* app_cli_take_path(int argc, char** argv, int& i, LaunchCommandLine& cli);

// The usage text: every option, one per line, and the exit codes.
const char* launch_usage_text();

// --vorlune-settings-info: a comment line naming the port INI and its count,
// the port INI keys in order, then effective_fill.
int launch_settings_info(std::FILE* out);
// --audit-mod-plugins at index i: folders follow up to the next "--" argument.
int launch_audit_mod_plugins(int argc, char** argv, int i, std::FILE* out);
