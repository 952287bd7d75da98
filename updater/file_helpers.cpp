#include "file_helpers.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"
#include "status.h"

namespace
{

// Copies move through a buffer of the file's size, but no larger than this,
// so that a huge file does not need all of its size in memory at once.
constexpr size_t kMaxCopyBuffer = size_t(4) << 20;

// The path itself exists (a dangling symbolic link counts).
bool path_exists(const char *path)
{
    struct stat sb;
    return lstat(path, &sb) == 0;
}

bool is_read_only_mode(const char *mode_text)
{
    return mode_text[0] == 'r' && mode_text[1] != '+' && strcmp(mode_text, "rb+") != 0;
}

} // namespace

char *next_token(const char *delimiters, char **cursor)
{
    if (!cursor || !*cursor || !**cursor)
        return nullptr;

    char *p = *cursor + strspn(*cursor, delimiters);
    if (!*p) {
        *cursor = p;
        return nullptr;
    }

    char *token = p;
    p += strcspn(p, delimiters);
    if (*p) {
        *p = '\0';
        *cursor = p + 1;
    } else {
        *cursor = nullptr;
    }
    return token;
}

char *quote_path(const char *path)
{
    size_t length = strlen(path);
    char *quoted = static_cast<char *>(malloc(length + 3));
    if (!quoted)
        return nullptr;
    quoted[0] = '"';
    memcpy(quoted + 1, path, length);
    quoted[length + 1] = '"';
    quoted[length + 2] = '\0';
    return quoted;
}

char *get_valid_path(char **cursor, bool is_directory)
{
    char *path = next_token("\"", cursor);
    if (!path) {
        LOG("get_valid_path: unable to determine path: %s\n", cursor && *cursor ? *cursor : "");
        return nullptr;
    }

    if (path[0] == '/') {
        LOG("get_valid_path: path must be relative: %s\n", path);
        return nullptr;
    }

    if (is_directory) {
        size_t length = strlen(path);
        if (path[length - 1] != '/') {
            LOG("get_valid_path: directory paths must have a trailing forward slash: %s\n", path);
            return nullptr;
        }
        path[length - 1] = '\0';
    }

    if (strstr(path, "..")) {
        LOG("get_valid_path: paths must not contain '..': %s\n", path);
        return nullptr;
    }

    return path;
}

void ensure_owner_writable(const char *path)
{
    struct stat sb;
    if (stat(path, &sb) == 0 && !(sb.st_mode & S_IWUSR))
        chmod(path, sb.st_mode | S_IWUSR);
}

FILE *open_file_with_mode(const char *path, const char *mode_text, mode_t mode)
{
    ensure_owner_writable(path);

    FILE *file = fopen(path, mode_text);
    if (is_read_only_mode(mode_text) || !file)
        return file;

    struct stat sb;
    if (chmod(path, mode) != 0 || stat(path, &sb) != 0 || sb.st_mode != mode) {
        fclose(file);
        return nullptr;
    }
    return file;
}

FILE *create_file_with_mode(const char *path, mode_t mode)
{
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd < 0)
        return nullptr;
    // The umask must not take bits away from the mode the file had.
    FILE *file = fchmod(fd, mode & 07777) == 0 ? fdopen(fd, "wb+") : nullptr;
    if (!file)
        close(fd);
    return file;
}

