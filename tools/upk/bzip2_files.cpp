#include "bzip2_files.h"

#include "bzip2/block_compress.h"
#include "bzip2/block_decompress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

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
        while (count > 0) {
            ssize_t n = write(fd, bytes, count);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                error_number = n < 0 ? errno : EIO;
                return false;
            }
            bytes += n;
            count -= static_cast<size_t>(n);
        }
        return true;
    }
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
        return (job.in_memory ? job.out : job.source) + ": " +
               (done.error_number ? strerror(done.error_number) : "read failed");
    case kBzip2OutputFailed:
        return job.out + ": " + strerror(out.error_number ? out.error_number : EIO);
    default:
        return job.out + ": compression failed" +
               (done.error_number ? std::string(": ") + strerror(done.error_number) : "");
    }
}

} // namespace

bool bzip2_jobs(std::vector<CompressJob> &jobs, const std::function<void(uint64_t)> &progress)
{
    std::vector<Bzip2CompressJob> work(jobs.size());
    std::vector<std::unique_ptr<OutputFile>> outputs;
    for (size_t i = 0; i < jobs.size(); i++) {
        jobs[i].error.clear();
        auto out = std::make_unique<OutputFile>();
        out->path = jobs[i].out;
        OutputFile *file = out.get();
        if (jobs[i].in_memory) {
            work[i].data = jobs[i].data;
            work[i].size = jobs[i].size;
        } else {
            work[i].path = jobs[i].source;
        }
        work[i].write = [file](const uint8_t *bytes, size_t count) {
            return file->Write(bytes, count);
        };
        work[i].finish = [file] { return file->Close(); };
        outputs.push_back(std::move(out));
    }
    bool ok = bzip2_compress_jobs(work, bzip2_thread_count(), progress);
    for (size_t i = 0; i < jobs.size(); i++) {
        if (work[i].status != kBzip2JobOk) {
            jobs[i].error = message(jobs[i], work[i], *outputs[i]);
        }
    }
    return ok;
}

bool bzip2_file(const std::string &in, const std::string &out, std::string *error)
{
    std::vector<CompressJob> jobs(1);
    jobs[0].source = in;
    jobs[0].out = out;
    bool ok = bzip2_jobs(jobs);
    if (!ok) {
        *error = jobs[0].error;
    }
    return ok;
}

bool bzip2_buffer(const uint8_t *data, size_t size, const std::string &out, std::string *error)
{
    std::vector<CompressJob> jobs(1);
    jobs[0].in_memory = true;
    jobs[0].data = data;
    jobs[0].size = size;
    jobs[0].out = out;
    bool ok = bzip2_jobs(jobs);
    if (!ok) {
        *error = jobs[0].error;
    }
    return ok;
}
