#include "run_journal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "backups.h"
#include "file_ops.h"
#include "log.h"
#include "status.h"
#include "update_state.h"

namespace
{

// Without fsync: a killed process loses nothing it wrote, and the files the
// actions write are not synced either.
int record(RunJournal *journal, const std::string &line)
{
    if (journal->fd < 0) {
        return OK;
    }
    if (line.find('\n') != std::string::npos ||
        !write_fully(journal->fd, (line + "\n").data(), line.size() + 1)) {
        LOG("unable to write the journal: %s, err: %d\n", journal->path.c_str(), errno);
        return WRITE_ERROR;
    }
    return OK;
}

bool starts_with(const std::string &text, const char *prefix, std::string *rest)
{
    size_t n = std::strlen(prefix);
    if (text.compare(0, n, prefix) != 0) {
        return false;
    }
    *rest = text.substr(n);
    return true;
}

// The paths the actions journal are relative and free of "..", as the
// manifest's are; a line naming any other is no record of theirs.
bool is_action_path(const std::string &path)
{
    return !path.empty() && path[0] != '/' && path.find("..") == std::string::npos;
}

// The path of a "backup" record when its backup is still the entry the
// interrupted run moved there (same device and inode): an older backup is
// never taken for it.
bool backup_of_record(const std::string &fields, std::string *path, char (&backup)[kPathSize])
{
    unsigned long long dev = 0, ino = 0;
    int used = 0;
    if (std::sscanf(fields.c_str(), "%llu %llu %n", &dev, &ino, &used) != 2 || used <= 0) {
        return false;
    }
    *path = fields.substr(static_cast<size_t>(used));
    struct stat st;
    return is_action_path(*path) && backup_path(path->c_str(), backup) && lstat(backup, &st) == 0 &&
           st.st_dev == static_cast<dev_t>(dev) && st.st_ino == static_cast<ino_t>(ino);
}

// Moves the backup back if it is still the entry the interrupted run moved
// away.
int undo_backup(const std::string &fields)
{
    std::string path;
    char backup[kPathSize];
    if (!backup_of_record(fields, &path, backup)) {
        return OK;
    }
    LOG("restoring what an interrupted run moved away: %s\n", path.c_str());
    int rv = rename_file(backup, path.c_str(), false);
    if (rv) {
        LOG("unable to restore: %s, err: %d\n", path.c_str(), rv);
        return WRITE_ERROR;
    }
    return OK;
}

// Deletes the backup of a committed run: its change stays.
int finish_backup(const std::string &fields)
{
    std::string path;
    char backup[kPathSize];
    if (!backup_of_record(fields, &path, backup)) {
        return OK;
    }
    LOG("removing the backup of an interrupted run: %s\n", backup);
    return ensure_remove(backup) == 0 ? OK : WRITE_ERROR;
}

// Removes a file the interrupted run made where there was nothing.
int undo_create(const std::string &path)
{
    struct stat st;
    if (!is_action_path(path) || lstat(path.c_str(), &st) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
        return OK;
    }
    LOG("removing what an interrupted run added: %s\n", path.c_str());
    if (unlink(path.c_str()) != 0) {
        LOG("unable to remove: %s, err: %d\n", path.c_str(), errno);
        return WRITE_ERROR;
    }
    return OK;
}

// Removes a directory the interrupted run made, once what it made inside
// is gone (undone newest first); one that holds anything else stays.
int undo_mkdir(const std::string &path)
{
    struct stat st;
    if (!is_action_path(path) || lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return OK;
    }
    if (rmdir(path.c_str()) == 0) {
        LOG("removing a directory an interrupted run made: %s\n", path.c_str());
    }
    return OK;
}

} // namespace

int JournalBegin(RunJournal *journal, const char *path)
{
    JournalEnd(journal);
    std::string dir;
    if (!resolve_apply_to_dir(&dir)) {
        return READ_ERROR;
    }
    // Made anew: whatever had the name (a link, a FIFO, a hard link to some
    // other file) is replaced, never written through.
    unlink(path);
    journal->fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (journal->fd < 0) {
        LOG("unable to create the journal: %s, err: %d\n", path, errno);
        return WRITE_ERROR;
    }
    journal->path = path;
    return record(journal, "apply-to " + dir);
}

