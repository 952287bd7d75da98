/*
 * Reads an archive's channel and version from its additional blocks and decides whether they suit
 * the installation. UpdateArchive::CheckProductInfo drives it: the loader walks the blocks until
 * it meets the product information, the channel is looked up in the accepted list, and the
 * versions are then compared part by part. Parsing writes into its text and the segments point
 * into it, so compare_versions works on copies that must live until the comparison is over.
 */
#include "archive/product_info.h"

#include "archive/update_archive.h"
#include "byte_order.h"
#include "log.h"
#include "status.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace
{

// Accepted-channel lists longer than this are cut.
constexpr size_t kChannelListBufferSize = 512;
constexpr char kChannelSeparators[] = " ,\t";

// strtol with base 10, keeping the low 32 bits of the result.
int32_t read_number(const char *text, char **end)
{
    // Without digits strtol gives 0 and leaves *end at text. Where long has 64 bits, 4294967297
    // becomes 1.
    long value = strtol(text, end, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}

int sign_of(int v)
{
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

int compare_numbers(int32_t a, int32_t b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// A part without a tag is the newer one, so "0b2" comes before "0". A tag need not end in NUL at
// tag_length, so the common bytes are compared first and then the lengths: "a" comes before "ab".
int compare_tags(const VersionSegment &a, const VersionSegment &b)
{
    if (!a.tag && !b.tag) {
        return 0;
    }
    if (!b.tag) {
        return -1;
    }
    if (!a.tag) {
        return 1;
    }
    int32_t shorter = a.tag_length < b.tag_length ? a.tag_length : b.tag_length;
    for (int32_t i = 0; i < shorter; i++) {
        // The signed type fixes the order whatever the platform's plain char is: bytes from 0x80
        // up sort before ASCII.
        signed char x = static_cast<signed char>(a.tag[i]);
        signed char y = static_cast<signed char>(b.tag[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return compare_numbers(a.tag_length, b.tag_length);
}

int compare_rests(const VersionSegment &a, const VersionSegment &b)
{
    if (!a.rest && !b.rest) {
        return 0;
    }
    if (!b.rest) {
        return -1;
    }
    if (!a.rest) {
        return 1;
    }
    // strcmp may return any magnitude, while CheckProductInfo tests for exactly 1.
    return sign_of(strcmp(a.rest, b.rest));
}

// The first field that differs decides. "1b2" is older than "1b10" because the tag numbers 2 and
// 10 are compared as numbers, not as text.
int compare_segments(const VersionSegment &a, const VersionSegment &b)
{
    int r = compare_numbers(a.number, b.number);
    if (r == 0) {
        r = compare_tags(a, b);
    }
    if (r == 0) {
        r = compare_numbers(a.tag_number, b.tag_number);
    }
    if (r == 0) {
        r = compare_rests(a, b);
    }
    return r;
}

bool channel_accepted(const char *accepted_channels, const char *channel_id)
{
    char list[kChannelListBufferSize];
    // strtok_r writes into its text, so it gets a copy; strncpy does not terminate a cut one.
    strncpy(list, accepted_channels, sizeof list - 1);
    list[sizeof list - 1] = '\0';
    char *save = nullptr;
    for (char *token = strtok_r(list, kChannelSeparators, &save); token;
         token = strtok_r(nullptr, kChannelSeparators, &save)) {
        // The whole name must match, case included. strtok_r gives no empty tokens, so an empty
        // channel id is never accepted.
        if (strcmp(token, channel_id) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

void product_info_free(ProductInfo *info)
{
    if (!info) {
        return;
    }
    free(info->channel_id);
    free(info->product_version);
    // The struct itself stays with the caller; null pointers make a second call harmless.
    info->channel_id = nullptr;
    info->product_version = nullptr;
}

int archive_load_product_info(ArchiveFile *archive, ProductInfo *info)
{
    if (!archive || !info) {
        return -1;
    }
    info->channel_id = nullptr;
    info->product_version = nullptr;

    int has_blocks = 0;
    uint32_t blocks_offset = 0, block_count = 0;
    // The layout's own failures are logged by archive_read_layout.
    if (archive_read_layout(archive->file, nullptr, nullptr, &has_blocks, &blocks_offset,
                            &block_count) != 0) {
        return -1;
    }
    if (!has_blocks) {
        LOG("archive_load_product_info: the archive has no additional blocks\n");
        return -1;
    }
    // The walk starts where archive_read_layout left the stream, so nothing may move it in
    // between. The first product information block decides: if it is malformed, later ones are not
    // tried.
    for (uint32_t i = 0; i < block_count; i++) {
        unsigned char header[kBlockHeaderSize];
        if (fread(header, 1, sizeof header, archive->file) != sizeof header) {
            LOG("archive_load_product_info: cannot read additional block %u\n", i + 1);
            return -1;
        }
        uint32_t block_length = read_be32(header);
        uint32_t id = read_be32(header + kBlockIdField);
        // A length below its own header would walk backwards over the blocks.
        if (block_length < kBlockHeaderSize) {
            LOG("archive_load_product_info: additional block %u is %u bytes long, shorter than "
                "its header\n",
                i + 1, block_length);
            return -1;
        }
        uint32_t data_length = block_length - kBlockHeaderSize;
        if (id != kProductInfoBlockId) {
            // Seeking beyond the end of the file can succeed; a following header read then fails
            // instead.
            if (fseeko(archive->file, data_length, SEEK_CUR) != 0) {
                LOG("archive_load_product_info: cannot skip additional block %u\n", i + 1);
                return -1;
            }
            continue;
        }
        if (data_length < 1 || data_length > kProductInfoMaxData) {
            LOG("archive_load_product_info: the product information holds %u bytes, not 1 to "
                "%u\n",
                data_length, kProductInfoMaxData);
            return -1;
        }
        // The extra zero byte ends the text even when the block fills the buffer and carries no
        // NUL of its own.
        char data[kProductInfoMaxData + 1] = {};
        if (fread(data, 1, data_length, archive->file) != data_length) {
            LOG("archive_load_product_info: cannot read the product information\n");
            return -1;
        }
        size_t channel_length = strlen(data);
        if (channel_length > static_cast<size_t>(kMaxChannelIdLength)) {
            LOG("archive_load_product_info: the channel is longer than %d characters\n",
                kMaxChannelIdLength);
            return -1;
        }
        const char *version = data + channel_length + 1;
        if (strlen(version) > static_cast<size_t>(kMaxProductVersionLength)) {
            LOG("archive_load_product_info: the version is longer than %d characters\n",
                kMaxProductVersionLength);
            return -1;
        }
        info->channel_id = strdup(data);
        info->product_version = strdup(version);
        // One copy may have succeeded; product_info_free releases it and accepts the null one.
        if (!info->channel_id || !info->product_version) {
            LOG("archive_load_product_info: out of memory\n");
            product_info_free(info);
            return -1;
        }
        return 0;
    }
    LOG("archive_load_product_info: no additional block is the product information\n");
    return -1;
}

int archive_load_product_info_file(const char *path, ProductInfo *info)
{
    if (info) {
        info->channel_id = nullptr;
        info->product_version = nullptr;
    }
    // Only the stream is needed: the block is found without the index's items.
    FILE *file = path ? fopen(path, "rbe") : nullptr;
    if (!file) {
        LOG("archive_load_product_info: cannot open %s, err: %d\n", path ? path : "", errno);
        return -1;
    }
    ArchiveFile archive{};
    archive.file = file;
    int rv = archive_load_product_info(&archive, info);
    fclose(file);
    return rv;
}

char *parse_version_part(char *text, VersionSegment *part)
{
    *part = VersionSegment{};
    if (!text) {
        return nullptr;
    }

    // The part is cut off first, so that the number, the tag and the rest all end at its dot.
    char *dot = strchr(text, '.');
    if (dot) {
        *dot = '\0';
    }

    if (strcmp(text, "*") == 0) {
        // The largest number there is, so "1.*" is newer than "1.5".
        part->number = INT32_MAX;
    } else {
        char *remainder;
        part->number = read_number(text, &remainder);
        if (*remainder == '+') {
            // "0+" becomes number 1 with tag "pre", so "1.0+" equals "1.1pre": newer than "1.0",
            // older than "1.1". The unsigned addition avoids signed overflow.
            part->number = static_cast<int32_t>(static_cast<uint32_t>(part->number) + 1u);
            part->tag = "pre";
            part->tag_length = 3;
        } else if (*remainder) {
            // "0b2x" gives number 0, tag "b", tag number 2 and rest "x". In "1-2" the tag has
            // length 0 but is not null, so the part is still older than a plain "1"; its tag
            // number is -2.
            size_t tag_length = strcspn(remainder, "0123456789+-");
            part->tag = remainder;
            part->tag_length = static_cast<int32_t>(tag_length);
            if (remainder[tag_length]) {
                char *end;
                part->tag_number = read_number(remainder + tag_length, &end);
                part->rest = *end ? end : nullptr;
            }
        }
    }

    // A dot at the very end adds no part, while the empty middle part of "1..2" reads as 0.
    if (dot && dot[1]) {
        return dot + 1;
    }
    return nullptr;
}

int compare_versions(const char *a, const char *b)
{
    char *copy_a = a ? strdup(a) : nullptr;
    char *copy_b = b ? strdup(b) : nullptr;
    // CheckProductInfo reports this 1 as a downgrade, so a null installed version is refused too.
    if (!copy_a || !copy_b) {
        free(copy_a);
        free(copy_b);
        return 1;
    }
    char *next_a = copy_a, *next_b = copy_b;
    int result;
    // Once one version runs out, its parts are all zero until the other ends, so "1.0" equals
    // "1.0.0" and is newer than "1.0.0b1".
    do {
        VersionSegment part_a, part_b;
        next_a = parse_version_part(next_a, &part_a);
        next_b = parse_version_part(next_b, &part_b);
        result = compare_segments(part_a, part_b);
    } while (result == 0 && (next_a || next_b));
    free(copy_a);
    free(copy_b);
    return result;
}

int UpdateArchive::CheckProductInfo(const char *accepted_channels, const char *installed_version)
{
    if (!archive_) {
        return NO_ARCHIVE_ERROR;
    }
    ProductInfo info{};
    if (archive_load_product_info(archive_, &info) != 0) {
        return NO_PRODUCT_INFO_ERROR;
    }
    int result = OK;
    // A null or empty list turns the channel check off. A channel mismatch is reported without
    // comparing versions, and an equal version passes.
    if (accepted_channels && *accepted_channels &&
        !channel_accepted(accepted_channels, info.channel_id)) {
        result = CHANNEL_MISMATCH_ERROR;
    } else if (compare_versions(installed_version, info.product_version) == 1) {
        result = VERSION_DOWNGRADE_ERROR;
    }
    product_info_free(&info);
    return result;
}
