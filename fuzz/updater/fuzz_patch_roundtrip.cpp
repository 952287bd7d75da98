// Makes a patch between two arbitrary byte strings and applies it with the
// updater's own patch code; the result must be the new string exactly.
// Input: a 2-byte big-endian length of the old string, the old string, then
// the new string.

#include "patch/make_patch.h"
#include "patch/patch.h"
#include "status.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t old_size = std::min<size_t>((size_t(data[0]) << 8) | data[1], size - 2);
    const uint8_t *old_data = data + 2;
    const uint8_t *new_data = old_data + old_size;
    size_t new_size = size - 2 - old_size;

    std::vector<uint8_t> patch;
    if (make_patch(old_data, old_size, new_data, new_size, patch) != 0)
        abort();

    FILE *patch_file = tmpfile();
    FILE *out = tmpfile();
    if (!patch_file || !out)
        abort();
    if (fwrite(patch.data(), 1, patch.size(), patch_file) != patch.size())
        abort();
    rewind(patch_file);
    PatchHeader header;
    if (read_patch_header(patch_file, &header) != OK)
        abort();
    if (apply_patch(&header, patch_file, old_data, out) != OK)
        abort();
    if (fflush(out) != 0 || ftell(out) != long(new_size))
        abort();
    rewind(out);
    std::vector<uint8_t> result(new_size);
    if (new_size && fread(result.data(), 1, new_size, out) != new_size)
        abort();
    if (new_size && memcmp(result.data(), new_data, new_size) != 0)
        abort();
    fclose(patch_file);
    fclose(out);
    return 0;
}
