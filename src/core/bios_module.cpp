// BIOS module loader and builder.
//
// A module is a shared library built by the external builder from one of
// the shipped profile images. It exports four functions: the ABI tag, the
// code generator hash, init (which receives the runtime tables) and the
// backend. Modules are cached at
//   <exe dir>/cache/bios/<arch>/bm2_<codegen hash>_f2/<stem>_<CRC>.so
// and a stale or incompatible one is deleted and rebuilt.
#include "core/bios_module.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/host_frame.h"
#include "core/code_pages.h"
#include "core/core_mod_links.h"
#include "core/core_overlay_links.h"
#include "core/cpu_run.h"
#include "core/dispatch.h"
#include "core/dispatch_miss.h"
#include "core/irq.h"
#include "diag/diag.h"
#include "platform/dynlib.h"
#include "platform/process.h"
#include "util/crc32.h"
#include "platform/regular_file.h"
#include "util/sha256.h"

namespace {

// Changing this or kFlavour moves the cache to another folder, so modules built under the old
// number are no longer found.
constexpr int kBuilderProtocol = 2;  // "bm%d" in the cache path
// psx_bios_module_build passes the same value to the builder as the literal text "2", so the two
// must be changed together.
constexpr int kFlavour = 2;
// Callers size their path buffers with this, and psx_bios_module_cache_path refuses any path of
// this length or longer, terminator excluded.
constexpr size_t kCachePathMax = 1400;
constexpr size_t kCommandMax = 6143;
// Builder output with no line break is handed on in pieces of this length, which bounds what
// run_builder holds back.
constexpr size_t kLineMax = 1024;

// The stem names the cache file, is passed to the builder, and becomes the image id of an
// interpreted backend. The name is only returned for display or listing by the lookup functions.
struct Profile {
  uint32_t crc;
  const char* name;
  const char* stem;
};
// The retail images a module can be built for (512 KiB each), by CRC-32.
const Profile kProfiles[] = {
    {0x37157331u, "SCPH-1001", "SCPH1001"},
    {0xFF3EEB8Cu, "SCPH-5500", "SCPH5500"},
    {0x8D8CB7E4u, "SCPH-5501", "SCPH5501"},
    {0xD786F0B9u, "SCPH-5552", "SCPH5552"},
};

struct ModuleState {
  PsxBiosProgressFn progress = nullptr;
  void* progress_user = nullptr;
  // Overwritten by every log_line. psx_bios_module_last_message returns a pointer to this buffer,
  // not a copy.
  char last_message[512] = {};
};
ModuleState g;

// Loaded modules stay loaded for the whole run (a list with no destructor:
// the libraries are never closed).
struct LoadedModule {
  DynamicLibrary* library;
  LoadedModule* next;
};
// A module is added only after it was registered. The registry then points at a backend and
// functions inside the library, so unloading it would leave those pointers dangling.
LoadedModule* g_loaded = nullptr;

void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Messages are cut at 511 characters, and the cut text is also what gets printed.
  std::vsnprintf(g.last_message, sizeof g.last_message, fmt, ap);
  va_end(ap);
  std::printf("psx_bios_module: %s\n", g.last_message);
  std::fflush(stdout);
}

