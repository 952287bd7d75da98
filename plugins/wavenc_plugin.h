// The WAV encoder's header writer, exported beside its entry points.
//
// The first chunk of a stream leaves the 44 header bytes followed by the chunk in the
// buffer, and sorbo_encoder_encode_interleaved then returns length + 44: a host that
// writes as many bytes of sorbo_encoder_get_buffer() as each call returns produces a
// valid WAV stream. Later chunks return their length.
#pragma once

#include "audio_encoder.h"

#include <cstdint>

inline constexpr int32_t wav_header_size = 44;

// Stated when no length is known: a file of 0xFFFFFFFF bytes, the most the header can say.
inline constexpr uint32_t wav_unknown_riff_size = 0xFFFFFFF7u;
inline constexpr uint32_t wav_unknown_data_size = 0xFFFFFFD3u;

extern "C" SORBO_EXPORT void create_wav_header(unsigned char *header, const encoder_state *state);
