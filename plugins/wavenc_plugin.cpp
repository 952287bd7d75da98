/*
 * Produces a WAV stream from 16-bit samples by way of a 44-byte header. The encode call hands its
 * chunk, the header size and create_wav_header to encoder_store_chunk; the header takes its rate,
 * channels and length from the encoder state.
 */
#include "wavenc_plugin.h"
#include "plugin_support.h"

#include <cstring>

namespace
{

// Shifting out single bytes gives little-endian output on any host and needs no alignment of the
// target.
void put_le32(unsigned char *at, uint32_t value)
{
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
    at[2] = static_cast<unsigned char>(value >> 16);
    at[3] = static_cast<unsigned char>(value >> 24);
}

void put_le16(unsigned char *at, uint32_t value)
{
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

constexpr int64_t bits_per_sample = 16;

} // namespace

extern "C" {

void create_wav_header(unsigned char *header, const encoder_state *state)
{
    // Widened so that the byte rate is multiplied in 64 bits: 2 channels at 44100 give 2 * 44100 *
    // 16 / 8 = 176400.
    const int64_t channels = state->channels;
    const int64_t rate = state->sample_rate;
    // A stream too long for the 32-bit sizes is stated as unknown rather than as a
    // wrapped-around size that would make readers stop early.
    const uint64_t data_size = uint64_t{state->samples_per_channel} * (bits_per_sample / 8) *
                               static_cast<uint32_t>(state->channels);
    const bool unknown = state->samples_per_channel == 0 || data_size > wav_unknown_data_size;

    memcpy(header, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, so 44 - 8 = 36 is added. The limit on
    // data_size keeps this sum within 32 bits.
    put_le32(header + 4, unknown ? wav_unknown_riff_size : static_cast<uint32_t>(data_size + 36));
    memcpy(header + 8, "WAVE", 4);
    memcpy(header + 12, "fmt ", 4);
    put_le32(header + 16, 16);
    put_le16(header + 20, 1);
    put_le16(header + 22, static_cast<uint32_t>(channels));
    put_le32(header + 24, static_cast<uint32_t>(rate));
    put_le32(header + 28, static_cast<uint32_t>(channels * rate * bits_per_sample / 8));
    put_le16(header + 32, static_cast<uint32_t>(channels * bits_per_sample / 8));
    put_le16(header + 34, bits_per_sample);
    memcpy(header + 36, "data", 4);
    put_le32(header + 40, unknown ? wav_unknown_data_size : static_cast<uint32_t>(data_size));
}

void register_sorbo_plugin(plugin_info *info)
{
    plugin_set_identity(info, "wav", PT_AUDIO_ENCODER);
}

int32_t sorbo_encoder_encode_interleaved(plugin_info *plugin, const unsigned char *input, int32_t,
                                         int32_t length)
{
    return encoder_store_chunk(plugin, input, length, wav_header_size, create_wav_header);
}
}
