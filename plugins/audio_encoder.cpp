/*
 * Keeps an encoder's output in one buffer, reached through the plugin's user_data.
 * sorbo_encoder_set_audio_settings must come first, as it creates the state; each
 * encoder_store_chunk then overwrites the buffer, which is read through sorbo_encoder_get_buffer.
 * Unregistering frees both.
 */
#include "audio_encoder.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace
{

encoder_state *state_of(plugin_info *plugin)
{
    return static_cast<encoder_state *>(plugin->user_data);
}

} // namespace

int32_t encoder_store_chunk(plugin_info *plugin, const unsigned char *input, int32_t length,
                            int32_t header_size, encoder_header_writer write_header)
{
    encoder_state *state = state_of(plugin);
    // The last test keeps length + header_size within int32_t: with a 44-byte header the largest
    // length accepted is 2147483603.
    if (!state || length < 0 || (length > 0 && !input) || length > INT32_MAX - header_size) {
        return -1;
    }
    // The buffer is over-allocated eightfold so that a stream of similar chunks
    // never has to grow it.
    if (!state->buffer) {
        // A null buffer marks the first chunk, so the header is written once. At least 1 byte is
        // requested because malloc(0) may return null.
        size_t bytes = 8 * static_cast<size_t>(length) + static_cast<size_t>(header_size);
        auto *buffer = static_cast<unsigned char *>(malloc(bytes > 0 ? bytes : 1));
        if (!buffer) {
            return -1;
        }
        state->buffer = buffer;
        state->capacity = length + header_size;
        if (write_header) {
            write_header(buffer, state);
        }
        if (length > 0) {
            memcpy(buffer + header_size, input, static_cast<size_t>(length));
        }
        return length + header_size;
    }
    if (length > state->capacity) {
        // A separate pointer keeps the old buffer valid and owned by the state when realloc fails.
        auto *buffer =
            static_cast<unsigned char *>(realloc(state->buffer, 8 * static_cast<size_t>(length)));
        if (!buffer) {
            return -1;
        }
        state->buffer = buffer;
        state->capacity = length;
    }
    if (length > 0) {
        memcpy(state->buffer, input, static_cast<size_t>(length));
    }
    return length;
}

extern "C" {

int32_t sorbo_plugin_init_instance(plugin_info *, void *)
{
    return 1;
}

void sorbo_plugin_uninit_instance(plugin_info *, void *) {}

void sorbo_encoder_set_audio_settings(plugin_info *plugin, const audio_settings_t *settings)
{
    encoder_state *state = state_of(plugin);
    if (!state) {
        state = static_cast<encoder_state *>(calloc(1, sizeof *state));
        if (!state) {
            return; // encode calls then fail with -1
        }
        plugin->user_data = state;
    }
    if (!settings) {
        return;
    }
    state->sample_rate = settings->sample_rate;
    state->channels = settings->channels;
    state->samples_per_channel = static_cast<uint32_t>(settings->num_samples);
}

// Null before the first chunk. The pointer can go stale when a later chunk grows the buffer.
unsigned char *sorbo_encoder_get_buffer(plugin_info *plugin)
{
    encoder_state *state = state_of(plugin);
    return state ? state->buffer : nullptr;
}

sorbo_off_t sorbo_encoder_guess_content_length(plugin_info *)
{
    return 0;
}

void unregister_sorbo_plugin(plugin_info *plugin)
{
    encoder_state *state = state_of(plugin);
    if (!state) {
        return;
    }
    free(state->buffer);
    state->buffer = nullptr;
    state->capacity = 0;
    free(state);
    // Cleared so that a repeated call returns early instead of freeing twice.
    plugin->user_data = nullptr;
}
}