// Cuts the text to fit and always terminates it: with len 8, "cache path" becomes "cache p". A
// null or zero-length buffer is accepted, so callers may ignore the reason for a failure.
void set_err(char* err, size_t len, const std::string& text) {
  if (!err || len == 0) return;
  const size_t n = text.size() < len - 1 ? text.size() : len - 1;
  std::memcpy(err, text.data(), n);
  err[n] = '\0';
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  // Longer results are cut at 1599 characters. Callers pass them to set_err, which may cut them
  // again to the caller's buffer.
  char buf[1600];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

bool regular_file(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file passes. An empty path gives false,
  // which lets callers test the result of find_on_path directly.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool copy_bounded(char* out, size_t cap, const std::string& s) {
  // Refuses instead of cutting, since a shortened path would name another file. The terminator
  // counts: 10 characters need a cap of 11. On failure out is left untouched.
  if (s.size() >= cap) return false;
  std::memcpy(out, s.c_str(), s.size() + 1);
  return true;
}

// The first regular file named `name` in a folder of PATH (entries of at
// most 480 characters), or empty.
std::string find_on_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string p = path;
  size_t start = 0;
  // The <= lets the entry after the last colon be visited even when it is empty. The loop then
  // ends because start becomes size + 1.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    const std::string dir = p.substr(start, end - start);
    // Empty entries are passed over, so the current folder is not searched through them.
    if (!dir.empty() && dir.size() < 480) {
      const std::string cand = dir + "/" + name;
      if (regular_file(cand) && ::access(cand.c_str(), X_OK) == 0) return cand;
    }
    start = end + 1;
  }
  return {};
}

bool probe_gcc_on_path() {
  for (const char* n : {"gcc", "cc", "clang"})
    if (!find_on_path(n).empty()) return true;
  return false;
}

void report_progress(float fraction, const char* text) {
  if (g.progress) g.progress(g.progress_user, fraction, text);
}

void on_builder_line(const std::string& line) {
  if (!g.progress) return;
  // A line with no known prefix keeps -1, so the callback gets new text but no position for the
  // bar.
  float fraction = -1.0f;
  char text[200];
  if (psx_bios_progress_parse(line.c_str(), &fraction, text, sizeof text)) report_progress(fraction, text);
}

// Runs the builder with its output (standard error joined) echoed to ours
// and split into lines. The exit code, or -1 when it cannot be started.
int run_builder(const std::vector<std::string>& argv) {
  ProcessOptions opt;
  // argv must not be empty: its first element is the program and the rest are its arguments. They
  // are passed as a list, so spaces in paths need no quoting here.
  opt.program = argv[0];
  opt.args.assign(argv.begin() + 1, argv.end());
  opt.capture_stdout = true;
  opt.capture_stderr = true;
  opt.merge_stderr = true;
  opt.inherit_stdin = true;
  opt.nice_increment = 5;  // below-normal priority
  ChildProcess child;
  std::string error;
  if (!child.start(opt, &error)) {
    log_line("cannot start the builder: %s", error.c_str());
    return -1;
  }
  std::string pending, chunk;
  // Echoes the new chunk, appends it to what was left over, and hands on each complete line. A
  // chunk may end in the middle of a line, so the tail waits in pending for the next read.
  auto take = [&](bool final) {
    if (!chunk.empty()) {
      std::fwrite(chunk.data(), 1, chunk.size(), stdout);
      std::fflush(stdout);
      pending += chunk;
      chunk.clear();
    }
    for (;;) {
      size_t nl = pending.find('\n');
      // Waits for more only while there is neither a line break nor a full piece.
      if (nl == std::string::npos && pending.size() < kLineMax) break;
      // The cut is at the line break, or at 1024 when the break is absent or further away. 3000
      // characters without a break give two pieces of 1024 and leave 952 for the final call.
      const size_t cut = nl == std::string::npos || nl > kLineMax ? kLineMax : nl;
      on_builder_line(pending.substr(0, cut));
      // The line break is removed with its line, but a forced cut must remove nothing extra.
      // "ab\ncd" loses 3 characters and leaves "cd".
      pending.erase(0, cut == nl ? cut + 1 : cut);
    }
    // The last line may come without a line break and would otherwise be lost.
    if (final && !pending.empty()) {
      on_builder_line(pending);
      pending.clear();
    }
  };
  while (child.read_some(&chunk, nullptr, -1)) take(false);
  take(true);
  // Waiting comes after the output has been drained. The other way round, a child blocked on a
  // full pipe would never exit.
  return child.wait();
}

// For display only: quotes inside the text are not escaped, and the process gets the plain
// arguments.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }


