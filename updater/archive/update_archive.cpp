/*
 * Opens one archive and turns its named items into files or stream output, decompressing on the
 * calling thread or taking results that an ItemPrefetch made ahead on other threads. Open hands
 * its stream to OpenStream, which makes sure of the two class-wide buffers before the reader gets
 * the file. ExtractToPath and ExtractToNewFile differ in their open flags and in whether
 * prefetched output may be used; both run through ExtractToFile. That method and ExtractToStream
 * share FindItem for the lookup, ExtractItem for the decompression and extract_failed for the log.
 */
#include "archive/update_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "archive/item_decompress.h"
#include "file_ops.h"
#include "log.h"
#include "status.h"

// A null pointer marks a buffer as not allocated. Close frees the memory but leaves the sizes
// alone, so the next allocation asks for the size last settled on.
char *UpdateArchive::input_buffer_ = nullptr;
size_t UpdateArchive::input_buffer_size_ = UpdateArchive::kBufferSize;
char *UpdateArchive::output_buffer_ = nullptr;
size_t UpdateArchive::output_buffer_size_ = UpdateArchive::kBufferSize;

namespace
{

// Close releases the buffers with free, so a replacement has to return memory that free accepts,
// or null.
void *(*allocate_buffer)(size_t) = malloc;

// Allocates one class-wide buffer at its size, or at the fallback size
// (which then sticks) when that much is not available.
bool ensure_buffer(char *&buffer, size_t &size)
{
    if (buffer) {
        return true;
    }
    buffer = static_cast<char *>(allocate_buffer(size));
    if (!buffer) {
        // Set before the second attempt, so the lowered size stays even if that attempt fails too:
        // after 262144 was refused, later calls ask for 1024 straight away.
        size = UpdateArchive::kFallbackBufferSize;
        buffer = static_cast<char *>(allocate_buffer(size));
    }
    return buffer != nullptr;
}

bool ensure_buffers(char *&input, size_t &input_size, char *&output, size_t &output_size)
{
    // When only the output buffer fails, the input buffer is kept; a later call finds it and does
    // not allocate it again.
    if (ensure_buffer(input, input_size) && ensure_buffer(output, output_size)) {
        return true;
    }
    LOG("UpdateArchive: out of memory for the buffers\n");
    return false;
}

// Says in the log why the item could not be extracted; gives the status.
int extract_failed(const ArchiveItem *item, int status)
{
    const char *why = "unexpected failure";
    switch (status) {
    case READ_ERROR:
        // READ_ERROR has two causes here, and the sign of the length tells them apart: ExtractItem
        // turns a negative length away before it reads anything.
        why = item->length < 0 ? "its stored length is 2 GiB or more"
                               : "its stored bytes cannot be read: the archive is cut short";
        break;
    case DECOMPRESS_ERROR:
        why = "its stored bytes are not one whole bzip2 stream";
        break;
    case EMPTY_ERROR:
        why = "it is stored in 0 bytes";
        break;
    case WRITE_ERROR:
        why = "the output cannot be written";
        break;
    case ARCHIVE_MEMORY_ERROR:
        why = "out of memory";
        break;
    }
    LOG("UpdateArchive: cannot extract %s: %s\n", item->name, why);
    return status;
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
        LOG("UpdateArchive: cannot open %s, err: %d\n", path, errno);
        // A missing file fails as an unreadable archive, after the buffers.
        if (archive_) {
            Close();
        }
        if (!ensure_buffers(input_buffer_, input_buffer_size_, output_buffer_,
                            output_buffer_size_)) {
            return ARCHIVE_MEMORY_ERROR;
        }
        return READ_ERROR;
    }
    return OpenStream(file);
}

int UpdateArchive::OpenStream(FILE *file)
{
    // Has to come before the buffers are ensured, since Close would free what had just been
    // allocated.
    if (archive_) {
        Close();
    }
    if (!ensure_buffers(input_buffer_, input_buffer_size_, output_buffer_, output_buffer_size_)) {
        fclose(file);
        return ARCHIVE_MEMORY_ERROR;
    }
    // The reader logs why an archive is refused.
    archive_ = archive_open_stream(file);
    // A refused archive leaves archive_ null but the buffers allocated; the next call of Close, at
    // the latest the destructor's, frees them.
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
    // The pointers must go back to null, because ensure_buffer takes a non-null one as allocated.
    // free accepts null, so a second Close does no harm.
    free(input_buffer_);
    input_buffer_ = nullptr;
    free(output_buffer_);
    output_buffer_ = nullptr;
}

