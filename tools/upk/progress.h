#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// Progress of make-update on standard error, in bytes: the old and new
// bytes of the patches made, then the bytes read by the compressors. On a
// terminal one line is rewritten; otherwise a line is written at every
// tenth.
class Progress
{
  public:
    Progress(uint64_t total, bool shown);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void SetPhase(const char *phase);
    void Add(uint64_t bytes);
    // Until StopWatching, the bytes this process reads count, up to `bytes`:
    // the compressors read their sources while one call compresses them all.
    void WatchReads(uint64_t bytes);
    void StopWatching();
    // A line of its own, such as the final write.
    void Note(const std::string &line);
    bool shown() const { return shown_; }

  private:
    void Show(uint64_t done);
    static uint64_t BytesRead();

    uint64_t total_;
    bool shown_, tty_;
    std::mutex mutex_;
    const char *phase_ = "";
    uint64_t done_ = 0;
    int last_tenth_ = -1;
    bool line_open_ = false;

    std::thread watcher_;
    std::condition_variable stop_;
    bool stopping_ = false;
    uint64_t watch_base_ = 0, watch_limit_ = 0;
};