// A player's image of a shipped profile runs without a built module: every
// guest instruction goes through the interpreter, so its backend is the
// built-in dispatcher over a descriptor of that image. It carries no
// kernel-bless tables and no HLE anchors (those come with a built module).
// One slot per profile; the registry keeps pointers to them for the run.
struct InterpretedBackend {
  // The backend holds a pointer to this descriptor, so the two live side by side in static storage
  // and must not be copied elsewhere.
  PsxBiosDescriptor descriptor;
  PsxBiosBackend backend;
};
// Indexed like kProfiles, so a profile's slot is its row number there.
InterpretedBackend g_interpreted[sizeof kProfiles / sizeof kProfiles[0]];

// Only reached when no registered backend has this CRC: the descriptor is
// taken afresh from the file each time, so a registry reset followed by
// another file of the same CRC never keeps the first file's digests.
const PsxBiosBackend* interpreted_backend(const char* bios_path, uint32_t crc, const char* stem, char* err,
                                          size_t err_len) {
  size_t slot = 0;
  while (slot < sizeof kProfiles / sizeof kProfiles[0] && kProfiles[slot].crc != crc) ++slot;
  if (slot == sizeof kProfiles / sizeof kProfiles[0]) {
    set_err(err, err_len, "no shipped profile matches this image (size/CRC)");
    return nullptr;
  }
  // 0x80000 bytes is 512 KiB, the size that the caller's stem lookup has already required.
  std::vector<uint8_t> image(0x80000);
  FILE* f = std::fopen(bios_path, "rb");
  // A short read counts as failure. The file is opened again here, so it may have changed since
  // its CRC was taken.
  const bool whole = f && std::fread(image.data(), 1, image.size(), f) == image.size();
  if (f) std::fclose(f);
  if (!whole) {
    set_err(err, err_len, "cannot read the BIOS file");
    return nullptr;
  }
  PsxBiosDescriptor d{};
  d.size = 0x80000;
  d.crc32 = crc;
  // Adds up the image as little-endian 32-bit words: the bytes 01 02 00 00 add 0x0201. The size is
  // a multiple of 4, so i + 3 stays inside the image.
  for (size_t i = 0; i < image.size(); i += 4)
    d.image_wordsum += uint32_t(image[i]) | uint32_t(image[i + 1]) << 8 | uint32_t(image[i + 2]) << 16 |
                       uint32_t(image[i + 3]) << 24;
  uint8_t digest[32];
  sha256_digest(image.data(), image.size(), digest);
  // Each step writes two digits and a terminator, and the next step overwrites that terminator.
  // The last one lands at index 64, so the field needs 65 bytes.
  for (int i = 0; i < 32; ++i) std::snprintf(d.sha256 + 2 * i, 3, "%02x", digest[i]);
  std::snprintf(d.image_id, sizeof d.image_id, "%s", stem);
  InterpretedBackend& ib = g_interpreted[slot];
  // The finished descriptor is copied in only after the file was read whole, so a failed read
  // leaves the slot as it was.
  ib.descriptor = d;
  // Execution goes straight to the built-in dispatcher. The null and zero fields stand for the
  // tables that only a built module brings.
  ib.backend = PsxBiosBackend{&ib.descriptor, psx_bios_dispatch, psx_bios_dispatch_until, nullptr, 0, nullptr, 0};
  if (!psx_bios_backend_register(&ib.backend)) {
    set_err(err, err_len, "no room for another BIOS backend");
    return nullptr;
  }
  log_line("%s runs interpreted (no module toolchain beside the executable)", stem);
  return &ib.backend;
}

}  // namespace

