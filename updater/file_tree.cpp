#include "file_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_ops.h"
#include "log.h"
#include "status.h"

namespace
{

// Copies move through a buffer of the file's size, but no larger than this,
// so that a huge file does not need all of its size in memory at once.
constexpr size_t kMaxCopyBuffer = static_cast<size_t>(4) << 20;

bool is_dot_entry(const char *name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Lets the kernel move the bytes (no buffer of ours, and a reflink or a
// server-side copy where the file system has one). Gives OK when all `size`
// bytes were copied, NOT_COPIED when the kernel cannot copy between these
// files and nothing was written, or the status of a failure.
constexpr int NOT_COPIED = -1;

int copy_in_kernel(int in, const char *source, int out, const char *destination, size_t size)
{
    size_t remaining = size;
    while (remaining > 0) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, remaining, 0);
        if (n < 0 && remaining == size &&
            (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
             errno == EBADF || errno == EPERM)) {
            return NOT_COPIED;
        }
        if (n < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
            LOG("ensure_copy: failed to write the file: %s, err: %d\n", destination, errno);
            return WRITE_ERROR;
        }
        // Nothing copied without an error means the file shrank.
        if (n <= 0) {
            LOG("ensure_copy: failed to read the file: %s, err: %d\n", source, errno);
            return READ_ERROR;
        }
        remaining -= static_cast<size_t>(n);
    }
    return OK;
}

// Moves `size` bytes from `in` to `out`; logs and gives the status of the first failure.
int copy_contents(FILE *in, const char *source, FILE *out, const char *destination, size_t size)
{
    // Neither stream has buffered anything yet, so their descriptors are
    // where the streams are.
    int in_kernel = copy_in_kernel(fileno(in), source, fileno(out), destination, size);
    if (in_kernel != NOT_COPIED) {
        return in_kernel;
    }
    size_t buffer_size = std::max<size_t>(1, std::min(size, kMaxCopyBuffer));
    char *buffer = static_cast<char *>(std::malloc(buffer_size));
    if (!buffer) {
        return FILE_MEMORY_ERROR;
    }
    int rv = OK;
    size_t remaining = size;
    while (remaining > 0 && rv == OK) {
        size_t got = std::fread(buffer, 1, std::min(remaining, buffer_size), in);
        // Nothing read without an error means the file shrank: stop rather than spin.
        if (std::ferror(in) || got == 0) {
            LOG("ensure_copy: failed to read the file: %s, err: %d\n", source, errno);
            rv = READ_ERROR;
            break;
        }
        for (size_t written = 0; written < got;) {
            size_t n = std::fwrite(buffer + written, 1, got - written, out);
            if (n == 0) {
                LOG("ensure_copy: failed to write the file: %s, err: %d\n", destination, errno);
                rv = WRITE_ERROR;
                break;
            }
            written += n;
        }
        remaining -= got;
    }
    std::free(buffer);

    // Buffered bytes that cannot reach the disk are a failed write too.
    if (rv == OK && std::fflush(out) != 0) {
        LOG("ensure_copy: failed to write the file: %s, err: %d\n", destination, errno);
        rv = WRITE_ERROR;
    }
    return rv;
}

} // namespace

int ensure_remove_recursive(const char *path)
{
    struct stat sb;
    int rv = lstat(path, &sb);
    if (rv != 0) {
        return rv;
    }
    if (!S_ISDIR(sb.st_mode)) {
        return ensure_remove(path);
    }
    DIR *dir = opendir(path);
    if (!dir) {
        LOG("ensure_remove_recursive: path is not a directory: %s, rv: %d, err: %d\n", path, rv,
            errno);
        // The tree is still there: report it instead of claiming success.
        return -1;
    }
    while (struct dirent *entry = readdir(dir)) {
        if (is_dot_entry(entry->d_name)) {
            continue;
        }
        char child[kPathSize];
        // A cut name is another file, which must not be removed in its place.
        if (!compose_path(child, path, entry->d_name)) {
            LOG("ensure_remove_recursive: path too long: %s/%s\n", path, entry->d_name);
            rv = -1;
            break;
        }
        rv = ensure_remove_recursive(child);
        if (rv != 0) {
            break;
        }
    }
    closedir(dir);
    if (rv != 0) {
        return rv;
    }
    ensure_owner_writable(path);
    rv = rmdir(path);
    if (rv != 0) {
        LOG("ensure_remove_recursive: path is not a directory: %s, rv: %d, err: %d\n", path, rv,
            errno);
        return -1;
    }
    return 0;
}

