/*
 * Owns at most one dlopen() handle: open() and move assignment close the held one before taking
 * another, and a moved-from object is left with null, so its destructor closes nothing.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

#include <utility>

DynamicLibrary::~DynamicLibrary() { close(); }

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

bool DynamicLibrary::open(const std::string& path, std::string* error) {
  close();
  if (path.empty()) {
    if (error) *error = "no library path";
    return false;
  }
  // Clears any older error, so that the dlerror() after a failed dlopen() reports that failure.
  dlerror();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* msg = dlerror();
    if (error) *error = msg ? msg : ("cannot load " + path);
    return false;
  }
  return true;
}

void* DynamicLibrary::symbol(const char* name) const {
  if (!handle_ || !name) return nullptr;
  return dlsym(handle_, name);
}

void DynamicLibrary::close() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}
