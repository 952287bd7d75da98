#include "file_io.h"

#include "archive/writer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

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
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        *error = path + ": not a regular file";
        return false;
    }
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

bool write_file_atomically(const std::string &path, const uint8_t *data, size_t size,
                           std::string *error)
{
    PendingFile file(path.c_str());
    size_t done = 0;
    bool ok = file.ok();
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

ScratchDir::ScratchDir(const std::string &near)
{
    std::string pattern = near + "/.upk-XXXXXX";
    if (mkdtemp(pattern.data()))
        path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}