int ensure_copy_symlink(const char *source, const char *destination)
{
    // One byte more than a target may have, so that a longer target is
    // noticed instead of being copied cut short.
    char target[kPathSize + 1] = {};
    ssize_t length = readlink(source, target, kPathSize + 1);
    if (length > kPathSize) {
        length = -1;
        errno = ENAMETOOLONG;
    }
    if (length < 0) {
        LOG("ensure_copy_symlink: failed to read the link: %s, err: %d\n", source, errno);
        return READ_ERROR;
    }
    target[length] = '\0';

    if (symlink(target, destination) != 0) {
        LOG("ensure_copy_symlink: failed to create the new link: %s, target: %s err: %d\n",
            destination, target, errno);
        return READ_ERROR;
    }
    return OK;
}

int ensure_copy(const char *source, const char *destination)
{
    struct stat ss;
    if (lstat(source, &ss) != 0) {
        LOG("ensure_copy: failed to read file status info: %s, err: %d\n", source, errno);
        return READ_ERROR;
    }
    if (S_ISLNK(ss.st_mode)) {
        return ensure_copy_symlink(source, destination);
    }
    // Only read: the source (an installation a background update must leave
    // untouched) keeps its mode, read-only or not.
    int in_fd = open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE *in = in_fd >= 0 ? fdopen(in_fd, "rb") : nullptr;
    if (!in) {
        if (in_fd >= 0) {
            close(in_fd);
        }
        LOG("ensure_copy: failed to open the file for reading: %s, err: %d\n", source, errno);
        return READ_ERROR;
    }
    FILE *out = open_file_with_mode(destination, "wb", ss.st_mode);
    if (!out) {
        LOG("ensure_copy: failed to open the file for writing: %s, err: %d\n", destination, errno);
        std::fclose(in);
        return WRITE_ERROR;
    }
    int rv = copy_contents(in, source, out, destination, static_cast<size_t>(ss.st_size));
    if (rv == OK) {
        rv = chmod(destination, ss.st_mode);
    }
    if (std::fclose(out) != 0 && rv == OK) {
        LOG("ensure_copy: failed to write the file: %s, err: %d\n", destination, errno);
        rv = WRITE_ERROR;
    }
    std::fclose(in);
    return rv;
}

int ensure_copy_recursive(const char *source, const char *destination,
                          const char skip_list[][kPathSize])
{
    struct stat ss;
    int rv = lstat(source, &ss);
    if (rv != 0) {
        LOG("ensure_copy_recursive: path doesn't exist: %s, rv: %d, err: %d\n", source, rv, errno);
        return READ_ERROR;
    }
    if (S_ISLNK(ss.st_mode)) {
        return ensure_copy_symlink(source, destination);
    }
    if (!S_ISDIR(ss.st_mode)) {
        return ensure_copy(source, destination);
    }
    rv = mkdir(destination, ss.st_mode);
    if (rv != 0 && errno != EEXIST) {
        LOG("ensure_copy_recursive: could not create destination directory: %s, rv: %d, err: %d\n",
            destination, rv, errno);
        return WRITE_ERROR;
    }
    DIR *dir = opendir(source);
    if (!dir) {
        LOG("ensure_copy_recursive: path is not a directory: %s, rv: %d, err: %d\n", source, rv,
            errno);
        return READ_ERROR;
    }
    int result = OK;
    while (struct dirent *entry = readdir(dir)) {
        if (is_dot_entry(entry->d_name)) {
            continue;
        }
        char child[kPathSize];
        char child_destination[kPathSize];
        // A cut name is another file: copying from or onto it would be wrong.
        if (!compose_path(child, source, entry->d_name) ||
            !compose_path(child_destination, destination, entry->d_name)) {
            LOG("ensure_copy_recursive: path too long: %s/%s\n", source, entry->d_name);
            result = WRITE_ERROR;
            break;
        }
        if (strcasecmp(child, skip_list[0]) == 0 || strcasecmp(child, skip_list[1]) == 0) {
            continue;
        }
        result = ensure_copy_recursive(child, child_destination, skip_list);
        if (result != OK) {
            break;
        }
    }
    closedir(dir);
    return result;
}
