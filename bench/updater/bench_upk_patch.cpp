// Applying a patch to a 64 MiB source, against a plain memory copy of the
// same size (the floor) and against `bspatch` on a bsdiff patch between the
// same two files. Also the peak memory of the patch step.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bench_data.h"
#include "bench_harness.h"
#include "patch/patch.h"
#include "test_support/upk_bytes.h"

namespace
{

// The patch step as the updater runs it: header, whole source in memory,
// patched file written to disk. Exit status: the patch status.
int apply_step(const char *old_path, const char *patch_path, const char *new_path)
{
    FILE *patch = fopen(patch_path, "rb");
    FILE *old_file = fopen(old_path, "rb");
    if (!patch || !old_file) {
        return 100;
    }
    PatchHeader header;
    // The header has to be read first: it supplies the lengths and checksum used below, and
    // apply_patch then continues from the same open stream.
    int rv = read_patch_header(patch, &header);
    if (rv != 0) {
        return rv;
    }
    // An empty source still asks for one byte, because malloc(0) may return null and would look
    // like a failed allocation.
    unsigned char *source =
        static_cast<unsigned char *>(malloc(header.source_length ? header.source_length : 1));
    // A source shorter than the header says ends with 101. Only the first source_length bytes are
    // read and checked.
    if (!source || fread(source, 1, header.source_length, old_file) != header.source_length) {
        return 101;
    }
    fclose(old_file);
    // The checksum is compared before the output is opened, since opening it for writing would
    // truncate an existing file even when the source is the wrong one.
    if (crc32_bzip2(source, header.source_length) != header.source_crc32) {
        return 102;
    }
    FILE *out = fopen(new_path, "wb");
    if (!out) {
        return 103;
    }
    rv = apply_patch(&header, patch, source, out);
    fclose(out);
    fclose(patch);
    free(source);
    return rv;
}

// A generated new version together with the patch description that turns the old file into it.
struct Edited {
    std::string new_file;
    upk_bytes::Patch patch;
};

// Derives a new version from the old one by an edit script (runs of bytes
// with sparse changes, inserted bytes, skips and jumps back) and writes the
// patch for exactly that script.
Edited edit(const std::string &old_file, uint64_t seed)
{
    Edited e;
    // A linear congruential generator: the same seed gives the same edits on every run. The shift
    // drops the low bits, which are the least random, and leaves 31-bit values.
    uint64_t state = seed;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    // Read position in the old file. A jump back is at most 65,536 bytes, less than the shortest
    // full run of 262,144, so the position still advances over a full round. A jump back from the
    // very end just adds another round for the tail.
    int64_t pos = 0;
    const int64_t size = static_cast<int64_t>(old_file.size());
    while (pos < size) {
        // A run is 262,144 to 1,048,575 bytes long, cut to what is left of the old file. As pos is
        // below size here, it is at least 1.
        uint32_t x = static_cast<uint32_t>(
            std::min<int64_t>(size - pos, 262144 + static_cast<int64_t>(next() % 786432)));
        std::string diff(x, '\0');
        // Changes one byte in every 4096, from a random offset; the rest of the difference stays
        // zero. Values run from 1 to 255, so a chosen byte really changes. A short last run may
        // end before the offset and stay unchanged.
        for (uint32_t i = static_cast<uint32_t>(next() % 4096); i < x; i += 4096) {
            diff[i] = static_cast<char>(1 + next() % 255);
        }
        for (uint32_t i = 0; i < x; i++) {
            // The new byte is old plus difference modulo 256: 250 + 10 gives 4.
            e.new_file.push_back(
                static_cast<char>(static_cast<uint8_t>(old_file[static_cast<size_t>(pos) + i]) +
                                  static_cast<uint8_t>(diff[i])));
        }
        pos += x;
        uint32_t y = static_cast<uint32_t>(next() % 4096);
        std::string extra;
        for (uint32_t i = 0; i < y; i++) {
            extra.push_back(static_cast<char>(next()));
        }
        e.new_file += extra;
        // About one round in eight jumps back, never past the start of the file; the others skip 0
        // to 2047 bytes.
        int32_t z = next() % 8 == 0 ? -static_cast<int32_t>(std::min<int64_t>(pos, 65536))
                                    : static_cast<int32_t>(next() % 2048);
        // Keeps the position within the old file: at 990 of 1000, a skip of 50 becomes 10. The
        // shortened value is the one recorded in the triple, so script and patch agree.
        if (pos + z > size) {
            z = static_cast<int32_t>(size - pos);
        }
        pos += z;
        // Triples, differences and extra bytes are appended in the order the new file was built,
        // so each triple's lengths match the next bytes of both streams.
        e.patch.triples.push_back({x, y, z});
        e.patch.diff += diff;
        e.patch.extra += extra;
    }
    e.patch.source_length = static_cast<uint32_t>(old_file.size());
    e.patch.source_crc32 =
        crc32_bzip2(reinterpret_cast<const unsigned char *>(old_file.data()), old_file.size());
    e.patch.dest_length = static_cast<uint32_t>(e.new_file.size());
    return e;
}

} // namespace

