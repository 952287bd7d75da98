#include "run_journal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "file_helpers.h"
#include "log.h"
#include "status.h"
#include "update_state.h"

namespace
{

int g_journal = -1;
std::string g_journalPath;

// Without fsync: a killed process loses nothing it wrote, and the files the
// actions write are not synced either.
int record(const std::string &line)
{
    if (g_journal < 0) {
        return OK;
    }
    if (line.find('\n') != std::string::npos ||
        !write_fully(g_journal, (line + "\n").data(), line.size() + 1)) {
        LOG("unable to write the journal: %s, err: %d\n", g_journalPath.c_str(), errno);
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

// Moves the backup at `path` back if it is still the entry the interrupted
// run moved there (same device and inode): an older backup is never put back.
int undo_backup(const std::string &fields)
{
    unsigned long long dev = 0, ino = 0;
    int used = 0;
    if (std::sscanf(fields.c_str(), "%llu %llu %n", &dev, &ino, &used) != 2 || used <= 0) {
        return OK;
    }
    std::string path = fields.substr(size_t(used));
    char backup[kPathSize];
    struct stat st;
    if (!backup_path(path.c_str(), backup) || lstat(backup, &st) != 0 || st.st_dev != dev_t(dev) ||
        st.st_ino != ino_t(ino)) {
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

// Removes a file the interrupted run made where there was nothing.
int undo_create(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
        return OK;
    }
    LOG("removing what an interrupted run added: %s\n", path.c_str());
    if (unlink(path.c_str()) != 0) {
        LOG("unable to remove: %s, err: %d\n", path.c_str(), errno);
        return WRITE_ERROR;
    }
    return OK;
}

} // namespace

int JournalBegin(const char *path)
{
    JournalEnd();
    std::string dir;
    if (!resolve_apply_to_dir(&dir)) {
        return READ_ERROR;
    }
    g_journal = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (g_journal < 0) {
        LOG("unable to create the journal: %s, err: %d\n", path, errno);
        return WRITE_ERROR;
    }
    g_journalPath = path;
    return record("apply-to " + dir);
}

int JournalBackup(const char *path)
{
    if (g_journal < 0) {
        return OK;
    }
    struct stat st;
    if (lstat(path, &st) != 0) {
        // Nothing there to move: backup_create will say so.
        return OK;
    }
    return record("backup " + std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
                  std::to_string(static_cast<unsigned long long>(st.st_ino)) + " " + path);
}

int JournalCreate(const char *path)
{
    return record(std::string("create ") + path);
}

int JournalCommit()
{
    return record("commit");
}

void JournalEnd()
{
    if (g_journal < 0) {
        return;
    }
    close(g_journal);
    g_journal = -1;
    unlink(g_journalPath.c_str());
    g_journalPath.clear();
}

int RecoverInterruptedRun(const char *path)
{
    FILE *file = std::fopen(path, "rb");
    if (!file) {
        return OK;
    }
    std::vector<std::string> lines;
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, file)) >= 0) {
        // A line cut short by the kill is no record.
        if (length > 0 && line[length - 1] == '\n') {
            lines.emplace_back(line, size_t(length - 1));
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
            LOG("an interrupted run had made all its changes: %s\n", path);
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
        }
        if (rv) {
            return rv;
        }
    }
    unlink(path);
    return OK;
}