bool write_fully(int fd, const void *data, size_t size)
{
    auto *p = static_cast<const unsigned char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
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
    snprintf(prefix, sizeof(prefix), "%s", path);

    for (char *slash = strchr(prefix, '/'); slash; slash = strchr(slash + 1, '/')) {
        if (slash == prefix)
            continue;
        *slash = '\0';
        if (mkdir(prefix, 0755) == 0) {
            if (created)
                created->push_back(prefix);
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
    if (lstat(path, &sb) != 0 || !S_ISLNK(sb.st_mode))
        ensure_owner_writable(path);
    int rv = remove(path);
    if (rv != 0)
        LOG("ensure_remove: failed to remove file: %s, rv: %d, err: %d\n", path, rv, errno);
    return rv;
}

int ensure_remove_recursive(const char *path)
{
    struct stat sb;
    int rv = lstat(path, &sb);
    if (rv != 0)
        return rv;

    if (!S_ISDIR(sb.st_mode))
        return ensure_remove(path);

    DIR *dir = opendir(path);
    if (!dir) {
        LOG("ensure_remove_recursive: path is not a directory: %s, rv: %d, err: %d\n", path, rv,
            errno);
        // The tree is still there: report it instead of claiming success.
        return -1;
    }

    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        char child[kPathSize];
        // A cut name is another file, which must not be removed in its place.
        if (snprintf(child, sizeof(child), "%s/%s", path, entry->d_name) >= kPathSize) {
            LOG("ensure_remove_recursive: path too long: %s/%s\n", path, entry->d_name);
            rv = -1;
            break;
        }
        rv = ensure_remove_recursive(child);
        if (rv != 0)
            break;
    }
    closedir(dir);
    if (rv != 0)
        return rv;

    ensure_owner_writable(path);
    rv = rmdir(path);
    if (rv != 0) {
        LOG("ensure_remove_recursive: path is not a directory: %s, rv: %d, err: %d\n", path, rv,
            errno);
        return -1;
    }
    return 0;
}

int rename_file(const char *source, const char *destination, bool is_directory)
{
    int rv = ensure_parent_dir(destination);
    if (rv != OK)
        return rv;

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

    if (path_exists(destination) && ensure_remove(destination) != 0) {
        LOG("rename_file: destination file exists and could not be removed: %s\n", destination);
        return WRITE_ERROR;
    }

    if (rename(source, destination) != 0) {
        LOG("rename_file: failed to rename file - src: %s, dst:%s, err: %d\n", source, destination,
            errno);
        return WRITE_ERROR;
    }
    return OK;
}

bool backup_path(const char *path, char (&backup)[kPathSize])
{
    int length = snprintf(backup, kPathSize, "%s%s", path, kBackupSuffix);
    return length >= 0 && length < kPathSize;
}

int backup_create(const char *path)
{
    char backup[kPathSize];
    // A cut name could be the file itself or a neighbour of it: moving the
    // file there would lose it or another file.
    if (!backup_path(path, backup)) {
        LOG("backup_create: backup file name too long: %s\n", path);
        return WRITE_ERROR;
    }
    return rename_file(path, backup, false);
}

int backup_restore(const char *path)
{
    char backup[kPathSize];
    // No backup can have been made under a name that does not fit.
    if (!backup_path(path, backup)) {
        LOG("backup_restore: backup file name too long: %s\n", path);
        return OK;
    }
    if (!path_exists(backup)) {
        LOG("backup_restore: backup file doesn't exist: %s\n", backup);
        return OK;
    }
    return rename_file(backup, path, false);
}

int backup_delete(const char *path)
{
    char backup[kPathSize];
    if (!backup_path(path, backup))
        return OK;
    if (path_exists(backup) && ensure_remove(backup) != 0)
        return WRITE_ERROR;
    return OK;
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

namespace
{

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
             errno == EBADF || errno == EPERM))
            return NOT_COPIED;
        if (n < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
            LOG("ensure_copy: failed to write the file: %s, err: %d\n", destination, errno);
            return WRITE_ERROR;
        }
        // Nothing copied without an error means the file shrank.
        if (n <= 0) {
            LOG("ensure_copy: failed to read the file: %s, err: %d\n", source, errno);
            return READ_ERROR;
        }
        remaining -= size_t(n);
    }
    return OK;
}

