#include "file_io.h"

#include "archive/item_decompress.h"
#include "archive/writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace
{

constexpr char kScratchPrefix[] = ".upk-";
constexpr size_t kScratchSuffixLength = 6; // as mkdtemp and mkstemp make it

// What a signal must remove, shared with the thread that waits for it: each
// scratch directory by the directory it is in and its name, so that a
// change of the working directory does not matter.
struct CleanupDir {
    int parent;
    std::string name;
};
// Never destroyed: a signal may come while main returns, and the thread that
// handles it must not find them freed.
std::mutex g_cleanup_mutex;
std::vector<CleanupDir> &g_cleanup_dirs = *new std::vector<CleanupDir>;
std::string &g_cleanup_file = *new std::string;
bool g_signals_handled = false;

// Threads stopped for good by the signal that parks them.
std::atomic<int> g_parked{0};

void park(int)
{
    g_parked.fetch_add(1);
    for (;;) {
        pause();
    }
}

// Removes the entry and, for a directory, everything in it, by system calls
// alone: it may run while stopped threads hold malloc's or stdio's locks.
// Whether the entry is gone.
bool remove_entry(int parent, const char *name)
{
    if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) {
        return true;
    }
    if (errno != EISDIR) {
        return false;
    }
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        char entries[2048];
        // Entries removed while the directory is read may hide others: read
        // it again until a pass removes nothing (an entry that cannot be
        // removed, a mount point say, must not keep it going for ever).
        for (bool removed = true; removed;) {
            removed = false;
            lseek(fd, 0, SEEK_SET);
            long n;
            while ((n = syscall(SYS_getdents64, fd, entries, sizeof entries)) > 0) {
                for (long at = 0; at < n;) {
                    const auto *d = reinterpret_cast<const struct dirent64 *>(entries + at);
                    at += d->d_reclen;
                    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) {
                        continue;
                    }
                    if (remove_entry(fd, d->d_name)) {
                        removed = true;
                    }
                }
            }
        }
        close(fd);
    }
    return unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Stops every other thread of the process for good, so that none creates a
// file in a scratch directory being removed, or reports its removal as a
// failure and exits before the signal ends the process. Each is sent the
// park signal, and the stop waits until each is parked or gone; threads
// started meanwhile are found on the next look.
void stop_other_threads()
{
    const pid_t pid = getpid(), self = static_cast<pid_t>(syscall(SYS_gettid));
    static pid_t signalled[4096];
    size_t count = 0;
    for (bool found = true; found;) {
        found = false;
        int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            return;
        }
        char entries[2048];
        long n;
        while ((n = syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
            for (long at = 0; at < n;) {
                const auto *d = reinterpret_cast<const struct dirent64 *>(entries + at);
                at += d->d_reclen;
                pid_t tid = 0;
                for (const char *c = d->d_name; *c >= '0' && *c <= '9'; c++) {
                    tid = tid * 10 + (*c - '0');
                }
                if (tid <= 0 || tid == self ||
                    std::find(signalled, signalled + count, tid) != signalled + count ||
                    count == std::size(signalled)) {
                    continue;
                }
                signalled[count++] = tid;
                if (syscall(SYS_tgkill, pid, tid, SIGRTMIN) == 0) {
                    found = true;
                }
            }
        }
        close(dir);
        // Each signalled thread is parked, or has ended; at most 2 s.
        for (int wait = 0; wait < 2000; wait++) {
            int alive = 0;
            for (size_t i = 0; i < count; i++) {
                alive += syscall(SYS_tgkill, pid, signalled[i], 0) == 0;
            }
            if (g_parked.load() >= alive) {
                break;
            }
            usleep(1000);
        }
    }
}

void wait_for_signals(sigset_t set)
{
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    std::string message =
        std::string("upk: ") + strsignal(signal_number) + "; the scratch files are removed\n";
    // Creations and removals of scratch directories hold the lock; once it is
    // taken, and the other threads stopped, the list is what exists.
    g_cleanup_mutex.lock();
    stop_other_threads();
    for (const CleanupDir &dir : g_cleanup_dirs) {
        remove_entry(dir.parent, dir.name.c_str());
    }
    if (!g_cleanup_file.empty()) {
        unlink(g_cleanup_file.c_str());
    }
    if (write(STDERR_FILENO, message.data(), message.size()) < 0) {
    }
    signal(signal_number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

bool copy_fd(int in, int out)
{
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                return false;
            }
            done += w;
        }
    }
}

// The file open for reading with its status, or -1 with the reason.
int open_for_reading(const std::string &path, struct stat *st, std::string *error)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, st) != 0) {
        *error = path + ": " + strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

} // namespace

