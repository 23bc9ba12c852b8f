// Debug commands over the SPU and the audio output: control and voice
// registers, the 24 voices, a window of SPU RAM, the SPU and audio event
// rings, the audio taps and output statistics, and the tap capture request.
// This family's refusals carry "err" rather than "error".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "app/debug/debug_cmd_irq_args.h"
#include "diag/debug_server.h"
#include "mods/mod_services.h"
#include "platform/regular_file.h"
#include "spu/audio_output.h"
#include "spu/spu.h"
#include "spu/spu_debug.h"

namespace {

using ull = unsigned long long;

// Puts the reason raw between quotes, so a reason passed here has to be text that needs no JSON
// escaping. Returning void lets a handler refuse and leave in one statement, as in "return
// reply_err(id, "alloc")".
void reply_err(int32_t id, const char* what) {
  debug_server_reply_printf("{\"id\":%d,\"ok\":false,\"err\":\"%s\"}", id, what);
}

void cmd_spu_status(int32_t id, const char*) {
  // The reply joins two snapshots: ctrl through cd_underflow_frames come from s, pmon through
  // sweep_main from r. Both start zeroed. The arguments must keep the order of the format string,
  // and the 64-bit counters are cast because %llu wants exactly unsigned long long, which uint64_t
  // is not on every platform.
  PsxSpuStatusSnapshot s{};
  PsxSpuRegSnapshot r{};
  psx_spu_debug_status(&s);
  psx_spu_debug_voices(&r);
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"active_mask\":\"0x%06X\",\"main_l\":%d,\"main_r\":%d,\"cd_l\":%d,"
      "\"cd_r\":%d,\"key_on_count\":%u,\"render_frames\":%llu,\"nonzero_frames\":%llu,\"last_peak\":%d,\"peak\":%d,"
      "\"cd_frames\":%u,\"cd_push_frames\":%llu,\"cd_overflow_frames\":%llu,\"cd_underflow_frames\":%llu,"
      "\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\",\"irq_flag\":%u,\"irq_addr\":\"0x%05X\","
      "\"reverb_on\":%u,\"reverb_mbase\":\"0x%05X\",\"reverb_cur\":\"0x%05X\",\"capture_pos\":\"0x%03X\","
      "\"noise_lfsr\":\"0x%04X\",\"sweep_l_mask\":\"0x%06X\",\"sweep_r_mask\":\"0x%06X\",\"sweep_main\":%u}",
      id, s.ctrl, s.active_mask, s.main_l, s.main_r, s.cd_l, s.cd_r, s.key_on_count,
      static_cast<ull>(s.render_frames), static_cast<ull>(s.nonzero_frames), s.last_peak, s.peak, s.cd_frames,
      static_cast<ull>(s.cd_push_frames), static_cast<ull>(s.cd_overflow_frames),
      static_cast<ull>(s.cd_underflow_frames), r.pmon, r.non, r.eon, r.endx, r.irq_flag, r.irq_addr, r.reverb_on,
      r.reverb_mbase, r.reverb_cur, r.capture_pos, r.noise_lfsr, r.sweep_l_mask, r.sweep_r_mask, r.sweep_main);
}

