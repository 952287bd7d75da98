#pragma once

#include <cstdint>

#include "archive/reader.h"

// Channel and version that an archive was built for, as carried in its
// product information block (FORMAT.md, section 1.3). Both strings are heap copies owned by whoever
// asked for them; release them with product_info_free.
struct ProductInfo {
    char *channel_id;
    char *product_version;
};

inline constexpr int kMaxChannelIdLength = 63;
inline constexpr int kMaxProductVersionLength = 31;

void product_info_free(ProductInfo *info);

// Reads the product information block of an open archive. 0 or -1; on -1
// `info` holds no strings.
int archive_load_product_info(ArchiveFile *archive, ProductInfo *info);
// The same on an archive file opened read-only for the call.
int archive_load_product_info_file(const char *path, ProductInfo *info);

// One dot-separated part of a version string, such as "0b2" in "3.0b2".
struct VersionSegment {
    int32_t number;
    const char *tag;
    int32_t tag_length;
    int32_t tag_number;
    const char *rest;
};

// Parses the first part of `text` (which it modifies: the '.' ending the
// part becomes NUL) and gives the text of the next part, or null.
char *parse_version_part(char *text, VersionSegment *part);

// -1 when version a is older than b, 0 when equal, 1 when newer. Leaves both
// strings unchanged; 1 if they cannot be copied.
int compare_versions(const char *a, const char *b);