bool read_whole_file(const std::string &path, std::vector<uint8_t> *data, std::string *error)
{
    data->clear();
    struct stat st;
    int fd = open_for_reading(path, &st, error);
    if (fd < 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        *error = path + ": not a regular file";
        return false;
    }
    data->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < data->size()) {
        ssize_t n = read(fd, data->data() + done, data->size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *error = path + ": " + (n < 0 ? strerror(errno) : "file shrank while being read");
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return true;
}

bool write_file_atomically(const std::string &path, const uint8_t *data, size_t size,
                           std::string *error)
{
    PendingFile file(path.c_str());
    size_t done = 0;
    bool ok = file.ok();
    while (ok && done < size) {
        ssize_t n = write(file.fd(), data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        if (ok) {
            done += static_cast<size_t>(n);
        }
    }
    if (!ok || !file.Commit()) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool write_file(const std::string &path, const uint8_t *data, size_t size, std::string *error)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        if (ok) {
            done += static_cast<size_t>(n);
        }
    }
    int saved = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        *error = path + ": " + strerror(saved);
    }
    return ok;
}

bool check_readable(const std::string &path, std::string *error)
{
    struct stat st;
    int fd = open_for_reading(path, &st, error);
    if (fd < 0) {
        return false;
    }
    close(fd);
    if (S_ISDIR(st.st_mode)) {
        *error = path + ": " + strerror(EISDIR);
        return false;
    }
    return true;
}

ArchiveFile *open_archive(const std::string &path, std::string *error)
{
    if (!check_readable(path, error)) {
        return nullptr;
    }
    ArchiveFile *archive = archive_open(path.c_str());
    if (!archive) {
        *error = path + ": not a readable UPK archive";
    }
    return archive;
}

int decompress_archive_item(ArchiveFile *archive, const ArchiveItem *item,
                            const std::function<int(const char *, size_t)> &sink)
{
    std::vector<char> input(1 << 18), output(1 << 18);
    return decompress_item(
        item, input.data(), input.size(), output.data(), output.size(),
        [&](uint32_t offset, char *buffer, uint32_t size) {
            return archive_read_item(archive, item, offset, buffer, size);
        },
        sink);
}

bool move_into_place(const std::string &from, const std::string &to, std::string *error)
{
    if (rename(from.c_str(), to.c_str()) == 0) {
        return true;
    }
    if (errno != EXDEV) {
        *error = to + ": " + strerror(errno);
        return false;
    }
    std::string dir = std::filesystem::path(to).parent_path().string();
    std::string temp = (dir.empty() ? "." : dir) + "/" + kScratchPrefix + "XXXXXX";
    int out;
    {
        // Made and named for the signal cleanup at once.
        std::lock_guard<std::mutex> lock(g_cleanup_mutex);
        out = mkstemp(temp.data());
        if (out >= 0) {
            g_cleanup_file = temp;
        }
    }
    if (out < 0) {
        *error = to + ": " + strerror(errno);
        return false;
    }
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    bool ok = in >= 0 && fstat(in, &st) == 0 && fchmod(out, st.st_mode & 07777) == 0 &&
              copy_fd(in, out) && fsync(out) == 0;
    int saved = errno;
    if (in >= 0) {
        close(in);
    }
    ok = close(out) == 0 && ok;
    ok = ok && rename(temp.c_str(), to.c_str()) == 0;
    if (!ok) {
        if (saved == 0) {
            saved = errno;
        }
        unlink(temp.c_str());
        *error = to + ": " + strerror(saved);
    }
    std::lock_guard<std::mutex> lock(g_cleanup_mutex);
    g_cleanup_file.clear();
    return ok;
}

std::string write_failure_reason(const std::string &dir)
{
    struct statvfs vfs;
    // A nearly full file system: what is left is less than the writer's buffers.
    if (statvfs(dir.c_str(), &vfs) == 0 &&
        static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < (4u << 20)) {
        return strerror(ENOSPC);
    }
    return "a write failed";
}

bool is_scratch_name(const std::string &name)
{
    size_t prefix = strlen(kScratchPrefix);
    if (name.size() != prefix + kScratchSuffixLength || name.compare(0, prefix, kScratchPrefix)) {
        return false;
    }
    for (size_t i = prefix; i < name.size(); i++) {
        if (!isalnum(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

ScratchDir::ScratchDir(const std::string &parent)
{
    parent_ = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent_ < 0) {
        error_ = errno;
        return;
    }
    std::string pattern = parent + "/" + kScratchPrefix + "XXXXXX";
    // Made and listed at once, for a signal that comes in between.
    std::lock_guard<std::mutex> lock(g_cleanup_mutex);
    if (!mkdtemp(pattern.data())) {
        error_ = errno;
        close(parent_);
        parent_ = -1;
        return;
    }
    path_ = pattern;
    name_ = path_.substr(parent.size() + 1);
    g_cleanup_dirs.push_back({parent_, name_});
}

ScratchDir::~ScratchDir()
{
    if (parent_ < 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_cleanup_mutex);
    remove_entry(parent_, name_.c_str());
    g_cleanup_dirs.erase(std::find_if(g_cleanup_dirs.begin(), g_cleanup_dirs.end(),
                                      [&](const CleanupDir &d) { return d.parent == parent_; }));
    close(parent_);
}

void remove_on_signal()
{
    if (g_signals_handled) {
        return;
    }
    g_signals_handled = true;
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&set, s);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction parking = {};
    parking.sa_handler = park;
    sigfillset(&parking.sa_mask);
    sigaction(SIGRTMIN, &parking, nullptr);
    std::thread(wait_for_signals, set).detach();
}