// Writes the register header, one object for each voice and the closing brackets into a single
// heap buffer, then hands the finished text over in one call.
void cmd_spu_voices(int32_t id, const char*) {
  // Has to hold the header and 24 voice objects, which leaves roughly 680 bytes a voice. Fields
  // added to the voice format below count against that.
  constexpr size_t kSize = 16384;
  std::unique_ptr<char[]> text(new (std::nothrow) char[kSize]);
  // The nothrow new yields null instead of throwing, so a failed allocation becomes an ordinary
  // refusal rather than an exception leaving the handler.
  if (!text) return reply_err(id, "alloc");
  PsxSpuRegSnapshot r{};
  psx_spu_debug_voices(&r);
  DebugCmdText t{text.get(), kSize};
  t.add("{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"main_l\":\"0x%04X\",\"main_r\":\"0x%04X\",\"kon\":\"0x%06X\","
        "\"koff\":\"0x%06X\",\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\","
        "\"active_mask\":\"0x%06X\",\"voices\":[",
        id, r.ctrl, r.main_l, r.main_r, r.kon, r.koff, r.pmon, r.non, r.eon, r.endx, r.active_mask);
  // The register masks in the header are printed with six hex digits, 24 bits, to match these 24
  // voices.
  for (int v = 0; v < 24; ++v) {
    PsxSpuVoiceSnapshot s{};
    psx_spu_debug_voice(v, &s);
    // The start and loop registers count in units of 8 bytes, so they are multiplied to print byte
    // addresses: a start of 0x0200 shows as 0x01000. The current and repeat addresses are printed
    // as the snapshot holds them, without scaling.
    t.add("%s{\"v\":%d,\"active\":%d,\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\",\"pitch\":\"0x%04X\",\"start\":\"0x%05X\","
          "\"loop\":\"0x%05X\",\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\",\"cur_addr\":\"0x%05X\",\"repeat_addr\":\"0x%05X\","
          "\"flags\":\"0x%02X\",\"sample_idx\":%d,\"phase\":\"0x%04X\",\"env\":\"0x%04X\",\"env_phase\":%d,\"vol_cur_l\":%d,"
          "\"vol_cur_r\":%d}",
          v ? "," : "", v, static_cast<int>(s.active), s.vol_l, s.vol_r, s.pitch, s.start * 8u, s.loop * 8u,
          s.adsr_lo, s.adsr_hi, s.cur_addr, s.repeat_addr, s.flags, s.sample_idx, s.phase, s.env, s.env_phase,
          s.vol_cur_l, s.vol_cur_r);
  }
  t.add("]}");
  debug_server_reply_append(text.get());
}

// Dumps a window of SPU RAM as upper-case hex, clipped at the end of the RAM. An address beyond
// the end is not refused: it gives an ok reply with len 0 and an empty hex string.
void cmd_spu_ram(int32_t id, const char* request) {
  // An address of -1 becomes 0xFFFFFFFF here and so lands in the past-the-end case below.
  const uint32_t addr = static_cast<uint32_t>(debug_cmd_int(request, "addr", 0));
  // The limit of 4096 is also the size of the stack array that receives the bytes; the two have to
  // change together.
  const long len = debug_cmd_clamp(debug_cmd_int(request, "len", 16), 4096);
  // SPU RAM is 512 KB, 524288 bytes. The address is tested first, so the subtraction cannot wrap.
  // With addr 524280 and len 16, only 8 bytes remain and n is 8.
  const uint32_t n = addr > 524287 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(len), 524288 - addr);
  uint8_t bytes[4096];
  if (n) psx_spu_ram_read(addr, bytes, n);
  // Two digits for each byte plus the terminator, so there is still one character to terminate
  // when n is 0.
  std::unique_ptr<char[]> hex(new (std::nothrow) char[2 * n + 1]);
  if (!hex) return reply_err(id, "alloc");
  static const char digits[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < n; ++i) {
    // High nibble first: a byte of 0x3A becomes '3' then 'A'.
    hex[2 * i] = digits[bytes[i] >> 4];
    hex[2 * i + 1] = digits[bytes[i] & 15];
  }
  hex[2 * n] = '\0';
  // The len sent back is the number of bytes read, which may be less than the number asked for.
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"addr\":\"0x%05X\",\"len\":%u,\"hex\":\"%s\"}", id, addr, n,
                            hex.get());
}

// The position in the table is the numeric event kind, so the names must stay in the order of
// those numbers, and the bound in the test must grow with the table. Kind 0 and any number past
// the end both read "?".
const char* spu_kind(uint8_t k) {
  static const char* const names[] = {"?", "KEYON", "KEYOFF", "END_STOP", "END_LOOP", "IRQ"};
  return k < 6 ? names[k] : "?";
}

// Works like spu_kind for the audio ring's kinds: 11 names indexed by number, with "?" for 0 and
// for numbers from 11 up.
const char* audio_kind(uint16_t k) {
  static const char* const names[] = {"?",     "REG",    "RENDER",  "SKIP", "UNDERRUN", "MUTE",
                                      "UNMUTE", "CD_PUSH", "DMA",  "XA_ZERO", "SINK_DROP"};
  return k < 11 ? names[k] : "?";
}

