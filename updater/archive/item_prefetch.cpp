/*
 * Gives each archive item its own bounded reader and hands them all to one pipeline, from which
 * the writer collects results by index. The position in items_ is also the stream's index in the
 * pipeline, so the two lists must stay in step. taken_ only moves forward, and both Take and Keep
 * search from it. The archive's file must stay open as long as the pipeline may read.
 */
#include "archive/item_prefetch.h"

#include <cerrno>
#include <unistd.h>

#include "bzip2/block_decompress.h"
#include "status.h"

unsigned prefetch_thread_count()
{
    // The writing thread mostly waits for the next item; on one core it
    // decompresses every item itself.
    unsigned cores = bzip2_thread_count();
    return cores > 1 ? cores : 0;
}

ItemPrefetch::ItemPrefetch(const ArchiveFile *archive, std::vector<const ArchiveItem *> items,
                           unsigned threads)
    : items_(std::move(items))
{
    const int fd = fileno(archive->file);
    std::vector<Bzip2Input> streams;
    for (const ArchiveItem *item : items_) {
        Bzip2Input input;
        // An item of zero or negative length still gets a stream, of size 0, so that later indexes
        // match.
        const uint64_t length = item->length > 0 ? static_cast<uint64_t>(item->length) : 0;
        input.stored_size = length;
        const off_t base = static_cast<off_t>(item->offset);
        input.read = [fd, base, length](uint64_t offset, char *buffer, size_t size) {
            size_t wanted = static_cast<size_t>(std::min<uint64_t>(size, length - offset));
            ssize_t got;
            do {
                got = pread(fd, buffer, wanted, base + static_cast<off_t>(offset));
            } while (got < 0 && errno == EINTR);
            return static_cast<long>(got);
        };
        streams.push_back(std::move(input));
    }
    pipeline_ = std::make_unique<Bzip2Pipeline>(std::move(streams), threads, kBudget);
}

ItemPrefetch::~ItemPrefetch() = default;

bool ItemPrefetch::Take(const ArchiveItem *item, const OutputSink &write, int *status)
{
    size_t index = taken_;
    while (index < items_.size() && items_[index] != item) {
        index++;
    }
    if (index == items_.size()) {
        return false;
    }
    // With the order A, B, C, taking C first sets this to 3; a later request for B then gives
    // false.
    taken_ = index + 1;
    if (item->length <= 0) {
        *status = item->length < 0 ? READ_ERROR : EMPTY_ERROR;
        return true;
    }
    *status = item_status(pipeline_->Take(index, write));
    return true;
}

bool ItemPrefetch::Keep(const std::vector<const ArchiveItem *> &items)
{
    // Matches are only marked here and skipping waits until all are found, so a false return
    // leaves the pipeline untouched. With B, C, D left and B, D asked for, only C is skipped.
    std::vector<bool> kept(items_.size(), false);
    size_t at = taken_;
    for (const ArchiveItem *item : items) {
        while (at < items_.size() && items_[at] != item) {
            at++;
        }
        if (at == items_.size()) {
            return false;
        }
        kept[at++] = true;
    }
    for (size_t i = taken_; i < items_.size(); i++) {
        if (!kept[i]) {
            pipeline_->Skip(i);
        }
    }
    return true;
}
