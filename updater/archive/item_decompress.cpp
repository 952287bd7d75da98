/*
 * Turns one stored bzip2 item into output pieces for a sink, through either a block-parallel or a
 * single-threaded decoder. Both branches wrap the caller's reader in a Bzip2Reader and pass the
 * decoder's result through item_status. In the parallel branch the caller's two buffers stay
 * unused.
 */
#include "archive/item_decompress.h"

#include <mutex>

#include "bzip2/block_decompress.h"
#include "status.h"

int item_status(int rv)
{
    if (rv == kBzip2ReadFailed) {
        return READ_ERROR;
    }
    if (rv == kBzip2DataError) {
        return DECOMPRESS_ERROR;
    }
    return rv;
}

int decompress_item(const ArchiveItem *item, char *input, size_t input_size, char *output,
                    size_t output_size, const ItemReader &read, const OutputSink &write)
{
    if (item->length < 0) {
        return READ_ERROR;
    }
    if (item->length == 0) {
        return EMPTY_ERROR;
    }
    const uint64_t length = static_cast<uint64_t>(item->length);
    const Bzip2Sink sink = [&](const char *data, size_t size) { return write(data, size); };
    // The comparison is strict: an item of exactly 1 MiB still takes the single-threaded path
    // below, as does a larger one when only one thread is available.
    if (length > kParallelItemSize) {
        unsigned threads = bzip2_thread_count();
        if (threads > 1) {
            // The decoding threads read too, one at a time.
            std::mutex reading;
            // Captures the local mutex and the caller's reader by reference, so no decoding thread
            // may use it after bzip2_decompress_blocks returns.
            const Bzip2Reader reader = [&](uint64_t offset, char *buffer, size_t size) {
                std::lock_guard<std::mutex> lock(reading);
                return static_cast<long>(
                    read(static_cast<uint32_t>(offset), buffer, static_cast<uint32_t>(size)));
            };
            return item_status(bzip2_decompress_blocks(length, reader, sink, threads));
        }
    }
    const Bzip2Reader reader = [&](uint64_t offset, char *buffer, size_t size) {
        return static_cast<long>(
            read(static_cast<uint32_t>(offset), buffer, static_cast<uint32_t>(size)));
    };
    return item_status(
        bzip2_decompress(length, reader, sink, input, input_size, output, output_size));
}