// Copies the tail of the SPU event ring first and sizes the text from the number of events it got,
// so a short ring costs only a small text buffer.
void cmd_spu_events(int32_t id, const char* request) {
  const uint32_t count = static_cast<uint32_t>(debug_cmd_clamp(debug_cmd_int(request, "count", 256), 4096));
  std::unique_ptr<PsxSpuEvent[]> events(new (std::nothrow) PsxSpuEvent[count]);
  if (!events) return reply_err(id, "alloc");
  // n may be below the requested count. The reply gives it as "count", beside "total" from the
  // ring's own event counter.
  const uint32_t n = psx_spu_events_tail(events.get(), count);
  const uint64_t total = psx_spu_event_count();
  // Allows 256 bytes for each event and 256 more for the header and closing brackets. The largest
  // request, 4096 events, takes 1048832 bytes. A longer event format needs a larger allowance.
  const size_t size = static_cast<size_t>(n) * 256 + 256;
  std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
  if (!text) return reply_err(id, "alloc");
  DebugCmdText t{text.get(), size};
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id, static_cast<ull>(total), n);
  for (uint32_t i = 0; i < n; ++i) {
    const PsxSpuEvent& e = events[i];
    t.add("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"v\":%d,\"pitch\":\"0x%04X\",\"addr\":\"0x%05X\","
          "\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\",\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\"}",
          i ? "," : "", static_cast<ull>(e.seq), e.frame, spu_kind(e.kind), e.voice, e.pitch, e.address, e.adsr_lo,
          e.adsr_hi, e.vol_l, e.vol_r);
  }
  t.add("]}");
  debug_server_reply_append(text.get());
}

void cmd_spu_events_reset(int32_t id, const char*) {
  psx_spu_events_clear();
  debug_server_reply_printf("{\"id\":%d,\"ok\":true}\n", id);
}

// Same steps as cmd_spu_events over the audio ring: copy the tail, size the text from what came
// back, format, send. Up to 8192 events may be asked for here.
void cmd_audio_events(int32_t id, const char* request) {
  const uint32_t count = static_cast<uint32_t>(debug_cmd_clamp(debug_cmd_int(request, "count", 256), 8192));
  std::unique_ptr<AudioEvent[]> events(new (std::nothrow) AudioEvent[count]);
  if (!events) return reply_err(id, "alloc");
  const uint32_t n = audio_events_tail(events.get(), count);
  const uint64_t total = audio_event_count();
  // An audio event has fewer fields, so 192 bytes each are set aside; 8192 events take 1573120
  // bytes in all.
  const size_t size = static_cast<size_t>(n) * 192 + 256;
  std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
  if (!text) return reply_err(id, "alloc");
  DebugCmdText t{text.get(), size};
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id, static_cast<ull>(total), n);
  for (uint32_t i = 0; i < n; ++i) {
    const AudioEvent& e = events[i];
    // "smp" is the frame count of tap 0, the one cmd_audio_stats lists as spu_out, which places an
    // event on the audio timeline; "frame" is the event's separate frame number. The meaning of a
    // and b is left to the reader, as raw hex.
    t.add("%s{\"seq\":%llu,\"smp\":%llu,\"frame\":%u,\"kind\":\"%s\",\"a\":\"0x%X\",\"b\":\"0x%X\"}", i ? "," : "",
          static_cast<ull>(e.seq), static_cast<ull>(e.tap0_frames), e.frame, audio_kind(e.kind), e.a, e.b);
  }
  t.add("]}");
  debug_server_reply_append(text.get());
}

