/*
 * Decodes Musepack files through libmpcdec into interleaved stereo 16-bit PCM, one frame a call.
 * Opening builds an mpc_state, keeps it in user_data and gives libmpcdec the reader callbacks,
 * which find their FILE through reader->data. A decode call fills a float buffer on the stack,
 * doubles mono in place and converts the result to the byte order held in the state. That order
 * can be set only while a file is open, and a new open starts again at little-endian. Closing,
 * reopening, unregistering and a failed open release everything through the same helper.
 */
#include "mpcdec_plugin.h"
#include "plugin_support.h"

#include <climits>
#include <cstdlib>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace
{

mpc_state *state_of_reader(mpc_reader *reader)
{
    return static_cast<mpc_state *>(reader->data);
}

// Releases everything open() made and leaves user_data empty.
void release_state(plugin_info *plugin, mpc_state *state)
{
    // A failed open comes here with a partly filled state; calloc left the unset pointers null, so
    // only what exists is released. The decoder goes first, while the file and the reader it was
    // set up on still exist.
    if (state->decoder) {
        mpc_demux_exit(state->decoder);
    }
    if (state->file) {
        fclose(state->file);
    }
    free(state);
    plugin->user_data = nullptr;
}

// 0.5 gives 16384, 1.0 scales to 32768 and is held at 32767, -1.0 gives exactly -32768. The limits
// are tested before the cast because converting an out-of-range float to an integer is undefined.
int16_t to_pcm16(MPC_SAMPLE_FORMAT sample)
{
    float scaled = sample * 32768.0f;
    if (scaled != scaled) {
        return 0; // NaN is silence
    }
    if (scaled >= 32767.0f) {
        return 32767;
    }
    if (scaled <= -32768.0f) {
        return -32768;
    }
    return static_cast<int16_t>(scaled); // truncates toward zero
}

template <bool big_endian>
void convert_values(const MPC_SAMPLE_FORMAT *samples, unsigned char *output, size_t values)
{
    size_t i = 0;
#ifdef __SSE2__
    // Eight values a step: the same scaling, clamping and truncation as to_pcm16.
    const __m128 scale = _mm_set1_ps(32768.0f);
    const __m128 low = _mm_set1_ps(-32768.0f);
    const __m128 high = _mm_set1_ps(32767.0f);
    for (; i + 8 <= values; i += 8) {
        __m128 a = _mm_mul_ps(_mm_loadu_ps(samples + i), scale);
        __m128 b = _mm_mul_ps(_mm_loadu_ps(samples + i + 4), scale);
        // A NaN lane compares as unordered with itself, and the zero mask that results turns it
        // into 0. The compare reads a as it was before clamping, which would have replaced the NaN
        // with a limit.
        a = _mm_and_ps(_mm_min_ps(_mm_max_ps(a, low), high), _mm_cmpord_ps(a, a));
        b = _mm_and_ps(_mm_min_ps(_mm_max_ps(b, low), high), _mm_cmpord_ps(b, b));
        __m128i packed = _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b));
        if (big_endian) {
            packed = _mm_or_si128(_mm_slli_epi16(packed, 8), _mm_srli_epi16(packed, 8));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(output + 2 * i), packed);
    }
#endif
    // Takes the values left over from the steps of eight, or all of them without SSE2. 0x1234 goes
    // out as 34 12, or as 12 34 when big_endian.
    for (; i < values; ++i) {
        auto value = static_cast<uint16_t>(to_pcm16(samples[i]));
        output[2 * i] = static_cast<unsigned char>(big_endian ? value >> 8 : value);
        output[2 * i + 1] = static_cast<unsigned char>(big_endian ? value : value >> 8);
    }
}

} // namespace

