#include "archive/item_prefetch.h"

#include <algorithm>
#include <bzlib.h>
#include <cerrno>
#include <sched.h>
#include <unistd.h>

#include "status.h"

namespace
{

constexpr size_t kInputSize = 262144;
constexpr size_t kOutputStep = 262144;
// How far ahead of the writer the decompressors may run, per decompressor.
constexpr size_t kItemsAheadPerThread = 4;
constexpr unsigned kMaxThreads = 6;
// Decompress's own result for an item above kItemLimit.
constexpr int kTooLarge = -1;

} // namespace

unsigned prefetch_thread_count()
{
    cpu_set_t set;
    int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return unsigned(std::clamp(cores - 1, 0, int(kMaxThreads)));
}

ItemPrefetch::ItemPrefetch(const ArchiveFile *archive, std::vector<const ArchiveItem *> items,
                           unsigned threads)
    : fd_(fileno(archive->file)), ahead_(kItemsAheadPerThread * std::max(threads, 1u))
{
    slots_.reserve(items.size());
    for (const ArchiveItem *item : items) {
        Slot slot;
        slot.item = item;
        slots_.push_back(std::move(slot));
    }
    for (unsigned i = 0; i < threads; i++) {
        threads_.emplace_back(&ItemPrefetch::Work, this);
    }
}

ItemPrefetch::~ItemPrefetch()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread &t : threads_) {
        t.join();
    }
}

void ItemPrefetch::Work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The writer's next item is always taken up; later ones only within
        // the look-ahead and the memory budget.
        changed_.wait(lock, [&] {
            return stopping_ || next_ >= slots_.size() || next_ == taken_ ||
                   (next_ < taken_ + ahead_ && held_ < kBudget);
        });
        if (stopping_ || next_ >= slots_.size()) {
            return;
        }
        size_t index = next_++;
        slots_[index].state = State::kWorking;
        const ArchiveItem *item = slots_[index].item;
        lock.unlock();

        std::vector<char> data;
        int status = Decompress(item, &data);

        lock.lock();
        Slot &slot = slots_[index];
        if (index < taken_) {
            // The writer has gone past it.
            slot.state = State::kDone;
            continue;
        }
        if (status == kTooLarge) {
            slot.state = State::kTooLarge;
        } else {
            slot.state = State::kDone;
            slot.status = status;
            held_ += data.size();
            slot.data = std::move(data);
        }
        changed_.notify_all();
    }
}

int ItemPrefetch::Decompress(const ArchiveItem *item, std::vector<char> *data)
{
    if (item->length < 0) {
        return READ_ERROR;
    }
    const uint32_t length = uint32_t(item->length);
    if (length == 0) {
        return EMPTY_ERROR;
    }
    bz_stream strm = {};
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) {
        return DECOMPRESS_ERROR;
    }
    std::vector<char> input(std::min<size_t>(kInputSize, length));
    uint32_t consumed = 0;
    size_t produced = 0;
    int rv;
    for (;;) {
        if (consumed < length && strm.avail_in == 0) {
            size_t wanted = std::min<size_t>(input.size(), length - consumed);
            ssize_t got;
            do {
                got = pread(fd_, input.data(), wanted, off_t(item->offset) + off_t(consumed));
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {
                rv = READ_ERROR;
                break;
            }
            strm.next_in = input.data();
            strm.avail_in = unsigned(got);
            consumed += uint32_t(got);
        }
        if (produced == data->size()) {
            if (produced >= kItemLimit) {
                rv = kTooLarge;
                break;
            }
            data->resize(std::min(kItemLimit, produced + std::max(kOutputStep, produced)));
        }
        strm.next_out = data->data() + produced;
        strm.avail_out = unsigned(data->size() - produced);
        int ret = BZ2_bzDecompress(&strm);
        if (ret != BZ_OK && ret != BZ_STREAM_END) {
            rv = DECOMPRESS_ERROR;
            break;
        }
        size_t step = data->size() - produced - strm.avail_out;
        produced += step;
        if (ret == BZ_STREAM_END) {
            rv = OK;
            break;
        }
        // Every stored byte is used up and the stream has not ended: the
        // item is cut short.
        if (step == 0 && strm.avail_in == 0 && consumed == length) {
            rv = DECOMPRESS_ERROR;
            break;
        }
    }
    BZ2_bzDecompressEnd(&strm);
    data->resize(produced);
    return rv;
}

bool ItemPrefetch::Take(const ArchiveItem *item, std::vector<char> *data, int *status)
{
    std::unique_lock<std::mutex> lock(mutex_);
    size_t index = taken_;
    while (index < slots_.size() && slots_[index].item != item) {
        index++;
    }
    if (index == slots_.size()) {
        return false;
    }
    // Items passed over are not asked for any more.
    for (size_t i = taken_; i < index; i++) {
        held_ -= slots_[i].data.size();
        std::vector<char>().swap(slots_[i].data);
    }
    taken_ = index;
    next_ = std::max(next_, index);
    changed_.notify_all();

    Slot &slot = slots_[index];
    changed_.wait(lock, [&] { return slot.state == State::kDone || slot.state == State::kTooLarge; });
    taken_ = index + 1;
    bool have = slot.state == State::kDone;
    if (have) {
        held_ -= slot.data.size();
        *data = std::move(slot.data);
        *status = slot.status;
    }
    changed_.notify_all();
    return have;
}
