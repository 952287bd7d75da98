/*
 * Signs UPK archives, verifies their signatures with libsodium's multi-part Ed25519ph, and handles
 * the key files both need. Verification first has read_signed_layout check the structure, then
 * hashes the file except for the signature bytes, and tries each usable signature with each key.
 * Signing rewrites a plain or still unsigned archive with room for the signatures, shifts the
 * offsets, hashes the same ranges while writing, and fills the signatures in last. Signer and
 * verifier must therefore feed the hash identical bytes in identical order. Failures return -1 or
 * false and put a text into the optional reason.
 */
#include "archive/signature.h"

#include "archive/writer.h"

#include "byte_order.h"
#include "file_ops.h"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Also the size of the buffer that stream_range expects from its caller.
constexpr size_t kStreamChunk = 1 << 20;
constexpr size_t kMaxKeyFileSize = 1 << 20;

// Always gives false, so a bool function can store the reason and fail in one return statement. A
// null reason is allowed.
bool set_reason(std::string *reason, const std::string &text)
{
    if (reason) {
        *reason = text;
    }
    return false;
}

// The counterpart of set_reason for functions that report failure as -1.
int failure(std::string *reason, const std::string &text)
{
    if (reason) {
        *reason = text;
    }
    return -1;
}

std::string errno_text()
{
    return strerror(errno);
}

// Reads exactly size bytes or fails. pread leaves the file position alone, so it can work on the
// descriptor of an open FILE without disturbing that stream's position.
bool read_at(int fd, void *buffer, size_t size, uint64_t offset)
{
    auto *p = static_cast<unsigned char *>(buffer);
    while (size > 0) {
        ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
        // Interrupted by a signal before any data arrived; the same read is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ended before the requested range did, which counts as a failure.
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Feeds [from, to) of the file to the hash and, if out_fd is given, copies it.
bool stream_range(int fd, uint64_t from, uint64_t to, crypto_sign_state *state, int out_fd,
                  unsigned char *buffer)
{
    while (from < to) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(to - from, kStreamChunk));
        // read_at delivers the whole piece or fails, so no partly filled buffer reaches the hash.
        if (!read_at(fd, buffer, n, from)) {
            return false;
        }
        crypto_sign_update(state, buffer, n);
        if (out_fd >= 0 && !write_fully(out_fd, buffer, n)) {
            return false;
        }
        from += n;
    }
    return true;
}

// Closes the descriptor on every return path of archive_sign. A negative value marks a failed open
// and is left alone.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    // A copy would close the same descriptor a second time.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// Allocated on the heap because 1 MiB is large for a stack. The result is null when memory runs
// out, and callers must check for that.
std::unique_ptr<unsigned char[]> stream_buffer()
{
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[kStreamChunk]);
}

// Leaves out only the signatures themselves, as they cannot cover their own bytes; the header and
// the entry headers are hashed. With one 64-byte signature at offset 28, the ranges are 0 to 28
// and 92 to the end of the file. The layout must come from read_signed_layout, which ensures that
// the entries are in ascending order and do not overlap.
bool hash_covered_bytes(int fd, const SignedLayout &layout, crypto_sign_state *state,
                        std::string *reason)
{
    auto buffer = stream_buffer();
    if (!buffer) {
        return set_reason(reason, "out of memory");
    }
    crypto_sign_init(state);
    uint64_t position = 0;
    for (uint32_t i = 0; i < layout.signature_count; i++) {
        if (!stream_range(fd, position, layout.entries[i].offset, state, -1, buffer.get())) {
            return set_reason(reason, "cannot read the archive: " + errno_text());
        }
        // Continues behind this signature, so the next range starts with the following entry's
        // header.
        position = layout.entries[i].offset + layout.entries[i].length;
    }
    // The rest of the file: additional blocks, contents, index and anything after it.
    if (!stream_range(fd, position, layout.file_size, state, -1, buffer.get())) {
        return set_reason(reason, "cannot read the archive: " + errno_text());
    }
    return true;
}

// Cuts a '#' comment and surrounding blanks off a key file line.
std::string key_text(std::string line)
{
    size_t hash = line.find('#');
    if (hash != std::string::npos) {
        line.erase(hash);
    }
    const char *blanks = " \t\r\n";
    size_t first = line.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return {};
    }
    size_t last = line.find_last_not_of(blanks);
    return line.substr(first, last - first + 1);
}

