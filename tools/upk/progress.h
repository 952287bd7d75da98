#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// Progress of make-update on standard error, in bytes: the old and new
// bytes of the patches made, then the bytes compressed. On a terminal one
// line is rewritten; otherwise a line is written at every tenth.
class Progress
{
  public:
    Progress(uint64_t total, bool shown);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void SetPhase(const char *phase);
    // Counts bytes done, from any thread.
    void Add(uint64_t bytes);
    // A line of its own, such as the final write.
    void Note(const std::string &line);
    bool shown() const { return shown_; }

  private:
    void Show(uint64_t done);

    uint64_t total_;
    bool shown_, tty_;
    std::mutex mutex_;
    const char *phase_ = "";
    uint64_t done_ = 0;
    int last_tenth_ = -1;
    bool line_open_ = false;
};
