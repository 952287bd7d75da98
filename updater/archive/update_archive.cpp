#include "archive/update_archive.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "archive/item_decompress.h"
#include "file_ops.h"
#include "status.h"

char *UpdateArchive::input_buffer_ = nullptr;
size_t UpdateArchive::input_buffer_size_ = UpdateArchive::kBufferSize;
char *UpdateArchive::output_buffer_ = nullptr;
size_t UpdateArchive::output_buffer_size_ = UpdateArchive::kBufferSize;

namespace
{

void *(*allocate_buffer)(size_t) = malloc;

// Allocates one class-wide buffer at its size, or at the fallback size
// (which then sticks) when that much is not available.
bool ensure_buffer(char *&buffer, size_t &size)
{
    if (buffer)
        return true;
    buffer = static_cast<char *>(allocate_buffer(size));
    if (!buffer) {
        size = UpdateArchive::kFallbackBufferSize;
        buffer = static_cast<char *>(allocate_buffer(size));
    }
    return buffer != nullptr;
}

} // namespace

void UpdateArchive::SetBufferAllocatorForTesting(void *(*allocator)(size_t))
{
    allocate_buffer = allocator ? allocator : malloc;
}

UpdateArchive::~UpdateArchive()
{
    Close();
}

int UpdateArchive::Open(const char *path)
{
    FILE *file = fopen(path, "rbe");
    if (!file) {
        // A missing file fails as an unreadable archive, after the buffers.
        if (archive_)
            Close();
        if (!ensure_buffer(input_buffer_, input_buffer_size_) ||
            !ensure_buffer(output_buffer_, output_buffer_size_))
            return ARCHIVE_MEMORY_ERROR;
        return READ_ERROR;
    }
    return OpenStream(file);
}

int UpdateArchive::OpenStream(FILE *file)
{
    if (archive_)
        Close();

    if (!ensure_buffer(input_buffer_, input_buffer_size_) ||
        !ensure_buffer(output_buffer_, output_buffer_size_)) {
        fclose(file);
        return ARCHIVE_MEMORY_ERROR;
    }

    archive_ = archive_open_stream(file);
    return archive_ ? OK : READ_ERROR;
}

void UpdateArchive::Close()
{
    // The decompressors read the archive's file.
    prefetch_.reset();
    if (archive_) {
        archive_close(archive_);
        archive_ = nullptr;
    }
    free(input_buffer_);
    input_buffer_ = nullptr;
    free(output_buffer_);
    output_buffer_ = nullptr;
}

int UpdateArchive::ExtractItem(const ArchiveItem *item, FILE *stream)
{
    if (item->length < 0)
        return READ_ERROR;
    // The buffers are shared by every object; another one may have closed them.
    if (!ensure_buffer(input_buffer_, input_buffer_size_) ||
        !ensure_buffer(output_buffer_, output_buffer_size_))
        return ARCHIVE_MEMORY_ERROR;

    return decompress_item(
        item, input_buffer_, input_buffer_size_, output_buffer_, output_buffer_size_,
        [&](uint32_t offset, char *buffer, uint32_t size) {
            return archive_read_item(archive_, item, offset, buffer, size);
        },
        [&](const char *data, size_t size) {
            return fwrite(data, 1, size, stream) == size ? OK : WRITE_ERROR;
        });
}

void UpdateArchive::PrefetchItems(const std::vector<const char *> &names)
{
    prefetch_.reset();
    unsigned threads = prefetch_thread_count();
    if (!archive_ || threads == 0)
        return;
    std::vector<const ArchiveItem *> items;
    for (const char *name : names) {
        const ArchiveItem *item = archive_find_item(archive_, name);
        if (item && item->length > 0 && uint32_t(item->length) <= ItemPrefetch::kStoredLimit)
            items.push_back(item);
    }
    // One item gains nothing from a second thread.
    if (items.size() < 2)
        return;
    unsigned count = std::min<unsigned>(threads, unsigned(items.size()));
    prefetch_ = std::make_unique<ItemPrefetch>(archive_, std::move(items), count);
}

void UpdateArchive::StopPrefetch()
{
    prefetch_.reset();
}

int UpdateArchive::ExtractToFile(const char *name, const char *destination, int flags,
                                 bool *created, bool prefetched)
{
    *created = false;
    if (!archive_)
        return READ_ERROR;
    const ArchiveItem *item = archive_find_item(archive_, name);
    if (!item)
        return READ_ERROR;

    ItemData data;
    int status = OK;
    bool ready = prefetched && prefetch_ && prefetch_->Take(item, &data, &status);

    int fd = open(destination, O_WRONLY | O_CREAT | O_CLOEXEC | flags,
                  mode_t(item->mode & kItemPermissionBits));
    if (fd < 0)
        return WRITE_ERROR;
    *created = true;
    if (ready) {
        bool written = true;
        for (const std::vector<char> &piece : data.pieces)
            written = written && write_fully(fd, piece.data(), piece.size());
        if (close(fd) != 0)
            written = false;
        return written ? status : WRITE_ERROR;
    }
    FILE *stream = fdopen(fd, "wb");
    if (!stream) {
        close(fd);
        return WRITE_ERROR;
    }

    int rv = ExtractItem(item, stream);
    // Bytes still buffered that cannot be written are a failed write too.
    if (fclose(stream) != 0 && rv == OK)
        rv = WRITE_ERROR;
    return rv;
}

int UpdateArchive::ExtractToPath(const char *name, const char *destination)
{
    bool created;
    return ExtractToFile(name, destination, O_TRUNC, &created, false);
}

int UpdateArchive::ExtractToNewFile(const char *name, const char *destination, bool *created)
{
    return ExtractToFile(name, destination, O_EXCL | O_NOFOLLOW, created, true);
}

int UpdateArchive::ExtractToStream(const char *name, FILE *stream)
{
    if (!archive_)
        return READ_ERROR;
    const ArchiveItem *item = archive_find_item(archive_, name);
    if (!item)
        return READ_ERROR;
    return ExtractItem(item, stream);
}