extern "C" {

// Reads the whole file and gives its CRC-32 and size. Missing, unreadable, empty or oversized
// files return 0 and leave both outputs unchanged. Either output may be null.
int32_t psx_bios_file_crc(const char* path, uint32_t* crc, uint32_t* size) {
  if (!path) return 0;
  FILE* f = platform_fopen_regular(path, nullptr);
  if (!f) return 0;
  std::vector<uint8_t> data;
  uint8_t buf[65536];
  size_t n;
  bool too_big = false;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    data.insert(data.end(), buf, buf + n);
    // Tested after each block, so a file of exactly 8 MiB passes and a huge one is given up at
    // most one 64 KiB block later.
    if (data.size() > (8u << 20)) {
      too_big = true;
      break;
    }
  }
  // fread returns 0 both at the end and on an error, so the error flag decides. It has to be read
  // before the file is closed.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (too_big || failed || data.empty()) return 0;
  if (crc) *crc = crc32_compute(data.data(), data.size());
  if (size) *size = static_cast<uint32_t>(data.size());
  return 1;
}

// Size and CRC must both match. The result points to constant text, or is null for an unknown
// image.
const char* psx_bios_profile_name(uint32_t crc, uint32_t size) {
  if (size != 0x80000) return nullptr;
  for (const Profile& p : kProfiles)
    if (p.crc == crc) return p.name;
  return nullptr;
}

// Uses the same test as psx_bios_profile_name. A null here is how psx_bios_backend_setup
// recognises an image it cannot handle.
const char* psx_bios_profile_stem(uint32_t crc, uint32_t size) {
  if (size != 0x80000) return nullptr;
  for (const Profile& p : kProfiles)
    if (p.crc == crc) return p.stem;
  return nullptr;
}

// Lets a caller list the profiles by counting up from 0 until it gets null. The size is left unset
// in that last case.
const char* psx_bios_profile_at(uint32_t index, uint32_t* size) {
  if (index >= sizeof kProfiles / sizeof kProfiles[0]) return nullptr;
  if (size) *size = 0x80000;
  return kProfiles[index].name;
}

int32_t psx_bios_module_cache_path(const char* exe_dir, const char* stem, uint32_t crc, char* out, size_t len) {
  if (!exe_dir || !stem || !out || len == 0) return 0;
  char buf[kCachePathMax + 64];
  // With exe_dir "/opt/x" and SCPH1001 the path ends in "SCPH1001_37157331" and the library
  // suffix. The hash is written in lower case and the CRC in upper case, which matters where file
  // names are case-sensitive.
  const int n = std::snprintf(buf, sizeof buf, "%s/cache/bios/%s/bm%d_%08x_f%d/%s_%08X%s", exe_dir,
                              kPlatformArchWord, kBuilderProtocol, PSX_BIOS_MODULE_CODEGEN_HASH, kFlavour, stem, crc,
                              kSharedLibrarySuffix);
  // snprintf returns the length the full text would have had, so a cut path is caught here. out is
  // then emptied, and no partial path can be used by mistake.
  if (n < 0 || static_cast<size_t>(n) >= kCachePathMax || static_cast<size_t>(n) >= len) {
    out[0] = '\0';
    return 0;
  }
  std::memcpy(out, buf, static_cast<size_t>(n) + 1);
  return 1;
}

// Tells whether setup can go ahead without a build. It only looks for the file, so a cached module
// may still be rejected when it is loaded.
int32_t psx_bios_module_cached(const char* bios_path, const char* exe_dir) {
  uint32_t crc = 0, size = 0;
  if (!psx_bios_file_crc(bios_path, &crc, &size)) return 0;
  const char* stem = psx_bios_profile_stem(crc, size);
  char path[kCachePathMax];
  if (!stem) return 0;
  // Without a module toolchain nothing is built: the image runs interpreted.
  PsxBiosToolchain tc;
  // Counts as ready because no build will follow. The profile test comes first, so an unknown
  // image still gives 0.
  if (!psx_bios_toolchain_probe(exe_dir, &tc)) return 1;
  if (!psx_bios_module_cache_path(exe_dir, stem, crc, path, sizeof path)) return 0;
  return regular_file(path) ? 1 : 0;
}

