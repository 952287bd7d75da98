#include "archive/item_decompress.h"

#include <bzlib.h>

#include "status.h"

int decompress_item(const ArchiveItem *item, char *input, size_t input_size, char *output,
                    size_t output_size, const ItemReader &read, const OutputSink &write)
{
    if (item->length < 0)
        return READ_ERROR;

    bz_stream strm = {};
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK)
        return DECOMPRESS_ERROR;

    const uint32_t length = uint32_t(item->length);
    uint32_t consumed = 0;
    int rv;
    for (;;) {
        if (length == 0) {
            rv = EMPTY_ERROR;
            break;
        }
        if (consumed < length && strm.avail_in == 0) {
            int got = read(consumed, input, uint32_t(input_size));
            if (got <= 0) {
                rv = READ_ERROR;
                break;
            }
            strm.next_in = input;
            strm.avail_in = unsigned(got);
            consumed += uint32_t(got);
        }

        strm.next_out = output;
        strm.avail_out = unsigned(output_size);
        int ret = BZ2_bzDecompress(&strm);
        if (ret != BZ_OK && ret != BZ_STREAM_END) {
            rv = DECOMPRESS_ERROR;
            break;
        }

        size_t produced = output_size - strm.avail_out;
        if (produced > 0 && (rv = write(output, produced)) != OK)
            break;
        if (ret == BZ_STREAM_END) {
            rv = OK;
            break;
        }
        // Every stored byte is used up and the stream has not ended: the item
        // is cut short, and further steps would produce nothing.
        if (produced == 0 && strm.avail_in == 0 && consumed == length) {
            rv = DECOMPRESS_ERROR;
            break;
        }
    }
    BZ2_bzDecompressEnd(&strm);
    return rv;
}
