// The state and entry points that the WAV and PCM encoders share.
#pragma once

#include "sorbo_plugin.h"

#include <cstdint>

// Held in user_data from the first sorbo_encoder_set_audio_settings to unregistration.
struct encoder_state {
    int32_t sample_rate;
    int32_t channels;
    uint32_t samples_per_channel; // 0 when the host gives no total
    unsigned char *buffer;        // the output of the last encode call; none before the first
    int32_t capacity;             // the recorded capacity of buffer in bytes
};

using encoder_header_writer = void (*)(unsigned char *header, const encoder_state *state);

// Copies one chunk of input to the start of the encoder's buffer. The first chunk
// creates the buffer, with header_size bytes written by write_header in front of it.
// Returns the number of bytes the buffer now holds for the host (length, plus the
// header for the first chunk), or -1 when there is no state or no memory.
int32_t encoder_store_chunk(plugin_info *plugin, const unsigned char *input, int32_t length,
                            int32_t header_size, encoder_header_writer write_header);
