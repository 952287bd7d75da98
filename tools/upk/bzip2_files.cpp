#include "bzip2_files.h"

#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

bool bzip2_stream(FILE *in, const uint8_t *data, size_t size, const std::string &out,
                  std::string *error)
{
    FILE *file = fopen(out.c_str(), "wb");
    if (!file) {
        *error = out + ": " + strerror(errno);
        return false;
    }
    int bzerror = BZ_OK;
    BZFILE *bz = BZ2_bzWriteOpen(&bzerror, file, 9, 0, 0);
    bool ok = bzerror == BZ_OK;
    std::vector<char> buffer(in ? (1 << 20) : 0);
    while (ok) {
        const char *chunk;
        size_t n;
        if (in) {
            n = fread(buffer.data(), 1, buffer.size(), in);
            if (n == 0) {
                if (ferror(in)) {
                    *error = "read failed";
                    ok = false;
                }
                break;
            }
            chunk = buffer.data();
        } else {
            if (size == 0)
                break;
            n = std::min<size_t>(size, 1 << 30);
            chunk = reinterpret_cast<const char *>(data);
            data += n;
            size -= n;
        }
        BZ2_bzWrite(&bzerror, bz, const_cast<char *>(chunk), int(n));
        ok = bzerror == BZ_OK;
    }
    if (bz)
        BZ2_bzWriteClose(&bzerror, bz, ok ? 0 : 1, nullptr, nullptr);
    ok = ok && bzerror == BZ_OK;
    ok = fclose(file) == 0 && ok;
    if (!ok && error->empty())
        *error = out + ": compression failed";
    return ok;
}

} // namespace

bool bzip2_file(const std::string &in, const std::string &out, std::string *error)
{
    FILE *file = fopen(in.c_str(), "rb");
    if (!file) {
        *error = in + ": " + strerror(errno);
        return false;
    }
    bool ok = bzip2_stream(file, nullptr, 0, out, error);
    fclose(file);
    if (!ok && error->rfind(out, 0) != 0)
        *error = in + ": " + *error;
    return ok;
}

bool bzip2_buffer(const uint8_t *data, size_t size, const std::string &out, std::string *error)
{
    return bzip2_stream(nullptr, data, size, out, error);
}

bool bzip2_jobs(std::vector<CompressJob> &jobs)
{
    bool ok = true;
    for (CompressJob &job : jobs) {
        job.error.clear();
        bool done = job.in_memory ? bzip2_buffer(job.data, job.size, job.out, &job.error)
                                  : bzip2_file(job.source, job.out, &job.error);
        ok = ok && done;
    }
    return ok;
}
