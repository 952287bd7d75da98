#include "bzip2/block_decompress.h"

#include <bzlib.h>
#include <cassert>
#include <sched.h>

#include <algorithm>
#include <atomic>

#include "bzip2/stream_format.h"

namespace
{

constexpr size_t kReadChunk = static_cast<size_t>(1) << 20;
constexpr size_t kOutputPiece = static_cast<size_t>(256) << 10;
constexpr size_t kWholeBuffer = 262144;
// What a sink gives to stop a stream decoded in one piece whose output is
// too long to hold.
constexpr int kTooLong = 1;
// Output a stream decoded alone holds ahead of its taker.
constexpr size_t kBlocksAhead = static_cast<size_t>(8) << 20;

// Decoding threads alive in the process: pipelines side by side start more
// only while fewer than their thread count are alive in all.
std::atomic<unsigned> g_workers{0};

enum class Outcome {
    kOk,        // the block ends exactly where the next magic starts
    kOkNotHeld, // the same, its output too large to hold
    kBroken,    // the block fails with its own bits alone: the stream is corrupt
    kNoEnd,     // the block does not end at the next magic, or cannot be read
};

// A block wrapped as a stream of its own: the header, the block's bits, the
// end magic and the block's CRC as the combined CRC.
struct Wrapped {
    std::vector<uint8_t> bytes;
    uint64_t own_bytes = 0; // leading bytes holding only the header and the block
};

bool read_exact(const Bzip2Reader &read, uint64_t offset, uint8_t *buffer, size_t size)
{
    while (size > 0) {
        long got = read(offset, reinterpret_cast<char *>(buffer), size);
        if (got <= 0) {
            return false;
        }
        offset += static_cast<uint64_t>(got);
        buffer += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// Decodes a wrapped block. Its output is held (up to kBzip2HeldOutput;
// beyond that it is dropped and only the outcome kept) or, with a sink,
// handed over as it comes; a sink that stops sets *sink_status. The stream
// ends with its last byte only when the block ends exactly where its bits do
// (the end magic cannot match itself shifted). Once *cancel (optional) is
// set, the decoding stops as if the block did not end.
Outcome decode_wrapped(const Wrapped &wrapped, std::vector<std::vector<char>> *held,
                       size_t *held_size, const Bzip2Sink *sink, int *sink_status,
                       const std::atomic<bool> *cancel = nullptr)
{
    bz_stream strm = {};
    bzip2_map_large_tables(&strm);
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) {
        return Outcome::kNoEnd;
    }
    strm.next_in = reinterpret_cast<char *>(const_cast<uint8_t *>(wrapped.bytes.data()));
    strm.avail_in = static_cast<unsigned>(wrapped.bytes.size());
    bool dropped = false;
    // Held output is copied out in pieces of the size it came in, so that
    // what a block holds is what it produced.
    thread_local std::vector<char> piece(kOutputPiece);
    Outcome outcome;
    for (;;) {
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            outcome = Outcome::kNoEnd;
            break;
        }
        strm.next_out = piece.data();
        strm.avail_out = static_cast<unsigned>(piece.size());
        int ret = BZ2_bzDecompress(&strm);
        size_t produced = piece.size() - strm.avail_out;
        if (produced > 0) {
            if (sink) {
                if ((*sink_status = (*sink)(piece.data(), produced)) != 0) {
                    outcome = Outcome::kOk;
                    break;
                }
            } else if (!dropped && *held_size + produced <= kBzip2HeldOutput) {
                held->emplace_back(piece.data(), piece.data() + produced);
                *held_size += produced;
            } else {
                dropped = true;
                held->clear();
                *held_size = 0;
            }
        }
        if (ret == BZ_STREAM_END) {
            if (strm.avail_in != 0) {
                outcome = Outcome::kNoEnd;
            } else {
                outcome = dropped ? Outcome::kOkNotHeld : Outcome::kOk;
            }
            break;
        }
        if (ret != BZ_OK) {
            // libbz2 takes input a byte at a time as it needs bits: a failure
            // before it took any byte past the block's own is the block's.
            outcome = strm.total_in_lo32 <= wrapped.own_bytes ? Outcome::kBroken : Outcome::kNoEnd;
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

} // namespace

namespace
{

// Where a block lies in its stream: the bits of its magic and of the next
// one, its CRC as stored and the stream's level.
struct BlockPlace {
    uint64_t start = 0, next = 0;
    uint32_t crc = 0;
    int level = 0;
};

// The block as a stream of its own, read anew.
bool wrap_block(const BlockPlace &unit, const Bzip2Input &input, Wrapped *wrapped)
{
    thread_local std::vector<uint8_t> bytes;
    uint64_t first = unit.start / 8;
    uint64_t last = std::min(input.stored_size, (unit.next + 7) / 8);
    bytes.resize(static_cast<size_t>(last - first));
    if (!read_exact(input.read, first, bytes.data(), bytes.size())) {
        return false;
    }
    Bzip2BitWriter w;
    w.Bytes().reserve(bytes.size() + 16);
    w.Put(static_cast<uint64_t>('B') << 24 | static_cast<uint64_t>('Z') << 16 |
              static_cast<uint64_t>('h') << 8 | static_cast<uint64_t>('0' + unit.level),
          kBzip2HeaderBits);
    w.Append(bytes.data(), bytes.size(), unit.start - first * 8, unit.next - unit.start);
    wrapped->own_bytes = w.Bytes().size();
    w.Put(kBzip2EndMagic, kBzip2MagicBits);
    w.Put(unit.crc, kBzip2CrcBits);
    w.Pad();
    wrapped->bytes = std::move(w.Bytes());
    return true;
}

} // namespace

enum class UnitKind { kWhole, kBlock, kEnd };
enum class UnitState { kWaiting, kWorking, kDone };

struct Bzip2Pipeline::Unit : BlockPlace {
    size_t stream = 0;
    UnitKind kind = UnitKind::kBlock;

    UnitState state = UnitState::kWaiting;
    Outcome outcome = Outcome::kNoEnd;
    int rv = 0; // a whole stream's result
    std::vector<std::vector<char>> output;
    size_t held = 0;

    // What it counts against the budget once finished: its output, and its
    // own keeping, so that many blocks of little output count too.
    size_t Cost() const { return held + sizeof(*this) + output.size() * sizeof(output[0]) + 64; }
};

struct Bzip2Pipeline::Stream {
    Bzip2Input input;
    // Units scanned and not yet taken, in order.
    std::deque<std::shared_ptr<Unit>> units;
    bool scanned = false; // no more units come
    bool dropped = false;
    // Set with `dropped`, for the threads decoding its units without the lock.
    std::atomic<bool> cancelled{false};

    // The scan, by one thread at a time: stored bytes from buffer_base on
    // that a block may still start in.
    bool started = false;
    int level = 0;
    uint64_t max_block_bits = 0;
    std::vector<uint8_t> buffer;
    uint64_t buffer_base = 0;
    uint64_t read_pos = 0;
    uint64_t scan_from = kBzip2HeaderBits;
    bool open = false; // a block magic at open_bit waits for the next magic
    uint64_t open_bit = 0;
};

Bzip2Pipeline::Bzip2Pipeline(std::vector<Bzip2Input> streams, unsigned threads, size_t budget)
    : threads_(std::max(threads, 1u)), budget_(budget),
      ahead_(4 * static_cast<size_t>(threads_) + 4)
{
    for (Bzip2Input &input : streams) {
        auto stream = std::make_unique<Stream>();
        stream->input = std::move(input);
        streams_.push_back(std::move(stream));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    StartThread();
}

Bzip2Pipeline::~Bzip2Pipeline()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread &t : workers_) {
        t.join();
    }
    g_workers -= static_cast<unsigned>(workers_.size());
}

void Bzip2Pipeline::StartThread()
{
    if (stopping_ || workers_.size() >= threads_ ||
        (!workers_.empty() && g_workers.load() >= threads_)) {
        return;
    }
    g_workers++;
    workers_.emplace_back(&Bzip2Pipeline::Work, this);
}

void Bzip2Pipeline::Decode(Unit &unit, const Stream &stream)
{
    if (unit.kind == UnitKind::kWhole) {
        thread_local std::vector<char> input(kWholeBuffer), output(kWholeBuffer);
        int rv = bzip2_decompress(
            stream.input.stored_size, stream.input.read,
            [&](const char *data, size_t size) {
                if (unit.held + size > kBzip2HeldOutput ||
                    stream.cancelled.load(std::memory_order_relaxed)) {
                    return kTooLong;
                }
                unit.output.emplace_back(data, data + size);
                unit.held += size;
                return 0;
            },
            input.data(), input.size(), output.data(), output.size());
        if (rv == kTooLong) {
            unit.output.clear();
            unit.held = 0;
            unit.outcome = Outcome::kOkNotHeld;
        } else {
            unit.outcome = Outcome::kOk;
            unit.rv = rv;
        }
        return;
    }
    Wrapped wrapped;
    if (!wrap_block(unit, stream.input, &wrapped)) {
        unit.outcome = Outcome::kNoEnd;
        return;
    }
    unit.outcome =
        decode_wrapped(wrapped, &unit.output, &unit.held, nullptr, nullptr, &stream.cancelled);
}

void Bzip2Pipeline::Finished(Unit &unit)
{
    unit.state = UnitState::kDone;
    if (streams_[unit.stream]->dropped) {
        unit.output.clear();
        unit.held = 0;
    } else {
        held_ += unit.Cost();
    }
    done_.notify_all();
}

void Bzip2Pipeline::Work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopping_) {
            return;
        }
        if (!pending_.empty() && held_ < budget_) {
            std::shared_ptr<Unit> unit = pending_.front();
            pending_.pop_front();
            unit->state = UnitState::kWorking;
            if (!pending_.empty() && idle_ == 0) {
                StartThread();
            }
            const Stream &stream = *streams_[unit->stream];
            lock.unlock();
            Decode(*unit, stream);
            lock.lock();
            Finished(*unit);
            continue;
        }
        if (Scan(lock, false)) {
            continue;
        }
        idle_++;
        work_.wait(lock);
        idle_--;
    }
}

