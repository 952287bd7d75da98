#pragma once

// Decompression of one bzip2 stream, in one piece or block by block on many
// cores. Both give exactly what libbz2 gives decompressing the stream in one
// piece: the same bytes, and a failure wherever it fails (a corrupt block, a
// wrong block or combined CRC, a stream cut short). Bytes after the stream's
// end are not looked at.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>

// Results besides 0 and the values a sink stops with.
inline constexpr int kBzip2ReadFailed = INT_MIN;
inline constexpr int kBzip2DataError = INT_MIN + 1;

// Gives up to `size` stored bytes from `offset` (never past the stream's
// stored size): the count, or 0 or less when they cannot be read.
using Bzip2Reader = std::function<long(uint64_t offset, char *buffer, size_t size)>;
// Takes the next piece of output: 0 to go on, anything else to stop with.
using Bzip2Sink = std::function<int(const char *data, size_t size)>;

// Decompresses in one piece through the two buffers, reading in order; the
// first `skip` bytes of output are dropped. 0, kBzip2ReadFailed,
// kBzip2DataError or what the sink stopped with.
int bzip2_decompress(uint64_t stored_size, const Bzip2Reader &read, const Bzip2Sink &write,
                     char *input, size_t input_size, char *output, size_t output_size,
                     uint64_t skip = 0);

// Decompresses block by block on up to `threads` threads besides the
// calling one, which reads, splits and writes; the sink is called on the
// calling thread, in order. Calls may run side by side; together they start
// about `threads` threads (at least one each). The stream is split where a block magic starts,
// found by scanning the bits; each piece up to the next magic is decoded as a stream of its own,
// which also confirms the split: a block that does not end exactly there was cut at a false magic
// inside its data. Then, or for anything else out of the ordinary (a read failure, an oversized
// block), the stream is decompressed in one piece after all, dropping the bytes already written.
// Memory, whatever the stream's size: at most `threads` + 2 blocks in flight, each its stored bits
// (about 1 MB at the most for what libbz2 makes, 3.3 MB for any block it takes) and up to 4 MiB of
// output (a block of longer output is decoded again when its turn comes), libbz2's 3.6 MiB per
// decoding thread, and 1 MiB read ahead.
int bzip2_decompress_blocks(uint64_t stored_size, const Bzip2Reader &read, const Bzip2Sink &write,
                            unsigned threads);

// The cores the process may run on (its affinity), at least 1.
unsigned bzip2_thread_count();