int32_t psx_bios_toolchain_probe(const char* exe_dir, PsxBiosToolchain* out) {
  if (!out) return 0;
  // Clears everything first, so optional fields read as empty or 0. After a failure some paths may
  // already be filled in, so only the return value tells whether the toolchain is usable.
  std::memset(out, 0, sizeof *out);
  if (!exe_dir || !*exe_dir) return 0;
  const std::string dir = std::string(exe_dir) + "/overlay_toolchain";
  if (!copy_bounded(out->dir, sizeof out->dir, dir)) return 0;
  // Programs in the toolchain folder first, then on PATH.
  std::string python = dir + "/python/python3";
  // find_on_path gives an empty string when there is none, and the test below then fails on it.
  if (!regular_file(python)) python = find_on_path("python3");
  const std::string script = dir + "/bios_module_build.py";
  const std::string tool = dir + "/tarnwheel-bios";
  // Python, the build script and the tool are all required. Only the choice of compiler is
  // flexible.
  if (!regular_file(python) || !regular_file(script) || !regular_file(tool)) return 0;
  std::string tcc = dir + "/tcc/tcc";
  // tcc is optional: when it is not found, an empty path is copied and have_tcc stays 0.
  if (!regular_file(tcc)) tcc = find_on_path("tcc");
  if (!copy_bounded(out->python, sizeof out->python, python) ||
      !copy_bounded(out->script, sizeof out->script, script) ||
      !copy_bounded(out->bios_tool, sizeof out->bios_tool, tool) || !copy_bounded(out->tcc, sizeof out->tcc, tcc))
    return 0;
  out->have_tcc = tcc.empty() ? 0 : 1;

  // The first line of compiler.txt may name a compiler. If that is a regular file it is chosen at
  // once, ahead of PATH and tcc; otherwise the file is ignored.
  if (FILE* f = std::fopen((dir + "/compiler.txt").c_str(), "r")) {
    char line[1100] = {};
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (got) {
      // fgets keeps the line break, and with it the path would not be found.
      size_t n = std::strlen(line);
      while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = '\0';
      if (regular_file(line)) {
        std::memcpy(out->gcc, line, n + 1);
        out->use_gcc = 1;
        return 1;
      }
    }
  }
  // gcc stays an empty path here. The build then passes only the compiler's name and no --gcc
  // argument.
  out->use_gcc = probe_gcc_on_path() ? 1 : 0;
  // One compiler of either kind is enough, and gcc is preferred when both exist.
  return out->use_gcc || out->have_tcc ? 1 : 0;
}

int32_t psx_bios_toolchain_ready(const char* exe_dir) {
  // A profile image can always be made to run: by a built module when the
  // toolchain is there, else by the interpreter alone.
  return psx_bios_backend_bundled() != nullptr && exe_dir && *exe_dir ? 1 : 0;
}

