// The Musepack decoder's state and the functions it exports beside its entry points:
// the file access it gives libmpcdec and the sample converter.
#pragma once

#include "sorbo_plugin.h"

#include <mpc/mpcdec.h>

#include <cstdint>
#include <cstdio>

// One allocation from open to close, held in user_data.
struct mpc_state {
    mpc_demux *decoder;  // libmpcdec's demuxer, which owns the decoder
    mpc_reader reader;   // the five file-access functions; data points back to this state
    mpc_streaminfo info; // read at open
    FILE *file;
    int64_t file_size; // measured at open
    uint8_t can_seek;  // set to 1 at open
    int32_t endianess; // 0 little-endian, 1 big-endian output
};

// Samples per channel in one frame, and the float values the decode call holds.
inline constexpr int32_t mpc_samples_per_frame = MPC_FRAME_LENGTH;
inline constexpr int32_t mpc_float_buffer_values = MPC_DECODER_BUFFER_LENGTH;
// One frame of stereo 16-bit output, the least a decode call accepts.
inline constexpr int32_t mpc_min_output_bytes = mpc_samples_per_frame * 2 * 2;
// The host's buffer holds the 16-bit output of up to four frames.
inline constexpr int32_t mpc_out_buffer_size = mpc_min_output_bytes * 4;

extern "C" {
SORBO_EXPORT mpc_int32_t read_impl(mpc_reader *reader, void *destination, mpc_int32_t size);
SORBO_EXPORT mpc_bool_t seek_impl(mpc_reader *reader, mpc_int32_t offset);
SORBO_EXPORT mpc_int32_t tell_impl(mpc_reader *reader);
SORBO_EXPORT mpc_int32_t get_size_impl(mpc_reader *reader);
SORBO_EXPORT mpc_bool_t canseek_impl(mpc_reader *reader);

// Writes 2 * count 16-bit values in the state's byte order and stores 2 * count in
// *outputCount.
SORBO_EXPORT void convertLE32to16(const mpc_state *state, const MPC_SAMPLE_FORMAT *samples,
                                  unsigned char *output, uint32_t count, int32_t *outputCount);
}
