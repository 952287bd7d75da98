#include "log.h"

#include <cstdarg>
#include <unistd.h>

#include "file_helpers.h"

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
    if (file_)
        return;

    // A cut path would name another file: without a whole name, no log.
    char path[kPathSize];
    if (snprintf(path, sizeof(path), "%s/%s", directory, name) >= kPathSize)
        return;
    if (alternative && access(path, F_OK) != 0 &&
        snprintf(path, sizeof(path), "%s/%s", directory, alternative) >= kPathSize)
        return;

    file_ = fopen(path, append ? "a" : "w");
}

void ApplyLog::Write(const char *format, ...)
{
    if (!file_)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(file_, format, args);
    va_end(args);
}

void ApplyLog::Flush()
{
    if (file_)
        fflush(file_);
}

void ApplyLog::Close()
{
    if (!file_)
        return;
    fclose(file_);
    file_ = nullptr;
}
