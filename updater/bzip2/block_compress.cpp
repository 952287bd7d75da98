#include "bzip2/block_compress.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "bzip2/ordered_work.h"
#include "bzip2/stream_format.h"

namespace
{

constexpr size_t kReadChunk = static_cast<size_t>(1) << 20;
constexpr size_t kFlushBytes = static_cast<size_t>(1) << 20;
// Pieces cut ahead of the one being joined, per thread: a block of long
// repeats can take libbz2 ten times as long as others, and the threads go on
// with the pieces behind it meanwhile.
constexpr size_t kPiecesPerThread = 16;
// Compressed bytes of pieces done and waiting to be joined, at the most.
constexpr size_t kHeldBudget = static_cast<size_t>(64) << 20;

// Compressor threads alive in the process. Batches may run side by side
// (patches made in parallel each compress theirs); together they keep about
// one thread per core, each with its 7.6 MiB of tables.
std::atomic<unsigned> g_workers{0};

// Bytes a run of equal bytes takes after the first stage.
uint64_t coded_run(uint64_t run)
{
    uint64_t rest = run % 255;
    return run / 255 * 5 + (rest >= 4 ? 5 : rest);
}

// The first p from i on where four equal bytes start, or, when there is
// none, where fewer than four bytes remain (max(i, n - 3)).
size_t find_run_of_four(const uint8_t *d, size_t i, size_t n)
{
    size_t p = i;
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    while (p + 9 <= n) {
        uint64_t a, b;
        memcpy(&a, d + p, 8);
        memcpy(&b, d + p + 1, 8);
        // Byte k of x is zero where d[p + k] equals d[p + k + 1]; z has the
        // high bit of each such byte.
        uint64_t x = a ^ b;
        uint64_t z = ~(((x & low7) + low7) | x | low7);
        uint64_t run = z & (z >> 8) & (z >> 16);
        if (run) {
            return p + static_cast<size_t>(__builtin_ctzll(run) / 8);
        }
        p += 6;
    }
    for (; p + 3 < n; p++) {
        if (d[p] == d[p + 1] && d[p] == d[p + 2] && d[p] == d[p + 3]) {
            return p;
        }
    }
    return std::max(p, i);
}

} // namespace

void Bzip2PieceCutter::Restart()
{
    used_ = 0;
    run_length_ = 0;
}

void Bzip2PieceCutter::Feed(const uint8_t *data, size_t n, uint64_t pos,
                            std::vector<uint64_t> *cuts)
{
    size_t i = 0;
    while (i < n) {
        const uint8_t c = data[i];
        if (run_length_ > 0 && c == run_byte_) {
            size_t j = i + 1;
            while (j < n && data[j] == c) {
                j++;
            }
            uint64_t more = j - i;
            if (used_ + coded_run(run_length_ + more) <= limit_) {
                run_length_ += more;
                i = j;
                continue;
            }
            // The piece ends inside the run: the most of it that still fits.
            uint64_t lo = 0, hi = more - 1;
            while (lo < hi) {
                uint64_t mid = (lo + hi + 1) / 2;
                if (used_ + coded_run(run_length_ + mid) <= limit_) {
                    lo = mid;
                } else {
                    hi = mid - 1;
                }
            }
            i += static_cast<size_t>(lo);
            cuts->push_back(pos + i);
            used_ = 0;
            run_length_ = 0;
            continue;
        }
        used_ += coded_run(run_length_);
        run_length_ = 0;
        // Up to the next run of four every byte takes one; the stretch stops
        // before a shorter run that may go on past the bytes fed.
        size_t j = find_run_of_four(data, i, n);
        while (j < n && j > i && data[j - 1] == data[j]) {
            j--;
        }
        if (j > i) {
            uint64_t room = limit_ - used_;
            if (j - i > room) {
                i += static_cast<size_t>(room);
                cuts->push_back(pos + i);
                used_ = 0;
                continue;
            }
            used_ += j - i;
            i = j;
            continue;
        }
        if (used_ + 1 > limit_) {
            cuts->push_back(pos + i);
            used_ = 0;
        }
        run_byte_ = c;
        run_length_ = 1;
        i++;
    }
}

