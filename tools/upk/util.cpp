/*
 * Shared helpers for the upk sub-commands: option lookup, whole-file reading and writing, bzip2
 * compression, path checks and scratch directories. The file, compression and product option
 * helpers return false and leave a message in the caller's string, in a form that fail() can
 * print. Both bzip2 entry points go through bzip2_stream, one handing it an open file and the
 * other a memory range.
 */
#include "upk.h"

#include "archive/writer.h"

#include <bzlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

bool CommandLine::has_flag(const std::string &name) const
{
    for (const std::string &f : flags)
        if (f == name)
            return true;
    return false;
}

const std::string *CommandLine::value(const std::string &name) const
{
    auto it = values.find(name);
    // An option stored with no values counts as absent, since back() on an empty vector is
    // undefined.
    if (it == values.end() || it->second.empty())
        return nullptr;
    // Points into this CommandLine, so the result must not outlive it. Given the values "1" and
    // then "2", it is "2".
    return &it->second.back();
}

bool product_info_options(const CommandLine &cl, std::string *channel, std::string *version,
                          bool required, std::string *error)
{
    const std::string *c = cl.value("--channel");
    const std::string *v = cl.value("--version");
    if (!c || !v) {
        // One option without the other is an error even when neither is required.
        if (required || c || v) {
            *error = "--channel and --version are both needed";
            return false;
        }
        channel->clear();
        version->clear();
        return true;
    }
    // Lengths count bytes, and a value of exactly the limit passes. The outputs are assigned only
    // once both checks have succeeded.
    if (c->size() > size_t(kMaxChannelIdLength)) {
        *error = "the channel is longer than 63 characters";
        return false;
    }
    if (v->size() > size_t(kMaxProductVersionLength)) {
        *error = "the version is longer than 31 characters";
        return false;
    }
    *channel = *c;
    *version = *v;
    return true;
}

int fail(const std::string &message)
{
    fprintf(stderr, "upk: %s\n", message.c_str());
    return 1;
}

bool read_whole_file(const std::string &path, std::vector<uint8_t> *data, std::string *error)
{
    data->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        *error = path + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    // Only a regular file has a size that can be relied on to dimension the buffer below.
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        *error = path + ": not a regular file";
        return false;
    }
    // The size is fixed here: bytes appended later are not read, while an early end of file is an
    // error. An empty file skips the loop and succeeds.
    data->resize(size_t(st.st_size));
    size_t done = 0;
    while (done < data->size()) {
        ssize_t n = read(fd, data->data() + done, data->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = path + ": " + (n < 0 ? strerror(errno) : "file shrank while being read");
            close(fd);
            return false;
        }
        done += size_t(n);
    }
    close(fd);
    return true;
}

namespace
{

// Reads from `in` when it is not null, otherwise from `data` and `size`.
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
                // fread gives 0 both at the end and on an error; only ferror tells them apart.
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
            // BZ2_bzWrite takes an int length, so a 2.5 GiB buffer goes in as pieces of 1, 1 and
            // 0.5 GiB.
            n = std::min<size_t>(size, 1 << 30);
            chunk = reinterpret_cast<const char *>(data);
            data += n;
            size -= n;
        }
        BZ2_bzWrite(&bzerror, bz, const_cast<char *>(chunk), int(n));
        ok = bzerror == BZ_OK;
    }
    // After a failure the stream is abandoned rather than completed. This call does not close
    // `file`.
    if (bz)
        BZ2_bzWriteClose(&bzerror, bz, ok ? 0 : 1, nullptr, nullptr);
    ok = ok && bzerror == BZ_OK;
    // fclose stands first so that it runs even after a failure; it also flushes, so a full disk
    // may show up only here.
    ok = fclose(file) == 0 && ok;
    if (!ok && error->empty())
        *error = out + ": compression failed";
    return ok;
}

} // namespace

bool write_file_atomically(const std::string &path, const uint8_t *data, size_t size,
                           std::string *error)
{
    PendingFile file(path.c_str());
    size_t done = 0;
    bool ok = file.ok();
    // A write may take only part of the data, so the loop goes on from `done`. Commit is reached
    // only when every byte was written.
    while (ok && done < size) {
        ssize_t n = write(file.fd(), data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += size_t(n);
    }
    if (!ok || !file.Commit()) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool bzip2_file(const std::string &in, const std::string &out, std::string *error)
{
    FILE *file = fopen(in.c_str(), "rb");
    if (!file) {
        *error = in + ": " + strerror(errno);
        return false;
    }
    bool ok = bzip2_stream(file, nullptr, 0, out, error);
    fclose(file);
    // Messages about the output already start with its path; others get the input's, so "read
    // failed" becomes "<in>: read failed".
    if (!ok && error->rfind(out, 0) != 0)
        *error = in + ": " + *error;
    return ok;
}

bool bzip2_buffer(const uint8_t *data, size_t size, const std::string &out, std::string *error)
{
    return bzip2_stream(nullptr, data, size, out, error);
}

std::string item_path_problem(const std::string &path)
{
    if (path.empty())
        return "empty path";
    if (path[0] == '/')
        return "absolute path";
    // Matches anywhere, so a name such as "a..b" is refused too.
    if (path.find("..") != std::string::npos)
        return "path contains \"..\"";
    if (path.find("//") != std::string::npos || path.back() == '/')
        return "empty path component";
    return {};
}

std::filesystem::path resolved_path(const std::filesystem::path &path)
{
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec).lexically_normal();
    // Accepts a directory whose last parts do not exist yet. If /tmp/l links to /data, /tmp/l/x
    // becomes /data/x.
    std::filesystem::path dir = std::filesystem::weakly_canonical(absolute.parent_path(), ec);
    return ec ? absolute : dir / absolute.filename();
}

ScratchDir::ScratchDir(const std::string &near)
{
    std::string pattern = near + "/.upk-XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` then holds the real name. On failure path_
    // stays empty and ok() is false.
    if (mkdtemp(pattern.data()))
        path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    if (!path_.empty()) {
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}
