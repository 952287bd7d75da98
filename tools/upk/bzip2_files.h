#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One item to compress into a new file `out`: the file `source`, or, when
// `source` is empty, the `size` bytes at `data` (the caller keeps them alive).
struct CompressJob {
    std::string source;
    const uint8_t *data = nullptr;
    size_t size = 0;
    std::string out;
    std::string error; // why this job failed
};

// Compresses every job at level 9 into one bzip2 stream each, on one pool of
// threads, one for each core the process may run on: small jobs side by
// side, large ones cut into pieces of one block each. The outputs are
// written job after job, each a single stream that bzip2 -d reads.
// `progress` (optional) is told, on the calling thread, the input bytes of
// each piece as it is written. Memory: about 11 MiB per thread and 64 MiB of
// compressed pieces done ahead, whatever the sizes of the jobs. False when
// any failed, with that job's `error` set to the file and the system's reason
// of the read or write that failed.
bool bzip2_jobs(std::vector<CompressJob> &jobs,
                const std::function<void(uint64_t bytes)> &progress = {});
