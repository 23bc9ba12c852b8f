// The one place that talks to SDL's audio API. One playback device on the
// default output: a pull callback that fills exactly what SDL asks for, or
// (legacy) a queue that the pump feeds with SDL_QueueAudio.
#include <SDL.h>

#include <cstring>

#include "spu/audio_output.h"

namespace {

struct StreamWrapper {
  SDL_AudioDeviceID device;
  AudioPullFn pull;
  void* userdata;
};
StreamWrapper g_stream;

// SDL's audio thread, under the device lock: pull in chunks of at most
// 16 KiB; whatever the pull function cannot give stays silent.
void audio_stream_sdl_callback(void*, Uint8* stream, int len) {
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
  if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return 0;
  SDL_AudioSpec want{}, have{};
  want.freq = config->rate;
  want.format = AUDIO_S16LSB;
  want.channels = config->channels;
  want.samples = config->frames;
  const bool pull = config->callback && config->pull;
  want.callback = pull ? audio_stream_sdl_callback : nullptr;
  if (pull) {
    g_stream.pull = config->pull;
    g_stream.userdata = config->userdata;
  }
  const SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (dev == 0) {
    g_stream.pull = nullptr;
    g_stream.userdata = nullptr;
    return 0;
  }
  g_stream.device = dev;
  if (obtained) {
    std::memset(obtained, 0, sizeof *obtained);
    obtained->rate = config->rate;
    obtained->format = config->format;
    obtained->channels = config->channels;
    obtained->frames = config->frames;
  }
  return dev;
}

int audio_stream_resume(uint32_t, int32_t) {
  if (!g_stream.device) return -1;
  SDL_PauseAudioDevice(g_stream.device, 0);
  return 0;
}

void audio_stream_close(void) {
  if (g_stream.device) SDL_CloseAudioDevice(g_stream.device);  // waits for a running callback
  g_stream = StreamWrapper{};
}

void audio_stream_clear(void) {
  if (g_stream.device) SDL_ClearQueuedAudio(g_stream.device);
}

uint32_t audio_stream_queued_bytes(void) { return g_stream.device ? SDL_GetQueuedAudioSize(g_stream.device) : 0; }

int audio_stream_put(uint32_t, const void* data, int bytes) {
  if (!g_stream.device || !data || bytes < 0) return -1;
  return SDL_QueueAudio(g_stream.device, data, static_cast<Uint32>(bytes)) == 0 ? 0 : -1;
}

void audio_stream_lock(uint32_t) {
  if (g_stream.device) SDL_LockAudioDevice(g_stream.device);
}

void audio_stream_unlock(uint32_t) {
  if (g_stream.device) SDL_UnlockAudioDevice(g_stream.device);
}

}  // extern "C"
