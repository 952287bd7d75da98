#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <vector>

#include "archive/item_prefetch.h"
#include "archive/reader.h"

// The updater's view of one archive: open it, extract bzip2-compressed items
// into files or open streams, check its product information. Results are
// status codes (status.h); FORMAT.md, section 1.5, says which.
class UpdateArchive
{
  public:
    // Size the class-wide buffers start with, and the size they fall back to
    // when that much memory is not available.
    static constexpr size_t kBufferSize = 262144;
    static constexpr size_t kFallbackBufferSize = 1024;

    UpdateArchive() = default;
    ~UpdateArchive();
    UpdateArchive(const UpdateArchive &) = delete;
    UpdateArchive &operator=(const UpdateArchive &) = delete;

    // Closes any open archive first. OK, READ_ERROR (cannot open, not an
    // archive) or ARCHIVE_MEMORY_ERROR.
    int Open(const char *path);
    // The same on a stream open for reading, which the object then owns
    // (closed at once when the open fails): what was checked through that
    // stream is what is read.
    int OpenStream(FILE *file);
    // Closes the archive and frees the buffers; harmless when closed.
    void Close();

    // Decompresses the item into a new file (the item's mode; an existing
    // file is truncated). OK, READ_ERROR, WRITE_ERROR, DECOMPRESS_ERROR or
    // EMPTY_ERROR.
    int ExtractToPath(const char *name, const char *destination);
    // Like ExtractToPath, but the destination is created anew: nothing may
    // be at that name, not even a symbolic link. *created tells whether the
    // file was made, so that only a file made here is removed again.
    int ExtractToNewFile(const char *name, const char *destination, bool *created);
    // Starts decompressing the named items on other cores, for the
    // ExtractToNewFile calls that will ask for them in this order; any
    // earlier such start is stopped. Without a spare core, nothing starts.
    void PrefetchItems(const std::vector<const char *> &names);
    // Starts decompressing every item on other cores, in the archive's
    // order, into memory only: for the time the caller checks the signatures
    // through the same open file. PrefetchItems goes on with it when its
    // names come in that order. Without a spare core, nothing starts.
    void PrefetchAll();
    // Stops the decompressors and drops what they made that was not taken.
    void StopPrefetch();
    // Decompresses the item into an open stream, which stays open and
    // unflushed. Same codes.
    int ExtractToStream(const char *name, FILE *stream);

    // OK, NO_ARCHIVE_ERROR, NO_PRODUCT_INFO_ERROR, CHANNEL_MISMATCH_ERROR or
    // VERSION_DOWNGRADE_ERROR. accepted_channels may be null or empty (any
    // channel); installed_version is required.
    int CheckProductInfo(const char *accepted_channels, const char *installed_version);

    // The open archive, or null.
    ArchiveFile *Archive() const { return archive_; }

    // Current sizes of the class-wide buffers (they may have fallen back).
    static size_t InputBufferSize() { return input_buffer_size_; }
    static size_t OutputBufferSize() { return output_buffer_size_; }

    // Lets tests make the buffer allocations fail; null restores malloc.
    static void SetBufferAllocatorForTesting(void *(*allocator)(size_t));

  private:
    // The item of that name in the open archive, or null (logged).
    const ArchiveItem *FindItem(const char *name) const;
    int ExtractToFile(const char *name, const char *destination, int flags, bool *created,
                      bool prefetched);
    int ExtractItem(const ArchiveItem *item, FILE *stream);

    ArchiveFile *archive_ = nullptr;
    std::unique_ptr<ItemPrefetch> prefetch_;

    // Class-wide, not per object: every UpdateArchive of the process shares
    // one pair, used by one extraction at a time on the thread that calls
    // it, and a size that fell back to kFallbackBufferSize stays lowered for
    // later opens. Allocated by Open, freed by Close.
    static char *input_buffer_;
    static size_t input_buffer_size_;
    static char *output_buffer_;
    static size_t output_buffer_size_;
};