const PsxBiosBackend* psx_bios_module_load(const char* path, char* err, size_t err_len) {
  if (!path || !regular_file(path)) {
    set_err(err, err_len, "module file missing");
    return nullptr;
  }
  // On the heap because it must outlive this call once the module is registered. Until then each
  // failure path deletes it.
  auto* lib = new DynamicLibrary();
  std::string why;
  if (!lib->open(path, &why)) {
    delete lib;
    set_err(err, err_len, fmt("dlopen failed (%s)", why.c_str()));
    return nullptr;
  }
  // The message is a finished string before the library is unloaded, so it may include values the
  // module returned.
  auto fail = [&](const std::string& text) -> const PsxBiosBackend* {
    delete lib;  // unloads it
    set_err(err, err_len, text);
    return nullptr;
  };
  using AbiFn = uint32_t (*)(void);
  using InitFn = int (*)(const void* overlay_api, const PsxBiosHostApi* host);
  using BackendFn = const PsxBiosBackend* (*)(void);
  const auto abi = lib->function<AbiFn>("psx_bios_module_abi");
  const auto hash = lib->function<AbiFn>("psx_bios_module_codegen_hash");
  const auto init = lib->function<InitFn>("psx_bios_module_init");
  const auto get_backend = lib->function<BackendFn>("psx_bios_module_backend");
  // All four exports must exist before one is called.
  if (!abi || !hash || !init || !get_backend) return fail("not a BIOS module (exports missing)");
  // ABI and hash are compared before init runs, since init is handed tables whose layout both
  // sides must agree on.
  if (abi() != PSX_BIOS_MODULE_ABI) return fail(fmt("ABI tag %08x != host %08x", abi(), PSX_BIOS_MODULE_ABI));
  if (hash() != PSX_BIOS_MODULE_CODEGEN_HASH)
    return fail(fmt("codegen hash %08x != host %08x", hash(), PSX_BIOS_MODULE_CODEGEN_HASH));

  // Static, so the pointer given to init stays valid after this function returns.
  static PsxBiosHostApi host;
  // The order is the interface: the module gets bare addresses with no names, so moving an entry
  // breaks modules built for the old order. Variables are passed by address, which lets the module
  // see their current values.
  const void* entries[] = {
      reinterpret_cast<const void*>(&psx_exc_overflow),
      reinterpret_cast<const void*>(&psx_exc_break),
      reinterpret_cast<const void*>(&psx_exc_address_error),
      reinterpret_cast<const void*>(&psx_exc_return_if_marked),
      reinterpret_cast<const void*>(&psx_dispatch),
      reinterpret_cast<const void*>(&psx_mem_code_dirty),
      reinterpret_cast<const void*>(&psx_mem_text_native_ok),
      reinterpret_cast<const void*>(&psx_mem_kbless_check),
      reinterpret_cast<const void*>(&psx_dispatch_in_game_text),
      reinterpret_cast<const void*>(&psx_dispatch_game_entered),
      reinterpret_cast<const void*>(&psx_dispatch_on_function_entry),
      reinterpret_cast<const void*>(&trace_static_call),
      reinterpret_cast<const void*>(&trace_module_noop_hook),
      reinterpret_cast<const void*>(&psx_dispatch_alias_record),
      &psx_bios_entry_hook,
      &psx_bios_dispatch_depth,
      &psx_bios_static_hits,
      &psx_bios_last_static_key,
      &psx_dispatch_escape_taken,
      &psx_ram_mask,
      &host_frame_number,
      &mod_entry_hooks_installed,
      reinterpret_cast<const void*>(psx_core_mod_links.function_entry),
  };
  static_assert(sizeof entries / sizeof entries[0] == 23, "host table: 23 entries after the size");
  // Slot 0 holds the table's size in bytes, which moves the entries up by one: psx_exc_overflow is
  // in slot 1 and the function entry hook in slot 23.
  host.slots[0] = sizeof(PsxBiosHostApi);
  for (size_t i = 0; i < 23; ++i) host.slots[i + 1] = reinterpret_cast<uint64_t>(entries[i]);
  const void* overlay_api = psx_core_overlay_links.runtime_api();
  if (!init(overlay_api, &host)) return fail("module init refused the callback tables");

  const PsxBiosBackend* backend = get_backend();
  // Checked before registration, because psx_bios_backend_setup reads the descriptor of registered
  // backends without testing it.
  if (!backend || !backend->descriptor || !backend->run || !backend->run_until)
    return fail("module descriptor incomplete");
  if (psx_bios_backend_count() >= PSX_BIOS_BACKEND_MAX) return fail("backend registry full");
  if (!psx_bios_backend_register(backend)) return fail("backend registry full");
  // From here on the library must stay loaded, so fail may no longer be used.
  g_loaded = new LoadedModule{lib, g_loaded};
  // One byte longer than the field and zero-filled, so an id that fills the field completely still
  // ends in a terminator.
  char id[sizeof backend->descriptor->image_id + 1] = {};
  std::memcpy(id, backend->descriptor->image_id, sizeof backend->descriptor->image_id);
  log_line("loaded %s (%s, CRC %08X)", path, id[0] ? id : "?", backend->descriptor->crc32);
  return backend;
}