namespace
{

struct Block {
    std::vector<uint8_t> stream; // a stream of this one block
    uint64_t bits = 0;           // the block's bits, from the stream's bit 32
    uint32_t crc = 0;
};

struct Piece {
    uint64_t seq = 0; // its place in the order pieces are joined in
    size_t job = 0;
    uint64_t from = 0, to = 0;
    bool first = false, last = false;
    // Set by the coordinator for the workers: the input, in memory or open.
    const uint8_t *data = nullptr;
    int fd = -1;
    Bzip2JobStatus status = kBzip2JobOk;
    int error_number = 0;
    std::vector<Block> blocks;
};

// The block of a stream that should hold exactly one: false when it holds
// more, or is not what libbz2 makes.
bool single_block(const std::vector<uint8_t> &s, bool may_have_false_magics, Block *block)
{
    const uint64_t total = static_cast<uint64_t>(s.size()) * 8;
    const uint64_t least = kBzip2HeaderBits + 2 * kBzip2MagicBits + 2 * kBzip2CrcBits;
    if (total < least || bzip2_header_level(s.data(), s.size()) != kBzip2Level) {
        return false;
    }
    if (bzip2_get_bits(s.data(), s.size(), kBzip2HeaderBits, kBzip2MagicBits) != kBzip2BlockMagic) {
        return false;
    }
    std::vector<Bzip2Magic> found;
    bzip2_find_magics(s.data(), s.size(), kBzip2HeaderBits + 1, 0, &found);
    bool more_blocks =
        std::any_of(found.begin(), found.end(), [](const Bzip2Magic &m) { return !m.end; });
    if (more_blocks && !may_have_false_magics) {
        return false;
    }
    uint32_t crc = static_cast<uint32_t>(
        bzip2_get_bits(s.data(), s.size(), kBzip2HeaderBits + kBzip2MagicBits, kBzip2CrcBits));
    // The end: its magic, the combined CRC (the block's own) and up to 7 zero bits.
    for (unsigned pad = 0; pad < 8; pad++) {
        uint64_t end = total - pad - kBzip2MagicBits - kBzip2CrcBits;
        if (end < kBzip2HeaderBits + kBzip2MagicBits + kBzip2CrcBits) {
            break;
        }
        if (bzip2_get_bits(s.data(), s.size(), end, kBzip2MagicBits) == kBzip2EndMagic &&
            bzip2_get_bits(s.data(), s.size(), end + kBzip2MagicBits, kBzip2CrcBits) == crc &&
            (pad == 0 || bzip2_get_bits(s.data(), s.size(), total - pad, pad) == 0)) {
            block->bits = end - kBzip2HeaderBits;
            block->crc = crc;
            return true;
        }
    }
    return false;
}

// One step of libbz2 with the output grown as it fills.
int compress_step(bz_stream *strm, std::vector<uint8_t> *out, size_t *produced, int action)
{
    if (out->size() - *produced < 65536) {
        out->resize(std::max<size_t>(out->size() * 2, 131072));
    }
    strm->next_out = reinterpret_cast<char *>(out->data() + *produced);
    strm->avail_out = static_cast<unsigned>(std::min<size_t>(out->size() - *produced, 1u << 30));
    unsigned before = strm->avail_out;
    int rv = BZ2_bzCompress(strm, action);
    *produced += before - strm->avail_out;
    return rv;
}

// Compresses input[from, to) into blocks: one, or, should libbz2 have made
// more than one, those of each half.
void compress_range(Piece *piece, uint64_t from, uint64_t to, std::vector<uint8_t> *buffer)
{
    bz_stream strm = {};
    bzip2_map_large_tables(&strm);
    if (int rv = BZ2_bzCompressInit(&strm, kBzip2Level, 0, 0); rv != BZ_OK) {
        piece->status = kBzip2CompressFailed;
        piece->error_number = rv == BZ_MEM_ERROR ? ENOMEM : 0;
        return;
    }
    Block block;
    size_t produced = 0;
    block.stream.resize(static_cast<size_t>(std::min<uint64_t>(to - from, kReadChunk)) + 65536);
    bool ok = true;
    if (piece->data) {
        // An input of more than 4 GiB never makes one piece: a block takes at
        // most about 46 MB.
        strm.next_in = reinterpret_cast<char *>(const_cast<uint8_t *>(piece->data + from));
        strm.avail_in = static_cast<unsigned>(to - from);
    } else {
        for (uint64_t at = from; ok && at < to;) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(kReadChunk, to - at));
            buffer->resize(kReadChunk);
            ssize_t got;
            do {
                got = pread(piece->fd, buffer->data(), want, static_cast<off_t>(at));
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {
                // A file cut short while it was compressed.
                piece->status = kBzip2InputFailed;
                piece->error_number = got < 0 ? errno : EIO;
                ok = false;
                break;
            }
            at += static_cast<uint64_t>(got);
            strm.next_in = reinterpret_cast<char *>(buffer->data());
            strm.avail_in = static_cast<unsigned>(got);
            while (ok && strm.avail_in > 0) {
                ok = compress_step(&strm, &block.stream, &produced, BZ_RUN) == BZ_RUN_OK;
            }
        }
    }
    int rv = BZ_FINISH_OK;
    while (ok && rv == BZ_FINISH_OK) {
        rv = compress_step(&strm, &block.stream, &produced, BZ_FINISH);
        ok = rv == BZ_FINISH_OK || rv == BZ_STREAM_END;
    }
    BZ2_bzCompressEnd(&strm);
    if (!ok) {
        if (piece->status == kBzip2JobOk) {
            piece->status = kBzip2CompressFailed;
        }
        return;
    }
    block.stream.resize(produced);
    block.stream.shrink_to_fit();
    if (single_block(block.stream, to - from <= 1, &block)) {
        piece->blocks.push_back(std::move(block));
        return;
    }
    if (to - from <= 1) {
        piece->status = kBzip2CompressFailed;
        return;
    }
    block = {};
    uint64_t middle = from + (to - from) / 2;
    compress_range(piece, from, middle, buffer);
    if (piece->status == kBzip2JobOk) {
        compress_range(piece, middle, to, buffer);
    }
}

