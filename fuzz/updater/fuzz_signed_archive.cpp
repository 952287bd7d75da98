// Arbitrary bytes as a signed archive: the signature check, the layout
// reader and the product information reader must fail cleanly on anything.

#include "archive/product_info.h"
#include "archive/signature.h"
#include "memory_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    MemoryFile file(data, size);
    if (!file.ok()) {
        abort();
    }
    const char *path = file.path();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        abort();
    }
    SignedLayout layout;
    std::string reason;
    read_signed_layout(fd, &layout, &reason);
    close(fd);

    // The key the seed corpus was signed with.
    PublicKey key{{0x5d, 0xa6, 0xb3, 0x07, 0x9f, 0x80, 0x79, 0x33, 0x06, 0x06, 0xe0,
                   0x4e, 0xe1, 0x49, 0xbc, 0x77, 0xed, 0x23, 0x62, 0x7f, 0x99, 0x1e,
                   0x67, 0x50, 0x4f, 0x53, 0x08, 0x59, 0xa6, 0x6f, 0x17, 0xeb}};
    archive_verify_signatures_file(path, &key, 1, &reason);

    ProductInfo info{};
    if (archive_load_product_info_file(path, &info) == 0) {
        product_info_free(&info);
    }
    return 0;
}
