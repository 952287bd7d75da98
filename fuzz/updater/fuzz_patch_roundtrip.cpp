// Makes a patch between two arbitrary byte strings and applies it with the
// updater's own patch code; the result must be the new string exactly. The
// patch compressed as an update stores it must decompress, as one bzip2
// stream, to the same patch.
// Input: a 2-byte big-endian length of the old string, the old string, then
// the new string.

#include "patch/make_patch.h"
#include "patch/patch.h"
#include "status.h"

#include <bzlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    size_t old_size = std::min<size_t>((size_t(data[0]) << 8) | data[1], size - 2);
    const uint8_t *old_data = data + 2;
    const uint8_t *new_data = old_data + old_size;
    size_t new_size = size - 2 - old_size;

    std::vector<uint8_t> patch;
    if (make_patch(old_data, old_size, new_data, new_size, patch) != 0) {
        abort();
    }

    std::vector<uint8_t> compressed;
    if (compress_patch(patch, compressed) != 0) {
        abort();
    }
    std::vector<uint8_t> back(patch.size() + 1);
    bz_stream strm{};
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) {
        abort();
    }
    strm.next_in = reinterpret_cast<char *>(compressed.data());
    strm.avail_in = unsigned(compressed.size());
    strm.next_out = reinterpret_cast<char *>(back.data());
    strm.avail_out = unsigned(back.size());
    if (BZ2_bzDecompress(&strm) != BZ_STREAM_END || strm.avail_in != 0 ||
        back.size() - strm.avail_out != patch.size() ||
        memcmp(back.data(), patch.data(), patch.size()) != 0) {
        abort();
    }
    BZ2_bzDecompressEnd(&strm);

    FILE *patch_file = tmpfile();
    FILE *out = tmpfile();
    if (!patch_file || !out) {
        abort();
    }
    if (fwrite(patch.data(), 1, patch.size(), patch_file) != patch.size()) {
        abort();
    }
    rewind(patch_file);
    PatchHeader header;
    if (read_patch_header(patch_file, &header) != OK) {
        abort();
    }
    if (apply_patch(&header, patch_file, old_data, out) != OK) {
        abort();
    }
    if (fflush(out) != 0 || ftell(out) != long(new_size)) {
        abort();
    }
    rewind(out);
    std::vector<uint8_t> result(new_size);
    if (new_size && fread(result.data(), 1, new_size, out) != new_size) {
        abort();
    }
    if (new_size && memcmp(result.data(), new_data, new_size) != 0) {
        abort();
    }
    fclose(patch_file);
    fclose(out);
    return 0;
}