// Tries the cheapest source first: a backend already registered, then the cached module, then the
// interpreter when there is no toolchain, and last a new build. Returns null with a reason in err
// when none applies.
const PsxBiosBackend* psx_bios_backend_setup(const char* bios_path, const char* exe_dir, int32_t allow_build,
                                             char* err, size_t err_len) {
  if (!psx_bios_backend_bundled()) {
    set_err(err, err_len, "no bundled backend (setup host)");
    return nullptr;
  }
  uint32_t crc = 0, size = 0;
  if (!psx_bios_file_crc(bios_path, &crc, &size)) {
    set_err(err, err_len, "cannot read the BIOS file");
    return nullptr;
  }
  const char* stem = psx_bios_profile_stem(crc, size);
  if (!stem) {
    set_err(err, err_len, "no shipped profile matches this image (size/CRC)");
    return nullptr;
  }
  // Avoids loading a module twice and needs no executable folder. A CRC match is enough, whatever
  // the file's path.
  for (uint32_t i = 0; i < psx_bios_backend_count(); ++i) {
    const PsxBiosBackend* b = psx_bios_backend_at(i);
    if (b->descriptor->crc32 == crc && b->descriptor->size == 0x80000) return b;
  }
  if (!exe_dir || !*exe_dir) {
    set_err(err, err_len, "no executable folder for the module cache");
    return nullptr;
  }
  char path[kCachePathMax];
  if (!psx_bios_module_cache_path(exe_dir, stem, crc, path, sizeof path)) {
    set_err(err, err_len, "cache path too long");
    return nullptr;
  }
  char why[512];
  if (regular_file(path)) {
    if (const PsxBiosBackend* b = psx_bios_module_load(path, why, sizeof why)) return b;
    log_line("cached module %s rejected: %s (rebuilding)", path, why);
    // Removed so that a module which cannot load is not found and tried again at each start.
    std::remove(path);
  }
  PsxBiosToolchain tc;
  // Comes before the allow_build test, so an image can run interpreted even where building is not
  // allowed.
  if (!psx_bios_toolchain_probe(exe_dir, &tc)) return interpreted_backend(bios_path, crc, stem, err, err_len);
  if (!allow_build) {
    set_err(err, err_len, "not built yet");
    return nullptr;
  }
  // Each missing folder of the path (errors are left to the build).
  for (char* p = path + 1; *p; ++p) {
    // For "/a/b/x.so" this makes "/a" and then "/a/b". The file name has no slash after it, so no
    // folder is made for it. The scan starts at the second character to pass over the leading
    // slash.
    if (*p != '/') continue;
    *p = '\0';
    ::mkdir(path, 0755);
    *p = '/';
  }
  if (!psx_bios_module_build(&tc, bios_path, stem, path, err, err_len)) return nullptr;
  // A new module goes through the same checks as a cached one. It is not deleted here if it fails.
  if (const PsxBiosBackend* b = psx_bios_module_load(path, why, sizeof why)) return b;
  set_err(err, err_len, fmt("freshly built module rejected: %s", why));
  return nullptr;
}

