#include "progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace
{

constexpr double kMiB = 1 << 20;

} // namespace

Progress::Progress(uint64_t total, bool shown)
    : total_(total), shown_(shown), tty_(isatty(STDERR_FILENO))
{
}

Progress::~Progress()
{
    StopWatching();
    std::lock_guard<std::mutex> lock(mutex_);
    if (line_open_)
        fputc('\n', stderr);
}

void Progress::SetPhase(const char *phase)
{
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = phase;
}

void Progress::Add(uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    done_ += bytes;
    Show(done_);
}

uint64_t Progress::BytesRead()
{
    FILE *io = fopen("/proc/self/io", "re");
    if (!io)
        return 0;
    unsigned long long rchar = 0;
    char line[128];
    while (fgets(line, sizeof line, io)) {
        if (sscanf(line, "rchar: %llu", &rchar) == 1)
            break;
    }
    fclose(io);
    return rchar;
}

void Progress::WatchReads(uint64_t bytes)
{
    StopWatching();
    if (!shown_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    watch_base_ = BytesRead();
    watch_limit_ = bytes;
    stopping_ = false;
    uint64_t start = done_;
    watcher_ = std::thread([this, start] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; }))
            Show(start + std::min(watch_limit_, BytesRead() - watch_base_));
    });
}

void Progress::StopWatching()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    if (watcher_.joinable())
        watcher_.join();
}

void Progress::Note(const std::string &line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!shown_)
        return;
    if (line_open_)
        fputc('\n', stderr);
    line_open_ = false;
    fprintf(stderr, "upk: make-update: %s\n", line.c_str());
}

void Progress::Show(uint64_t done)
{
    if (!shown_)
        return;
    done = std::min(done, total_);
    int percent = total_ ? int(done * 100 / total_) : 100;
    if (tty_) {
        fprintf(stderr, "\rupk: make-update: %.1f of %.1f MiB (%d %%), %s   ", done / kMiB,
                total_ / kMiB, percent, phase_);
        line_open_ = true;
    } else if (percent / 10 != last_tenth_) {
        last_tenth_ = percent / 10;
        fprintf(stderr, "upk: make-update: %.1f of %.1f MiB (%d %%), %s\n", done / kMiB,
                total_ / kMiB, percent, phase_);
    }
    fflush(stderr);
}
