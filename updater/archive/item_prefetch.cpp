#include "archive/item_prefetch.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "archive/item_decompress.h"
#include "bzip2/block_decompress.h"
#include "status.h"

namespace
{

constexpr size_t kBufferSize = 262144;
// How far ahead of the writer the decompressors may run, per decompressor.
constexpr size_t kItemsAheadPerThread = 4;
// Decompress's own result for an item given up: above kItemLimit, or the
// decompressors are stopping.
constexpr int kGivenUp = -1;

} // namespace

unsigned prefetch_thread_count()
{
    // The writing thread mostly waits for the next item; on one core it
    // decompresses every item itself.
    unsigned cores = bzip2_thread_count();
    return cores > 1 ? cores : 0;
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
        // the look-ahead and the memory budget. An item that goes block by
        // block has every core already: one at a time, so that no more than
        // one such item is held half done.
        changed_.wait(lock, [&] {
            if (stopping_ || next_ >= slots_.size())
                return true;
            if (large_working_ && uint32_t(slots_[next_].item->length) > kParallelItemSize)
                return false;
            return next_ == taken_ || (next_ < taken_ + ahead_ && held_ < kBudget);
        });
        if (stopping_ || next_ >= slots_.size()) {
            return;
        }
        size_t index = next_++;
        slots_[index].state = State::kWorking;
        const ArchiveItem *item = slots_[index].item;
        const bool large = uint32_t(item->length) > kParallelItemSize;
        large_working_ = large_working_ || large;
        lock.unlock();

        ItemData data;
        int status = Decompress(item, &data);

        lock.lock();
        if (large)
            large_working_ = false;
        Slot &slot = slots_[index];
        if (index < taken_) {
            // The writer has gone past it.
            slot.state = State::kDone;
            changed_.notify_all();
            continue;
        }
        if (status == kGivenUp) {
            slot.state = State::kTooLarge;
        } else {
            slot.state = State::kDone;
            slot.status = status;
            held_ += data.size;
            slot.data = std::move(data);
        }
        changed_.notify_all();
    }
}

int ItemPrefetch::Decompress(const ArchiveItem *item, ItemData *data)
{
    std::vector<char> input(kBufferSize), output(kBufferSize);
    return decompress_item(
        item, input.data(), input.size(), output.data(), output.size(),
        [&](uint32_t offset, char *buffer, uint32_t size) {
            size_t wanted = std::min<size_t>(size, uint32_t(item->length) - offset);
            ssize_t got;
            do {
                got = pread(fd_, buffer, wanted, off_t(item->offset) + off_t(offset));
            } while (got < 0 && errno == EINTR);
            return int(got);
        },
        [&](const char *bytes, size_t size) {
            if (data->size + size > kItemLimit || stopping_.load())
                return kGivenUp;
            data->pieces.emplace_back(bytes, bytes + size);
            data->size += size;
            return int(OK);
        });
}

bool ItemPrefetch::Take(const ArchiveItem *item, ItemData *data, int *status)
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
        held_ -= slots_[i].data.size;
        slots_[i].data = ItemData();
    }
    taken_ = index;
    next_ = std::max(next_, index);
    changed_.notify_all();

    Slot &slot = slots_[index];
    changed_.wait(lock,
                  [&] { return slot.state == State::kDone || slot.state == State::kTooLarge; });
    taken_ = index + 1;
    bool have = slot.state == State::kDone;
    if (have) {
        held_ -= slot.data.size;
        *data = std::move(slot.data);
        *status = slot.status;
    }
    changed_.notify_all();
    return have;
}
