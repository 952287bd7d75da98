#include "bzip2/block_decompress.h"

#include <bzlib.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "bzip2/ordered_work.h"
#include "bzip2/stream_format.h"

namespace
{

constexpr size_t kReadChunk = size_t(1) << 20;
constexpr size_t kOutputPiece = size_t(256) << 10;
// A block's output beyond this is not held but only checked; the writing
// thread decodes such a block again when its turn comes. Only blocks of
// long runs get there (a block takes 900 kB before run-length coding).
constexpr size_t kHeldOutput = size_t(4) << 20;
constexpr size_t kWholeBuffer = 262144;

// Decoding threads alive in the process: streams decoded side by side start
// more only while fewer than their thread count are alive in all.
std::atomic<unsigned> g_workers{0};

enum class Outcome {
    kOk,        // the block ends exactly where the next magic starts
    kOkNotHeld, // the same, its output too large to hold
    kBroken,    // the block fails with its own bits alone: the stream is corrupt
    kNoEnd,     // the block does not end at the next magic
};

struct Segment {
    uint64_t start = 0;     // the bit its magic starts at
    uint64_t next = 0;      // the bit the next magic starts at
    bool end = false;       // an end magic: where the stream may end, nothing to decode
    uint32_t crc = 0;       // the block's own CRC, as stored
    uint64_t own_bytes = 0; // leading bytes of `wrapped` holding only the header and the block
    std::vector<uint8_t> wrapped; // the block as a stream of its own
    Outcome outcome = Outcome::kNoEnd;
    std::vector<std::vector<char>> output;
};

// Decodes a block wrapped as a stream of its own. Its output is held (up to
// kHeldOutput; beyond that it is dropped and only the outcome kept) or, with
// a sink, handed over as it comes; a sink that stops sets *sink_status.
// The stream is the header, the block's bits, the end magic and the block's
// CRC as the combined CRC: it ends with its last byte only when the block
// ends exactly where its bits do (the end magic cannot match itself shifted).
Outcome decode_wrapped(const Segment &segment, std::vector<std::vector<char>> *held,
                       const Bzip2Sink *sink, int *sink_status)
{
    bz_stream strm = {};
    bzip2_map_large_tables(&strm);
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK)
        return Outcome::kNoEnd;
    strm.next_in = reinterpret_cast<char *>(const_cast<uint8_t *>(segment.wrapped.data()));
    strm.avail_in = unsigned(segment.wrapped.size());
    size_t held_size = 0;
    bool dropped = false;
    std::vector<char> piece;
    Outcome outcome;
    for (;;) {
        if (piece.size() != kOutputPiece)
            piece.resize(kOutputPiece);
        strm.next_out = piece.data();
        strm.avail_out = unsigned(piece.size());
        int ret = BZ2_bzDecompress(&strm);
        size_t produced = piece.size() - strm.avail_out;
        if (produced > 0) {
            if (sink) {
                if ((*sink_status = (*sink)(piece.data(), produced)) != 0) {
                    outcome = Outcome::kOk;
                    break;
                }
            } else if (!dropped && held_size + produced <= kHeldOutput) {
                piece.resize(produced);
                held->push_back(std::move(piece));
                piece = {};
                held_size += produced;
            } else {
                dropped = true;
                held->clear();
            }
        }
        if (ret == BZ_STREAM_END) {
            if (strm.avail_in != 0)
                outcome = Outcome::kNoEnd;
            else
                outcome = dropped ? Outcome::kOkNotHeld : Outcome::kOk;
            break;
        }
        if (ret != BZ_OK) {
            // libbz2 takes input a byte at a time as it needs bits: a failure
            // before it took any byte past the block's own is the block's.
            outcome = strm.total_in_lo32 <= segment.own_bytes ? Outcome::kBroken : Outcome::kNoEnd;
            break;
        }
        if (produced == 0 && strm.avail_in == 0) {
            outcome = Outcome::kNoEnd;
            break;
        }
    }
    BZ2_bzDecompressEnd(&strm);
    return outcome;
}

class BlockDecoder
{
  public:
    BlockDecoder(uint64_t stored_size, const Bzip2Reader &read, const Bzip2Sink &write,
                 unsigned threads)
        : size_(stored_size), read_(read), write_(write),
          window_(size_t(std::max(threads, 1u)) + 2),
          work_(threads, &g_workers, [](Segment &segment) {
              segment.outcome = decode_wrapped(segment, &segment.output, nullptr, nullptr);
          })
    {
    }
    BlockDecoder(const BlockDecoder &) = delete;
    BlockDecoder &operator=(const BlockDecoder &) = delete;

    int Run();