bool Bzip2Pipeline::ScanStep(Stream &s, size_t index, std::vector<std::shared_ptr<Unit>> *made)
{
    auto unit = [&](UnitKind kind, uint64_t start) {
        auto u = std::make_shared<Unit>();
        u->stream = index;
        u->kind = kind;
        u->start = start;
        u->level = s.level;
        made->push_back(u);
        return u.get();
    };
    if (!s.started) {
        s.started = true;
        if (s.input.stored_size <= kBzip2WholeStream) {
            unit(UnitKind::kWhole, 0);
            return true;
        }
        // Anything but a header leaves the stream without units: the taker
        // decodes it in one piece, which tells what is wrong.
        uint8_t header[4];
        if (!read_exact(s.input.read, 0, header, sizeof header) ||
            (s.level = bzip2_header_level(header, sizeof header)) == 0) {
            return true;
        }
        s.max_block_bits = bzip2_max_block_bits(s.level);
    }
    const uint64_t size = s.input.stored_size;
    if (s.read_pos >= size) {
        return true;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(kReadChunk, size - s.read_pos));
    size_t at = s.buffer.size();
    s.buffer.resize(at + want);
    long got = s.input.read(s.read_pos, reinterpret_cast<char *>(s.buffer.data() + at), want);
    if (got <= 0) {
        // What cannot be read may lie past the stream's end; the one-piece
        // decoder, reading in order, tells.
        s.buffer.resize(at);
        return true;
    }
    s.buffer.resize(at + static_cast<size_t>(got));
    s.read_pos += static_cast<uint64_t>(got);

    std::vector<Bzip2Magic> found;
    const uint64_t base = s.buffer_base * 8;
    s.scan_from = base + bzip2_find_magics(s.buffer.data(), s.buffer.size(), s.scan_from - base,
                                           base, &found);
    for (const Bzip2Magic &m : found) {
        if (!s.open && m.bit != kBzip2HeaderBits) {
            return true; // not what follows a header: the taker decodes in one piece
        }
        if (s.open) {
            if (m.bit - s.open_bit > s.max_block_bits) {
                return true; // not a block libbz2 makes
            }
            Unit *block = unit(UnitKind::kBlock, s.open_bit);
            block->next = m.bit;
            block->crc = static_cast<uint32_t>(bzip2_get_bits(s.buffer.data(), s.buffer.size(),
                                                              s.open_bit - base + kBzip2MagicBits,
                                                              kBzip2CrcBits));
        }
        if (m.end) {
            // The stream ends here, or, should this be a false magic, the
            // block before it fails; what follows is not looked at.
            unit(UnitKind::kEnd, m.bit);
            return true;
        }
        s.open = true;
        s.open_bit = m.bit;
    }
    if (s.open && s.read_pos * 8 - s.open_bit > s.max_block_bits + kBzip2MagicBits) {
        return true;
    }
    // Bytes before the open block, or before where the search goes on, are done with.
    uint64_t keep = (s.open ? std::min(s.open_bit, s.scan_from) : s.scan_from) / 8;
    if (keep > s.buffer_base + kReadChunk) {
        s.buffer.erase(s.buffer.begin(),
                       s.buffer.begin() + static_cast<ptrdiff_t>(keep - s.buffer_base));
        s.buffer_base = keep;
    }
    return false;
}

