// SDL is bound at its first call (cmake/SdlStubs.cmake, sdl_bind.S): a run
// that never calls it (the headless runner, most tests) does not load the
// library and the fifty-odd libraries it pulls in, which cost more at start
// than the rest of such a run.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" {
extern void* tw_sdl_slots[];
extern const uint32_t tw_sdl_name_offsets[];
extern const char tw_sdl_names[];
extern const char tw_sdl_soname[];
extern const uint32_t tw_sdl_function_count;
void* tw_sdl_resolve(uint64_t index);
}

namespace {

// Loaded once and kept for the rest of the process; global like a library
// linked in, and every symbol bound now.
void* sdl_library() {
  static void* const handle = [] {
    void* h = dlopen(tw_sdl_soname, RTLD_NOW | RTLD_GLOBAL);
    if (!h) {
      const char* why = dlerror();
      std::fprintf(stderr, "tarnwheel: cannot load %s: %s\n", tw_sdl_soname, why ? why : "unknown error");
      std::fflush(stderr);
      std::_Exit(1);
    }
    return h;
  }();
  return handle;
}

}  // namespace

extern "C" void* tw_sdl_resolve(uint64_t index) {
  const char* name = index < tw_sdl_function_count ? tw_sdl_names + tw_sdl_name_offsets[index] : "?";
  void* f = index < tw_sdl_function_count ? dlsym(sdl_library(), name) : nullptr;
  if (!f) {
    std::fprintf(stderr, "tarnwheel: %s has no function %s\n", tw_sdl_soname, name);
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::atomic_ref<void*>(tw_sdl_slots[index]).store(f, std::memory_order_release);
  return f;
}