int JournalBackup(RunJournal *journal, const char *path)
{
    if (journal->fd < 0) {
        return OK;
    }
    struct stat st;
    if (lstat(path, &st) != 0) {
        // Nothing there to move: backup_create will say so.
        return OK;
    }
    return record(journal, "backup " + std::to_string(static_cast<unsigned long long>(st.st_dev)) +
                               " " + std::to_string(static_cast<unsigned long long>(st.st_ino)) +
                               " " + path);
}

int JournalCreate(RunJournal *journal, const char *path)
{
    return record(journal, std::string("create ") + path);
}

int JournalMissingDirs(RunJournal *journal, const char *path)
{
    if (journal->fd < 0) {
        return OK;
    }
    std::string prefix = path;
    for (size_t slash = prefix.find('/', 1); slash != std::string::npos;
         slash = prefix.find('/', slash + 1)) {
        struct stat st;
        const std::string dir = prefix.substr(0, slash);
        if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
            if (int rv = record(journal, "mkdir " + dir)) {
                return rv;
            }
        }
    }
    return OK;
}

int JournalCommit(RunJournal *journal)
{
    return record(journal, "commit");
}

void JournalEnd(RunJournal *journal)
{
    if (journal->fd < 0) {
        return;
    }
    close(journal->fd);
    journal->fd = -1;
    unlink(journal->path.c_str());
    journal->path.clear();
}

int RecoverInterruptedRun(RunJournal *journal, const char *path)
{
    journal->committedRunFound = false;
    // Only a journal an updater wrote is acted on: a plain file of this
    // user's own (or root's), that no one else may write and that is no
    // other file's second name. Anything else at the name, planted by
    // someone who can write the update directory, is removed unread.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        return OK;
    }
    struct stat st;
    FILE *file = nullptr;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_uid == geteuid() || st.st_uid == 0) && st.st_nlink == 1 &&
        !(st.st_mode & (S_IWGRP | S_IWOTH))) {
        file = fdopen(fd, "rb");
    }
    if (!file) {
        if (fd >= 0) {
            close(fd);
        }
        LOG("removing a journal no updater wrote: %s\n", path);
        unlink(path);
        return OK;
    }
    std::vector<std::string> lines;
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, file)) >= 0) {
        // A line cut short by the kill is no record.
        if (length > 0 && line[length - 1] == '\n') {
            lines.emplace_back(line, static_cast<size_t>(length - 1));
        }
    }
    std::free(line);
    std::fclose(file);

    std::string dir, journalDir;
    if (!resolve_apply_to_dir(&dir)) {
        return READ_ERROR;
    }
    if (lines.empty() || !starts_with(lines[0], "apply-to ", &journalDir) || journalDir != dir) {
        LOG("removing the journal of an interrupted run elsewhere: %s\n", path);
        unlink(path);
        return OK;
    }
    for (const std::string &l : lines) {
        if (l == "commit") {
            // Its change is made: what is left of its commit is deleting the
            // backups it made.
            LOG("an interrupted run had made all its changes: %s\n", path);
            for (size_t i = 1; i < lines.size(); ++i) {
                std::string rest;
                if (starts_with(lines[i], "backup ", &rest) && finish_backup(rest) != OK) {
                    return WRITE_ERROR;
                }
            }
            journal->committedRunFound = true;
            journal->committedJournalTime = st.st_mtim;
            unlink(path);
            return OK;
        }
    }
    LOG("undoing an interrupted run: %s\n", path);
    for (size_t i = lines.size(); i-- > 1;) {
        std::string rest;
        int rv = OK;
        if (starts_with(lines[i], "backup ", &rest)) {
            rv = undo_backup(rest);
        } else if (starts_with(lines[i], "create ", &rest)) {
            rv = undo_create(rest);
        } else if (starts_with(lines[i], "mkdir ", &rest)) {
            rv = undo_mkdir(rest);
        }
        if (rv) {
            return rv;
        }
    }
    unlink(path);
    return OK;
}

bool InterruptedRunApplied(const RunJournal &journal, int archive_fd)
{
    struct stat st;
    if (!journal.committedRunFound || fstat(archive_fd, &st) != 0) {
        return false;
    }
    const timespec &changed = st.st_ctim, &written = journal.committedJournalTime;
    return changed.tv_sec < written.tv_sec ||
           (changed.tv_sec == written.tv_sec && changed.tv_nsec <= written.tv_nsec);
}
