// runner --rom <rom> [--disc <cue>] [--exe <exe>] [--frames N]
//        [--png-every K --png-dir D] [--png-frames a,b,c] [--stop-on TEXT]
//        [--pad1 BUTTONS] [--widescreen W:H] [--scale K] [--wav FILE] [--vram FILE]
//        [--renderer software|gl]
//
// Powers the console on with the given boot ROM, runs it headless with the
// software renderer for N frames (VBlanks), prints the guest's TTY lines,
// writes the chosen frames' display area as PNG files (frame_NNNNN.png) and
// ends with the speed reached. Exit status: 0 the run completed, 1 the boot
// ROM reported a failure ("boot: error: ..." or "kernel: unhandled exception
// ..." on the TTY) or an output file could not be written, 2 bad arguments
// or unusable files; a fatal guest condition ends the process with status 1.
// --pad1 plugs a digital pad into port 1 that holds the named buttons for the
// whole run ("none", or a comma list of up, down, left, right, cross, circle,
// square, triangle, start, select, l1, l2, r1, r2).
// --widescreen W:H (for example 16:9) draws the picture natively wider: the
// GPU draws into a surface with side margins beyond the console's 4:3 frame,
// and the PNGs show the whole widened picture.
// --scale K (1..4) renders K times the console's resolution; the PNGs are
// K times as wide and tall (24-bit video frames stay at the console's size).
// --wav FILE records the SPU's mixed output of the whole run (audio tap 0:
// voices, reverb and CD audio at 44.1 kHz) as a 16-bit stereo WAV file; the
// sound is brought up to date every frame, so a program that never touches
// the SPU after keying a voice on is heard too. --vram FILE writes the
// console's 1 MiB of VRAM at the end of the run (1024 x 512 little-endian
// 16-bit pixels, row by row).
// --renderer gl draws through the OpenGL renderer on a hidden GL context
// (SDL_VIDEODRIVER=offscreen runs it without a display) in place of the
// software rasteriser; status 2 when no GL context can be had. Both files are published whole (a temporary
// file renamed over the target) once the run ends, also when it failed.
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/machine.h"
#include "platform/atomic_file.h"
#include "bus/exe.h"
#include "bus/pad.h"
#include "cdrom/disc_access.h"
#include "core/cpu_run.h"
#include "core/sched.h"
#include "gpu/display.h"
#include "gte/widescreen.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gl/gl_renderer.h"
#include "platform/sdl/sdl_gl.h"
#include "platform/sdl/sdl_host.h"
#include "platform/atomic_file.h"
#include "spu/spu.h"
#include "spu/spu_debug.h"
#include "util/png.h"

