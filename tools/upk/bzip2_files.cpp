/*
 * Turns a list of compression jobs into work for the block compressor and brings the failures back
 * as text. Each job gets a work item and an OutputFile at the same index; the work item's write
 * and finish callbacks lead to that OutputFile, which opens its file on the first write and keeps
 * the system's error. When the compressor returns, the work item's status picks the message and
 * the OutputFile supplies the reason for a failed write.
 */
#include "bzip2_files.h"

#include "bzip2/block_compress.h"
#include "bzip2/block_decompress.h"
#include "file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{

// The output file of one job, created when its first bytes come.
struct OutputFile {
    std::string path;
    int fd = -1;
    int error_number = 0;

    bool Write(const uint8_t *bytes, size_t count)
    {
        if (fd < 0) {
            fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0) {
                error_number = errno;
                return false;
            }
        }
        // Cleared so that a failure that sets no errno is reported as EIO, not with the reason of
        // some older call.
        errno = 0;
        if (!write_fully(fd, bytes, count)) {
            error_number = errno != 0 ? errno : EIO;
            return false;
        }
        return true;
    }
    // With no file open, the result tells whether an open failed earlier. Otherwise it is that of
    // close alone, and an earlier write error stays in error_number.
    bool Close()
    {
        if (fd < 0) {
            return error_number == 0;
        }
        bool ok = close(fd) == 0;
        if (!ok && error_number == 0) {
            error_number = errno;
        }
        fd = -1;
        return ok;
    }
};

std::string message(const CompressJob &job, const Bzip2CompressJob &done, const OutputFile &out)
{
    switch (done.status) {
    case kBzip2InputFailed:
        return job.source + ": " +
               (done.error_number ? strerror(done.error_number) : "read failed");
    case kBzip2OutputFailed:
        // The write happened in OutputFile, so the reason is taken from there and not from the
        // compressor's job.
        return job.out + ": " + strerror(out.error_number ? out.error_number : EIO);
    default:
        // Neither file is at fault; the caller names the item.
        return std::string("compression failed") +
               (done.error_number ? std::string(": ") + strerror(done.error_number) : "");
    }
}

} // namespace

bool bzip2_jobs(std::vector<CompressJob> &jobs, const std::function<void(uint64_t)> &progress)
{
    std::vector<Bzip2CompressJob> work(jobs.size());
    // Sized once: the writers hold pointers into it.
    std::vector<OutputFile> outputs(jobs.size());
    for (size_t i = 0; i < jobs.size(); i++) {
        // A job list may be used again, so an old error must not survive a run that succeeds.
        jobs[i].error.clear();
        OutputFile *file = &outputs[i];
        file->path = jobs[i].out;
        if (jobs[i].source.empty()) {
            work[i].data = jobs[i].data;
            work[i].size = jobs[i].size;
        } else {
            work[i].path = jobs[i].source;
        }
        // Captures the pointer by value: `file` ends with this loop pass, while the OutputFile
        // lives until the function returns.
        work[i].write = [file](const uint8_t *bytes, size_t count) {
            return file->Write(bytes, count);
        };
        work[i].finish = [file] { return file->Close(); };
    }
    bool ok = bzip2_compress_jobs(work, bzip2_thread_count(), progress);
    for (size_t i = 0; i < jobs.size(); i++) {
        if (work[i].status != kBzip2JobOk) {
            jobs[i].error = message(jobs[i], work[i], outputs[i]);
        }
    }
    return ok;
}
