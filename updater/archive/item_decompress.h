#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "archive/reader.h"

// Gives up to `size` stored bytes of the item from `offset`: the count, or
// 0 or less when they cannot be read.
using ItemReader = std::function<int(uint32_t offset, char *buffer, uint32_t size)>;
// Takes one piece of output: OK to go on, or the status to stop with.
using OutputSink = std::function<int(const char *data, size_t size)>;

// Items stored in more than this are decompressed block by block on every
// core the process may run on; smaller ones in one piece, on the calling
// thread, through the two buffers (other items may go side by side).
inline constexpr uint32_t kParallelItemSize = static_cast<uint32_t>(1) << 20;

// The updater's status of a bzip2 result: READ_ERROR, DECOMPRESS_ERROR, or
// the value itself (OK, or what a sink stopped with).
int item_status(int rv);

// Decompresses the item's bzip2 stream; the sink is called on the calling
// thread, in order, and the reader from one thread at a time. OK, READ_ERROR, DECOMPRESS_ERROR
// (also for a stream cut short), EMPTY_ERROR (an item of length 0) or the status the sink stopped
// with.
int decompress_item(const ArchiveItem *item, char *input, size_t input_size, char *output,
                    size_t output_size, const ItemReader &read, const OutputSink &write);