// Runs the builder and waits for it, so the caller is blocked until the module is written or the
// build fails. The folder of dll_path should exist by then; psx_bios_backend_setup tries to create
// it.
int32_t psx_bios_module_build(const PsxBiosToolchain* tc, const char* bios_path, const char* stem,
                              const char* dll_path, char* err, size_t err_len) {
  if (!tc || !bios_path || !stem || !dll_path) {
    set_err(err, err_len, "build arguments missing");
    return 0;
  }
  const char* compiler = tc->use_gcc ? "gcc" : "tcc";
  // The first two elements must stay the interpreter and the script: run_builder starts element 0,
  // and the quoting below treats both as paths.
  std::vector<std::string> argv = {tc->python,   tc->script,         "--dump",     bios_path, "--toolchain",
                                   tc->dir,      "--stem",           stem,         "--out",   dll_path,
                                   "--flavor",   "2",                "--arch-abi", kPlatformArchWord,
                                   "--compiler", compiler};
  if (!tc->use_gcc) {
    argv.push_back("--tcc");
    argv.push_back(tc->tcc);
  } else if (tc->gcc[0]) {
    argv.push_back("--gcc");
    argv.push_back(tc->gcc);
  }
  // The command as shown to the player: paths quoted, options bare.
  std::string shown;
  for (size_t i = 0; i < argv.size(); ++i) {
    // The i < 2 test comes first and also keeps argv[i - 1] from being read at i = 0.
    const bool path_arg = i < 2 || argv[i - 1] == "--dump" || argv[i - 1] == "--toolchain" ||
                          argv[i - 1] == "--out" || argv[i - 1] == "--tcc" || argv[i - 1] == "--gcc";
    if (i) shown += ' ';
    shown += path_arg ? ::quoted(argv[i]) : argv[i];
  }
  if (shown.size() > kCommandMax) {
    set_err(err, err_len, "build command too long");
    return 0;
  }
  log_line("building %s backend from %s with %s (one-time; this can take a while)", stem, bios_path, compiler);
  report_progress(0.02f, "Starting the BIOS build\u2026");
  log_line("%s", shown.c_str());
  const int code = run_builder(argv);
  // Also taken for -1, when the builder could not be started. That reason is only in the log.
  if (code != 0) {
    set_err(err, err_len, fmt("bios_module_build.py exited %d (see log above)", code));
    return 0;
  }
  // Exit code 0 is not enough: the file must really be there before it is loaded.
  if (!regular_file(dll_path)) {
    set_err(err, err_len, "builder reported success but wrote no module");
    return 0;
  }
  return 1;
}

// Null turns reports off. The callback runs inside the build call, on the thread that started it,
// and user must stay valid until it is replaced.
void psx_bios_build_set_progress_callback(PsxBiosProgressFn fn, void* user) {
  g.progress = fn;
  g.progress_user = user;
}

// Returns 0 for lines to ignore: null, blank, or containing "opcode 0x2F". Any other line returns
// 1, with fraction -1 and its own text when no prefix matches.
int32_t psx_bios_progress_parse(const char* line, float* fraction, char* text, size_t text_len) {
  if (!line) return 0;
  while (*line == ' ') ++line;
  size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) --n;
  if (n == 0) return 0;
  const std::string s(line, n);
  if (s.find("opcode 0x2F") != std::string::npos) return 0;
  struct Row {
    const char* prefix;
    float fraction;
    const char* text;  // null: the line itself
  };
  // Matched at the start of the line, after leading spaces. "compile: x" gives 0.30 and the fixed
  // text, while "dump: x" gives 0.05 and shows the line itself.
  static const Row kRows[] = {
      {"dump:", 0.05f, nullptr},
      {"emit:", 0.15f, "Recompiling your BIOS image\u2026"},
      {"compile:", 0.30f, "Compiling the BIOS backend (this is the long step)\u2026"},
      {"self-check:", 0.90f, "Checking the built backend\u2026"},
      {"PSX_BIOS_MODULE_PUBLISHED", 1.0f, "BIOS backend ready."},
  };
  float f = -1.0f;
  const char* shown = nullptr;
  for (const Row& r : kRows) {
    if (s.compare(0, std::strlen(r.prefix), r.prefix) == 0) {
      f = r.fraction;
      shown = r.text;
      break;
    }
  }
  if (fraction) *fraction = f;
  if (text && text_len) {
    // A line shown as it stands is limited to 199 characters, which fits the 200-byte buffer of
    // on_builder_line.
    const std::string t = shown ? std::string(shown) : s.substr(0, 199);
    const size_t k = t.size() < text_len - 1 ? t.size() : text_len - 1;
    std::memcpy(text, t.data(), k);
    text[k] = '\0';
  }
  return 1;
}

// Empty until the first message. The text changes with the next one, so copy it if it has to be
// kept.
const char* psx_bios_module_last_message(void) { return g.last_message; }

}  // extern "C"
