/*
 * Opens, creates, writes, removes and renames files by path, adjusting permission bits and missing
 * parent directories on the way. Opening and removing first add the owner-write bit, so a
 * read-only file does not stop them. A rename creates the destination's parents, checks the
 * source, clears whatever holds the destination name and only then moves the entry. Failures come
 * back as status codes, null or false, and several are logged with errno.
 */
#include "file_ops.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"
#include "paths.h"
#include "status.h"

namespace
{

// "r" and "rb" count as read-only; "r+", "r+b" and "rb+" do not, as they can write.
bool is_read_only_mode(const char *mode_text)
{
    return mode_text[0] == 'r' && mode_text[1] != '+' && std::strcmp(mode_text, "rb+") != 0;
}

} // namespace

// lstat does not follow links, so a symbolic link counts even when its target is gone.
bool entry_exists(const char *path)
{
    struct stat sb;
    return lstat(path, &sb) == 0;
}

// stat and chmod follow links, so for a symbolic link it is the target's mode that changes.
void ensure_owner_writable(const char *path)
{
    struct stat sb;
    if (stat(path, &sb) == 0 && !(sb.st_mode & S_IWUSR)) {
        chmod(path, sb.st_mode | S_IWUSR);
    }
}

FILE *open_file_with_mode(const char *path, const char *mode_text, mode_t mode)
{
    ensure_owner_writable(path);

    FILE *file = std::fopen(path, mode_text);
    if (is_read_only_mode(mode_text) || !file) {
        return file;
    }
    struct stat sb;
    // `mode` must be a whole st_mode word, file type included: chmod ignores the type bits, but
    // the comparison does not, so 0100644 can match a regular file and a bare 0644 cannot. Reading
    // the mode back catches bits that chmod dropped without an error.
    if (chmod(path, mode) != 0 || stat(path, &sb) != 0 || sb.st_mode != mode) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

FILE *create_file_with_mode(const char *path, mode_t mode)
{
    // O_EXCL makes the call fail if the name is taken. The mask drops the file type bits, so a
    // full st_mode may be passed.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd < 0) {
        return nullptr;
    }
    // The umask must not take bits away from the mode the file had.
    FILE *file = fchmod(fd, mode & 07777) == 0 ? fdopen(fd, "wb+") : nullptr;
    // After a successful fdopen the stream owns the descriptor, so it is closed here only on
    // failure.
    if (!file) {
        close(fd);
    }
    return file;
}

bool write_fully(int fd, const void *data, size_t size)
{
    const auto *p = static_cast<const unsigned char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes counts as failure, since retrying it could loop forever.
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int ensure_parent_dir(const char *path)
{
    return ensure_parent_dir(path, nullptr);
}

int ensure_parent_dir(const char *path, std::vector<std::string> *created)
{
    char prefix[kPathSize];
    std::snprintf(prefix, sizeof prefix, "%s", path);

    // Each slash is cut to NUL in turn: "a/b/c" makes "a", then "a/b", and leaves "c" alone.
    // Parents therefore precede their children in `created`.
    for (char *slash = std::strchr(prefix, '/'); slash; slash = std::strchr(slash + 1, '/')) {
        // For an absolute path the first prefix would be empty, which mkdir rejects.
        if (slash == prefix) {
            continue;
        }
        *slash = '\0';
        if (mkdir(prefix, 0755) == 0) {
            if (created) {
                created->push_back(prefix);
            }
        } else if (errno != EEXIST) {
            LOG("ensure_parent_dir: failed to create directory: %s, err: %d\n", prefix, errno);
            return WRITE_ERROR;
        }
        *slash = '/';
    }
    return OK;
}

int ensure_remove(const char *path)
{
    // Removing a link needs nothing of its target, which may lie anywhere.
    struct stat sb;
    if (lstat(path, &sb) != 0 || !S_ISLNK(sb.st_mode)) {
        ensure_owner_writable(path);
    }
    int rv = std::remove(path);
    if (rv != 0) {
        LOG("ensure_remove: failed to remove file: %s, rv: %d, err: %d\n", path, rv, errno);
    }
    return rv;
}

int rename_file(const char *source, const char *destination, bool is_directory)
{
    int rv = ensure_parent_dir(destination);
    if (rv != OK) {
        return rv;
    }
    struct stat sb;
    // A symbolic link whose target is gone is still an entry that can move:
    // backups move links as links.
    if (stat(source, &sb) != 0 && !(lstat(source, &sb) == 0 && S_ISLNK(sb.st_mode))) {
        LOG("rename_file: failed to read file status info: %s, err: %d\n", source, errno);
        return READ_ERROR;
    }
    if (!S_ISREG(sb.st_mode)) {
        if (is_directory && !S_ISDIR(sb.st_mode)) {
            LOG("rename_file: path present, but not a file: %s, err: %d\n", source, errno);
            return UNEXPECTED_FILE_ERROR;
        }
        LOG("rename_file: proceeding to rename the directory\n");
    }
    // rename cannot put a file over a directory, so the old entry goes first; a directory that is
    // not empty fails here.
    if (entry_exists(destination) && ensure_remove(destination) != 0) {
        LOG("rename_file: destination file exists and could not be removed: %s\n", destination);
        return WRITE_ERROR;
    }
    if (std::rename(source, destination) != 0) {
        LOG("rename_file: failed to rename file - src: %s, dst:%s, err: %d\n", source, destination,
            errno);
        return WRITE_ERROR;
    }
    return OK;
}