// Moves `size` bytes from `in` to `out`; logs and gives the status of the first failure.
int copy_contents(FILE *in, const char *source, FILE *out, const char *destination, size_t size)
{
    // Neither stream has buffered anything yet, so their descriptors are
    // where the streams are.
    int in_kernel = copy_in_kernel(fileno(in), source, fileno(out), destination, size);
    if (in_kernel != NOT_COPIED)
        return in_kernel;

    size_t buffer_size = std::max<size_t>(1, std::min(size, kMaxCopyBuffer));
    char *buffer = static_cast<char *>(malloc(buffer_size));
    if (!buffer)
        return FILE_MEMORY_ERROR;

    int rv = OK;
    size_t remaining = size;
    while (remaining > 0 && rv == OK) {
        size_t got = fread(buffer, 1, std::min(remaining, buffer_size), in);
        // Nothing read without an error means the file shrank: stop rather than spin.
        if (ferror(in) || got == 0) {
            LOG("ensure_copy: failed to read the file: %s, err: %d\n", source, errno);
            rv = READ_ERROR;
            break;
        }
        for (size_t written = 0; written < got;) {
            size_t n = fwrite(buffer + written, 1, got - written, out);
            if (n == 0) {
                LOG("ensure_copy: failed to write the file: %s, err: %d\n", destination, errno);
                rv = WRITE_ERROR;
                break;
            }
            written += n;
        }
        remaining -= got;
    }
    free(buffer);

    // Buffered bytes that cannot reach the disk are a failed write too.
    if (rv == OK && fflush(out) != 0) {
        LOG("ensure_copy: failed to write the file: %s, err: %d\n", destination, errno);
        rv = WRITE_ERROR;
    }
    return rv;
}

} // namespace

int ensure_copy(const char *source, const char *destination)
{
    struct stat ss;
    if (lstat(source, &ss) != 0) {
        LOG("ensure_copy: failed to read file status info: %s, err: %d\n", source, errno);
        return READ_ERROR;
    }

    if (S_ISLNK(ss.st_mode))
        return ensure_copy_symlink(source, destination);

    // Only read: the source (an installation a background update must leave
    // untouched) keeps its mode, read-only or not.
    int in_fd = open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE *in = in_fd >= 0 ? fdopen(in_fd, "rb") : nullptr;
    if (!in) {
        if (in_fd >= 0)
            close(in_fd);
        LOG("ensure_copy: failed to open the file for reading: %s, err: %d\n", source, errno);
        return READ_ERROR;
    }

    FILE *out = open_file_with_mode(destination, "wb", ss.st_mode);
    if (!out) {
        LOG("ensure_copy: failed to open the file for writing: %s, err: %d\n", destination, errno);
        fclose(in);
        return WRITE_ERROR;
    }

    int rv = copy_contents(in, source, out, destination, static_cast<size_t>(ss.st_size));
    if (rv == OK)
        rv = chmod(destination, ss.st_mode);

    if (fclose(out) != 0 && rv == OK) {
        LOG("ensure_copy: failed to write the file: %s, err: %d\n", destination, errno);
        rv = WRITE_ERROR;
    }
    fclose(in);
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

    if (S_ISLNK(ss.st_mode))
        return ensure_copy_symlink(source, destination);
    if (!S_ISDIR(ss.st_mode))
        return ensure_copy(source, destination);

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
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;

        char child[kPathSize];
        char child_destination[kPathSize];
        // A cut name is another file: copying from or onto it would be wrong.
        if (snprintf(child, sizeof(child), "%s/%s", source, entry->d_name) >= kPathSize ||
            snprintf(child_destination, sizeof(child_destination), "%s/%s", destination,
                     entry->d_name) >= kPathSize) {
            LOG("ensure_copy_recursive: path too long: %s/%s\n", source, entry->d_name);
            result = WRITE_ERROR;
            break;
        }
        if (strcasecmp(child, skip_list[0]) == 0 || strcasecmp(child, skip_list[1]) == 0)
            continue;

        result = ensure_copy_recursive(child, child_destination, skip_list);
        if (result != OK)
            break;
    }
    closedir(dir);
    return result;
}
