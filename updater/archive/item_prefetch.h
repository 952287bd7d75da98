#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "archive/item_decompress.h"
#include "archive/reader.h"
#include "bzip2/block_decompress.h"

// Decompresses archive items on other cores ahead of the one thread that
// writes them out, which takes them one by one in the order given: small
// items side by side, large ones block by block, every core going on to the
// next item's work as soon as it is free. Only the decompression moves: files
// are still created, written, backed up and rolled back by that thread, in
// its order. The items are read with pread on the archive's own open file, so
// what is decompressed is what was verified, and the file's stream position
// is left alone.
class ItemPrefetch
{
  public:
    // Output decompressed ahead of the writer and held at once, at the most;
    // besides, each decompressor holds the block it works on (see
    // Bzip2Pipeline: about 10 MiB each at the most for what libbz2 makes).
    static constexpr size_t kBudget = static_cast<size_t>(64) << 20;
    // A block's output (or a small item's) held at the most; one of longer
    // output is decompressed by the writer itself in its turn.
    static constexpr size_t kItemLimit = kBzip2HeldOutput;

    // Starts `threads` (at least one) decompressors on the items, in order.
    ItemPrefetch(const ArchiveFile *archive, std::vector<const ArchiveItem *> items,
                 unsigned threads);
    // Stops the decompressors and drops what was not taken.
    ~ItemPrefetch();
    ItemPrefetch(const ItemPrefetch &) = delete;
    ItemPrefetch &operator=(const ItemPrefetch &) = delete;

    // Decompresses the item into the sink on the calling thread, when it is
    // the next one or a later one in order (items passed over are dropped):
    // *status is then OK or the code the streaming extraction would give.
    // False when the item is not in the rest of the order; the caller then
    // extracts it itself.
    bool Take(const ArchiveItem *item, const OutputSink &write, int *status);

    // When `items` come in the rest of the order, in order, only they are
    // decompressed from here on and true is given; false changes nothing.
    bool Keep(const std::vector<const ArchiveItem *> &items);

  private:
    std::vector<const ArchiveItem *> items_;
    size_t taken_ = 0; // the first item not yet taken
    std::unique_ptr<Bzip2Pipeline> pipeline_;
};

// How many decompressors to start beside the writing thread: one for each
// core the process may run on, none when it may run on one only.
unsigned prefetch_thread_count();