bool Bzip2Pipeline::Scan(std::unique_lock<std::mutex> &lock, bool needed)
{
    if (scanning_ || (!needed && (pending_.size() >= ahead_ || held_ >= budget_))) {
        return false;
    }
    while (scan_next_ < streams_.size() &&
           (streams_[scan_next_]->scanned || streams_[scan_next_]->dropped)) {
        Stream &skipped = *streams_[scan_next_];
        skipped.scanned = true;
        skipped.buffer = {};
        scan_next_++;
    }
    if (scan_next_ >= streams_.size()) {
        return false;
    }
    const size_t index = scan_next_;
    Stream &s = *streams_[index];
    scanning_ = true;
    lock.unlock();
    std::vector<std::shared_ptr<Unit>> made;
    bool finished = ScanStep(s, index, &made);
    lock.lock();
    scanning_ = false;
    if (!s.dropped) {
        for (std::shared_ptr<Unit> &u : made) {
            if (u->kind == UnitKind::kEnd) {
                u->state = UnitState::kDone;
            } else {
                pending_.push_back(u);
            }
            s.units.push_back(std::move(u));
        }
    }
    if (finished || s.dropped) {
        s.scanned = true;
        s.buffer = {};
    }
    if (!pending_.empty() && idle_ == 0) {
        StartThread();
    }
    work_.notify_all();
    done_.notify_all();
    return true;
}

