// Feeds arbitrary bytes to the block-parallel bzip2 paths. As a stream: the
// block by block decoder must give exactly what decoding in one piece gives,
// the same bytes or the same failure; so must a pipeline of streams cut from
// the input, whichever it skips. As data: the stream the compressor joins
// from its pieces (with block ends taken from the input) must decode to that
// data, in one piece and block by block.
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
constexpr size_t kOutputLimit = static_cast<size_t>(16) << 20;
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
        return static_cast<long>(count);
    };
}

Bzip2Sink sink(Decoded *d)
{
    return [d](const char *bytes, size_t count) {
        if (d->out.size() + count > kOutputLimit) {
            return kStopped;
        }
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

// The same result. On a failure both have written a prefix of the stream's
// output, which may end anywhere in the failing block, as libbz2 hands it
// out by the output buffer (block by block writes no more than the blocks
// before it, a small stream in one piece through buffers of another size):
// the shorter output is a prefix of the longer.
void check_same(const Decoded &whole, const Decoded &blocks)
{
    // A decoder stopped by the limit may have stopped before a fault the
    // other one met first.
    if (whole.rv == kStopped || blocks.rv == kStopped) {
        return;
    }
    if (whole.rv != blocks.rv) {
        abort();
    }
    if (whole.rv == 0) {
        if (blocks.out != whole.out) {
            abort();
        }
        return;
    }
    const Decoded &shorter = whole.out.size() < blocks.out.size() ? whole : blocks;
    const Decoded &longer = &shorter == &whole ? blocks : whole;
    if (longer.out.compare(0, shorter.out.size(), shorter.out) != 0) {
        abort();
    }
}

// The input cut in three streams, by its first two bytes; the middle one
// skipped when the third byte is odd, the first passed over when it is even.
void check_pipeline(const uint8_t *data, size_t size)
{
    if (size < 3) {
        return;
    }
    size_t a = data[0] * size / 256, b = a + data[1] * (size - a) / 256;
    const std::pair<size_t, size_t> parts[3] = {{0, a}, {a, b}, {b, size}};
    std::vector<Bzip2Input> inputs;
    for (const auto &[from, to] : parts) {
        inputs.push_back({to - from, reader(data + from, to - from)});
    }
    Bzip2Pipeline pipeline(std::move(inputs), 2, static_cast<size_t>(data[2]) << 12);
    const bool skip_middle = data[2] & 1;
    if (skip_middle) {
        pipeline.Skip(1);
    }
    for (size_t i = skip_middle ? 0 : 1; i < 3; i += skip_middle ? 2 : 1) {
        Decoded d;
        d.rv = pipeline.Take(i, sink(&d));
        check_same(whole(data + parts[i].first, parts[i].second - parts[i].first), d);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check_same(whole(data, size), blocks(data, size));
    check_pipeline(data, size);

    std::vector<Bzip2CompressJob> jobs(1);
    jobs[0].data = data;
    jobs[0].size = size;
    // Up to 512 forced ends, for a unit to take well under a second.
    size_t step = size > 0 ? size_t(data[0]) * 131 + 1 : 1;
    for (size_t at = step; at < size && jobs[0].block_ends.size() < 512; at += step) {
        jobs[0].block_ends.push_back(at);
    }
    std::string stream;
    jobs[0].write = [&](const uint8_t *bytes, size_t count) {
        stream.append(reinterpret_cast<const char *>(bytes), count);
        return true;
    };
    if (!bzip2_compress_jobs(jobs, 2)) {
        abort();
    }
    const uint8_t *s = reinterpret_cast<const uint8_t *>(stream.data());
    Decoded one = whole(s, stream.size()), many = blocks(s, stream.size());
    if (one.rv != 0 || many.rv != 0 || one.out.size() != size || many.out != one.out ||
        (size > 0 && memcmp(one.out.data(), data, size) != 0)) {
        abort();
    }
    return 0;
}
