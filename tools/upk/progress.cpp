/*
 * Reports byte progress on standard error for several threads, with one mutex guarding the
 * counters, the phase and the output. Add sums the bytes and calls Show, which takes no lock and
 * relies on its caller holding it. Note and the destructor first end a terminal line that is still
 * open.
 */
#include "progress.h"

#include <algorithm>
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
    std::lock_guard<std::mutex> lock(mutex_);
    if (line_open_) {
        fputc('\n', stderr);
    }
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

void Progress::Note(const std::string &line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!shown_) {
        return;
    }
    if (line_open_) {
        fputc('\n', stderr);
    }
    line_open_ = false;
    fprintf(stderr, "upk: make-update: %s\n", line.c_str());
}

void Progress::Show(uint64_t done)
{
    if (!shown_) {
        return;
    }
    // Bytes counted beyond total_ still read as 100 %, and a total of 0 does too.
    done = std::min(done, total_);
    int percent = total_ ? static_cast<int>(done * 100 / total_) : 100;
    if (tty_) {
        fprintf(stderr, "\rupk: make-update: %.1f of %.1f MiB (%d %%), %s   ", done / kMiB,
                total_ / kMiB, percent, phase_);
        line_open_ = true;
    } else if (percent / 10 != last_tenth_) {
        // 9 % gives tenth 0 and 10 % gives 1, so a line appears there; the initial -1 lets the
        // first call print.
        last_tenth_ = percent / 10;
        fprintf(stderr, "upk: make-update: %.1f of %.1f MiB (%d %%), %s\n", done / kMiB,
                total_ / kMiB, percent, phase_);
    }
    fflush(stderr);
}