void Bzip2Pipeline::DropStream(size_t index)
{
    Stream &s = *streams_[index];
    if (s.dropped) {
        return;
    }
    s.dropped = true;
    s.cancelled = true;
    // The end unit is done by the scan without being counted as held.
    for (const std::shared_ptr<Unit> &u : s.units) {
        if (u->state == UnitState::kDone && u->kind != UnitKind::kEnd) {
            assert(held_ >= u->Cost());
            held_ -= u->Cost();
        }
    }
    s.units.clear();
    pending_.erase(
        std::remove_if(pending_.begin(), pending_.end(),
                       [&](const std::shared_ptr<Unit> &u) { return u->stream == index; }),
        pending_.end());
}

void Bzip2Pipeline::Drop(size_t index, bool self)
{
    size_t end = std::min(self ? index + 1 : index, streams_.size());
    for (size_t i = first_live_; i < end; i++) {
        DropStream(i);
    }
    first_live_ = std::max(first_live_, index);
    work_.notify_all();
}

void Bzip2Pipeline::Skip(size_t index)
{
    std::lock_guard<std::mutex> lock(mutex_);
    DropStream(index);
    work_.notify_all();
}

int Bzip2Pipeline::Whole(size_t index, const Bzip2Sink &write, uint64_t skip)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Drop(index, true);
    }
    const Bzip2Input &input = streams_[index]->input;
    std::vector<char> in(kWholeBuffer), out(kWholeBuffer);
    return bzip2_decompress(input.stored_size, input.read, write, in.data(), in.size(), out.data(),
                            out.size(), skip);
}

