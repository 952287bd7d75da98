#pragma once

// Decompression of bzip2 streams, in one piece or block by block on many
// cores. Both give exactly what libbz2 gives decompressing a stream in one
// piece: the same bytes, and a failure wherever it fails (a corrupt block, a
// wrong block or combined CRC, a stream cut short). Bytes after a stream's
// end are not looked at.

#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Results besides 0 and the values a sink stops with.
inline constexpr int kBzip2ReadFailed = INT_MIN;
inline constexpr int kBzip2DataError = INT_MIN + 1;

// Gives up to `size` stored bytes from `offset` (never past the stream's
// stored size): the count, or 0 or less when they cannot be read.
using Bzip2Reader = std::function<long(uint64_t offset, char *buffer, size_t size)>;
// Takes the next piece of output: 0 to go on, anything else to stop with.
using Bzip2Sink = std::function<int(const char *data, size_t size)>;

// Decompresses in one piece through the two buffers, reading in order; the
// first `skip` bytes of output are dropped. 0, kBzip2ReadFailed,
// kBzip2DataError or what the sink stopped with.
int bzip2_decompress(uint64_t stored_size, const Bzip2Reader &read, const Bzip2Sink &write,
                     char *input, size_t input_size, char *output, size_t output_size,
                     uint64_t skip = 0);

// A stream for Bzip2Pipeline: its stored size, and a reader that may be
// called from several threads at once.
struct Bzip2Input {
    uint64_t stored_size = 0;
    Bzip2Reader read;
};

// Decodes a run of streams on a pool of threads, block by block, ahead of
// the one thread that takes them in order; the pool goes on from one stream
// to the next, so that no core waits at a stream's end while there is work.
//
// A stream is split where a block magic starts, found by scanning the bits;
// each piece up to the next magic is decoded as a stream of its own, which
// also confirms the split: a block that does not end exactly there was cut at
// a false magic inside its data. Then, or for anything else out of the
// ordinary (a read failure, an oversized block), the taker decompresses the
// stream in one piece after all, dropping the bytes already written. Streams
// stored in at most kBzip2WholeStream bytes are decoded in one piece, each by
// one thread.
//
// Memory, whatever the streams' sizes: output decoded ahead is held up to
// `budget` bytes (no thread starts more work beyond it); each thread besides
// holds the block it decodes (its stored bits, about 1 MB at the most for
// what libbz2 makes, 3.3 MB for any block it takes, twice: as read and
// wrapped) and up to kBzip2HeldOutput of its output (a block of longer output
// is decoded again by the taker in its turn), libbz2's 3.6 MiB and three
// buffers of 256 KiB: about 7 MiB for what libbz2 makes, 15 MiB at the most;
// and the one thread scanning holds up to 5.3 MB of stored bytes.
class Bzip2Pipeline
{
  public:
    // Starts up to `threads` threads (at least one); beyond the first, only
    // while fewer than `threads` decoding threads are alive in the process, so
    // that pipelines side by side keep about one thread per core.
    Bzip2Pipeline(std::vector<Bzip2Input> streams, unsigned threads, size_t budget);
    // Stops the threads once each has finished what it works on.
    ~Bzip2Pipeline();
    Bzip2Pipeline(const Bzip2Pipeline &) = delete;
    Bzip2Pipeline &operator=(const Bzip2Pipeline &) = delete;

    // Decodes stream `index` into the sink, on the calling thread, which also
    // decodes or scans itself when that is what it waits for: 0,
    // kBzip2ReadFailed, kBzip2DataError or what the sink stopped with, as
    // bzip2_decompress gives them. Streams before `index` that were not taken
    // are dropped; each call takes a later stream than the one before.
    int Take(size_t index, const Bzip2Sink &write);
    // Stream `index` is not wanted now: nothing more is decoded or held for
    // it. Taking it after all still works, decoding it then.
    void Skip(size_t index);

  private:
    struct Unit;
    struct Stream;

    void Work();
    void StartThread();
    // One scanning step on the first stream not yet scanned: false when
    // there is none.
    // `needed`: for the taker, which waits for it, whatever is ahead.
    bool Scan(std::unique_lock<std::mutex> &lock, bool needed);
    // Drops what is held or queued for the streams before `index`, and for
    // stream `index` when `self` too.
    void Drop(size_t index, bool self);
    void DropStream(size_t index);
    void Finished(Unit &unit);
    int Whole(size_t index, const Bzip2Sink &write, uint64_t skip);
    static bool ScanStep(Stream &stream, size_t index, std::vector<std::shared_ptr<Unit>> *made);
    static void Decode(Unit &unit, const Stream &stream);

    const unsigned threads_;
    const size_t budget_;
    // Units scanned ahead but not started, at the most.
    const size_t ahead_;
    std::vector<std::unique_ptr<Stream>> streams_;

    std::mutex mutex_;
    std::condition_variable work_, done_;
    // Units not yet started, in stream order.
    std::deque<std::shared_ptr<Unit>> pending_;
    size_t held_ = 0;       // output bytes of finished units not yet taken
    size_t first_live_ = 0; // streams before it are taken or dropped
    size_t scan_next_ = 0;  // the first stream not wholly scanned
    bool scanning_ = false;
    bool stopping_ = false;
    size_t idle_ = 0;
    std::vector<std::thread> workers_;
};

// Streams stored in up to this many bytes (about one block of what libbz2
// makes) are decoded in one piece.
inline constexpr uint64_t kBzip2WholeStream = static_cast<uint64_t>(256) << 10;
// A block's output held at the most.
inline constexpr size_t kBzip2HeldOutput = static_cast<size_t>(4) << 20;

// One stream block by block on up to `threads` threads (see Bzip2Pipeline),
// holding up to 8 MiB of output ahead; the sink is called on the calling thread, in
// order. The reader may be called from several threads at once.
int bzip2_decompress_blocks(uint64_t stored_size, const Bzip2Reader &read, const Bzip2Sink &write,
                            unsigned threads);

// The cores the process may run on (its affinity), at least 1.
unsigned bzip2_thread_count();
