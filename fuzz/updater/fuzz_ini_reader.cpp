// Reads arbitrary bytes as the progress window's ini file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "ini_strings.h"

namespace
{

// Each input overwrites one temporary file, kept for the whole run, whose path then goes to both
// ini readers.
struct ScratchFile {
    char path[32] = "/tmp/fuzz-ini-XXXXXX";
    // mkstemp rewrites path in place, so path must be initialised before fd.
    int fd = mkstemp(path);
    ~ScratchFile()
    {
        if (fd >= 0) {
            close(fd);
            unlink(path);
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ScratchFile file;
    const char *path = file.path;
    // Emptying the file first drops the tail of a longer earlier input.
    if (file.fd < 0 || ftruncate(file.fd, 0) != 0 ||
        pwrite(file.fd, data, size, 0) != static_cast<ssize_t>(size)) {
        return 0;
    }
    WindowStrings strings;
    ReadWindowStrings(path, &strings);
    char values[3][kIniValueSize];
    ReadIniValues(path, "Title\0Info\0Title\0", 3, values, "Other");
    return 0;
}
