#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "paths.h"

ApplyLog &ApplyLog::Instance()
{
    // Function-local statics are initialised once even when two threads get
    // here at the same time; the destructor runs at exit and closes the file.
    static ApplyLog instance;
    return instance;
}

ApplyLog::~ApplyLog()
{
    Close();
}

void ApplyLog::Open(const char *directory, const char *name, const char *alternative, bool append)
{
    if (file_) {
        return;
    }

    // A cut path would name another file: without a whole name, no log.
    char path[kPathSize];
    if (snprintf(path, sizeof(path), "%s/%s", directory, name) >= kPathSize) {
        return;
    }
    struct stat st;
    if (alternative && lstat(path, &st) != 0 &&
        snprintf(path, sizeof(path), "%s/%s", directory, alternative) >= kPathSize) {
        return;
    }

    // Others may be able to write the directory: a link there is never
    // followed, and a FIFO or a device is no log. A new log replaces
    // whatever had its name; an appended one must be a plain file of its own.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (append) {
        flags |= O_APPEND;
    } else {
        unlink(path);
        flags |= O_EXCL;
    }
    int fd = open(path, flags, 0644);
    if (fd < 0) {
        return;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
        !(file_ = fdopen(fd, append ? "a" : "w"))) {
        close(fd);
    }
}

void ApplyLog::Write(const char *format, ...)
{
    if (!file_) {
        return;
    }
    // Callers log a failure and then look at errno, or log errno twice.
    int saved = errno;
    va_list args;
    va_start(args, format);
    vfprintf(file_, format, args);
    va_end(args);
    errno = saved;
}

void ApplyLog::Flush()
{
    if (file_) {
        fflush(file_);
    }
}

void ApplyLog::Close()
{
    if (!file_) {
        return;
    }
    fclose(file_);
    file_ = nullptr;
}