  private:
    // Reads and scans the next chunk, cutting the segments it closes; false
    // once nothing more is read.
    bool ReadMore();
    void Cut(uint64_t start, uint64_t next);
    void Queue(std::unique_ptr<Segment> segment);
    bool ReadExact(uint64_t offset, uint8_t *buffer, size_t size);
    int Finish(uint64_t end_magic, uint32_t combined);
    // The stream in one piece after all, without the bytes already written.
    int Whole();

    const uint64_t size_;
    const Bzip2Reader &read_;
    const Bzip2Sink &write_;
    const size_t window_; // block segments queued at most

    int level_ = 0;
    uint64_t max_block_bits_ = 0;
    // Stored bytes from buffer_base_ on that may still go into a segment.
    std::vector<uint8_t> buffer_;
    uint64_t buffer_base_ = 0;
    uint64_t read_pos_ = 0;
    uint64_t scan_from_ = kBzip2HeaderBits;
    bool open_ = false; // a block magic at open_bit_ waits for the next magic
    uint64_t open_bit_ = 0;
    bool input_done_ = false;
    uint64_t written_ = 0;

    size_t blocks_queued_ = 0;
    // Segments in order, from the next one the stream goes on with.
    OrderedWork<Segment> work_;
};

bool BlockDecoder::ReadExact(uint64_t offset, uint8_t *buffer, size_t size)
{
    while (size > 0) {
        long got = read_(offset, reinterpret_cast<char *>(buffer), size);
        if (got <= 0)
            return false;
        offset += uint64_t(got);
        buffer += got;
        size -= size_t(got);
    }
    return true;
}

void BlockDecoder::Queue(std::unique_ptr<Segment> segment)
{
    bool block = !segment->end;
    blocks_queued_ += block;
    work_.Push(std::move(segment), block);
}

void BlockDecoder::Cut(uint64_t start, uint64_t next)
{
    uint64_t bits = next - start;
    if (bits > max_block_bits_) {
        // Not a block libbz2 makes; the whole-stream path decides.
        input_done_ = true;
        return;
    }
    auto segment = std::make_unique<Segment>();
    segment->start = start;
    segment->next = next;
    uint64_t at = start - buffer_base_ * 8;
    segment->crc = uint32_t(
        bzip2_get_bits(buffer_.data(), buffer_.size(), at + kBzip2MagicBits, kBzip2CrcBits));
    Bzip2BitWriter w;
    w.Put(uint64_t('B') << 24 | uint64_t('Z') << 16 | uint64_t('h') << 8 | uint64_t('0' + level_),
          kBzip2HeaderBits);
    w.Append(buffer_.data(), buffer_.size(), at, bits);
    segment->own_bytes = w.Bytes().size();
    w.Put(kBzip2EndMagic, kBzip2MagicBits);
    w.Put(segment->crc, kBzip2CrcBits);
    w.Pad();
    segment->wrapped = std::move(w.Bytes());
    Queue(std::move(segment));
}

bool BlockDecoder::ReadMore()
{
    if (input_done_)
        return false;
    if (read_pos_ >= size_) {
        input_done_ = true;
        return false;
    }
    size_t want = size_t(std::min<uint64_t>(kReadChunk, size_ - read_pos_));
    size_t at = buffer_.size();
    buffer_.resize(at + want);
    long got = read_(read_pos_, reinterpret_cast<char *>(buffer_.data() + at), want);
    if (got <= 0) {
        // What cannot be read may lie past the stream's end; the whole-stream
        // path, reading in order, tells.
        buffer_.resize(at);
        input_done_ = true;
        return false;
    }
    buffer_.resize(at + size_t(got));
    read_pos_ += uint64_t(got);

    std::vector<Bzip2Magic> found;
    const uint64_t base = buffer_base_ * 8;
    scan_from_ =
        base + bzip2_find_magics(buffer_.data(), buffer_.size(), scan_from_ - base, base, &found);
    for (const Bzip2Magic &m : found) {
        if (open_) {
            Cut(open_bit_, m.bit);
            if (input_done_)
                return false;
        }
        open_ = !m.end;
        open_bit_ = m.bit;
        if (m.end) {
            auto segment = std::make_unique<Segment>();
            segment->start = m.bit;
            segment->end = true;
            Queue(std::move(segment));
        }
    }
    if (open_ && read_pos_ * 8 - open_bit_ > max_block_bits_ + kBzip2MagicBits) {
        input_done_ = true;
        return false;
    }
    // Bytes before the open block, or before where the search goes on, are done with.
    uint64_t keep = (open_ ? std::min(open_bit_, scan_from_) : scan_from_) / 8;
    if (keep > buffer_base_ + kReadChunk) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + ptrdiff_t(keep - buffer_base_));
        buffer_base_ = keep;
    }
    return true;
}

