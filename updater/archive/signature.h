#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/reader.h"

// Archive signatures: Ed25519 in its pre-hashed form (Ed25519ph), so that a
// large archive is checked in one streaming pass. A signature entry is the
// algorithm (4 bytes), the signature length (4 bytes) and the signature.
// Each signature covers every byte of the archive in file order except the
// signature bytes of all entries. FORMAT.md, section 1.2, has the layout and
// what a verifier refuses.

inline constexpr uint32_t kSignatureAlgorithmEd25519ph = 1;
inline constexpr uint32_t kEd25519phSignatureSize = 64;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSecretKeySize = 64;

struct PublicKey {
    unsigned char bytes[kPublicKeySize];
};

struct SecretKey {
    unsigned char bytes[kSecretKeySize];
};

struct SignatureEntry {
    uint32_t algorithm;
    uint32_t length;
    uint64_t offset; // of the signature bytes
};

// The header fields of an archive in the signed layout.
struct SignedLayout {
    uint32_t index_offset;
    uint64_t archive_length;
    uint64_t file_size;
    uint32_t first_content_offset;
    uint32_t signature_count;
    SignatureEntry entries[kMaxSignatures];
    uint64_t entries_end; // where the section after the signatures begins
};

// Reads and checks the signed layout of the file open on `fd`: the magic,
// a first content offset other than 8, at most 8 entries that end within the
// file and before the item contents, and an archive length equal to the
// file's size. 0, or -1 with a reason.
int read_signed_layout(int fd, SignedLayout *layout, std::string *reason);

// 0 when the archive has the signed layout and at least one of its
// Ed25519ph entries verifies against one of the keys; -1 otherwise (an
// unknown algorithm counts as not verifying), with a reason if asked for.
// Reads the archive's file without moving its stream.
int archive_verify_signatures(ArchiveFile *archive, const PublicKey *keys, size_t key_count,
                              std::string *reason = nullptr);
// The same on the archive's file open on `fd`, before its index is read.
int archive_verify_signatures_fd(int fd, const PublicKey *keys, size_t key_count,
                                 std::string *reason = nullptr);
int archive_verify_signatures_file(const char *path, const PublicKey *keys, size_t key_count,
                                   std::string *reason = nullptr);

// Writes a copy of the unsigned archive `in` to `out` with one signature
// entry per key, shifting every content offset, the index offset and the
// archive length. `out` appears only when complete. 0, or -1 with a reason.
int archive_sign(const char *in, const char *out, const SecretKey *keys, size_t key_count,
                 std::string *reason);

// Key files. A public key file holds one key per line, in hex or base64,
// with '#' starting a comment; blank lines are ignored. A secret key file
// holds one such line with the 64-byte secret key.
int load_public_keys(const char *path, std::vector<PublicKey> *keys, std::string *reason);
int load_secret_key(const char *path, SecretKey *key, std::string *reason);
// Makes a new key pair; the secret key file is created with mode 0600.
// Neither file may exist yet. 0, or -1 with a reason.
int generate_key_pair(const char *secret_path, const char *public_path, std::string *reason);
// A public key as hex, the form of a public key file's lines.
std::string public_key_hex(const PublicKey &key);
