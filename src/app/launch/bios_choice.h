// Which BIOS image the game runs on, and its backend. A file is accepted only
// when a registered backend runs exactly that image (same size and CRC-32), or
// when the BIOS-module builder beside the executable can build one for it on
// first use. The choice tries the BIOS argument or the path remembered in
// "bios.cfg", the shipped image when the game asks for it, and asks the player
// last (see disc_choice.h for the dialogs and the remembered files).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/bios_backend.h"

// The shipped image's path, relative to the executable's folder.
inline constexpr const char* kLaunchShippedBiosPath = "bios/openbios.bin";

// Forgets the executable's folder the last choice found, as before the
// first choice (the accepted text then lists no image built on first use).
void launch_bios_choice_init();
// Chooses the BIOS file and leaves its backend active. openbios: the game
// asks for the shipped image. bios_arg: the BIOS path from the command line
// or the settings, null when neither gives one (an empty text counts as none).
// Empty when none was accepted; the caller then ends the launch ("tarnwheel:
// no BIOS selected; exiting.").
std::filesystem::path launch_choose_bios(const char* argv0, bool openbios, const char* bios_arg,
                                         const std::string& game_title);
// Finds (or builds) and activates the backend for the file; reports why not.
bool launch_verify_bios(const std::filesystem::path& path);
// The registered backend for the file's exact image, or null. Stores the
// file's size at once (0 when it cannot be opened) and its CRC-32 once the
// whole file was read. A file whose size no registered backend has is not
// read (its CRC-32 stays untouched).
const PsxBiosBackend* launch_match_bios_file(const std::filesystem::path& path, uint32_t* crc = nullptr,
                                             int64_t* size = nullptr);
// The images this build accepts, for messages.
std::string launch_accepted_bios_text();

// ---- Finding a BIOS file under a slightly different name --------------------------------
// The file stem without anything up to its last "-", upper-cased:
// SCPH-1001.bin -> "1001", scph1001.bin -> "SCPH1001", psx-scph1001.rom -> "SCPH1001".
std::string launch_bios_name_key(const std::filesystem::path& path);
// A ".bin" or ".rom" file (any case) whose name key equals key; never for an empty key.
bool launch_bios_name_matches(const std::filesystem::path& file, const std::string& key);
// The first regular file (links followed) of folder, in listing order, whose
// name key is key; empty when none.
std::filesystem::path launch_find_in_dir(const std::filesystem::path& folder, const std::string& key);
// path when it names an existing non-folder entry; otherwise a file with the
// same name key in path's folder, then in its "bios" sub-folder; otherwise path.
std::filesystem::path launch_find_bios_nocase(const std::filesystem::path& path);
// Where a BIOS path the player gave is: path_locate_user_file's answer when
// that is an existing non-folder entry, else the name-key search over the path
// as given and joined onto the executable's folder and each of its ancestors,
// else path_locate_user_file's answer.
std::filesystem::path launch_locate_bios_file(const std::filesystem::path& path, const char* argv0);

// Returns the front end's per-run state to its start values before a BIOS load.
void app_reset_frontend_state();
