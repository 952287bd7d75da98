#pragma once

#include <cstdio>

// The update log: one process-wide plain text file, one free-text line per
// event. Messages are written exactly as formatted; nothing is added.
//
// It is the one piece of run state that stays global: every layer writes to
// it, down to the file helpers, the archive reader and the patches, which
// take no run state and also serve upk, where the log is never opened and
// writes nothing. main opens it before the worker starts and closes it
// after the join, so the two threads never write at once.
class ApplyLog
{
  public:
    // The one instance, created on first use (safe from two threads at once).
    static ApplyLog &Instance();

    ~ApplyLog();
    ApplyLog(const ApplyLog &) = delete;
    ApplyLog &operator=(const ApplyLog &) = delete;

    // Opens "<directory>/<name>", or "<directory>/<alternative>" when an
    // alternative name is given and a file of that name exists; appends when
    // `append` is set, truncates otherwise. Does nothing when already open;
    // a failed open leaves the log closed.
    void Open(const char *directory, const char *name, const char *alternative, bool append);
    // printf-style; dropped while the log is closed. Leaves errno as it was.
    void Write(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void Flush();
    void Close();
    bool IsOpen() const { return file_ != nullptr; }

  private:
    ApplyLog() = default;
    FILE *file_ = nullptr;
};

// Shorthand for ApplyLog::Instance().Write(...).
#define LOG(...) ApplyLog::Instance().Write(__VA_ARGS__)
