// Reads arbitrary bytes as a patch file and applies it to arbitrary source
// bytes. Input: 2 bytes of source length (little-endian), the source, then
// the patch file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "memory_file.h"
#include "patch/patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    size_t source_size = data[0] | (size_t(data[1]) << 8);
    data += 2;
    size -= 2;
    source_size = source_size < size ? source_size : size;
    const uint8_t *source = data;
    data += source_size;
    size -= source_size;

    MemoryFile input(data, size);
    if (!input.ok()) {
        return 0;
    }
    FILE *patch = fopen(input.path(), "rb");
    if (!patch) {
        return 0;
    }

    PatchHeader header;
    if (read_patch_header(patch, &header) == 0 && header.source_length <= (1u << 20)) {
        // The caller guarantees exactly source_length bytes of source.
        std::vector<unsigned char> old_file(header.source_length + 1);
        memcpy(old_file.data(), source, std::min<size_t>(source_size, header.source_length));
        static FILE *sink = fopen("/dev/null", "wb");
        apply_patch(&header, patch, old_file.data(), sink);
    }
    fclose(patch);
    crc32_bzip2(source, source_size);
    return 0;
}
