#pragma once

#include "archive/signature.h"

#include <string>
#include <vector>

// The secret keys of one signing, loaded and checked before any work starts
// and wiped when this goes away.
class SigningKeys
{
  public:
    SigningKeys() = default;
    ~SigningKeys();
    SigningKeys(const SigningKeys &) = delete;
    SigningKeys &operator=(const SigningKeys &) = delete;

    // Loads every file: at most 8, each a different key. Warns about a file
    // that other users may read or change. False with a message in `error`.
    bool Load(const std::vector<std::string> &files, std::string *error);
    const SecretKey *data() const { return keys_.data(); }
    size_t size() const { return keys_.size(); }

  private:
    std::vector<SecretKey> keys_;
};

// A short name of a public key: the first 8 bytes of its SHA-256, as hex.
std::string key_fingerprint(const PublicKey &key);
