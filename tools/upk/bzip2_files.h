#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// bzip2 (level 9) of a file or of a buffer into a new file, on every core;
// false with a message in `error`.
bool bzip2_file(const std::string &in, const std::string &out, std::string *error);
bool bzip2_buffer(const uint8_t *data, size_t size, const std::string &out, std::string *error);

// One item to compress into a new file `out`: the file `source`, or the
// `size` bytes at `data` when `in_memory` (the caller keeps them alive).
struct CompressJob {
    std::string source;
    bool in_memory = false;
    const uint8_t *data = nullptr;
    size_t size = 0;
    std::string out;
    std::string error; // why this job failed
};

// Compresses every job at level 9 into one bzip2 stream each, on one pool of
// threads, one for each core the process may run on: small jobs side by
// side, large ones cut into pieces of one block each. The outputs are
// written job after job, each a single stream that bzip2 -d reads. Memory:
// about 10 MiB per thread and at most two pieces per thread in flight (about
// 1 MB each), whatever the sizes of the jobs. False when any failed, with
// that job's `error` set.
bool bzip2_jobs(std::vector<CompressJob> &jobs);
