// The sample-boundary callback that the scheduler's SPU tick calls. Until the
// host audio path (pump, stream, resampler) exists it only brings the mixer
// up to the current cycle; the samples wait in the output FIFO.
#include "spu/spu.h"

extern "C" void audio_sample_event_callback(void) { psx_spu_catch_up(); }
