// Arbitrary bytes as a public or a secret key file.

#include "archive/signature.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

// Stores the input in a fresh temporary file because both loaders take a path, then aborts if the
// public loader returns 0 with no keys; any other loader result is accepted.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char path[] = "/tmp/fuzz-keys-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        abort();
    if (write(fd, data, size) != ssize_t(size))
        abort();
    close(fd);
    std::vector<PublicKey> keys;
    std::string reason;
    if (load_public_keys(path, &keys, &reason) == 0 && keys.empty())
        abort();
    SecretKey secret;
    load_secret_key(path, &secret, &reason);
    unlink(path);
    return 0;
}