int UpdateArchive::ExtractItem(const ArchiveItem *item, FILE *stream)
{
    if (item->length < 0) {
        return READ_ERROR;
    }
    // The buffers are shared by every object; another one may have closed them.
    if (!ensure_buffers(input_buffer_, input_buffer_size_, output_buffer_, output_buffer_size_)) {
        return ARCHIVE_MEMORY_ERROR;
    }

    // The first callback fetches stored bytes by their offset within the item, the second passes
    // decompressed bytes on. OK means that the stream took the bytes, which may still sit in its
    // buffer; ExtractToFile learns from fclose whether they could be written.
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
    std::vector<const ArchiveItem *> items;
    for (const char *name : names) {
        // Names that are not found and items without a positive length are passed over silently;
        // the extraction that asks for them later reports the failure. Without an open archive the
        // list stays empty.
        const ArchiveItem *item = archive_ ? archive_find_item(archive_, name) : nullptr;
        if (item && item->length > 0) {
            items.push_back(item);
        }
    }
    // Asked before the checks on threads and item count, which apply only to a new start: a
    // prefetch that Keep accepts goes on even if the list is down to one item.
    if (prefetch_ && prefetch_->Keep(items)) {
        return;
    }
    prefetch_.reset();
    unsigned threads = prefetch_thread_count();
    // One item gains nothing from a second thread.
    if (!archive_ || threads == 0 || items.size() < 2) {
        return;
    }
    prefetch_ = std::make_unique<ItemPrefetch>(archive_, std::move(items), threads);
}

void UpdateArchive::PrefetchAll()
{
    prefetch_.reset();
    unsigned threads = prefetch_thread_count();
    if (!archive_ || threads == 0) {
        return;
    }
    std::vector<const ArchiveItem *> items;
    // The lambda captures nothing, so the list reaches it through the context pointer.
    archive_for_each_item(
        archive_,
        [](ArchiveFile *, const ArchiveItem *item, void *context) {
            if (item->length > 0) {
                static_cast<std::vector<const ArchiveItem *> *>(context)->push_back(item);
            }
            return 0;
        },
        &items);
    // The index need not list the items in the order in which their contents lie in the file, so
    // they are sorted by offset.
    std::sort(items.begin(), items.end(),
              [](const ArchiveItem *a, const ArchiveItem *b) { return a->offset < b->offset; });
    prefetch_ = std::make_unique<ItemPrefetch>(archive_, std::move(items), threads);
}

void UpdateArchive::StopPrefetch()
{
    prefetch_.reset();
}

int UpdateArchive::ExtractToFile(const char *name, const char *destination, int flags,
                                 bool *created, bool prefetched)
{
    *created = false;
    // Looked up before the destination is opened, so an unknown name neither creates nor truncates
    // a file.
    const ArchiveItem *item = FindItem(name);
    if (!item) {
        return READ_ERROR;
    }

    // The mode counts only when the file is created, and the umask still takes bits from it: 0755
    // under a umask of 077 gives 0700.
    int fd = open(destination, O_WRONLY | O_CREAT | O_CLOEXEC | flags,
                  static_cast<mode_t>(item->mode & kItemPermissionBits));
    if (fd < 0) {
        LOG("UpdateArchive: cannot create %s, err: %d\n", destination, errno);
        return WRITE_ERROR;
    }
    *created = true;
    int rv = OK;
    // When Take accepts, its status lands in rv and the bytes go straight to the descriptor. When
    // it declines, the item is decompressed here into that same descriptor.
    if (prefetched && prefetch_ &&
        prefetch_->Take(
            item,
            [fd](const char *data, size_t size) {
                return write_fully(fd, data, size) ? OK : WRITE_ERROR;
            },
            &rv)) {
        // A failed close replaces only OK, so an earlier and more telling status is kept.
        if (close(fd) != 0 && rv == OK) {
            rv = WRITE_ERROR;
        }
    } else if (FILE *stream = fdopen(fd, "wb")) {
        rv = ExtractItem(item, stream);
        // Bytes still buffered that cannot be written are a failed write too.
        if (fclose(stream) != 0 && rv == OK) {
            rv = WRITE_ERROR;
        }
    } else {
        // After a successful fdopen the stream owns the descriptor and fclose closes it; only here
        // is it still ours to close.
        close(fd);
        rv = WRITE_ERROR;
    }
    return rv == OK ? OK : extract_failed(item, rv);
}

const ArchiveItem *UpdateArchive::FindItem(const char *name) const
{
    if (!archive_) {
        LOG("UpdateArchive: no archive is open to extract %s from\n", name);
        return nullptr;
    }
    const ArchiveItem *item = archive_find_item(archive_, name);
    if (!item) {
        LOG("UpdateArchive: the archive holds no item %s\n", name);
    }
    return item;
}

int UpdateArchive::ExtractToPath(const char *name, const char *destination)
{
    bool created;
    // Passing false for prefetched means that this call decompresses on the calling thread even
    // while a prefetch is running.
    return ExtractToFile(name, destination, O_TRUNC, &created, false);
}

int UpdateArchive::ExtractToNewFile(const char *name, const char *destination, bool *created)
{
    return ExtractToFile(name, destination, O_EXCL | O_NOFOLLOW, created, true);
}

int UpdateArchive::ExtractToStream(const char *name, FILE *stream)
{
    const ArchiveItem *item = FindItem(name);
    if (!item) {
        return READ_ERROR;
    }
    // On failure, part of the item may already have gone into the stream; nothing is taken back.
    int rv = ExtractItem(item, stream);
    return rv == OK ? OK : extract_failed(item, rv);
}
