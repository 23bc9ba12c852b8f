// Shared libraries bound at their first call (cmake/LazyLibrary.cmake,
// lazy_bind.S): SDL and the disc and texture codecs. A run that never calls
// one (the headless runner, most tests) does not load it or the libraries
// it needs; for SDL those are fifty-odd, and loading and binding them cost
// more than the rest of a short run.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Laid out by the generated stubs.
struct TwLazyLibrary {
  const char* soname;
  const uint32_t* name_offsets;  // into names
  const char* names;
  void** slots;
  uint64_t count;
  void* handle;  // once loaded
};

[[noreturn]] void lazy_failed(const char* what, const char* soname, const char* name) {
  std::fprintf(stderr, "tarnwheel: %s %s%s%s\n", what, soname, name ? ": no function " : "", name ? name : "");
  std::fflush(stderr);
  std::_Exit(1);
}

// Loaded once and kept for the rest of the process, global like a library
// linked in, every symbol bound now. Two threads may both load it: the
// loader hands both the same object.
void* library_handle(TwLazyLibrary* lib) {
  std::atomic_ref<void*> handle(lib->handle);
  void* h = handle.load(std::memory_order_acquire);
  if (h) return h;
  h = dlopen(lib->soname, RTLD_NOW | RTLD_GLOBAL);
  if (!h) {
    const char* why = dlerror();
    std::fprintf(stderr, "tarnwheel: cannot load %s: %s\n", lib->soname, why ? why : "unknown error");
    lazy_failed("cannot bind", lib->soname, nullptr);
  }
  handle.store(h, std::memory_order_release);
  return h;
}

}  // namespace

extern "C" void* tw_lazy_resolve(TwLazyLibrary* lib, uint64_t index) {
  if (index >= lib->count) lazy_failed("bad function index for", lib->soname, nullptr);
  const char* name = lib->names + lib->name_offsets[index];
  void* f = dlsym(library_handle(lib), name);
  if (!f) lazy_failed("cannot bind", lib->soname, name);
  std::atomic_ref<void*>(lib->slots[index]).store(f, std::memory_order_release);
  return f;
}