size_t held_bytes(const Piece &piece)
{
    size_t bytes = 0;
    for (const Block &block : piece.blocks) {
        bytes += block.stream.size();
    }
    return bytes;
}

class Compressor
{
  public:
    Compressor(std::vector<Bzip2CompressJob> &jobs, unsigned threads,
               const std::function<void(uint64_t)> &progress)
        : jobs_(jobs), progress_(progress),
          window_(kPiecesPerThread * static_cast<size_t>(std::max(threads, 1u))),
          work_(threads, &g_workers, [this](Piece &piece) {
              {
                  // Beyond the budget only the piece joined next goes on.
                  std::unique_lock<std::mutex> lock(budget_mutex_);
                  budget_.wait(lock, [&] { return held_ < kHeldBudget || piece.seq == joined_; });
              }
              // Each thread's read buffer, for inputs in files.
              thread_local std::vector<uint8_t> buffer;
              if (piece.to > piece.from) {
                  compress_range(&piece, piece.from, piece.to, &buffer);
              }
              std::lock_guard<std::mutex> lock(budget_mutex_);
              held_ += held_bytes(piece);
          })
    {
    }
    Compressor(const Compressor &) = delete;
    Compressor &operator=(const Compressor &) = delete;

    void Run();

  private:
    void Cut(size_t job_index);
    void Queue(size_t job, uint64_t from, uint64_t to, bool first, bool last);
    void JoinFront();
    // Joins the pieces at the front that are done, without waiting.
    void JoinDone();
    bool Flush(Bzip2CompressJob &job);

    std::vector<Bzip2CompressJob> &jobs_;
    const std::function<void(uint64_t)> &progress_;
    const size_t window_;
    // Compressed bytes of pieces done and not yet joined, and the next piece
    // to join.
    std::mutex budget_mutex_;
    std::condition_variable budget_;
    size_t held_ = 0;
    uint64_t joined_ = 0;
    uint64_t queued_ = 0;
    // The job being cut: its input, in memory or open.
    const uint8_t *data_ = nullptr;
    int fd_ = -1;
    // The fds of jobs cut but not yet joined, by job.
    std::deque<std::pair<size_t, int>> open_fds_;

    // The stream being joined.
    Bzip2BitWriter writer_;
    uint32_t combined_ = 0;

    // Pieces in order, from the next one to join.
    OrderedWork<Piece> work_;
};

void Compressor::Queue(size_t job, uint64_t from, uint64_t to, bool first, bool last)
{
    JoinDone();
    while (work_.Size() >= window_) {
        JoinFront();
    }
    auto piece = std::make_unique<Piece>();
    piece->seq = queued_++;
    piece->job = job;
    piece->from = from;
    piece->to = to;
    piece->first = first;
    piece->last = last;
    piece->data = data_;
    piece->fd = fd_;
    bool work = to > from;
    work_.Push(std::move(piece), work);
}

bool Compressor::Flush(Bzip2CompressJob &job)
{
    std::vector<uint8_t> &bytes = writer_.Bytes();
    bool ok = bytes.empty() || job.write(bytes.data(), bytes.size());
    bytes.clear();
    return ok;
}

void Compressor::JoinDone()
{
    while (work_.FrontDone()) {
        JoinFront();
    }
}