// The program also starts itself as a child, for measuring and for the patch step. Those two calls
// must be recognised before anything else, or a child would begin the whole benchmark again.
int main(int argc, char **argv)
{
    if (bench::is_measure_call(argc, argv)) {
        return bench::measure_main(argc, argv);
    }
    if (argc == 5 && strcmp(argv[1], "--apply") == 0) {
        return apply_step(argv[2], argv[3], argv[4]);
    }

    const size_t size = bench::env_size("BENCH_PATCH_MIB", 64) << 20;
    bench::ScratchDir dir;
    std::string old_path = dir / "old", new_path = dir / "new";
    std::string ours_path = dir / "ours.patch", bsdiff_path = dir / "bsdiff.patch";
    size_t blocks_size;
    {
        std::string old_file = bench::mixed_data(size, 11);
        Edited e = edit(old_file, 5);
        std::string patch_bytes = upk_bytes::build_patch(e.patch);
        // What follows the header counts as blocks; this size later goes into the expected memory
        // use.
        blocks_size = patch_bytes.size() - kPatchHeaderSize;
        upk_bytes::write_file(old_path, old_file);
        upk_bytes::write_file(new_path, e.new_file);
        upk_bytes::write_file(ours_path, patch_bytes);
    }
    printf("patch: source %zu MiB, patch blocks %.1f MiB\n", size >> 20,
           static_cast<double>(blocks_size) / (1 << 20));

    // Only prepares the input for bspatch; its time is not reported.
    bench::ChildResult made = bench::run({"bsdiff", old_path, new_path, bsdiff_path});
    if (made.status != 0) {
        fprintf(stderr, "bsdiff failed\n");
        return 1;
    }

    // Whole steps as separate processes: load, check, apply, write.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string result = dir / "measured";
    bench::ChildResult ours, theirs;
    // Starts above any real time, so the first successful round replaces it.
    ours.seconds = theirs.seconds = 1e30;
    for (int round = 0; round < 3; round++) {
        bench::ChildResult r =
            bench::run_measured({self, "--apply", old_path, ours_path, dir / "ours.out"}, result);
        if (r.status != 0) {
            fprintf(stderr, "patch step failed: %d\n", r.status);
            return 1;
        }
        // The whole result is kept, not just the time, so the peak memory printed later belongs to
        // the fastest run.
        if (r.seconds < ours.seconds) {
            ours = r;
        }
        r = bench::run_measured({"bspatch", old_path, dir / "bspatch.out", bsdiff_path}, result);
        if (r.status != 0) {
            fprintf(stderr, "bspatch failed\n");
            return 1;
        }
        if (r.seconds < theirs.seconds) {
            theirs = r;
        }
    }
    // The floor: one copy of the source's size into memory already mapped.
    std::vector<char> from(size, 'a'), to(size, 'b');
    double copy = 1e30;
    for (int round = 0; round < 5; round++) {
        // Changes the source a little before each copy, so no round repeats the previous one
        // exactly.
        from[static_cast<size_t>(round)] = static_cast<char>(round);
        copy = std::min(copy, bench::time_it([&] { memcpy(to.data(), from.data(), size); }));
    }

    // In process: apply only, source already loaded, output to a file and
    // to /dev/null (the work without the file system).
    double apply = 1e30, apply_null = 1e30;
    {
        std::string old_file = upk_bytes::read_file(old_path);
        for (int round = 0; round < 6; round++) {
            // Rounds alternate, file first, so each target gets three of the six runs.
            bool to_null = round % 2;
            FILE *patch = fopen(ours_path.c_str(), "rb");
            FILE *out = fopen(to_null ? "/dev/null" : (dir / "applied").c_str(), "wb");
            PatchHeader header;
            int rv = -1;
            // Reading the header is timed along with applying the patch; opening and closing the
            // files is not.
            double t = bench::time_it([&] {
                if (read_patch_header(patch, &header) == 0) {
                    rv = apply_patch(&header, patch,
                                     reinterpret_cast<const unsigned char *>(old_file.data()), out);
                }
            });
            fclose(out);
            fclose(patch);
            if (rv != 0) {
                fprintf(stderr, "apply_patch failed: %d\n", rv);
                return 1;
            }
            (to_null ? apply_null : apply) = std::min(to_null ? apply_null : apply, t);
        }
    }

    // Each round overwrote the two output files, so this compares what the last round of each tool
    // left behind. It runs after all timing, and no figures are printed if either differs.
    std::string expected = upk_bytes::read_file(new_path);
    if (upk_bytes::read_file(dir / "ours.out") != expected ||
        upk_bytes::read_file(dir / "bspatch.out") != expected) {
        fprintf(stderr, "patched files differ from the new version\n");
        return 1;
    }

    printf(
        "patch: apply_patch to a file %.3f s, to /dev/null %.3f s, memcpy %.3f s, ratios %.2f and "
        "%.2f\n",
        apply, apply_null, copy, apply / copy, apply_null / copy);
    printf("patch: whole step %.3f s, bspatch %.3f s, ratio %.3f\n", ours.seconds, theirs.seconds,
           ours.seconds / theirs.seconds);
    // The source and the patch blocks, both held in memory, serve as the baseline; the signed
    // figure printed is the peak beyond it. Peaks are in KiB, so 71,680 prints as 70.0 MiB.
    double floor_mib = static_cast<double>(size + blocks_size) / (1 << 20);
    printf("patch: peak memory of the step %.1f MiB (source + blocks %.1f MiB, %+.1f MiB); bspatch "
           "%.1f "
           "MiB\n",
           ours.max_rss_kib / 1024.0, floor_mib, ours.max_rss_kib / 1024.0 - floor_mib,
           theirs.max_rss_kib / 1024.0);
    return 0;
}