// Decodes hex or base64 text of exactly `size` bytes.
bool decode_key(const std::string &text, unsigned char *out, size_t size)
{
    size_t length = 0;
    const char *end = nullptr;
    // Given an end pointer, the decoder stops at the first foreign character and still succeeds.
    // Comparing end with the end of the text is what rejects trailing characters.
    if (text.size() == size * 2 &&
        sodium_hex2bin(out, size, text.c_str(), text.size(), nullptr, &length, &end) == 0 &&
        length == size && end == text.c_str() + text.size()) {
        return true;
    }
    // Reached for text of any other length and for text that failed as hex. A 32-byte key has 64
    // hex digits, or 44 base64 characters with padding and 43 without.
    for (int variant :
         {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
        if (sodium_base642bin(out, size, text.c_str(), text.size(), nullptr, &length, &end,
                              variant) == 0 &&
            length == size && end == text.c_str() + text.size()) {
            return true;
        }
    }
    return false;
}

// Gives the lines that hold text, each with its number in the file. Comment lines and blank lines
// are left out.
bool read_key_lines(const char *path, std::vector<std::pair<int, std::string>> *lines,
                    std::string *reason)
{
    FILE *file = fopen(path, "r");
    if (!file) {
        return set_reason(reason, std::string(path) + ": " + errno_text());
    }
    std::string content;
    char buffer[4096];
    size_t n;
    // The size is tested before appending, so content can exceed the limit by up to one buffer.
    // That excess is how a file that is too large is recognised below, while one of exactly 1 MiB
    // is still accepted.
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0 && content.size() <= kMaxKeyFileSize) {
        content.append(buffer, n);
    }
    bool failed = ferror(file);
    fclose(file);
    if (failed) {
        return set_reason(reason, std::string(path) + ": cannot read the file");
    }
    if (content.size() > kMaxKeyFileSize) {
        return set_reason(reason, std::string(path) + ": too large for a key file");
    }
    int number = 0;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            end = content.size();
        }
        // Skipped lines are counted too, so that the number in an error message matches the line
        // in the file.
        number++;
        std::string text = key_text(content.substr(start, end - start));
        if (!text.empty()) {
            lines->emplace_back(number, text);
        }
        start = end + 1;
    }
    return true;
}

// sodium_init may be called repeatedly and returns 1 when the library is already set up, so only a
// negative result is an error.
bool sodium_ready(std::string *reason)
{
    if (sodium_init() < 0) {
        return set_reason(reason, "cannot initialise libsodium");
    }
    return true;
}

// Creates a file that must not exist yet and writes the text into it.
bool write_new_file(const char *path, mode_t mode, const std::string &text, std::string *reason)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST) {
            return set_reason(reason, std::string(path) + ": already exists; not overwritten");
        }
        return set_reason(reason, std::string(path) + ": " + errno_text());
    }
    // open applies the umask to the mode; fchmod then sets exactly the requested bits. fsync makes
    // delayed write errors show up before success is reported.
    bool ok = fchmod(fd, mode) == 0 && write_fully(fd, text.data(), text.size()) && fsync(fd) == 0;
    // close comes first in the expression so that it runs even after an earlier failure.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        // O_EXCL guarantees that this call created the file, so removing it cannot delete one that
        // was there before.
        unlink(path);
        return set_reason(reason, std::string(path) + ": cannot write the file");
    }
    return true;
}

std::string to_hex(const unsigned char *data, size_t size)
{
    // sodium_bin2hex also writes a NUL, so the string gets one extra character that is dropped
    // afterwards: 32 bytes need 65 characters and give 64.
    std::string hex(size * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), data, size);
    hex.pop_back();
    return hex;
}

} // namespace

