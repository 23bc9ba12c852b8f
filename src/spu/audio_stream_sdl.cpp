// The audio device behind the SDL adapter. One playback device on the
// default output: a pull callback that fills exactly what SDL asks for, or
// (legacy) a queue that the pump feeds.
#include <cstring>

#include "platform/sdl/sdl_host.h"
#include "spu/audio_output.h"

namespace {

struct StreamWrapper {
  uint32_t device;
  AudioPullFn pull;
  void* userdata;
};
StreamWrapper g_stream;

// SDL's audio thread, under the device lock: pull in chunks of at most
// 16 KiB; whatever the pull function cannot give stays silent.
void audio_stream_sdl_callback(void*, uint8_t* stream, int len) {
  int done = 0;
  while (len - done > 0 && g_stream.pull) {
    const int chunk = len - done < 16384 ? len - done : 16384;
    g_stream.pull(g_stream.userdata, stream + done, chunk);
    done += chunk;
  }
  if (done < len) std::memset(stream + done, 0, static_cast<size_t>(len - done));
}

}  // namespace

extern "C" {

uint32_t audio_stream_open(const AudioStreamConfig* config, AudioStreamConfig* obtained) {
  if (!config || g_stream.device) return 0;
  if (!sdl_host_was_init(kSdlInitAudio) && !sdl_host_init_subsystem(kSdlInitAudio)) return 0;
  const bool pull = config->callback && config->pull;
  SdlAudioSpec want{config->rate, config->channels, config->frames, pull ? audio_stream_sdl_callback : nullptr,
                    nullptr};
  if (pull) {
    g_stream.pull = config->pull;
    g_stream.userdata = config->userdata;
  }
  SdlAudioSpec have{};
  const uint32_t dev = sdl_host_audio_open(want, &have);
  if (dev == 0) {
    g_stream.pull = nullptr;
    g_stream.userdata = nullptr;
    return 0;
  }
  g_stream.device = dev;
  if (obtained) {
    std::memset(obtained, 0, sizeof *obtained);
    obtained->rate = have.rate;  // the device's own rate: the resampler targets it
    obtained->format = config->format;
    obtained->channels = static_cast<uint8_t>(have.channels);
    obtained->frames = static_cast<uint16_t>(have.frames);
    obtained->callback = config->callback;
  }
  return dev;
}

int audio_stream_resume(uint32_t, int32_t) {
  if (!g_stream.device) return -1;
  sdl_host_audio_pause(g_stream.device, false);
  return 0;
}

void audio_stream_close(void) {
  sdl_host_audio_close(g_stream.device);
  g_stream = StreamWrapper{};
}

void audio_stream_clear(void) { sdl_host_audio_clear(g_stream.device); }

uint32_t audio_stream_queued_bytes(void) { return sdl_host_audio_queued_bytes(g_stream.device); }

int audio_stream_put(uint32_t, const void* data, int bytes) {
  if (!g_stream.device || !data || bytes < 0) return -1;
  return sdl_host_audio_queue(g_stream.device, data, static_cast<uint32_t>(bytes)) ? 0 : -1;
}

void audio_stream_lock(uint32_t) { sdl_host_audio_lock(g_stream.device); }

void audio_stream_unlock(uint32_t) { sdl_host_audio_unlock(g_stream.device); }

}  // extern "C"
