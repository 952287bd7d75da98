#include "actions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "archive/update_archive.h"
#include "backups.h"
#include "file_ops.h"
#include "log.h"
#include "manifest_fields.h"
#include "run_journal.h"
#include "status.h"
#include "update_state.h"

namespace
{

bool path_exists(const char *path)
{
    return access(path, F_OK) == 0;
}

// Reads the separator between two quoted fields (the text up to the next
// field's opening quote).
bool skip_field_separator(char **line)
{
    return next_token("\"", line) != nullptr;
}

// A private directory: one of this user's own that no one else may enter.
bool is_private_dir(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

// The scratch patch files of a run live in a directory of its own in the
// update directory, made by mkdtemp and used only through its descriptor:
// someone who can write the update directory can neither plant a patch nor
// exchange one between its extraction and its use.
int patch_scratch_dir(const char *update_dir, PatchScratchDir *scratch)
{
    if (scratch->fd >= 0) {
        return scratch->fd;
    }
    char path[kPathSize];
    if (std::snprintf(path, sizeof path, "%s/%sXXXXXX", update_dir, kPatchScratchPrefix) >=
        kPathSize) {
        LOG("path too long: %s/%s\n", update_dir, kPatchScratchPrefix);
        return -1;
    }
    if (!mkdtemp(path)) {
        LOG("unable to create the scratch directory: %s, err: %d\n", path, errno);
        return -1;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || !is_private_dir(fd)) {
        LOG("the scratch directory is not this run's own: %s\n", path);
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    std::snprintf(scratch->path, sizeof scratch->path, "%s", path);
    scratch->fd = fd;
    return fd;
}

// Deletes every entry of a private scratch directory, through its descriptor.
void empty_private_dir(int fd)
{
    int listed = dup(fd);
    DIR *dir = listed >= 0 ? fdopendir(listed) : nullptr;
    if (!dir) {
        if (listed >= 0) {
            close(listed);
        }
        return;
    }
    // The copy shares the descriptor's position, which an earlier listing moved.
    rewinddir(dir);
    while (struct dirent *e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            unlinkat(fd, e->d_name, 0);
        }
    }
    closedir(dir);
}

// "<number>.patch", the scratch file's name in the scratch directory.
void scratch_name(int32_t number, char (&name)[32])
{
    std::snprintf(name, sizeof name, "%d.patch", number);
}

// Where `path` really lives: its deepest existing directory resolved, then
// the rest of the path. A directory that cannot be resolved (a dangling or
// looping link) or that lies outside the apply-to directory, the current
// one, makes the path unusable: nothing may be written through it.
int resolve_target(const char *path, std::string *where)
{
    std::string root;
    if (!resolve_apply_to_dir(&root)) {
        return READ_ERROR;
    }
    std::string dir = path;
    std::string rest;
    for (;;) {
        size_t slash = dir.rfind('/');
        rest = (slash == std::string::npos ? dir : dir.substr(slash + 1)) +
               (rest.empty() ? "" : "/" + rest);
        dir = slash == std::string::npos ? "." : dir.substr(0, slash);
        struct stat st;
        // Directories still missing are created as real ones later.
        if (dir == "." || lstat(dir.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
            break;
        }
    }
    char resolved[PATH_MAX];
    if (!realpath(dir.c_str(), resolved) ||
        !(root == "/" || resolved == root ||
          (std::strncmp(resolved, root.c_str(), root.size()) == 0 &&
           resolved[root.size()] == '/'))) {
        LOG("path resolves outside the installation: %s\n", path);
        return PARSE_ERROR;
    }
    *where = std::string(resolved) + "/" + rest;
    return OK;
}

// Moves the entry at `path` to its backup, after the journal says so, and
// records that this action made it.
int take_backup(UpdateState *run, const char *path, const std::string &where, bool *ownsBackup)
{
    char backup[kPathSize];
    if (backup_path(path, backup) && entry_exists(backup)) {
        LOG("replacing a backup left by an earlier run: %s\n", backup);
    }
    int rv = JournalBackup(&run->journal, path);
    if (rv) {
        return rv;
    }
    rv = backup_create(path);
    if (rv == OK) {
        *ownsBackup = true;
        run->runBackups.insert(where);
    }
    return rv;
}

// Clears `path` for a new entry. The first action of this run on a path moves
// what is there to the backup; a later action on the same path keeps that
// backup, which holds the original, and removes only what an earlier action
// of this run put there.
int clear_path(UpdateState *run, const char *path, const std::string &where, bool *ownsBackup)
{
    if (!run->runBackups.count(where)) {
        return entry_exists(path) ? take_backup(run, path, where, ownsBackup) : OK;
    }
    if (entry_exists(path) && unlink(path) != 0) {
        LOG("unable to remove the file of an earlier action: %s, err: %d\n", path, errno);
        return WRITE_ERROR;
    }
    return OK;
}

// A backup an earlier, interrupted run left at a path of this update is of
// no use once this update has succeeded; until then it may be the only copy
// of an original, so a failed run leaves it alone.
int remove_leftover_backup(const char *path)
{
    char backup[kPathSize];
    if (!backup_path(path, backup) || !entry_exists(backup)) {
        return OK;
    }
    LOG("removing a leftover backup: %s\n", backup);
    return backup_delete(path);
}

// Ends an action that may have backed up its path: its own backup is deleted
// on success and moved back on failure; any other backup is never moved back.
int commit_or_restore(const char *path, bool ownsBackup, int status)
{
    if (ownsBackup) {
        return status ? backup_restore(path) : backup_delete(path);
    }
    if (!status) {
        return remove_leftover_backup(path);
    }
    char backup[kPathSize];
    if (backup_path(path, backup) && entry_exists(backup)) {
        LOG("backup_restore: backup not made by this action, left in place: %s\n", backup);
        return OK;
    }
    return backup_restore(path);
}

enum class SourceCheck { kOk, kStatFailed, kSizeDiffers, kNoMemory, kReadFailed, kCrcDiffers };

struct SourceFacts {
    uint64_t size = 0;
    uint32_t crc = 0;
    int err = 0;
};

// Reads the file open on `stream` into a new *data (which the caller frees,
// whatever the result) and checks it against the patch's source size and CRC.
SourceCheck check_source(FILE *stream, const PatchHeader &header, unsigned char **data,
                         SourceFacts *facts)
{
    struct stat st;
    if (fstat(fileno(stream), &st) != 0) {
        facts->err = errno;
        return SourceCheck::kStatFailed;
    }
    facts->size = static_cast<uint64_t>(st.st_size);
    // The whole size counts: a file 4 GiB longer than expected is not the source.
    if (facts->size != header.source_length) {
        return SourceCheck::kSizeDiffers;
    }
    size_t size = header.source_length;
    *data = static_cast<unsigned char *>(std::malloc(size ? size : 1));
    if (!*data) {
        return SourceCheck::kNoMemory;
    }
    if (std::fread(*data, 1, size, stream) != size) {
        return SourceCheck::kReadFailed;
    }
    facts->crc = crc32_bzip2(*data, size);
    return facts->crc == header.source_crc32 ? SourceCheck::kOk : SourceCheck::kCrcDiffers;
}

// A run killed after it patched `path` leaves the patched (or half-written,
// or no) file at the path and the original in its backup. A backup that
// passes the patch's own size and CRC check is that original: the patch is
// applied from it, and it becomes this action's backup, deleted on success
// and moved back on failure. The live entry must be a regular file or
// absent; a backup this run made is not a leftover.
bool take_interrupted_original(PatchFile *action, std::set<std::string> *runBackups,
                               const std::string &where, struct stat *st, bool *ownsBackup)
{
    char backup[kPathSize];
    struct stat live;
    if (runBackups->count(where) || !backup_path(action->path, backup) ||
        (lstat(action->path, &live) == 0 ? !S_ISREG(live.st_mode) : errno != ENOENT)) {
        return false;
    }
    int fd = open(backup, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    FILE *stream = fdopen(fd, "rb");
    if (!stream) {
        close(fd);
        return false;
    }
    unsigned char *data = nullptr;
    SourceFacts facts;
    bool original = fstat(fd, st) == 0 && S_ISREG(st->st_mode) &&
                    check_source(stream, action->header, &data, &facts) == SourceCheck::kOk;
    std::fclose(stream);
    if (!original) {
        std::free(data);
        return false;
    }
    LOG("patching the original left by an interrupted run: %s\n", backup);
    std::free(action->sourceData);
    action->sourceData = data;
    *ownsBackup = true;
    runBackups->insert(where);
    return true;
}

// Reads a condition field and the separator after it.
int read_condition_field(char **line, const char **condition)
{
    *condition = get_valid_path(line, false);
    return *condition && skip_field_separator(line) ? OK : PARSE_ERROR;
}

// A missing condition file disables its action for the rest of the run.
bool condition_holds(const char **condition)
{
    if (!path_exists(*condition)) {
        *condition = nullptr;
    }
    return *condition != nullptr;
}

} // namespace

void ForgetRunBackups(UpdateState *run)
{
    run->runBackups.clear();
    run->runCreatedDirs.clear();
}

void RemoveRunCreatedDirs(std::vector<std::string> *created)
{
    for (auto it = created->rbegin(); it != created->rend(); ++it) {
        if (rmdir(it->c_str()) == 0) {
            LOG("removing a directory this run created: %s\n", it->c_str());
        }
    }
    created->clear();
}

void RemovePatchScratchDir(PatchScratchDir *scratch)
{
    if (scratch->fd < 0) {
        return;
    }
    empty_private_dir(scratch->fd);
    // By name only if the name still leads to this directory.
    struct stat held, there;
    if (fstat(scratch->fd, &held) == 0 && lstat(scratch->path, &there) == 0 &&
        held.st_dev == there.st_dev && held.st_ino == there.st_ino) {
        rmdir(scratch->path);
    }
    close(scratch->fd);
    scratch->fd = -1;
    scratch->path[0] = '\0';
}

bool RemoveStalePatchScratch(int update_dir, const char *name)
{
    const size_t prefix = std::strlen(kPatchScratchPrefix);
    if (std::strlen(name) != prefix + 6 || std::strncmp(name, kPatchScratchPrefix, prefix) != 0) {
        return false;
    }
    int fd = openat(update_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ours = is_private_dir(fd);
    if (ours) {
        empty_private_dir(fd);
    }
    close(fd);
    return ours && unlinkat(update_dir, name, AT_REMOVEDIR) == 0;
}

const char *ItemToExtract(const Action *action)
{
    const auto *add = dynamic_cast<const AddFile *>(action);
    const auto *addIf = dynamic_cast<const AddIfFile *>(action);
    return add && (!addIf || addIf->conditionFile) ? add->path : nullptr;
}

int AddFile::ReadFields(char *line)
{
    path = get_valid_path(&line, false);
    return path ? OK : PARSE_ERROR;
}

int AddFile::Prepare(UpdateState *)
{
    LOG("PREPARE ADD %s\n", path);
    return OK;
}

int AddFile::Execute(UpdateState *run)
{
    LOG("EXECUTE ADD %s\n", path);
    std::string where;
    int rv = resolve_target(path, &where);
    if (rv == OK) {
        rv = clear_path(run, path, where, &ownsBackup);
    }
    // Nothing was at the path before this run: the next run must know that
    // what it finds there after a kill is ours.
    if (rv == OK && !ownsBackup && !run->runBackups.count(where)) {
        rv = JournalCreate(&run->journal, path);
    }
    if (rv == OK) {
        rv = JournalMissingDirs(&run->journal, path);
    }
    if (rv == OK) {
        rv = ensure_parent_dir(path, &run->runCreatedDirs);
    }
    if (rv) {
        return rv;
    }
    // The file is created anew, never through a link: whatever the
    // extraction leaves there, even a partial file, is ours to remove again.
    errno = 0;
    rv = run->archive.ExtractToNewFile(path, path, &extracted);
    if (rv) {
        LOG("unable to extract the file: %s, rv: %d, err: %d\n", path, rv, errno);
    }
    return rv;
}

int AddFile::Finish(UpdateState *, int status)
{
    LOG("FINISH ADD %s\n", path);
    if (status && extracted) {
        unlink(path);
    }
    return commit_or_restore(path, ownsBackup, status);
}

int AddIfFile::ReadFields(char *line)
{
    int rv = read_condition_field(&line, &conditionFile);
    return rv ? rv : AddFile::ReadFields(line);
}

int AddIfFile::Prepare(UpdateState *run)
{
    return condition_holds(&conditionFile) ? AddFile::Prepare(run) : OK;
}

int AddIfFile::Execute(UpdateState *run)
{
    return conditionFile ? AddFile::Execute(run) : OK;
}

int AddIfFile::Finish(UpdateState *run, int status)
{
    return conditionFile ? AddFile::Finish(run, status) : OK;
}

PatchFile::~PatchFile()
{
    if (patchScratchPath[0] && scratchDir && scratchDir->fd >= 0) {
        char name[32];
        scratch_name(patchNumber, name);
        unlinkat(scratchDir->fd, name, 0);
    }
    std::free(sourceData);
}

int PatchFile::ReadFields(char *line)
{
    patchItem = next_token("\"", &line);
    if (!patchItem || !skip_field_separator(&line)) {
        return PARSE_ERROR;
    }
    path = get_valid_path(&line, false);
    return path ? OK : PARSE_ERROR;
}

int PatchFile::Prepare(UpdateState *run)
{
    LOG("PREPARE PATCH %s\n", path);
    patchNumber = run->nextPatchNumber++;
    int dir = patch_scratch_dir(run->updateDir, &run->patchScratch);
    if (dir < 0) {
        return WRITE_ERROR;
    }
    scratchDir = &run->patchScratch;
    char name[32];
    scratch_name(patchNumber, name);
    if (!compose_path(patchScratchPath, run->patchScratch.path, name)) {
        patchScratchPath[0] = '\0';
        return WRITE_ERROR;
    }
    unlinkat(dir, name, 0);
    int fd = openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE *scratch = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!scratch) {
        if (fd >= 0) {
            close(fd);
        }
        return WRITE_ERROR;
    }
    int rv = run->archive.ExtractToStream(patchItem, scratch);
    // A patch cut short by a full disk must not pass for a complete one.
    if (std::fclose(scratch) != 0 && rv == OK) {
        rv = WRITE_ERROR;
    }
    return rv;
}

int PatchFile::LoadSourceFile(FILE *stream)
{
    SourceFacts facts;
    switch (check_source(stream, header, &sourceData, &facts)) {
    case SourceCheck::kOk:
        return OK;
    case SourceCheck::kStatFailed:
        LOG("LoadSourceFile: unable to stat destination file: %s, err: %d\n", path, facts.err);
        return READ_ERROR;
    case SourceCheck::kSizeDiffers:
        LOG("LoadSourceFile: destination file size %d does not match expected size %d\n",
            static_cast<int>(facts.size), static_cast<int>(header.source_length));
        return UNEXPECTED_FILE_ERROR;
    case SourceCheck::kNoMemory:
        return FILE_MEMORY_ERROR;
    case SourceCheck::kReadFailed:
        LOG("LoadSourceFile: error reading destination file: %s\n", path);
        return READ_ERROR;
    case SourceCheck::kCrcDiffers:
        LOG("LoadSourceFile: destination file crc %d does not match expected crc %d\n",
            static_cast<int32_t>(facts.crc), static_cast<int32_t>(header.source_crc32));
        return CRC_ERROR;
    }
    return READ_ERROR;
}

int PatchFile::Execute(UpdateState *run)
{
    LOG("EXECUTE PATCH %s\n", path);
    std::string where;
    int rv = resolve_target(path, &where);
    if (rv) {
        return rv;
    }
    const int dir = run->patchScratch.fd;
    char name[32];
    scratch_name(patchNumber, name);
    int fd =
        patchScratchPath[0] && dir >= 0 ? openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    FILE *patch = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!patch) {
        LOG("unable to open the scratch patch: %s, err: %d\n", patchScratchPath, errno);
        if (fd >= 0) {
            close(fd);
        }
        return READ_ERROR;
    }
    rv = read_patch_header(patch, &header);
    if (rv) {
        std::fclose(patch);
        return rv;
    }

    // The mode the new file gets: the original's.
    struct stat st;
    bool interrupted = false;
    FILE *source = std::fopen(path, "rb");
    if (!source) {
        int err = errno;
        interrupted = err == ENOENT &&
                      take_interrupted_original(this, &run->runBackups, where, &st, &ownsBackup);
        if (!interrupted) {
            LOG("unable to open destination file: %s, err: %d\n", path, err);
            std::fclose(patch);
            return READ_ERROR;
        }
    } else {
        rv = LoadSourceFile(source);
        std::fclose(source);
        interrupted = (rv == CRC_ERROR || rv == UNEXPECTED_FILE_ERROR) &&
                      take_interrupted_original(this, &run->runBackups, where, &st, &ownsBackup);
        if (rv && !interrupted) {
            LOG("LoadSourceFile failed\n");
            std::fclose(patch);
            return rv;
        }
    }

    if (!interrupted && stat(path, &st) != 0) {
        LOG("failed to read file status info: %s, err: %d\n", path, errno);
        std::fclose(patch);
        return READ_ERROR;
    }
    // After an interrupted run the original is already in the backup, and
    // this only clears away what that run left at the path.
    rv = clear_path(run, path, where, &ownsBackup);
    if (rv) {
        std::fclose(patch);
        return rv;
    }
    FILE *dest = create_file_with_mode(path, st.st_mode);
    if (!dest) {
        LOG("unable to create new file: %s, err: %d\n", path, errno);
        std::fclose(patch);
        return WRITE_ERROR;
    }
    // Space is reserved up front when the file system allows it; a failure
    // here shows up as a failed write below.
    (void)posix_fallocate(fileno(dest), 0, header.dest_length);
    rv = apply_patch(&header, patch, sourceData, dest);

    std::fclose(patch);
    unlinkat(dir, name, 0);
    patchScratchPath[0] = '\0';
    std::free(sourceData);
    sourceData = nullptr;
    // Buffered output can fail only when it is flushed; a patched file cut
    // short must not pass for a complete one.
    if (std::fclose(dest) != 0 && rv == OK) {
        rv = WRITE_ERROR;
    }
    return rv;
}

int PatchFile::Finish(UpdateState *, int status)
{
    LOG("FINISH PATCH %s\n", path);
    return commit_or_restore(path, ownsBackup, status);
}

int PatchIfFile::ReadFields(char *line)
{
    int rv = read_condition_field(&line, &conditionFile);
    return rv ? rv : PatchFile::ReadFields(line);
}

int PatchIfFile::Prepare(UpdateState *run)
{
    return condition_holds(&conditionFile) ? PatchFile::Prepare(run) : OK;
}

int PatchIfFile::Execute(UpdateState *run)
{
    return conditionFile ? PatchFile::Execute(run) : OK;
}

int PatchIfFile::Finish(UpdateState *run, int status)
{
    return conditionFile ? PatchFile::Finish(run, status) : OK;
}

int RemoveFile::ReadFields(char *line)
{
    path = get_valid_path(&line, false);
    return path ? OK : PARSE_ERROR;
}

// A symbolic link at the path, dangling or not, is an entry of the
// installation like a file: the link itself is moved away and back, never
// what it points to.
int RemoveFile::Prepare(UpdateState *)
{
    if (!entry_exists(path)) {
        skipped = 1;
        weight = 0;
        return OK;
    }
    LOG("PREPARE REMOVEFILE %s\n", path);
    struct stat st;
    if (lstat(path, &st) != 0) {
        LOG("failed to read file status info: %s, err: %d\n", path, errno);
        return READ_ERROR;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        LOG("path present, but not a file: %s\n", path);
        return UNEXPECTED_FILE_ERROR;
    }
    char parent[kPathSize];
    const char *slash = std::strrchr(path, '/');
    if (slash) {
        std::snprintf(parent, sizeof parent, "%.*s", static_cast<int>(slash - path), path);
    } else {
        std::snprintf(parent, sizeof parent, ".");
    }
    if (access(parent, W_OK) != 0) {
        LOG("access failed: %d\n", errno);
        return WRITE_ERROR;
    }
    return OK;
}

int RemoveFile::Execute(UpdateState *run)
{
    if (skipped) {
        return OK;
    }
    LOG("EXECUTE REMOVEFILE %s\n", path);
    if (!entry_exists(path)) {
        LOG("file cannot be removed because it does not exist; skipping\n");
        skipped = 1;
        return OK;
    }
    std::string where;
    int rv = resolve_target(path, &where);
    if (rv) {
        return rv;
    }
    if (run->runBackups.count(where)) {
        // An earlier action of this run put this file here; the original
        // stays in its backup.
        return clear_path(run, path, where, &ownsBackup);
    }
    rv = take_backup(run, path, where, &ownsBackup);
    if (rv) {
        LOG("backup_create failed: %d\n", rv);
    }
    return rv;
}

int RemoveFile::Finish(UpdateState *, int status)
{
    if (skipped) {
        // An interrupted run may have moved the file away already.
        return status ? OK : remove_leftover_backup(path);
    }
    LOG("FINISH REMOVEFILE %s\n", path);
    return commit_or_restore(path, ownsBackup, status);
}

int RemoveDir::ReadFields(char *line)
{
    path = get_valid_path(&line, true);
    return path ? OK : PARSE_ERROR;
}

int RemoveDir::Prepare(UpdateState *)
{
    if (!path_exists(path)) {
        skipped = 1;
        weight = 0;
        return OK;
    }
    LOG("PREPARE REMOVEDIR %s/\n", path);
    struct stat st;
    if (stat(path, &st) != 0) {
        LOG("failed to read directory status info: %s, err: %d\n", path, errno);
        return READ_ERROR;
    }
    if (!S_ISDIR(st.st_mode)) {
        LOG("path present, but not a directory: %s\n", path);
        return UNEXPECTED_FILE_ERROR;
    }
    int rv = access(path, W_OK);
    if (rv != 0) {
        LOG("access failed: %d, %d\n", rv, errno);
        return WRITE_ERROR;
    }
    return OK;
}

int RemoveDir::Execute(UpdateState *)
{
    if (skipped) {
        return OK;
    }
    LOG("EXECUTE REMOVEDIR %s/\n", path);
    if (!path_exists(path)) {
        LOG("directory no longer exists; skipping\n");
        skipped = 1;
        return OK;
    }
    std::string where;
    return resolve_target(path, &where);
}

int RemoveDir::Finish(UpdateState *, int status)
{
    if (status || skipped) {
        return OK;
    }
    LOG("FINISH REMOVEDIR %s/\n", path);
    if (!path_exists(path)) {
        LOG("directory no longer exists; skipping\n");
    } else if (rmdir(path) != 0) {
        LOG("non-fatal error removing directory: %s/, rv: %d, err: %d\n", path, 0, errno);
    }
    return OK;
}
