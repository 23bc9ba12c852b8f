// Atomic publication of files that the player or another process keeps
// (settings, memory cards, save states, reports): the new content goes to a
// temporary file in the target's folder, is flushed to disk, and is renamed
// over the target, so a reader or a crash sees the old file or the new one,
// never a mix. The temporary file is created new (O_EXCL, so nothing planted
// under its name is written through). By default a target that is a
// symbolic link is replaced by the new file, never written through: the
// files the program names itself (states, reports, bindings, pictures)
// cannot be turned into a write at a planted link's target. Told to follow
// links, the writer publishes at the file a link points to (the player's
// settings and memory cards, which may live elsewhere on purpose). An existing
// target's permissions are kept; a new file gets 0666 minus the umask.
#pragma once
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>

enum class AtomicLinks { follow, replace };

class AtomicFileWriter {
 public:
  AtomicFileWriter() = default;
  ~AtomicFileWriter();  // discards an uncommitted file
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // Creates the temporary file. False with a message when it cannot.
  bool open(const std::filesystem::path& target, std::string* error, AtomicLinks links = AtomicLinks::replace);
  // The stream to write the new content to (null when not open).
  std::FILE* file() const { return file_; }
  // The temporary file being written (empty when not open).
  const std::filesystem::path& temp_path() const { return temp_; }
  // Flushes, syncs and renames over the target. False (target untouched,
  // temporary removed) when any write, the sync or the rename failed.
  bool commit(std::string* error);
  // Drops the temporary file; the target stays as it was.
  void discard();

 private:
  std::FILE* file_ = nullptr;
  std::filesystem::path target_;
  std::filesystem::path temp_;
};

// Publishes len bytes as the whole content of target.
bool atomic_write_file(const std::filesystem::path& target, const void* data, size_t len,
                       std::string* error = nullptr, AtomicLinks links = AtomicLinks::replace);
