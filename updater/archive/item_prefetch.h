#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "archive/item_decompress.h"
#include "archive/reader.h"

// Decompresses archive items on other cores ahead of the one thread that
// writes them out, which takes them one by one in the order given. Only the
// decompression moves: files are still created, written, backed up and
// rolled back by that thread, in its order. The items are read with pread
// on the archive's own open file, so what is decompressed is what was
// verified, and the file's stream position is left alone.
// An item's decompressed bytes, in the pieces they came out in: no piece
// is ever copied to grow another.
struct ItemData {
    std::vector<std::vector<char>> pieces;
    size_t size = 0;
};

class ItemPrefetch
{
  public:
    // An item larger than this after decompression is left to the caller.
    static constexpr size_t kItemLimit = size_t(32) << 20;
    // Decompressed bytes held at once, beyond the items being decompressed.
    static constexpr size_t kBudget = size_t(64) << 20;
    // Items whose stored size is above this are not tried at all: the caller
    // decompresses them block by block on every core. Those above
    // kParallelItemSize are decompressed here block by block too.
    static constexpr uint32_t kStoredLimit = uint32_t(8) << 20;

    // Starts `threads` (at least one) decompressors on the items, in order.
    ItemPrefetch(const ArchiveFile *archive, std::vector<const ArchiveItem *> items,
                 unsigned threads);
    // Stops the decompressors and drops what was not taken.
    ~ItemPrefetch();
    ItemPrefetch(const ItemPrefetch &) = delete;
    ItemPrefetch &operator=(const ItemPrefetch &) = delete;

    // The item's decompressed bytes and status (OK or the code the streaming
    // extraction would give), when it is the next one or a later one in
    // order: items passed over are dropped. False when the item is not in
    // the rest of the order or too large; the caller then extracts it itself.
    bool Take(const ArchiveItem *item, ItemData *data, int *status);

  private:
    enum class State { kWaiting, kWorking, kDone, kTooLarge };
    struct Slot {
        const ArchiveItem *item = nullptr;
        State state = State::kWaiting;
        int status = 0;
        ItemData data;
    };

    void Work();
    int Decompress(const ArchiveItem *item, ItemData *data);

    const int fd_;
    // How far ahead of the writer the decompressors may run.
    const size_t ahead_;
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t next_ = 0;            // the first slot no decompressor has taken
    size_t taken_ = 0;           // the first slot the writer has not taken
    size_t held_ = 0;            // decompressed bytes in slots from taken_ on
    bool large_working_ = false; // an item above kParallelItemSize is being decompressed
    // Also read without the lock, to give up an item half done.
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

// How many decompressors to start beside the writing thread: one for each
// core the process may run on, none when it may run on one only.
unsigned prefetch_thread_count();