extern "C" {

mpc_int32_t read_impl(mpc_reader *reader, void *destination, mpc_int32_t size)
{
    if (size <= 0) {
        return 0;
    }
    return static_cast<mpc_int32_t>(
        fread(destination, 1, static_cast<size_t>(size), state_of_reader(reader)->file));
}

mpc_bool_t seek_impl(mpc_reader *reader, mpc_int32_t offset)
{
    mpc_state *state = state_of_reader(reader);
    if (!state->can_seek) {
        return MPC_FALSE;
    }
    return fseeko(state->file, offset, SEEK_SET) == 0 ? MPC_TRUE : MPC_FALSE;
}

mpc_int32_t tell_impl(mpc_reader *reader)
{
    return static_cast<mpc_int32_t>(ftello(state_of_reader(reader)->file));
}

// The callback's type has 32 bits, so a file of 2 GiB or more is reported as 2147483647 bytes.
mpc_int32_t get_size_impl(mpc_reader *reader)
{
    int64_t size = state_of_reader(reader)->file_size;
    return static_cast<mpc_int32_t>(size > INT32_MAX ? INT32_MAX : size);
}

mpc_bool_t canseek_impl(mpc_reader *reader)
{
    return state_of_reader(reader)->can_seek;
}

void convertLE32to16(const mpc_state *state, const MPC_SAMPLE_FORMAT *samples,
                     unsigned char *output, uint32_t count, int32_t *outputCount)
{
    const size_t values = 2 * size_t{count};
    if (state->endianess == 1) {
        convert_values<true>(samples, output, values);
    } else {
        convert_values<false>(samples, output, values);
    }
    if (outputCount) {
        *outputCount = static_cast<int32_t>(values);
    }
}

void register_sorbo_plugin(plugin_info *info)
{
    plugin_set_identity(info, "musepack", PT_AUDIO_DECODER);
}

// A host that unloads with a file still open does not leak it.
void unregister_sorbo_plugin(plugin_info *plugin)
{
    if (plugin->user_data) {
        release_state(plugin, static_cast<mpc_state *>(plugin->user_data));
    }
}

// Returns 0 with the state in user_data, or 1 with user_data null again.
int32_t sorbo_decoder_file_open(plugin_info *plugin, const char *fileName)
{
    if (plugin->user_data) { // a host that forgot to close: do not leak the old file
        release_state(plugin, static_cast<mpc_state *>(plugin->user_data));
    }
    const char *name = fileName ? fileName : "";

    auto *state = static_cast<mpc_state *>(calloc(1, sizeof(mpc_state)));
    if (!state) {
        PLUGIN_LOG(plugin, "error opening %s.\n", name);
        return 1;
    }
    plugin->user_data = state;

    state->file = fileName ? fopen(fileName, "rb") : nullptr;
    if (!state->file) {
        PLUGIN_LOG(plugin, "error opening %s.\n", name);
        release_state(plugin, state);
        return 1;
    }

    state->can_seek = 1;
    if (fseeko(state->file, 0, SEEK_END) == 0) {
        state->file_size = ftello(state->file);
    }
    // Measuring left the position at the end; the demuxer has to start at the first byte.
    fseeko(state->file, 0, SEEK_SET);

    // mpc_demux_init already reads through these callbacks, so the reader must be complete before
    // that call.
    state->reader.read = read_impl;
    state->reader.seek = seek_impl;
    state->reader.tell = tell_impl;
    state->reader.get_size = get_size_impl;
    state->reader.canseek = canseek_impl;
    state->reader.data = state;

    // The demuxer reads the stream information and sets the decoder up on it.
    state->decoder = mpc_demux_init(&state->reader);
    if (!state->decoder) {
        PLUGIN_LOG(plugin, "Not a valid musepack file: %s.\n", name);
        release_state(plugin, state);
        return 1;
    }
    mpc_demux_get_info(state->decoder, &state->info);
    // The output is always two interleaved channels; mono is doubled, wider
    // layouts cannot be represented.
    if (state->info.channels != 1 && state->info.channels != 2) {
        PLUGIN_LOG(plugin, "error initializing decoder: %s.\n", name);
        release_state(plugin, state);
        return 1;
    }
    return 0;
}

int32_t sorbo_decoder_set_out_endianess(plugin_info *plugin, int32_t endianess)
{
    if (auto *state = static_cast<mpc_state *>(plugin->user_data)) {
        state->endianess = endianess;
    }
    return 0;
}

int32_t sorbo_decoder_get_out_buffer_size(plugin_info *)
{
    return mpc_out_buffer_size;
}

int64_t sorbo_decoder_total_samples(plugin_info *plugin)
{
    auto *state = static_cast<mpc_state *>(plugin->user_data);
    return state ? mpc_streaminfo_get_length_samples(&state->info) : 0;
}

// Returns samples per channel, while *outputCount receives the values of both channels: a frame of
// 1000 samples returns 1000, stores 2000 and writes 4000 bytes. The end of the stream and a
// failure both return -1; only the failure is logged.
int32_t sorbo_decoder_decode_interleaved(plugin_info *plugin, unsigned char *output,
                                         int32_t outputSize, int32_t *outputCount)
{
    auto *state = static_cast<mpc_state *>(plugin->user_data);
    if (outputSize < mpc_min_output_bytes || !output) {
        PLUGIN_LOG(plugin, "buffer size too small for mpc decoding\n");
        return -1;
    }
    if (!state) {
        PLUGIN_LOG(plugin, "decoder error\n");
        return -1;
    }

    MPC_SAMPLE_FORMAT samples[mpc_float_buffer_values];
    mpc_frame_info frame{};
    frame.buffer = samples;
    // Frames that yield no samples (the start of a gapless stream) are skipped.
    do {
        if (mpc_demux_decode(state->decoder, &frame) != MPC_STATUS_OK) {
            PLUGIN_LOG(plugin, "decoder error\n");
            return -1;
        }
        if (frame.bits == -1) {
            return -1; // end of the stream
        }
    } while (frame.samples == 0);

    const uint32_t n = frame.samples;
    // The size check above guarantees room for one full frame only, so a larger count is refused
    // before output is touched.
    if (n > static_cast<uint32_t>(mpc_samples_per_frame)) {
        PLUGIN_LOG(plugin, "decoder error\n");
        return -1;
    }
    if (state->info.channels == 1) {
        // Runs from the last sample down because the pairs overwrite the buffer they are read
        // from. With n = 3, sample 2 goes to 4 and 5, then 1 to 2 and 3, then 0 to 0 and 1; going
        // upward would overwrite sample 1 before it was read.
        for (uint32_t i = n; i-- > 0;) {
            samples[2 * i] = samples[2 * i + 1] = samples[i];
        }
    }
    int32_t count = 0;
    convertLE32to16(state, samples, output, n, &count);
    if (outputCount) {
        *outputCount = count;
    }
    return static_cast<int32_t>(n);
}

void sorbo_decoder_file_close(plugin_info *plugin)
{
    if (auto *state = static_cast<mpc_state *>(plugin->user_data)) {
        release_state(plugin, state);
    }
}
}