int BlockDecoder::Finish(uint64_t end_magic, uint32_t combined)
{
    uint64_t crc_bit = end_magic + kBzip2MagicBits;
    if (crc_bit + kBzip2CrcBits > size_ * 8)
        return Whole();
    uint8_t bytes[5] = {};
    uint64_t first = crc_bit / 8;
    size_t count = size_t(std::min<uint64_t>(5, size_ - first));
    if (!ReadExact(first, bytes, count))
        return Whole();
    uint32_t stored = uint32_t(bzip2_get_bits(bytes, count, crc_bit & 7, kBzip2CrcBits));
    return stored == combined ? 0 : kBzip2DataError;
}

int BlockDecoder::Whole()
{
    work_.Stop();
    std::vector<char> input(kWholeBuffer), output(kWholeBuffer);
    return bzip2_decompress(size_, read_, write_, input.data(), input.size(), output.data(),
                            output.size(), written_);
}

int BlockDecoder::Run()
{
    uint8_t header[4];
    if (size_ < sizeof header || !ReadExact(0, header, sizeof header) ||
        (level_ = bzip2_header_level(header, sizeof header)) == 0)
        return Whole();
    max_block_bits_ = bzip2_max_block_bits(level_);

    const Bzip2Sink counted = [&](const char *data, size_t size) {
        int rv = write_(data, size);
        written_ += rv == 0 ? size : 0;
        return rv;
    };
    uint64_t at = kBzip2HeaderBits;
    uint32_t combined = 0;
    for (;;) {
        while (blocks_queued_ < window_ && ReadMore()) {
        }
        Segment *segment = work_.Front();
        if (!segment) {
            // The stream does not go on where it must: cut short, or a block
            // that is not followed by a magic.
            return Whole();
        }
        if (segment->start != at) {
            // Something else than a magic right after the header.
            return Whole();
        }
        if (segment->end)
            return Finish(at, combined);
        std::unique_ptr<Segment> taken = work_.PopFront();
        blocks_queued_--;

        switch (taken->outcome) {
        case Outcome::kOk:
            for (const std::vector<char> &piece : taken->output) {
                if (int rv = counted(piece.data(), piece.size()); rv != 0)
                    return rv;
            }
            break;
        case Outcome::kOkNotHeld: {
            int status = 0;
            Outcome again = decode_wrapped(*taken, nullptr, &counted, &status);
            if (status != 0)
                return status;
            if (again != Outcome::kOk)
                return Whole();
            break;
        }
        case Outcome::kBroken:
            return kBzip2DataError;
        default:
            // A magic inside the block's data: not a boundary.
            return Whole();
        }
        combined = bzip2_combine_crc(combined, taken->crc);
        at = taken->next;
    }
}

} // namespace

int bzip2_decompress(uint64_t stored_size, const Bzip2Reader &read, const Bzip2Sink &write,
                     char *input, size_t input_size, char *output, size_t output_size,
                     uint64_t skip)
{
    bz_stream strm = {};
    bzip2_map_large_tables(&strm);
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK)
        return kBzip2DataError;
    uint64_t consumed = 0;
    int rv;
    for (;;) {
        if (consumed < stored_size && strm.avail_in == 0) {
            size_t want = size_t(std::min<uint64_t>(input_size, stored_size - consumed));
            long got = read(consumed, input, want);
            if (got <= 0) {
                rv = kBzip2ReadFailed;
                break;
            }
            strm.next_in = input;
            strm.avail_in = unsigned(got);
            consumed += uint64_t(got);
        }

        strm.next_out = output;
        strm.avail_out = unsigned(output_size);
        int ret = BZ2_bzDecompress(&strm);
        if (ret != BZ_OK && ret != BZ_STREAM_END) {
            rv = kBzip2DataError;
            break;
        }

        size_t produced = output_size - strm.avail_out;
        size_t dropped = size_t(std::min<uint64_t>(skip, produced));
        skip -= dropped;
        if (produced > dropped && (rv = write(output + dropped, produced - dropped)) != 0)
            break;
        if (ret == BZ_STREAM_END) {
            rv = 0;
            break;
        }
        // Every stored byte is used up and the stream has not ended: it is
        // cut short, and further steps would produce nothing.
        if (produced == 0 && strm.avail_in == 0 && consumed == stored_size) {
            rv = kBzip2DataError;
            break;
        }
    }
    BZ2_bzDecompressEnd(&strm);
    return rv;
}

int bzip2_decompress_blocks(uint64_t stored_size, const Bzip2Reader &read, const Bzip2Sink &write,
                            unsigned threads)
{
    BlockDecoder decoder(stored_size, read, write, threads);
    return decoder.Run();
}

unsigned bzip2_thread_count()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return unsigned(std::max(CPU_COUNT(&set), 1));
}
