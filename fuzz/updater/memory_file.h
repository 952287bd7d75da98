#pragma once

// Fuzz inputs handed to code that wants a real file: an anonymous memory
// file, reachable by path through /proc.

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

class MemoryFile
{
  public:
    MemoryFile(const uint8_t *data, size_t size)
    {
        fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
        if (fd_ < 0) {
            return;
        }
        for (size_t done = 0; done < size;) {
            ssize_t n = write(fd_, data + done, size - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        lseek(fd_, 0, SEEK_SET);
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok() const { return fd_ >= 0; }
    const char *path() const { return path_.c_str(); }

  private:
    int fd_ = -1;
    std::string path_;
};