void Compressor::JoinFront()
{
    std::unique_ptr<Piece> piece = work_.PopFront();
    {
        std::lock_guard<std::mutex> lock(budget_mutex_);
        held_ -= held_bytes(*piece);
        joined_ = piece->seq + 1;
    }
    budget_.notify_all();
    if (progress_ && piece->to > piece->from) {
        progress_(piece->to - piece->from);
    }

    Bzip2CompressJob &job = jobs_[piece->job];
    if (piece->first) {
        writer_ = Bzip2BitWriter();
        writer_.Put(static_cast<uint64_t>('B') << 24 | static_cast<uint64_t>('Z') << 16 |
                        static_cast<uint64_t>('h') << 8 | static_cast<uint64_t>('0' + kBzip2Level),
                    kBzip2HeaderBits);
        combined_ = 0;
    }
    if (job.status == kBzip2JobOk && piece->status != kBzip2JobOk) {
        job.status = piece->status;
        job.error_number = piece->error_number;
    }
    if (job.status == kBzip2JobOk) {
        for (const Block &block : piece->blocks) {
            writer_.Append(block.stream.data(), block.stream.size(), kBzip2HeaderBits, block.bits);
            combined_ = bzip2_combine_crc(combined_, block.crc);
            if (writer_.Bytes().size() >= kFlushBytes && !Flush(job)) {
                job.status = kBzip2OutputFailed;
                break;
            }
        }
    }
    if (!piece->last) {
        return;
    }
    if (job.status == kBzip2JobOk) {
        writer_.Put(kBzip2EndMagic, kBzip2MagicBits);
        writer_.Put(combined_, kBzip2CrcBits);
        writer_.Pad();
        if (!Flush(job)) {
            job.status = kBzip2OutputFailed;
        }
    }
    writer_ = Bzip2BitWriter();
    if (job.finish && !job.finish() && job.status == kBzip2JobOk) {
        job.status = kBzip2OutputFailed;
    }
    // Every piece of the job is done with its input now.
    while (!open_fds_.empty() && open_fds_.front().first <= piece->job) {
        close(open_fds_.front().second);
        open_fds_.pop_front();
    }
}

void Compressor::Cut(size_t index)
{
    Bzip2CompressJob &job = jobs_[index];
    data_ = nullptr;
    fd_ = -1;
    uint64_t size = job.size;
    if (!job.path.empty()) {
        fd_ = open(job.path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd_ < 0 || fstat(fd_, &st) != 0) {
            job.status = kBzip2InputFailed;
            job.error_number = errno;
            if (fd_ >= 0) {
                close(fd_);
            }
            fd_ = -1;
            // An empty last piece, so that the job is still finished.
            Queue(index, 0, 0, true, true);
            return;
        }
        open_fds_.emplace_back(index, fd_);
        size = static_cast<uint64_t>(st.st_size);
    } else {
        data_ = job.data;
    }

    Bzip2PieceCutter cutter(kBzip2PieceLimit);
    std::vector<uint64_t> ends;
    for (uint64_t e : job.block_ends) {
        if (e > 0 && e < size && (ends.empty() || e > ends.back())) {
            ends.push_back(e);
        }
    }
    ends.push_back(size);
    uint64_t start = 0;
    bool first = true;
    std::vector<uint64_t> cuts;
    std::vector<uint8_t> buffer;
    uint64_t at = 0;
    for (uint64_t end : ends) {
        while (at < end && job.status == kBzip2JobOk) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(kReadChunk, end - at));
            const uint8_t *bytes = data_ ? data_ + at : nullptr;
            if (!bytes) {
                buffer.resize(n);
                ssize_t got;
                do {
                    got = pread(fd_, buffer.data(), n, static_cast<off_t>(at));
                } while (got < 0 && errno == EINTR);
                if (got <= 0) {
                    job.status = kBzip2InputFailed;
                    job.error_number = got < 0 ? errno : EIO;
                    break;
                }
                n = static_cast<size_t>(got);
                bytes = buffer.data();
            }
            cutter.Feed(bytes, n, at, &cuts);
            at += n;
            for (uint64_t cut : cuts) {
                Queue(index, start, cut, first, false);
                start = cut;
                first = false;
            }
            cuts.clear();
        }
        if (job.status != kBzip2JobOk) {
            break;
        }
        if (end < size) {
            cutter.Restart();
            if (end > start) {
                Queue(index, start, end, first, false);
                start = end;
                first = false;
            }
        }
    }
    // The last piece, empty when the input ends at a cut, ends the stream.
    Queue(index, job.status == kBzip2JobOk ? start : size, size, first, true);
}

void Compressor::Run()
{
    for (size_t i = 0; i < jobs_.size(); i++) {
        jobs_[i].status = kBzip2JobOk;
        jobs_[i].error_number = 0;
        Cut(i);
    }
    while (work_.Size() > 0) {
        JoinFront();
    }
}

} // namespace

bool bzip2_compress_jobs(std::vector<Bzip2CompressJob> &jobs, unsigned threads,
                         const std::function<void(uint64_t)> &progress)
{
    {
        Compressor compressor(jobs, threads, progress);
        compressor.Run();
    }
    return std::all_of(jobs.begin(), jobs.end(),
                       [](const Bzip2CompressJob &j) { return j.status == kBzip2JobOk; });
}
