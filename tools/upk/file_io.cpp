#include "file_io.h"

#include "archive/item_decompress.h"
#include "archive/writer.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace
{

constexpr char kScratchPrefix[] = ".upk-";
constexpr size_t kScratchSuffixLength = 6; // as mkdtemp and mkstemp make it

// What a signal must remove, shared with the thread that waits for it.
std::mutex g_cleanup_mutex;
std::set<std::string> g_cleanup_dirs;
std::string g_cleanup_file;
bool g_signals_handled = false;

void register_dir(const std::string &path, bool add)
{
    std::lock_guard<std::mutex> lock(g_cleanup_mutex);
    if (add)
        g_cleanup_dirs.insert(path);
    else
        g_cleanup_dirs.erase(path);
}

void set_cleanup_file(const std::string &path)
{
    std::lock_guard<std::mutex> lock(g_cleanup_mutex);
    g_cleanup_file = path;
}

// Other threads may still be creating files in it; they create no
// directory of their own above it, so a few rounds empty it for good.
void remove_tree(const std::string &path)
{
    for (int round = 0; round < 100; round++) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (!ec || !std::filesystem::exists(path, ec))
            return;
        usleep(10000);
    }
}

void wait_for_signals(sigset_t set)
{
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    {
        std::lock_guard<std::mutex> lock(g_cleanup_mutex);
        for (const std::string &dir : g_cleanup_dirs)
            remove_tree(dir);
        if (!g_cleanup_file.empty())
            unlink(g_cleanup_file.c_str());
        fprintf(stderr, "upk: %s; the scratch files are removed\n", strsignal(signal_number));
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
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buffer.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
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
        if (fd >= 0)
            close(fd);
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
    if (fd < 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        *error = path + ": not a regular file";
        return false;
    }
    data->resize(size_t(st.st_size));
    size_t done = 0;
    while (done < data->size()) {
        ssize_t n = read(fd, data->data() + done, data->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = path + ": " + (n < 0 ? strerror(errno) : "file shrank while being read");
            close(fd);
            return false;
        }
        done += size_t(n);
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
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += size_t(n);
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
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += size_t(n);
    }
    int saved = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok)
        *error = path + ": " + strerror(saved);
    return ok;
}

bool check_readable(const std::string &path, std::string *error)
{
    struct stat st;
    int fd = open_for_reading(path, &st, error);
    if (fd < 0)
        return false;
    close(fd);
    if (S_ISDIR(st.st_mode)) {
        *error = path + ": " + strerror(EISDIR);
        return false;
    }
    return true;
}

ArchiveFile *open_archive(const std::string &path, std::string *error)
{
    if (!check_readable(path, error))
        return nullptr;
    ArchiveFile *archive = archive_open(path.c_str());
    if (!archive)
        *error = path + ": not a readable UPK archive";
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
    if (rename(from.c_str(), to.c_str()) == 0)
        return true;
    if (errno != EXDEV) {
        *error = to + ": " + strerror(errno);
        return false;
    }
    std::string dir = std::filesystem::path(to).parent_path().string();
    std::string temp = (dir.empty() ? "." : dir) + "/" + kScratchPrefix + "XXXXXX";
    int out = mkstemp(temp.data());
    if (out < 0) {
        *error = to + ": " + strerror(errno);
        return false;
    }
    set_cleanup_file(temp);
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    bool ok = in >= 0 && fstat(in, &st) == 0 && fchmod(out, st.st_mode & 07777) == 0 &&
              copy_fd(in, out) && fsync(out) == 0;
    int saved = errno;
    if (in >= 0)
        close(in);
    ok = close(out) == 0 && ok;
    ok = ok && rename(temp.c_str(), to.c_str()) == 0;
    if (!ok) {
        if (saved == 0)
            saved = errno;
        unlink(temp.c_str());
        *error = to + ": " + strerror(saved);
    }
    set_cleanup_file("");
    return ok;
}

std::string write_failure_reason(const std::string &dir)
{
    struct statvfs vfs;
    // A nearly full file system: what is left is less than the writer's buffers.
    if (statvfs(dir.c_str(), &vfs) == 0 && uint64_t(vfs.f_bavail) * vfs.f_frsize < (4u << 20))
        return strerror(ENOSPC);
    return "a write failed";
}

bool is_scratch_name(const std::string &name)
{
    size_t prefix = strlen(kScratchPrefix);
    if (name.size() != prefix + kScratchSuffixLength || name.compare(0, prefix, kScratchPrefix))
        return false;
    for (size_t i = prefix; i < name.size(); i++) {
        if (!isalnum(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

ScratchDir::ScratchDir(const std::string &parent)
{
    std::string pattern = parent + "/" + kScratchPrefix + "XXXXXX";
    if (mkdtemp(pattern.data())) {
        path_ = pattern;
        register_dir(path_, true);
    } else {
        error_ = errno;
    }
}

ScratchDir::~ScratchDir()
{
    if (!path_.empty()) {
        remove_tree(path_);
        register_dir(path_, false);
    }
}

void remove_on_signal()
{
    if (g_signals_handled)
        return;
    g_signals_handled = true;
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(wait_for_signals, set).detach();
}
