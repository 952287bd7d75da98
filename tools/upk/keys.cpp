/*
 * Loads signing keys into one vector, checking each as it arrives, and wipes the whole block on
 * destruction. Two keys count as the same when their public halves match, whatever their files are
 * called. Fingerprints are made separately and need only a public key.
 */
#include "keys.h"

#include "command_line.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace
{

constexpr size_t kFingerprintBytes = 8;

// The public half that an Ed25519 secret key carries.
const unsigned char *public_half(const SecretKey &key)
{
    // libsodium stores an Ed25519 secret key as the seed followed by the public key, so the public
    // half is the tail.
    return key.bytes + kSecretKeySize - kPublicKeySize;
}

} // namespace

SigningKeys::~SigningKeys()
{
    if (!keys_.empty()) {
        // sodium_memzero is not optimised away, as a plain memset just before the memory is freed
        // could be.
        sodium_memzero(keys_.data(), keys_.size() * sizeof(SecretKey));
    }
}

bool SigningKeys::Load(const std::vector<std::string> &files, std::string *error)
{
    if (files.size() > kMaxSignatures) {
        *error = "at most " + std::to_string(kMaxSignatures) + " keys can sign one archive";
        return false;
    }
    // Sized once: the keys are wiped in place, never moved.
    keys_.resize(files.size());
    for (size_t i = 0; i < files.size(); i++) {
        if (load_secret_key(files[i].c_str(), &keys_[i], error) != 0) {
            return false;
        }
        // 077 covers group and others: mode 0640 warns, 0600 does not. A failed stat is passed
        // over, since the key is already loaded.
        struct stat st;
        if (stat(files[i].c_str(), &st) == 0 && (st.st_mode & 077)) {
            char mode[8];
            snprintf(mode, sizeof mode, "%04o", (st.st_mode & 07777));
            warn(files[i] + ": other users can read or change this secret key (mode " + mode +
                 "); keep it private (chmod 600)");
        }
        for (size_t j = 0; j < i; j++) {
            if (memcmp(public_half(keys_[i]), public_half(keys_[j]), kPublicKeySize) == 0) {
                *error = files[i] + ": the same key as " + files[j] +
                         "; each signature needs a key of its own";
                return false;
            }
        }
    }
    return true;
}

std::string key_fingerprint(const PublicKey &key)
{
    unsigned char hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(hash, key.bytes, sizeof key.bytes);
    // Two hex digits for each byte and the terminator: 8 bytes give 16 digits in 17 bytes.
    char hex[2 * kFingerprintBytes + 1];
    sodium_bin2hex(hex, sizeof hex, hash, kFingerprintBytes);
    return hex;
}