int Bzip2Pipeline::Take(size_t index, const Bzip2Sink &write)
{
    std::unique_lock<std::mutex> lock(mutex_);
    Drop(index, false);
    Stream &s = *streams_[index];
    const Bzip2Input &input = s.input;

    uint64_t written = 0;
    const Bzip2Sink counted = [&](const char *data, size_t size) {
        int rv = write(data, size);
        written += rv == 0 ? size : 0;
        return rv;
    };
    uint64_t at = kBzip2HeaderBits;
    uint32_t combined = 0;
    for (;;) {
        while (s.units.empty() && !s.scanned) {
            if (!Scan(lock, true)) {
                done_.wait(lock);
            }
        }
        if (s.units.empty()) {
            // The stream does not go on where it must: cut short, or a block
            // that is not followed by a magic.
            lock.unlock();
            return Whole(index, write, written);
        }
        std::shared_ptr<Unit> unit = s.units.front();
        if (unit->kind != UnitKind::kWhole && unit->start != at) {
            // Something else than a magic right after the header.
            lock.unlock();
            return Whole(index, write, written);
        }
        if (unit->kind == UnitKind::kEnd) {
            lock.unlock();
            uint64_t crc_bit = at + kBzip2MagicBits;
            uint8_t bytes[5] = {};
            uint64_t first = crc_bit / 8;
            if (crc_bit + kBzip2CrcBits > input.stored_size * 8) {
                return Whole(index, write, written);
            }
            size_t count = static_cast<size_t>(std::min<uint64_t>(5, input.stored_size - first));
            if (!read_exact(input.read, first, bytes, count)) {
                return Whole(index, write, written);
            }
            uint32_t stored =
                static_cast<uint32_t>(bzip2_get_bits(bytes, count, crc_bit & 7, kBzip2CrcBits));
            return stored == combined ? 0 : kBzip2DataError;
        }
        if (unit->state == UnitState::kWaiting) {
            // What the taker waits for, it does itself.
            pending_.erase(std::find(pending_.begin(), pending_.end(), unit));
            unit->state = UnitState::kWorking;
            lock.unlock();
            Decode(*unit, s);
            lock.lock();
            Finished(*unit);
        }
        while (unit->state != UnitState::kDone) {
            done_.wait(lock);
        }
        s.units.pop_front();
        assert(held_ >= unit->Cost());
        held_ -= unit->Cost();
        work_.notify_all();
        lock.unlock();

        if (unit->kind == UnitKind::kWhole) {
            if (unit->outcome == Outcome::kOkNotHeld) {
                return Whole(index, write, 0);
            }
            for (const std::vector<char> &piece : unit->output) {
                if (int rv = write(piece.data(), piece.size()); rv != 0) {
                    return rv;
                }
            }
            return unit->rv;
        }
        switch (unit->outcome) {
        case Outcome::kOk:
            for (const std::vector<char> &piece : unit->output) {
                if (int rv = counted(piece.data(), piece.size()); rv != 0) {
                    return rv;
                }
            }
            break;
        case Outcome::kOkNotHeld: {
            Wrapped wrapped;
            int status = 0;
            if (!wrap_block(*unit, input, &wrapped) ||
                decode_wrapped(wrapped, nullptr, nullptr, &counted, &status) != Outcome::kOk) {
                return Whole(index, write, written);
            }
            if (status != 0) {
                return status;
            }
            break;
        }
        case Outcome::kBroken:
            return kBzip2DataError;
        default:
            // A magic inside the block's data, not a boundary; or a read failure.
            return Whole(index, write, written);
        }
        combined = bzip2_combine_crc(combined, unit->crc);
        at = unit->next;
        lock.lock();
    }
}

int bzip2_decompress(uint64_t stored_size, const Bzip2Reader &read, const Bzip2Sink &write,
                     char *input, size_t input_size, char *output, size_t output_size,
                     uint64_t skip)
{
    bz_stream strm = {};
    bzip2_map_large_tables(&strm);
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) {
        return kBzip2DataError;
    }
    uint64_t consumed = 0;
    int rv;
    for (;;) {
        if (consumed < stored_size && strm.avail_in == 0) {
            size_t want =
                static_cast<size_t>(std::min<uint64_t>(input_size, stored_size - consumed));
            long got = read(consumed, input, want);
            if (got <= 0) {
                rv = kBzip2ReadFailed;
                break;
            }
            strm.next_in = input;
            strm.avail_in = static_cast<unsigned>(got);
            consumed += static_cast<uint64_t>(got);
        }

        strm.next_out = output;
        strm.avail_out = static_cast<unsigned>(output_size);
        int ret = BZ2_bzDecompress(&strm);
        if (ret != BZ_OK && ret != BZ_STREAM_END) {
            rv = kBzip2DataError;
            break;
        }

        size_t produced = output_size - strm.avail_out;
        size_t dropped = static_cast<size_t>(std::min<uint64_t>(skip, produced));
        skip -= dropped;
        if (produced > dropped && (rv = write(output + dropped, produced - dropped)) != 0) {
            break;
        }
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
    std::vector<Bzip2Input> streams(1);
    streams[0].stored_size = stored_size;
    streams[0].read = read;
    Bzip2Pipeline pipeline(std::move(streams), threads, kBlocksAhead);
    return pipeline.Take(0, write);
}

unsigned bzip2_thread_count()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}
