// Opening files a user names (disc images, cue sheets and their FILE
// entries, executables, BIOS images, memory cards, configuration files).
// Only regular files are read: the path is opened without blocking and
// checked with fstat before a byte is read, so a named pipe, a device or a
// folder is refused at once with what it is instead of hanging the program.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

// What the file at path is when it is no regular file, for messages:
// "is a folder", "is a named pipe", "is a character device", "is a block
// device", "is a socket", "is not a regular file".
std::string platform_file_kind_text(unsigned mode);
// The same without "is ": "a named pipe".
std::string platform_file_kind_noun(unsigned mode);

// A read-only descriptor (close-on-exec, blocking again after the check) of
// the regular file at path; -1 with *why set ("is a named pipe", or the
// system's text such as "No such file or directory") otherwise. errno keeps
// the open's error (0 for a file of the wrong kind).
int platform_open_regular(const std::filesystem::path& path, std::string* why, uint64_t* size = nullptr);
// The same as a stdio stream opened "rb" (or "r+b" when writable is true).
std::FILE* platform_fopen_regular(const std::filesystem::path& path, std::string* why, bool writable = false);
// The whole content of the regular file at path when it holds at most
// max_bytes; false with *why ("is a folder", "is larger than 16 MiB", the
// system's text) otherwise.
bool platform_read_regular_file(const std::filesystem::path& path, uint64_t max_bytes, std::string* out,
                                std::string* why);
// The same as bytes.
bool platform_read_regular_file(const std::filesystem::path& path, uint64_t max_bytes, std::vector<uint8_t>* out,
                                std::string* why);
// True when path names an existing regular file (following links).
bool platform_is_regular_file(const std::filesystem::path& path);

// Opens path for writing (mode "w" or "wb"), created (0666 minus the umask)
// or truncated, refusing a symbolic link at the name (O_NOFOLLOW: errno
// ELOOP) instead of writing where it points. For files written at a name a
// caller was given (the debug server's paths); null with errno set.
std::FILE* platform_fopen_output(const std::filesystem::path& path, const char* mode);