// Fills the layout from the header, the start of the index and the signature entries, checking
// each value before it is used. A plain archive is an error here. The layout is reset first, and
// after a failure it may be filled only in part, so it must not be used then.
int read_signed_layout(int fd, SignedLayout *layout, std::string *reason)
{
    *layout = SignedLayout{};
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return failure(reason, "cannot read the archive: " + errno_text());
    }
    layout->file_size = static_cast<uint64_t>(st.st_size);
    unsigned char header[kSignedHeaderSize];
    if (layout->file_size < kSignedHeaderSize || !read_at(fd, header, sizeof header, 0)) {
        return failure(reason, "too short for a signed archive");
    }
    if (memcmp(header, kArchiveMagic, sizeof kArchiveMagic) != 0) {
        return failure(reason, "not an UPK archive");
    }
    layout->index_offset = read_be32(header + kIndexOffsetField);
    layout->archive_length = read_be64(header + kArchiveLengthField);
    layout->signature_count = read_be32(header + kSignatureCountOffset);

    unsigned char index_head[kIndexHeadSize];
    // The 64-bit sum cannot wrap for an index offset close to 4 GiB.
    if (static_cast<uint64_t>(layout->index_offset) + sizeof index_head > layout->file_size ||
        !read_at(fd, index_head, sizeof index_head, layout->index_offset)) {
        return failure(reason, "the index lies outside the file");
    }
    layout->first_content_offset = read_be32(index_head + kIndexLengthSize);
    if (layout->first_content_offset == kPlainContentOffset) {
        return failure(reason, "the archive is not in the signed layout");
    }
    // Must come before the loop below, which uses the count to index the entries.
    if (layout->signature_count > kMaxSignatures) {
        return failure(reason, "more than 8 signature entries");
    }
    // The header states the length of the whole file, so a file that was cut short or had bytes
    // appended is refused.
    if (layout->archive_length != layout->file_size) {
        return failure(reason, "the archive length field does not match the file's size");
    }

    // Entries follow the 20-byte header without gaps, so each one's position is known only after
    // the length of the one before it has been read.
    uint64_t position = kSignedHeaderSize;
    for (uint32_t i = 0; i < layout->signature_count; i++) {
        unsigned char entry[kSignatureEntryHeaderSize];
        if (position + kSignatureEntryHeaderSize > layout->file_size ||
            !read_at(fd, entry, sizeof entry, position)) {
            return failure(reason, "a signature entry lies outside the file");
        }
        SignatureEntry &e = layout->entries[i];
        e.algorithm = read_be32(entry);
        e.length = read_be32(entry + kSignatureLengthField);
        e.offset = position + kSignatureEntryHeaderSize;
        position = e.offset + e.length;
        // A signature may end exactly where the contents begin, but not later. With contents at
        // 92, a first signature of 64 bytes at offset 28 passes and one of 65 bytes fails.
        if (position > layout->first_content_offset || position > layout->file_size) {
            return failure(reason, "a signature entry overlaps the archive's contents");
        }
    }
    layout->entries_end = position;
    // Everything the reader takes must lie in bytes that the signatures cover.
    if (layout->index_offset < position) {
        return failure(reason, "the index overlaps the signature entries");
    }
    return 0;
}

// Works on the descriptor of the open stream with positioned reads, so the archive remains usable
// for archive_read_item afterwards.
int archive_verify_signatures(ArchiveFile *archive, const PublicKey *keys, size_t key_count,
                              std::string *reason)
{
    if (!archive || !archive->file) {
        return failure(reason, "no archive is open");
    }
    return archive_verify_signatures_fd(fileno(archive->file), keys, key_count, reason);
}

// Returns 0 as soon as one signature matches one of the given keys; the other signatures need not
// match. Anything else gives -1, including an archive without signatures and an empty key list.
int archive_verify_signatures_fd(int fd, const PublicKey *keys, size_t key_count,
                                 std::string *reason)
{
    if (!sodium_ready(reason)) {
        return -1;
    }
    SignedLayout layout;
    if (read_signed_layout(fd, &layout, reason) != 0) {
        return -1;
    }
    if (layout.signature_count == 0) {
        return failure(reason, "the archive is not signed");
    }
    if (key_count == 0) {
        return failure(reason, "no trusted keys");
    }

    crypto_sign_state state;
    // The file is hashed once, however many signatures and keys are tried afterwards.
    if (!hash_covered_bytes(fd, layout, &state, reason)) {
        return -1;
    }
    for (uint32_t i = 0; i < layout.signature_count; i++) {
        const SignatureEntry &e = layout.entries[i];
        // An entry with another algorithm or length is skipped, not treated as an error, so an
        // archive may carry further kinds of signature beside this one.
        if (e.algorithm != kSignatureAlgorithmEd25519ph || e.length != kEd25519phSignatureSize) {
            continue;
        }
        unsigned char signature[kEd25519phSignatureSize];
        if (!read_at(fd, signature, sizeof signature, e.offset)) {
            return failure(reason, "cannot read a signature");
        }
        for (size_t k = 0; k < key_count; k++) {
            // Finishing a verification changes the state, so each attempt works on a copy of the
            // finished hash.
            crypto_sign_state copy = state;
            if (crypto_sign_final_verify(&copy, signature, keys[k].bytes) == 0) {
                return 0;
            }
        }
    }
    return failure(reason, "no signature verifies against the trusted keys");
}