// Gathers three sources into one reply: the tap snapshot, the query on the audio output, and the
// SPU output queue's own counters.
void cmd_audio_stats(int32_t id, const char*) {
  AudioStatsSnapshot s{};
  audio_taps_snapshot(&s);
  double fill_ms = 0, target_ms = 0, correction = 0;
  uint64_t underruns = 0, overflow_drops = 0;
  // These starting values are what the reply shows for anything the query below leaves unwritten,
  // so an untouched mode would read as "legacy-push" at 44100.
  int legacy = 1, host_rate = 44100;
  const int active = audio_stats_query(&fill_ms, &target_ms, &underruns, &overflow_drops, &correction, &legacy,
                                       &host_rate);
  // Indexed by tap number, the same index used for the snapshot arrays and for audio_tap_rate.
  static const char* const names[3] = {"spu_out", "cd_in", "host"};
  char taps[3][256];
  for (int k = 0; k < 3; ++k)
    std::snprintf(taps[k], sizeof taps[k],
                  "{\"name\":\"%s\",\"frames\":%llu,\"nonzero\":%llu,\"audible\":%llu,\"peak\":%d,\"rate\":%u}", names[k],
                  static_cast<ull>(s.frames[k]), static_cast<ull>(s.nonzero[k]), static_cast<ull>(s.audible[k]),
                  s.peak[k], audio_tap_rate(k));
  // "underruns" appears twice from different counters: the outer one is from the tap snapshot, the
  // one inside "out" from the output query. The tap objects are already finished JSON and go in
  // through plain %s.
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"taps\":[%s,%s,%s],\"pump_calls\":%llu,\"pump_skips\":%llu,\"underruns\":%llu,"
      "\"queue_hiwater\":%u,\"queue_lowater\":%u,\"mutes\":%llu,\"unmutes\":%llu,\"events_total\":%llu,"
      "\"out\":{\"active\":%d,\"mode\":\"%s\",\"host_rate\":%d,\"fill_ms\":%.1f,\"target_ms\":%.1f,\"underruns\":%llu,"
      "\"overflow_drops\":%llu,\"correction\":%.5f},\"spu_out\":{\"queued\":%u,\"drops\":%llu}}",
      id, taps[0], taps[1], taps[2], static_cast<ull>(s.pump_calls), static_cast<ull>(s.pump_skips),
      static_cast<ull>(s.underruns), s.queue_hiwater, s.queue_lowater, static_cast<ull>(s.mutes),
      static_cast<ull>(s.unmutes), static_cast<ull>(s.events_total), active, legacy ? "legacy-push" : "bridge-pull",
      host_rate, fill_ms, target_ms, static_cast<ull>(underruns), static_cast<ull>(overflow_drops), correction,
      psx_spu_output_available(), static_cast<ull>(psx_spu_output_overflows()));
}

// The taps keep no sample history in this build, so a capture never writes
// a file; the command says so rather than claiming a dump. The path is held
// to the diagnostics folder like every other command path.
void cmd_audio_wav(int32_t id, const char* request) {
  char path[512];
  if (!debug_server_arg(request, "path", path, sizeof path)) return reply_err(id, "missing path");
  std::filesystem::path where;
  // The capture gets the resolved path, not the text from the request, so the folder check applies
  // to the path that is passed on.
  if (!debug_server_resolve_path(path, &where)) return reply_err(id, "path must be relative to the diagnostics folder");
  const int tap = static_cast<int>(debug_cmd_int(request, "tap", 0));
  const long count = debug_cmd_int(request, "count", 0);
  const long frames = audio_tap_capture(tap, where.string().c_str(), static_cast<int>(count));
  // Only a negative result is a refusal; a result of 0 frames still gets an ok reply carrying that
  // 0.
  if (frames < 0) return reply_err(id, "dump failed (bad tap/path or empty ring)");
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"tap\":%d,\"frames\":%lld,\"rate\":%u,\"tap_total\":%llu}", id, tap,
                            static_cast<long long>(frames), audio_tap_rate(tap),
                            static_cast<ull>(audio_tap_frames(tap)));
}

