#include "trusted_archive.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "archive/signature.h"
#include "archive/update_archive.h"
#include "log.h"
#include "status.h"

int OpenTrustedArchive(UpdateArchive *archive, const char *archive_path, const char *keys_path)
{
    std::vector<PublicKey> keys;
    std::string reason;
    if (load_public_keys(keys_path, &keys, &reason) != 0) {
        LOG("no trusted keys: %s\n", reason.c_str());
        return READ_ERROR;
    }
    // Not blocking on the open: a FIFO at the archive's name would hold the
    // run up before it could be told from a regular file.
    int fd = open(archive_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        LOG("unable to open the archive: %s\n", archive_path);
        return READ_ERROR;
    }
    struct stat st;
    FILE *file = nullptr;
    const bool stated = fstat(fd, &st) == 0;
    if (stated && !S_ISREG(st.st_mode)) {
        LOG("the archive is not a regular file: %s\n", archive_path);
        close(fd);
        return READ_ERROR;
    }
    if (!stated || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
        !(file = fdopen(fd, "rb"))) {
        LOG("unable to open the archive: %s, err: %d\n", archive_path, errno);
        close(fd);
        return READ_ERROR;
    }
    // The index is read, and the items are decompressed into memory, while
    // the signatures are checked through the same open file (a second
    // descriptor of it): nothing of them is written before the check succeeds.
    // So the index parser and the block decoder meet bytes not yet checked;
    // both are fuzzed, and their memory is bounded whatever the bytes claim.
    int check_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (check_fd < 0) {
        LOG("unable to open the archive: %s\n", archive_path);
        std::fclose(file);
        return READ_ERROR;
    }
    int rv = archive->OpenStream(file);
    if (rv == OK) {
        archive->PrefetchAll();
    }
    int checked = archive_verify_signatures_fd(check_fd, keys.data(), keys.size(), &reason);
    close(check_fd);
    if (checked != 0) {
        LOG("signature check failed: %s\n", reason.c_str());
        archive->Close();
        return READ_ERROR;
    }
    return rv;
}