// Checks the signatures without loading the index.
int archive_verify_signatures_file(const char *path, const PublicKey *keys, size_t key_count,
                                   std::string *reason)
{
    FILE *file = fopen(path, "rb");
    if (!file) {
        return failure(reason, std::string(path) + ": " + errno_text());
    }
    // A temporary on the stack with empty buckets, set up only to carry the stream. It must not go
    // to archive_close, which would free it; the stream is closed directly instead.
    ArchiveFile archive{};
    archive.file = file;
    int rv = archive_verify_signatures(&archive, keys, key_count, reason);
    fclose(file);
    return rv;
}

// Accepts a plain archive or one in the signed layout with no signatures yet. All the keys sign in
// this one call, because the signature count and the entry headers are part of what is signed, and
// adding an entry later would invalidate the existing signatures.
int archive_sign(const char *in, const char *out, const SecretKey *keys, size_t key_count,
                 std::string *reason)
{
    if (!sodium_ready(reason)) {
        return -1;
    }
    if (key_count == 0 || key_count > kMaxSignatures) {
        return failure(reason, "between 1 and 8 keys are needed");
    }
    // Opened only to have the reader parse header and index, so an archive that the reader would
    // refuse is not signed. The work below uses its own descriptor.
    ArchiveFile *check = archive_open(in);
    if (!check) {
        return failure(reason, std::string(in) + ": not a readable UPK archive");
    }
    archive_close(check);

    Fd input(open(in, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (input.fd < 0 || fstat(input.fd, &st) != 0) {
        return failure(reason, std::string(in) + ": " + errno_text());
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // For a plain archive only the first 8 bytes are read from the file; the other fields stay
    // zero until they are set below.
    unsigned char header[kSignedHeaderSize] = {};
    unsigned char index_head[kIndexHeadSize];
    if (!read_at(input.fd, header, kCommonHeaderSize, 0)) {
        return failure(reason, "cannot read the archive header");
    }
    uint32_t index_offset = read_be32(header + kIndexOffsetField);
    if (!read_at(input.fd, index_head, sizeof index_head, index_offset)) {
        return failure(reason, "cannot read the index");
    }
    uint32_t index_length = read_be32(index_head);
    uint64_t body_start = kPlainContentOffset;
    // The first entry's content offset tells the layout. In the signed layout the body starts at
    // 20 and the remaining header fields must be read and checked too.
    if (read_be32(index_head + kIndexLengthSize) != kPlainContentOffset) {
        if (size < kSignedHeaderSize ||
            !read_at(input.fd, header + kArchiveLengthField,
                     kSignedHeaderSize - kArchiveLengthField, kArchiveLengthField)) {
            return failure(reason, "cannot read the archive header");
        }
        if (read_be32(header + kSignatureCountOffset) != 0) {
            return failure(reason, "the archive is already signed");
        }
        if (read_be64(header + kArchiveLengthField) != size) {
            return failure(reason, "the archive length field does not match the file's size");
        }
        body_start = kSignedHeaderSize;
    }
    // Bytes between the end of the index and the end of the file are allowed; they are copied
    // behind the new index.
    uint64_t index_end = static_cast<uint64_t>(index_offset) + kIndexLengthSize + index_length;
    if (index_offset < body_start || index_end > size) {
        return failure(reason, "the index lies outside the archive's body");
    }

    // The body moves back to make room for the longer header and the entries. With one key and
    // 64-byte signatures it starts at 20 + 8 + 64 = 92, so delta is 84 for a plain archive and 72
    // for one already in the signed layout.
    uint64_t new_start =
        kSignedHeaderSize + key_count * (kSignatureEntryHeaderSize + kEd25519phSignatureSize);
    uint64_t delta = new_start - body_start;
    // Offsets are stored in 32 bits, so the shifted index must still be reachable with one.
    if (index_offset + delta > UINT32_MAX) {
        return failure(reason, "the signed archive would be too large");
    }

    // Holds the index length as well as the entries. Only offsets change, so the index keeps its
    // size and its length field stays valid.
    std::vector<unsigned char> index(kIndexLengthSize + static_cast<size_t>(index_length));
    if (!read_at(input.fd, index.data(), index.size(), index_offset)) {
        return failure(reason, "cannot read the index");
    }
    // Shift every entry's content offset, parsing the entries as the reader does.
    size_t cursor = kIndexLengthSize;
    while (index.size() - cursor > kIndexEntryLeastSize) {
        unsigned char *entry = index.data() + cursor;
        uint32_t offset = read_be32(entry);
        // An offset before the body would point into the old header, and after the shift it would
        // no longer name the same bytes.
        if (offset < body_start || offset + delta > UINT32_MAX) {
            return failure(reason, "an item's content lies outside the archive's body");
        }
        write_be32(entry, static_cast<uint32_t>(offset + delta));
        void *nul =
            memchr(entry + kIndexEntryFixedSize, 0, index.size() - cursor - kIndexEntryFixedSize);
        // The reader drops an entry whose name has no NUL and takes the index as finished, so the
        // loop stops here too.
        if (!nul) {
            break;
        }
        cursor = static_cast<size_t>(static_cast<unsigned char *>(nul) - index.data()) + 1;
    }

    // Together the four fields fill all 20 bytes of the header. They must be final before hashing
    // starts, since the header is the first thing hashed.
    memcpy(header, kArchiveMagic, sizeof kArchiveMagic);
    write_be32(header + kIndexOffsetField, static_cast<uint32_t>(index_offset + delta));
    write_be64(header + kArchiveLengthField, size + delta);
    write_be32(header + kSignatureCountOffset, static_cast<uint32_t>(key_count));

    PendingFile output(out);
    if (!output.ok()) {
        return failure(reason, std::string(out) + ": " + errno_text());
    }
    auto buffer = stream_buffer();
    if (!buffer) {
        return failure(reason, "out of memory");
    }

    // From here on everything is hashed in file order, just as hash_covered_bytes will read it
    // back.
    crypto_sign_state state;
    crypto_sign_init(&state);
    crypto_sign_update(&state, header, sizeof header);
    bool ok = write_fully(output.fd(), header, sizeof header);
    // The signature part stays zero as a placeholder; the same entry is written once for each key.
    unsigned char entry[kSignatureEntryHeaderSize + kEd25519phSignatureSize] = {};
    write_be32(entry, kSignatureAlgorithmEd25519ph);
    write_be32(entry + kSignatureLengthField, kEd25519phSignatureSize);
    for (size_t i = 0; ok && i < key_count; i++) {
        // Only the 8-byte entry header goes into the hash, while the whole entry goes into the
        // file.
        crypto_sign_update(&state, entry, kSignatureEntryHeaderSize);
        ok = write_fully(output.fd(), entry, sizeof entry);
    }
    // Copies additional blocks and contents unchanged up to the old index, whose place the shifted
    // copy then takes.
    ok = ok && stream_range(input.fd, body_start, index_offset, &state, output.fd(), buffer.get());
    if (ok) {
        crypto_sign_update(&state, index.data(), index.size());
        ok = write_fully(output.fd(), index.data(), index.size());
    }
    ok = ok && stream_range(input.fd, index_end, size, &state, output.fd(), buffer.get());
    if (!ok) {
        return failure(reason, std::string(out) + ": cannot write the signed archive");
    }

    // Each key signs a copy of the same finished hash, so the signatures do not depend on one
    // another or on their order.
    for (size_t i = 0; i < key_count; i++) {
        crypto_sign_state copy = state;
        unsigned char signature[kEd25519phSignatureSize];
        if (crypto_sign_final_create(&copy, signature, nullptr, keys[i].bytes) != 0) {
            return failure(reason, "signing failed");
        }
        // Overwrites the placeholder of entry i. With 64-byte signatures the first lands at 28 and
        // the second at 28 + 72 = 100.
        uint64_t at = kSignedHeaderSize + i * sizeof entry + kSignatureEntryHeaderSize;
        if (pwrite(output.fd(), signature, sizeof signature, static_cast<off_t>(at)) !=
            static_cast<ssize_t>(sizeof signature)) {
            return failure(reason, std::string(out) + ": cannot write the signatures");
        }
    }
    // Reached only when the body and every signature have been written.
    if (!output.Commit()) {
        return failure(reason, std::string(out) + ": cannot write the signed archive");
    }
    return 0;
}

// All or nothing: a single line that does not decode fails the whole file and leaves the list
// empty. A file without any key is an error as well.
int load_public_keys(const char *path, std::vector<PublicKey> *keys, std::string *reason)
{
    keys->clear();
    if (!sodium_ready(reason)) {
        return -1;
    }
    std::vector<std::pair<int, std::string>> lines;
    if (!read_key_lines(path, &lines, reason)) {
        return -1;
    }
    for (const auto &[number, text] : lines) {
        PublicKey key;
        if (!decode_key(text, key.bytes, sizeof key.bytes)) {
            keys->clear();
            return failure(reason, std::string(path) + ":" + std::to_string(number) +
                                       ": not a public key (hex or base64 of 32 bytes)");
        }
        keys->push_back(key);
    }
    if (keys->empty()) {
        return failure(reason, std::string(path) + ": no public keys");
    }
    return 0;
}

// The key is written only after the file has been read and found to hold a single entry; if a
// later check fails, it is wiped.
int load_secret_key(const char *path, SecretKey *key, std::string *reason)
{
    if (!sodium_ready(reason)) {
        return -1;
    }
    std::vector<std::pair<int, std::string>> lines;
    if (!read_key_lines(path, &lines, reason)) {
        return -1;
    }
    if (lines.size() != 1) {
        return failure(reason, std::string(path) + ": expected exactly one secret key");
    }
    // Only the full 64-byte form: a 32-byte seed cannot be told apart from a
    // public key, and a public key file taken for a secret one would sign
    // with a key that anyone can derive.
    const std::string &text = lines[0].second;
    if (!decode_key(text, key->bytes, kSecretKeySize)) {
        // A failed decode may already have written some bytes into the key.
        sodium_memzero(key, sizeof *key);
        return failure(reason, std::string(path) + ":" + std::to_string(lines[0].first) +
                                   ": not a secret key (hex or base64 of 64 bytes)");
    }
    // The secret key carries its public half; both must belong together.
    unsigned char derived_pk[crypto_sign_PUBLICKEYBYTES];
    SecretKey derived;
    // The first 32 bytes of an Ed25519 secret key are its seed and the last 32 its public key.
    // Deriving the pair again from the seed must reproduce all 64 bytes, so a change in either
    // half is noticed.
    crypto_sign_seed_keypair(derived_pk, derived.bytes, key->bytes);
    bool match = sodium_memcmp(derived.bytes, key->bytes, kSecretKeySize) == 0;
    // Wiped before the result is examined, so both outcomes pass through it.
    sodium_memzero(&derived, sizeof derived);
    if (!match) {
        sodium_memzero(key, sizeof *key);
        return failure(reason, std::string(path) + ": damaged secret key");
    }
    return 0;
}

// Neither file may exist beforehand, and if the second cannot be written the first is removed, so
// that no half pair remains.
int generate_key_pair(const char *secret_path, const char *public_path, std::string *reason)
{
    if (!sodium_ready(reason)) {
        return -1;
    }
    struct stat st;
    // Checks both paths before a key is made or a file written. lstat also notices a symbolic link
    // whose target is missing. A file that appears after this check is still caught by O_EXCL in
    // write_new_file.
    for (const char *path : {secret_path, public_path}) {
        if (lstat(path, &st) == 0) {
            return failure(reason, std::string(path) + ": already exists; not overwritten");
        }
    }
    PublicKey pk;
    SecretKey sk;
    crypto_sign_keypair(pk.bytes, sk.bytes);
    std::string secret_text =
        "# upk secret key (Ed25519); keep it private\n" + to_hex(sk.bytes, sizeof sk.bytes) + "\n";
    // The hex text has been built by now, so the binary key is no longer needed.
    sodium_memzero(&sk, sizeof sk);
    bool ok = write_new_file(secret_path, 0600, secret_text, reason);
    sodium_memzero(secret_text.data(), secret_text.size());
    if (!ok) {
        return -1;
    }
    std::string public_text = "# upk public key (Ed25519)\n" + public_key_hex(pk) + "\n";
    // The secret file was created by this call, so it may be removed when its public counterpart
    // fails.
    if (!write_new_file(public_path, 0644, public_text, reason)) {
        unlink(secret_path);
        return -1;
    }
    return 0;
}

// Gives 64 hex digits for a 32-byte key, a form that load_public_keys reads back.
std::string public_key_hex(const PublicKey &key)
{
    return to_hex(key.bytes, sizeof key.bytes);
}
