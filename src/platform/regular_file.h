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

// A stream (mode "w" or "wb") for the whole new content of the file at
// path: the bytes go to a new temporary file beside it, which replaces the
// name when the stream is closed (platform/atomic_file.h), so a file with
// other names (hard links) keeps its bytes under them and a reader never
// sees half a file. fclose fails (errno set, the old file as it was) when a
// write, the sync or the rename failed. A symbolic link at the name is
// refused (errno ELOOP) instead of written where it points, and anything but
// a regular file there (EINVAL: a named pipe is neither waited on nor
// written). For files written at a name a caller was given; null with errno
// set.
std::FILE* platform_fopen_output(const std::filesystem::path& path, const char* mode);

// Confined opens: rel is walked part by part from the folder open at dirfd
// (openat with O_NOFOLLOW | O_DIRECTORY), so a symbolic link at any part,
// planted before the call or swapped in during it, is refused (errno ELOOP)
// and nothing is opened outside that folder. rel must be relative without
// ".." (EINVAL otherwise); "." and empty parts are skipped. With
// make_folders, missing folders on the way are created (0777 minus the
// umask). The returned descriptors are close-on-exec; -1 with errno set.
//
// The folder rel names (rel itself may name no part: the folder at dirfd).
int platform_open_folder_beneath(int dirfd, const std::filesystem::path& rel, bool make_folders);
// The regular file rel names, opened for reading (write false; a named pipe
// or a device is refused with errno EINVAL) or for writing, created (0666
// minus the umask) or truncated (write true; a non-regular file at the name
// is refused too, before a byte is written, and so is one with other names,
// errno EMLINK).
int platform_open_beneath(int dirfd, const std::filesystem::path& rel, bool write, bool make_folders = false);
// The same from the folder at the path folder (links in folder's own path
// are followed: that path is the user's set-up), as a stdio stream; mode
// "r"/"rb" reads, "w"/"wb" writes the whole new content as
// platform_fopen_output does (published over the name at the close, a file
// with other names keeping its bytes). Null with errno set.
std::FILE* platform_fopen_beneath(const std::filesystem::path& folder, const std::filesystem::path& rel,
                                  const char* mode);
// A path that names the object open at fd itself ("/proc/self/fd/N"),
// for code that takes paths: names below it resolve in that very folder
// however the folder's own path changes afterwards.
std::filesystem::path platform_fd_path(int fd);
