#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "archive/product_info.h"

// Archives are never written larger than this.
inline constexpr uint64_t kMaxArchiveSize = 524288000;

// The index collected while an archive is written, and where the next
// item's content will start.
struct IndexBuilder {
    unsigned char *data;
    uint32_t used;
    uint32_t allocated;
    uint32_t next_offset;
};

// Writes a new archive in the signed layout (no signatures, one product
// information block; FORMAT.md, section 6, shows one) holding the listed
// files, each stored unchanged under its path as given. The archive appears
// at `path` only when complete; any earlier file there is kept on failure.
// Messages go to standard error. 0 or -1.
int archive_create(const char *path, const char *const *files, int file_count,
                   const ProductInfo *info);

// Writes one 104-byte product information block at the stream's position and
// advances the builder's next content offset, if a builder is given. 0 or -1
// (missing strings, a channel over 63 or a version over 31 characters, a
// failed write).
int archive_write_product_info(FILE *stream, IndexBuilder *builder, const ProductInfo *info);

// Copies the bytes of the file at `path` to the stream. 0 or -1.
int archive_append_file(FILE *stream, const char *path);

// Replaces the product information block of an unsigned archive in place.
// 0 or -1, with a message on standard error; on failure the archive is
// untouched.
int archive_refresh_product_info(const char *path, const ProductInfo *info);

// A file written under a temporary name beside its final path, so that the
// path shows either its old content or the complete new file. Removed unless
// committed.
class PendingFile
{
  public:
    explicit PendingFile(const char *path);
    ~PendingFile();
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // A stdio stream over the file (made once), or null.
    FILE *stream();
    // Flushes, syncs and closes the file and renames it into place.
    bool Commit();

  private:
    std::string path_, temp_;
    int fd_ = -1;
    FILE *stream_ = nullptr;
};
