// Feeds arbitrary bytes to the block-parallel bzip2 paths. As a stream: the
// block by block decoder must give exactly what decoding in one piece gives,
// the same bytes or the same failure. As data: the stream the compressor
// joins from its pieces (with block ends taken from the input) must decode
// to that data, in one piece and block by block.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bzip2/block_compress.h"
#include "bzip2/block_decompress.h"

namespace
{

// Output beyond this stops a decoder; a run of bytes can make 46 MB a block.
constexpr size_t kOutputLimit = size_t(16) << 20;
constexpr int kStopped = 1;

struct Decoded {
    int rv = 0;
    std::string out;
};

Bzip2Reader reader(const uint8_t *data, size_t size)
{
    return [data, size](uint64_t offset, char *buffer, size_t count) {
        count = std::min<size_t>(count, size - offset);
        memcpy(buffer, data + offset, count);
        return long(count);
    };
}

Bzip2Sink sink(Decoded *d)
{
    return [d](const char *bytes, size_t count) {
        if (d->out.size() + count > kOutputLimit)
            return kStopped;
        d->out.append(bytes, count);
        return 0;
    };
}

Decoded whole(const uint8_t *data, size_t size)
{
    Decoded d;
    std::vector<char> in(4096), out(65536);
    d.rv = bzip2_decompress(size, reader(data, size), sink(&d), in.data(), in.size(), out.data(),
                            out.size());
    return d;
}

Decoded blocks(const uint8_t *data, size_t size)
{
    Decoded d;
    d.rv = bzip2_decompress_blocks(size, reader(data, size), sink(&d), 2);
    return d;
}

// The same result; on a failure, where the one-piece decoder writes a
// block before it finds its CRC wrong, block by block writes no more than
// the blocks before it.
void check_same(const Decoded &whole, const Decoded &blocks)
{
    // A decoder stopped by the limit may have stopped before a fault the
    // other one met first.
    if (whole.rv == kStopped || blocks.rv == kStopped)
        return;
    if (whole.rv != blocks.rv)
        abort();
    if (whole.rv == 0 ? blocks.out != whole.out
                      : whole.out.compare(0, blocks.out.size(), blocks.out) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check_same(whole(data, size), blocks(data, size));

    std::vector<Bzip2CompressJob> jobs(1);
    jobs[0].data = data;
    jobs[0].size = size;
    size_t step = size > 0 ? size_t(data[0]) * 131 + 1 : 1;
    for (size_t at = step; at < size; at += step)
        jobs[0].block_ends.push_back(at);
    std::string stream;
    jobs[0].write = [&](const uint8_t *bytes, size_t count) {
        stream.append(reinterpret_cast<const char *>(bytes), count);
        return true;
    };
    if (!bzip2_compress_jobs(jobs, 2))
        abort();
    const uint8_t *s = reinterpret_cast<const uint8_t *>(stream.data());
    Decoded one = whole(s, stream.size()), many = blocks(s, stream.size());
    if (one.rv != 0 || many.rv != 0 || one.out.size() != size || many.out != one.out ||
        (size > 0 && memcmp(one.out.data(), data, size) != 0))
        abort();
    return 0;
}
