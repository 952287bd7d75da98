// Extracting one large bzip2-compressed item through UpdateArchive, against
// `bzip2 -dc` of the same compressed bytes, both into /dev/null.
#include <bzlib.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "archive/update_archive.h"
#include "bench_data.h"
#include "bench_harness.h"
#include "test_support/upk_bytes.h"

namespace
{

// Builds one complete bzip2 stream in memory, at block size 9. Any library error ends the process,
// so the caller gets a finished stream or nothing.
std::string compress(const std::string &data)
{
    bz_stream strm = {};
    if (BZ2_bzCompressInit(&strm, 9, 0, 0) != BZ_OK) {
        exit(1);
    }
    std::string out;
    std::string chunk(1 << 20, '\0');
    strm.next_in = const_cast<char *>(data.data());
    strm.avail_in = static_cast<unsigned>(data.size());
    int rv;
    do {
        strm.next_out = chunk.data();
        strm.avail_out = static_cast<unsigned>(chunk.size());
        // All input is handed over up front, so the first call already asks to finish.
        // BZ_FINISH_OK means output is still pending and the loop must go on with an emptied
        // chunk; BZ_STREAM_END means the stream is complete.
        rv = BZ2_bzCompress(&strm, BZ_FINISH);
        // Only the filled part of the chunk is kept: with 300,000 of 1,048,576 bytes left free,
        // 748,576 are appended.
        out.append(chunk.data(), chunk.size() - strm.avail_out);
    } while (rv == BZ_FINISH_OK);
    BZ2_bzCompressEnd(&strm);
    if (rv != BZ_STREAM_END) {
        exit(1);
    }
    return out;
}

} // namespace

int main()
{
    const size_t mib = bench::env_size("BENCH_EXTRACT_MIB", 256);
    bench::ScratchDir dir;
    std::string archive_path = dir / "big.upk";
    std::string bz2_path = dir / "big.bz2";
    {
        // The inner scope frees the raw and compressed data before the timed rounds start.
        std::string data = bench::mixed_data(mib << 20, 7);
        std::string compressed = compress(data);
        printf("extract: %zu MiB of mixed data, %.1f MiB compressed\n", mib,
               static_cast<double>(compressed.size()) / (1 << 20));
        upk_bytes::write_file(bz2_path, compressed);
        // The archive holds the same compressed bytes as the .bz2 file, so both sides decompress
        // identical input.
        upk_bytes::write_file(archive_path, upk_bytes::build_archive({{"big", compressed, 0644}}));
    }

    double ours = 1e30, reference = 1e30;
    for (int round = 0; round < 3; round++) {
        // Stays -1 when the archive cannot be opened, so that failure is caught by the check below
        // too.
        int rv = -1;
        ours = std::min(ours, bench::time_it([&] {
                            UpdateArchive archive;
                            FILE *sink = fopen("/dev/null", "wb");
                            if (archive.Open(archive_path.c_str()) == 0) {
                                rv = archive.ExtractToStream("big", sink);
                            }
                            fclose(sink);
                        }));
        if (rv != 0) {
            fprintf(stderr, "extraction failed: %d\n", rv);
            return 1;
        }
        bench::ChildResult r = bench::run({"bzip2", "-dc", bz2_path}, "/dev/null");
        if (r.status != 0) {
            fprintf(stderr, "bzip2 -dc failed\n");
            return 1;
        }
        reference = std::min(reference, r.seconds);
    }
    printf("extract: UpdateArchive %.3f s, bzip2 -dc %.3f s, ratio %.3f (goal: at most 1.05)\n",
           ours, reference, ours / reference);
    return 0;
}
