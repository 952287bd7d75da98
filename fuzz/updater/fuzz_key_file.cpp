// Arbitrary bytes as a public or a secret key file.

#include "archive/signature.h"
#include "memory_file.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// Gives the same bytes to both key loaders in turn.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    MemoryFile file(data, size);
    if (!file.ok()) {
        abort();
    }
    std::vector<PublicKey> keys;
    std::string reason;
    // A refused file is fine; success without a single key aborts.
    if (load_public_keys(file.path(), &keys, &reason) == 0 && keys.empty()) {
        abort();
    }
    SecretKey secret;
    // Either result is accepted here.
    load_secret_key(file.path(), &secret, &reason);
    return 0;
}