namespace {

constexpr double kNtscFramesPerSecond = 60.0;
// TTY texts of the boot ROM that mean the console stopped: a boot failure
// and an exception its kernel does not handle. They are looked for anywhere
// in a line: the kernel's report follows whatever the program had printed
// on the line when the exception came.
const char* const kFailureMarks[] = {"boot: error:", "kernel: unhandled exception"};

struct RunnerState {
  uint64_t frames_wanted = 600;
  uint64_t png_every = 0;
  std::set<uint64_t> png_frames;
  std::string png_dir = ".";
  std::string stop_on;
  bool boot_failed = false;
  bool stop_seen = false;
  uint64_t stop_at_frame = 0;  // 0 = not armed
  uint64_t pngs_written = 0;
  bool png_failed = false;
  int32_t aspect_w = 0, aspect_h = 0;  // 0: the console's own 4:3 picture
  uint64_t scale = 1;                  // internal resolution multiplier
  uint64_t guest_cycle_limit = 0;      // the watchdog's bound on guest time
  bool watchdog_fired = false;
  std::string wav_path, vram_path;
  bool gl = false;  // draw through the OpenGL renderer
};
RunnerState g_run;

// ---- Sound capture: audio tap 0 streamed into a WAV file ----

constexpr uint32_t kWavHeaderBytes = 44;
// The RIFF size fields are 32 bits: frames past this many are not written.
constexpr uint64_t kWavMaxFrames = (0xFFFFFFFFull - kWavHeaderBytes) / 4;

struct WavCapture {
  AtomicFileWriter file;
  uint64_t frames = 0;  // written
  uint64_t dropped = 0;  // past the format's limit
  bool write_failed = false;
};
WavCapture g_wav;

void put_le(uint8_t* d, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) d[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 44-byte header of 16-bit stereo PCM at rate with frames frames.
void wav_header(uint8_t* h, uint32_t rate, uint64_t frames) {
  const uint32_t data = static_cast<uint32_t>(frames * 4);
  std::memcpy(h, "RIFF", 4);
  put_le(h + 4, 36 + data, 4);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_le(h + 16, 16, 4);         // fmt chunk size
  put_le(h + 20, 1, 2);          // PCM
  put_le(h + 22, 2, 2);          // channels
  put_le(h + 24, rate, 4);
  put_le(h + 28, rate * 4, 4);   // bytes per second
  put_le(h + 32, 4, 2);          // bytes per frame
  put_le(h + 34, 16, 2);         // bits per sample
  std::memcpy(h + 36, "data", 4);
  put_le(h + 40, data, 4);
}

void wav_sink(const int16_t* frames, int n, void*) {
  if (g_wav.write_failed || n <= 0) return;
  uint64_t take = static_cast<uint64_t>(n);
  if (g_wav.frames + take > kWavMaxFrames) take = kWavMaxFrames - g_wav.frames;
  g_wav.dropped += static_cast<uint64_t>(n) - take;
  uint8_t buf[4 * 256];
  for (uint64_t i = 0; i < take;) {
    const uint64_t c = take - i < 256 ? take - i : 256;
    for (uint64_t j = 0; j < c; ++j) {
      put_le(buf + 4 * j, static_cast<uint16_t>(frames[2 * (i + j)]), 2);
      put_le(buf + 4 * j + 2, static_cast<uint16_t>(frames[2 * (i + j) + 1]), 2);
    }
    if (std::fwrite(buf, 4, c, g_wav.file.file()) != c) {
      g_wav.write_failed = true;
      return;
    }
    i += c;
  }
  g_wav.frames += take;
}

// Creates the temporary WAV file and starts the capture. False with a message.
bool wav_start(const std::string& path) {
  std::string error;
  if (!g_wav.file.open(path, &error)) {
    std::fprintf(stderr, "runner: cannot write %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  uint8_t h[kWavHeaderBytes] = {};
  if (std::fwrite(h, 1, sizeof h, g_wav.file.file()) != sizeof h) g_wav.write_failed = true;
  audio_tap_set_sink(0, wav_sink, nullptr);
  return true;
}

// Stops the capture, completes the header and publishes the file.
bool wav_finish(const std::string& path) {
  psx_spu_catch_up();
  audio_tap_set_sink(0, nullptr, nullptr);
  uint8_t h[kWavHeaderBytes];
  wav_header(h, audio_tap_rate(0), g_wav.frames);
  std::FILE* f = g_wav.file.file();
  if (!g_wav.write_failed &&
      (std::fseek(f, 0, SEEK_SET) != 0 || std::fwrite(h, 1, sizeof h, f) != sizeof h))
    g_wav.write_failed = true;
  std::string error = "a write failed";
  if (g_wav.write_failed || !g_wav.file.commit(&error)) {
    g_wav.file.discard();
    std::fprintf(stderr, "runner: cannot write %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  if (g_wav.dropped)
    std::fprintf(stderr, "runner: %s holds the first %llu frames of sound (the WAV size limit)\n",
                 path.c_str(), static_cast<unsigned long long>(g_wav.frames));
  return true;
}

// The 1 MiB of VRAM, little-endian 16-bit pixels, published whole.
bool write_vram(const std::string& path) {
  std::vector<uint8_t> bytes(1024 * 512 * 2);
  const uint16_t* vram = psx_gpu_vram();
  for (size_t i = 0; i < 1024 * 512; ++i) put_le(&bytes[2 * i], vram[i], 2);
  std::string error;
  if (!atomic_write_file(path, bytes.data(), bytes.size(), &error)) {
    std::fprintf(stderr, "runner: cannot write %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  return true;
}

void usage() {
  std::fprintf(stderr,
               "usage: runner --rom <rom> [--disc <cue>] [--exe <exe>] [--frames N]\n"
               "              [--png-every K --png-dir D] [--png-frames a,b,c] [--stop-on TEXT]\n"
               "              [--pad1 none|up,down,left,right,cross,circle,square,triangle,...]\n"
               "              [--widescreen W:H] [--scale 1..4] [--wav FILE] [--vram FILE]\n"
               "              [--renderer software|gl]\n");
}

// Pressed-button mask (wire order) of a comma list of button names.
bool parse_buttons(const char* text, uint16_t* pressed) {
  static const struct {
    const char* name;
    uint16_t bit;
  } kButtons[] = {{"select", 0},  {"start", 3}, {"up", 4},        {"right", 5},   {"down", 6},
                  {"left", 7},    {"l2", 8},    {"r2", 9},        {"l1", 10},     {"r1", 11},
                  {"triangle", 12}, {"circle", 13}, {"cross", 14}, {"square", 15}};
  *pressed = 0;
  std::string s(text ? text : "");
  if (s == "none") return true;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    bool found = false;
    for (const auto& b : kButtons)
      if (item == b.name) {
        *pressed = static_cast<uint16_t>(*pressed | (1u << b.bit));
        found = true;
      }
    if (!found) return false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

bool parse_count(const char* text, uint64_t* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-') return false;
  *out = v;
  return true;
}

bool parse_frame_list(const char* text, std::set<uint64_t>* out) {
  std::string s(text ? text : "");
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    uint64_t v = 0;
    if (!parse_count(item.c_str(), &v)) return false;
    out->insert(v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

// "W:H" with both sides 1..64 and the shape at least as wide as 4:3.
bool parse_aspect(const char* text, int32_t* w, int32_t* h) {
  if (!text) return false;
  int a = 0, b = 0;
  char tail = 0;
  if (std::sscanf(text, "%d:%d%c", &a, &b, &tail) != 2) return false;
  if (a < 1 || a > 64 || b < 1 || b > 64 || a * 3 < b * 4) return false;
  *w = a;
  *h = b;
  return true;
}

std::vector<uint8_t> argb_to_rgb(const std::vector<uint32_t>& argb) {
  std::vector<uint8_t> rgb(argb.size() * 3);
  for (size_t i = 0; i < argb.size(); ++i) {
    rgb[i * 3] = static_cast<uint8_t>(argb[i] >> 16);
    rgb[i * 3 + 1] = static_cast<uint8_t>(argb[i] >> 8);
    rgb[i * 3 + 2] = static_cast<uint8_t>(argb[i]);
  }
  return rgb;
}

// The display frame as 24-bit RGB: the widened picture when the current
// display buffer has a wide surface, the rendering at the chosen scale,
// else the console's own frame. The display area sits in the frame where
// the display ranges put it, with black around it.
std::vector<uint8_t> display_rgb(const PsxDisplayInfo& info, int32_t* width, int32_t* height) {
  const int32_t k = renderer_get_scale(), wide = ws_nw_total_width();
  const bool area = info.area_width > 0 && info.area_height > 0;
  if (g_run.aspect_w != 0 && wide > info.width && info.height > 0 && renderer_has_wide_display()) {
    // The surface is as wide as the widened picture: only the lines move.
    std::vector<uint32_t> argb(static_cast<size_t>(k * wide) * static_cast<size_t>(k * info.height), 0xFF000000u);
    const size_t at = static_cast<size_t>(k * info.y_offset) * static_cast<size_t>(k * wide);
    if (!area || renderer_render_wide_display(argb.data() + at, k * wide * 4, info.x, info.y + info.y_crop,
                                              info.area_height) == k * wide * k * info.area_height) {
      *width = k * wide;
      *height = k * info.height;
      return argb_to_rgb(argb);
    }
  }
  if (k > 1 && !info.depth24 && info.width > 0 && info.height > 0) {
    const int32_t fw = k * info.width;
    std::vector<uint32_t> argb(static_cast<size_t>(fw) * static_cast<size_t>(k * info.height), 0xFF000000u);
    const size_t at = static_cast<size_t>(k * info.y_offset) * static_cast<size_t>(fw) +
                      static_cast<size_t>(k * info.x_offset);
    if (!area || renderer_render_display_hires(argb.data() + at, fw * 4, info.x + info.x_crop, info.y + info.y_crop,
                                               info.area_width, info.area_height) ==
                     k * info.area_width * k * info.area_height) {
      *width = fw;
      *height = k * info.height;
      return argb_to_rgb(argb);
    }
  }
  std::vector<uint8_t> rgb(static_cast<size_t>(info.width) * static_cast<size_t>(info.height) * 3);
  for (int32_t y = 0; y < info.height; ++y)
    for (int32_t x = 0; x < info.width; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * static_cast<size_t>(info.width) + static_cast<size_t>(x)) * 3];
      psx_gpu_read_display_pixel(&info, x, y, &p[0], &p[1], &p[2]);
    }
  *width = info.width;
  *height = info.height;
  return rgb;
}

// The visible display area as the GPU's display registers set it.
PsxDisplayInfo current_display() {
  PsxDisplayInfo info{};
  ws_get_display_info(&info);
  return info;
}

void write_png(uint64_t frame) {
  // The GL renderer holds VRAM: the console's copy is brought up to date.
  if (g_run.gl) gl_read_back_vram(psx_gpu_vram());
  const PsxDisplayInfo info = current_display();
  int32_t width = 0, height = 0;
  const std::vector<uint8_t> rgb = display_rgb(info, &width, &height);
  char name[64];
  std::snprintf(name, sizeof name, "/frame_%05llu.png", static_cast<unsigned long long>(frame));
  const std::string path = g_run.png_dir + name;
  // Published whole or not at all (a full disk leaves no truncated PNG), and
  // a link planted under the frame's name is replaced, not written through.
  AtomicFileWriter out;
  std::string why;
  const bool ok = out.open(path, &why, AtomicLinks::replace) &&
                  png_write_rgb24(out.file(), rgb.data(), static_cast<uint32_t>(width),
                                  static_cast<uint32_t>(height)) == 1 &&
                  out.commit(&why);
  if (!ok) {
    out.discard();
    if (!g_run.png_failed) std::fprintf(stderr, "runner: cannot write %s: %s\n", path.c_str(), why.c_str());
    g_run.png_failed = true;
  } else {
    ++g_run.pngs_written;
  }
}

void on_tty_line(const char* line) {
  for (const char* mark : kFailureMarks)
    if (std::strstr(line, mark)) g_run.boot_failed = true;
  if (!g_run.stop_on.empty() && std::strstr(line, g_run.stop_on.c_str())) g_run.stop_seen = true;
}

// Frame hook: PNGs, then the end conditions. psx_cpu_request_stop leaves the
// guest run with a long jump, so it is the last thing done here and nothing
// with a destructor is alive when it is called.
bool frame_work(uint64_t frame) {
  if (!g_run.wav_path.empty()) psx_spu_catch_up();
  if ((g_run.png_every != 0 && frame % g_run.png_every == 0) || g_run.png_frames.count(frame)) write_png(frame);
  // A failure line or the awaited text: a few more frames so the screen
  // settles, then stop.
  if ((g_run.boot_failed || g_run.stop_seen) && g_run.stop_at_frame == 0) g_run.stop_at_frame = frame + 2;
  if (g_run.stop_at_frame != 0 && frame >= g_run.stop_at_frame) return true;
  return frame >= g_run.frames_wanted;
}

void on_frame() {
  if (frame_work(machine_frame_count())) psx_cpu_request_stop();
}

// Guest-time watchdog: a guest that stops presenting frames (stuck inside
// an interrupt handler, where no VBlank fires) would never reach the frame
// hook, so the run is also bounded by guest cycles: twice the frames
// asked for at the PAL frame period, plus half a second.
constexpr uint64_t kPalFrameCycles = 677376;
void watchdog(uint64_t now, uint32_t) {
  if (now < g_run.guest_cycle_limit || g_run.watchdog_fired) return;
  g_run.watchdog_fired = true;
  psx_cpu_request_stop();
}

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  std::string rom, disc, exe;
  bool pad1 = false;
  uint16_t pad1_pressed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = v != nullptr;
    if (a == "--rom" && ok) rom = v;
    else if (a == "--disc" && ok) disc = v;
    else if (a == "--exe" && ok) exe = v;
    else if (a == "--frames" && ok) ok = parse_count(v, &g_run.frames_wanted);
    else if (a == "--png-every" && ok) ok = parse_count(v, &g_run.png_every);
    else if (a == "--png-dir" && ok) g_run.png_dir = v;
    else if (a == "--png-frames" && ok) ok = parse_frame_list(v, &g_run.png_frames);
    else if (a == "--stop-on" && ok) g_run.stop_on = v;
    else if (a == "--pad1" && ok) ok = pad1 = parse_buttons(v, &pad1_pressed);
    else if (a == "--widescreen" && ok) ok = parse_aspect(v, &g_run.aspect_w, &g_run.aspect_h);
    else if (a == "--scale" && ok) ok = parse_count(v, &g_run.scale) && g_run.scale >= 1 && g_run.scale <= 4;
    else if (a == "--wav" && ok) ok = !(g_run.wav_path = v).empty();
    else if (a == "--vram" && ok) ok = !(g_run.vram_path = v).empty();
    else if (a == "--renderer" && ok) {
      const std::string r = v;
      ok = r == "software" || r == "gl";
      g_run.gl = r == "gl";
    }
    else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "runner: bad or incomplete option %s\n", a.c_str());
      usage();
      return 2;
    }
    ++i;
  }
  if (rom.empty()) {
    std::fprintf(stderr, "runner: --rom is required\n");
    usage();
    return 2;
  }
  if (g_run.png_every != 0 || !g_run.png_frames.empty()) {
    struct stat st;
    if (::stat(g_run.png_dir.c_str(), &st) != 0 && ::mkdir(g_run.png_dir.c_str(), 0755) != 0) {
      std::fprintf(stderr, "runner: cannot create the PNG folder %s\n", g_run.png_dir.c_str());
      return 2;
    }
  }

  // A disc that cannot be opened is an unusable file, with the reason:
  // without this check the boot ROM would only find the drive empty.
  if (!disc.empty()) {
    DiscImage* probe = disc_open(disc.c_str());
    if (!probe) {
      std::fprintf(stderr, "runner: cannot open the disc image %s: %s\n", disc.c_str(), disc_last_open_error());
      return 2;
    }
    disc_close(probe);
  }

  static Machine machine;  // outlives the guest run and its long jumps
  machine.set_tty_listener(on_tty_line);
  machine.set_frame_hook(on_frame);
  char error[512];
  if (!machine.power_on(rom.c_str(), disc.c_str(), error, sizeof error)) {
    std::fprintf(stderr, "runner: %s\n", error);
    return 2;
  }
  renderer_set_scale(static_cast<int32_t>(g_run.scale));
  if (g_run.gl) {
    if (!std::getenv("SDL_VIDEODRIVER")) ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
    SDL_Window* window = sdl_host_init(kSdlInitVideo) ? sdl_gl_open_hidden_window(64, 64) : nullptr;
    gl_set_requested_scale(static_cast<int>(g_run.scale));
    if (!window || !gl_init(window)) {
      std::fprintf(stderr, "runner: no OpenGL context for --renderer gl: %s\n", sdl_host_error());
      return 2;
    }
    renderer_select(RENDERER_OPENGL);
    renderer_init(psx_gpu_vram());
  }
  if (g_run.aspect_w != 0) {
    // Native-wide drawing on every frame, 3D or not; full-width backdrop
    // bands stretch into the margins.
    ws_set_full_2d(1);
    psx_gpu_set_nw_backdrop(1);
    ws_set_mode(g_run.aspect_w, g_run.aspect_h, 0, 0, 2);
  }
  if (pad1) {
    psx_pad_set_connected(0, 1);
    psx_pad_set_buttons(0, static_cast<uint16_t>(~pad1_pressed));  // active low
  }
  if (!exe.empty()) {
    std::string message;
    const PsxExe image = psx_exe_load_file(exe.c_str(), message);
    if (!image.valid) {
      std::fprintf(stderr, "runner: %s: %s\n", exe.c_str(), message.c_str());
      return 2;
    }
    // Address 0 is where a finished program returns: a run entered there
    // would end at once without a word.
    if (image.pc() == 0) {
      std::fprintf(stderr, "runner: %s: entry point 0x00000000: address 0 ends the run, nothing would execute\n",
                   exe.c_str());
      return 2;
    }
    if (!message.empty()) std::fprintf(stderr, "runner: %s: %s\n", exe.c_str(), message.c_str());
    if (!machine.side_load_exe(image.header, image.code.data(), image.t_size(), error, sizeof error)) {
      std::fprintf(stderr, "runner: %s: %s\n", exe.c_str(), error);
      return 2;
    }
  }

  if (!g_run.wav_path.empty()) {
    psx_spu_catch_up();  // the sound starts with the run
    if (!wav_start(g_run.wav_path)) return 2;
  }
  g_run.guest_cycle_limit = psx_sched_now() + (2 * g_run.frames_wanted + 30) * kPalFrameCycles;
  psx_sched_set_periodic(1u << 20, watchdog);
  const double start = now_seconds();
  machine.run();
  psx_sched_set_periodic(0, nullptr);
  // The OpenGL renderer may still be drawing what the run queued (llvmpipe
  // does most of it here): the run ends when VRAM has been read back.
  if (g_run.gl) gl_read_back_vram(psx_gpu_vram());
  const double seconds = now_seconds() - start;
  bool outputs_failed = false;
  if (!g_run.wav_path.empty() && !wav_finish(g_run.wav_path)) outputs_failed = true;
  if (!g_run.vram_path.empty() && !write_vram(g_run.vram_path)) outputs_failed = true;

  const uint64_t frames = machine_frame_count();
  const double fps = seconds > 0 ? static_cast<double>(frames) / seconds : 0.0;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::fflush(stderr);
  std::printf("runner: %llu frames in %.2f s: %.1f frames/s, %.2fx real time (60 frames/s), peak memory %ld MiB\n",
              static_cast<unsigned long long>(frames), seconds, fps, fps / kNtscFramesPerSecond,
              ru.ru_maxrss / 1024);
  std::fflush(stdout);
  if (g_run.boot_failed) return 1;
  if (g_run.watchdog_fired) {
    std::fprintf(stderr, "runner: the guest stopped presenting frames (%llu of %llu after %llu guest cycles)\n",
                 static_cast<unsigned long long>(frames), static_cast<unsigned long long>(g_run.frames_wanted),
                 static_cast<unsigned long long>(psx_sched_now()));
    return 1;
  }
  if (frames < g_run.frames_wanted && !g_run.stop_seen) {
    std::fprintf(stderr, "runner: the guest run ended after %llu of %llu frames\n",
                 static_cast<unsigned long long>(frames), static_cast<unsigned long long>(g_run.frames_wanted));
    return 1;
  }
  return g_run.png_failed || outputs_failed ? 1 : 0;
}
