#include "trusted_archive.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "archive/signature.h"
#include "archive/update_archive.h"
#include "log.h"
#include "status.h"

int OpenTrustedArchive(const char *archive_path, const char *keys_path)
{
    std::vector<PublicKey> keys;
    std::string reason;
    if (load_public_keys(keys_path, &keys, &reason) != 0) {
        LOG("no trusted keys: %s\n", reason.c_str());
        return READ_ERROR;
    }
    FILE *file = std::fopen(archive_path, "rbe");
    if (!file) {
        LOG("unable to open the archive: %s\n", archive_path);
        return READ_ERROR;
    }
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG("the archive is not a regular file: %s\n", archive_path);
        std::fclose(file);
        return READ_ERROR;
    }
    if (archive_verify_signatures_fd(fileno(file), keys.data(), keys.size(), &reason) != 0) {
        LOG("signature check failed: %s\n", reason.c_str());
        std::fclose(file);
        return READ_ERROR;
    }
    return g_archiveReader.OpenStream(file);
}
