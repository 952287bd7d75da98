#pragma once

// Compression into bzip2 streams at level 9 on many cores. Each input is cut
// into pieces that each make exactly one block, the pieces are compressed
// side by side with libbz2, and their blocks' bits are joined into one
// stream with one header and an end carrying the combined CRC: a stream any
// one-piece reader takes, within a hair of what bzip2 -9 makes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum Bzip2JobStatus {
    kBzip2JobOk = 0,
    kBzip2InputFailed,    // the input could not be opened or read (error_number says why)
    kBzip2CompressFailed, // libbz2 failed (error_number is ENOMEM when it lacked memory)
    kBzip2OutputFailed,   // the output refused its bytes
};

struct Bzip2CompressJob {
    // The input: the file `path`, or `size` bytes at `data` when path is empty.
    std::string path;
    const uint8_t *data = nullptr;
    uint64_t size = 0;
    // Offsets where a block must end, ascending, besides the ends the block
    // size makes.
    std::vector<uint64_t> block_ends;
    // Take the stream's bytes, in order; `finish` (optional) follows the
    // last of them, also after a failure. Either gives false to fail.
    std::function<bool(const uint8_t *bytes, size_t count)> write;
    std::function<bool()> finish;

    Bzip2JobStatus status = kBzip2JobOk;
    int error_number = 0;
};

// Compresses every job on up to `threads` threads besides the calling one,
// which cuts the inputs and joins and writes the streams, job after job.
// Small inputs go side by side, large ones are split. Calls may run side by
// side; together they start about `threads` threads (at least one each).
// `progress` (optional) is called on the calling thread with the input bytes
// of each piece as its blocks join the stream. Memory: the compressed pieces
// done ahead of the one being joined, up to 64 MiB (beyond it a thread starts
// only the piece joined next), and per thread libbz2's 7.6 MiB, a 1 MiB read
// buffer and the piece it compresses (about 1 MB compressed); inputs in memory
// are not copied, files are read in pieces. False when any job failed.
bool bzip2_compress_jobs(std::vector<Bzip2CompressJob> &jobs, unsigned threads,
                         const std::function<void(uint64_t)> &progress = {});

// Where bzip2's first stage, which turns each run of 4 to 255 equal bytes
// into 4 bytes and a count, makes a block full: cuts input into pieces that
// each take at most `limit` bytes after it.
class Bzip2PieceCutter
{
  public:
    explicit Bzip2PieceCutter(uint64_t limit) : limit_(limit) {}
    // Takes the next n bytes, which start at input offset `pos`; appends the
    // offsets where a piece ends.
    void Feed(const uint8_t *data, size_t n, uint64_t pos, std::vector<uint64_t> *cuts);
    // A piece ends here, where the bytes fed so far end.
    void Restart();

  private:
    uint64_t limit_;
    uint64_t used_ = 0; // coded bytes of the piece before the open run
    uint8_t run_byte_ = 0;
    uint64_t run_length_ = 0;
};

// What a piece may take after the first stage: a level-9 block's room with
// a margin.
inline constexpr uint64_t kBzip2PieceLimit = 899000;
