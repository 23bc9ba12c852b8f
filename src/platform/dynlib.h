// Shared libraries loaded at run time (dlopen/dlsym).
#pragma once
#include <string>

// File suffix of a shared library and the architecture word used in names of
// per-platform files on this host.
inline constexpr const char* kSharedLibrarySuffix = ".so";
inline constexpr const char* kPlatformArchWord = "linux-x64";

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;

  // Loads the library with every symbol bound now and kept local to it. A
  // path with a '/' is loaded from there; a bare name goes through the
  // loader's search. False with the loader's message on failure.
  bool open(const std::string& path, std::string* error);
  bool is_open() const { return handle_ != nullptr; }
  // Address of an exported symbol; null when absent or not open.
  void* symbol(const char* name) const;
  template <typename Fn>
  Fn function(const char* name) const {
    return reinterpret_cast<Fn>(symbol(name));
  }
  void close();

 private:
  void* handle_ = nullptr;
};