// Host sample banks and host voices through the mod interface, as feature
// code plays its own sound: op=register (bank, path of PlayStation ADPCM
// data in the diagnostics folder), bind (voice, bank), start (voice, bank,
// vol_l, vol_r, pitch, start, adsr_lo, adsr_hi, loop, mode), key_off (mask),
// volume (voice, left, right); every reply carries the host voices'
// activity mask. The mod interface refuses inside an observer hook.
void cmd_spu_host_voice(int32_t id, const char* request) {
  // Starts empty because the result of the lookup below is ignored: a request without op leaves it
  // empty and is answered as "activity", a plain query of the mask.
  char op[16] = "";
  debug_server_arg(request, "op", op, sizeof op);
  // Negative values wrap to large unsigned ones in this conversion, and the register values
  // further down are then cut to their low 16 bits.
  const auto arg = [&](const char* key, long def) { return static_cast<uint32_t>(debug_cmd_int(request, key, def)); };
  long result = 0;
  if (std::strcmp(op, "register") == 0) {
    std::filesystem::path where;
    // Leaves without replying, so the helper is relied on to have answered the request with its
    // own refusal.
    if (!debug_server_arg_path(id, request, "path", &where)) return;
    std::string bytes;
    std::FILE* f = debug_server_fopen(where, "rb");
    if (!f) return reply_err(id, "cannot read path");
    // The file is read in pieces of 4096 bytes until it ends or the collected size exceeds
    // 0x80000. A larger file is therefore not trimmed to exactly 0x80000: what reaches the
    // register call is still above that size, at most 0x81000 bytes.
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && bytes.size() <= 0x80000) bytes.append(chunk, n);
    std::fclose(f);
    result = mod_api_spu_bank_register(arg("bank", 0), bytes.data(), static_cast<uint32_t>(bytes.size()));
  } else if (std::strcmp(op, "bind") == 0) {
    result = mod_api_spu_voice_bind_bank(arg("voice", 0), arg("bank", 0));
  } else if (std::strcmp(op, "start") == 0) {
    // The order is that of a hardware voice's eight registers: volumes, pitch, start, the two ADSR
    // halves, current envelope level, loop address. The level slot stays 0 and is not a request
    // key. The default pitch of 0x1000 plays samples at their native 44100 Hz step.
    const uint16_t regs[8] = {
        static_cast<uint16_t>(arg("vol_l", 0x3FFF)), static_cast<uint16_t>(arg("vol_r", 0x3FFF)),
        static_cast<uint16_t>(arg("pitch", 0x1000)), static_cast<uint16_t>(arg("start", 0)),
        static_cast<uint16_t>(arg("adsr_lo", 0x80FF)), static_cast<uint16_t>(arg("adsr_hi", 0x1FC0)), 0,
        static_cast<uint16_t>(arg("loop", 0))};
    result = mod_api_spu_voice_start(arg("voice", 0), arg("bank", 0), regs, arg("mode", 0));
  } else if (std::strcmp(op, "key_off") == 0) {
    // Without a mask all 24 voice bits are set; bits above them are dropped.
    result = mod_api_spu_voice_key_off(arg("mask", 0xFFFFFF) & 0xFFFFFFu);
  } else if (std::strcmp(op, "volume") == 0) {
    result = mod_api_spu_voice_set_volume(arg("voice", 0), static_cast<uint16_t>(arg("left", 0x3FFF)),
                                          static_cast<uint16_t>(arg("right", 0x3FFF)));
  } else if (op[0] != '\0' && std::strcmp(op, "activity") != 0) {
    // An empty op and "activity" pass by this branch and reach the reply with result 0.
    return reply_err(id, "op must be register, bind, start, key_off, volume or activity");
  }
  // "ok" means the op was recognised and carried through; what the mod call returned is in
  // "result" and has to be read separately. The op can be echoed unescaped because only the known
  // names get this far.
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"op\":\"%s\",\"result\":%ld,\"activity\":\"0x%06X\"}", id,
                            op[0] ? op : "activity", result, mod_api_spu_voice_activity());
}

}  // namespace

// The handlers are private to this file, so this registration is the one way the server reaches
// them. A new command needs its line here as well as its function.
void debug_cmd_spu_register(void) {
  debug_server_register("spu_host_voice", cmd_spu_host_voice);
  debug_server_register("spu_status", cmd_spu_status);
  debug_server_register("spu_voices", cmd_spu_voices);
  debug_server_register("spu_ram", cmd_spu_ram);
  debug_server_register("spu_events", cmd_spu_events);
  debug_server_register("spu_events_reset", cmd_spu_events_reset);
  debug_server_register("audio_stats", cmd_audio_stats);
  debug_server_register("audio_wav", cmd_audio_wav);
  debug_server_register("audio_events", cmd_audio_events);
}
