#include "manifest.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include "action_queue.h"
#include "actions.h"
#include "archive/update_archive.h"
#include "file_ops.h"
#include "log.h"
#include "manifest_fields.h"
#include "run_journal.h"
#include "status.h"
#include "update_state.h"

namespace
{

const char kManifestItem[] = "updatev2.manifest";
const char kOldManifestItem[] = "update.manifest";
const char kManifestFile[] = "update.manifest";
const char kJournalFile[] = "update.journal";
const char kPrecompleteFile[] = "precomplete";

// Reads the action's fields and appends it, or discards it on failure.
int append_parsed(Action *action, char *line, ActionQueue *queue)
{
    int rv = action->ReadFields(line);
    if (rv) {
        delete action;
        return rv;
    }
    queue->Append(action);
    return OK;
}

template <typename Removal>
int append_removal(const char *format, const char *entry_path, ActionQueue *queue)
{
    char path[kPathSize];
    // A cut path names another file of the tree, or its directory.
    if (std::snprintf(path, sizeof path, format, entry_path) >= kPathSize) {
        LOG("add_dir_entries: path too long: %s\n", entry_path);
        return PARSE_ERROR;
    }
    // The action points into the quoted text, which the queue keeps.
    char *quoted = queue->Retain(quote_path(path));
    if (!quoted) {
        return QUOTE_MEMORY_ERROR;
    }
    return append_parsed(new Removal, quoted, queue);
}

// The kind of a "type" line must be a quoted text right after the keyword.
const char *read_update_type(char **line)
{
    if (!*line || **line != '"') {
        return nullptr;
    }
    return next_token("\"", line);
}

// Moves to the next line that is not a comment and splits off its keyword.
// Gives false at the end of the text; a line of blanks only is a parse
// error, logged under `caller`.
bool next_keyword_line(char **cursor, const char *caller, char **keyword, char **rest, int *rv)
{
    while (char *line = next_token("\r\n", cursor)) {
        if (line[0] == '#') {
            continue;
        }
        *keyword = next_token(" \t", &line);
        *rest = line;
        if (!*keyword) {
            LOG("%s: token not found in manifest\n", caller);
            *rv = PARSE_ERROR;
            return false;
        }
        return true;
    }
    *rv = OK;
    return false;
}

} // namespace

char *GetManifestContents(const char *path)
{
    FILE *file = std::fopen(path, "rb");
    if (!file) {
        LOG("GetManifestContents: error opening manifest file: %s\n", path);
        return nullptr;
    }
    struct stat st;
    if (fstat(fileno(file), &st) != 0) {
        LOG("GetManifestContents: error stating manifest file: %s\n", path);
        std::fclose(file);
        return nullptr;
    }
    size_t size = static_cast<size_t>(st.st_size);
    char *text = static_cast<char *>(std::malloc(size + 1));
    if (!text) {
        std::fclose(file);
        return nullptr;
    }
    if (std::fread(text, 1, size, file) != size) {
        LOG("GetManifestContents: error reading manifest file: %s\n", path);
        std::free(text);
        std::fclose(file);
        return nullptr;
    }
    text[size] = '\0';
    std::fclose(file);
    return text;
}

int AddPreCompleteActions(ActionQueue *queue)
{
    char *text = queue->Retain(GetManifestContents(kPrecompleteFile));
    if (!text) {
        LOG("AddPreCompleteActions: error getting contents of precomplete manifest\n");
        return OK;
    }
    char *cursor = text;
    char *keyword, *line;
    int status;
    while (next_keyword_line(&cursor, "AddPreCompleteActions", &keyword, &line, &status)) {
        Action *action;
        if (std::strcmp(keyword, "remove") == 0) {
            action = new RemoveFile;
        } else if (std::strcmp(keyword, "rmdir") == 0) {
            action = new RemoveDir;
        } else if (std::strcmp(keyword, "remove-cc") == 0) {
            continue;
        } else {
            LOG("AddPreCompleteActions: unknown token: %s\n", keyword);
            return PARSE_ERROR;
        }
        int rv = append_parsed(action, line, queue);
        if (rv) {
            return rv;
        }
    }
    return status;
}

int add_dir_entries(const char *path, ActionQueue *queue)
{
    // A root cut to fit would be one of its parents, whose whole tree the
    // walk would list.
    if (std::strlen(path) >= kPathSize) {
        LOG("add_dir_entries: path too long: %s\n", path);
        return PARSE_ERROR;
    }
    // The root passes the same checks as every path of the tree before the
    // walk starts: an absolute or ".." root would list what lies outside.
    char quoted[kPathSize + 2];
    std::snprintf(quoted, sizeof quoted, "\"%s\"", path);
    char *cursor = quoted;
    if (!get_valid_path(&cursor, true)) {
        return PARSE_ERROR;
    }
    char root[kPathSize];
    std::snprintf(root, sizeof root, "%s", path);
    size_t length = std::strlen(root);
    if (length) {
        root[length - 1] = '\0';
    }
    char *roots[] = {root, nullptr};
    FTS *walk = fts_open(roots, FTS_NOCHDIR | FTS_PHYSICAL | FTS_NOSTAT | FTS_XDEV, nullptr);
    if (!walk) {
        return UNEXPECTED_FILE_ERROR;
    }
    int rv = OK;
    while (FTSENT *entry = fts_read(walk)) {
        switch (entry->fts_info) {
        case FTS_DC:
            LOG("add_dir_entries: fts_read() returned FT_DC: %s\n", entry->fts_path);
            rv = UNEXPECTED_FILE_ERROR;
            break;
        case FTS_DEFAULT:
        case FTS_SL:
        case FTS_SLNONE:
            LOG("add_dir_entries: found a non-standard file: %s\n", entry->fts_path);
            [[fallthrough]];
        case FTS_F:
        case FTS_NSOK:
            rv = append_removal<RemoveFile>("%s", entry->fts_accpath, queue);
            break;
        case FTS_DP:
            rv = append_removal<RemoveDir>("%s/", entry->fts_accpath, queue);
            break;
        case FTS_DNR:
        case FTS_NS:
            if (entry->fts_errno == ENOENT) {
                break;
            }
            [[fallthrough]];
        case FTS_ERR:
            LOG("add_dir_entries: fts_read() error: %s, err: %d\n", entry->fts_path,
                entry->fts_errno);
            rv = UNEXPECTED_FILE_ERROR;
            break;
        default:
            break;
        }
        if (rv) {
            break;
        }
    }
    fts_close(walk);
    return rv;
}

int ParseManifest(char *text, ActionQueue *queue)
{
    bool firstLine = true;
    char *cursor = text;
    char *keyword, *line;
    int status;
    while (next_keyword_line(&cursor, "DoUpdate", &keyword, &line, &status)) {
        int rv = OK;
        if (firstLine && std::strcmp(keyword, "type") == 0) {
            const char *kind = read_update_type(&line);
            if (!kind) {
                LOG("DoUpdate: update type not found in manifest\n");
                return PARSE_ERROR;
            }
            LOG("UPDATE TYPE %s\n", kind);
            if (std::strcmp(kind, "complete") == 0) {
                rv = AddPreCompleteActions(queue);
            }
        } else if (std::strcmp(keyword, "rmrfdir") == 0) {
            const char *dir = next_token("\"", &line);
            if (!dir || dir[std::strlen(dir) - 1] != '/') {
                return PARSE_ERROR;
            }
            rv = add_dir_entries(dir, queue);
        } else if (std::strcmp(keyword, "add-cc") == 0) {
        } else if (std::strcmp(keyword, "remove") == 0) {
            rv = append_parsed(new RemoveFile, line, queue);
        } else if (std::strcmp(keyword, "rmdir") == 0) {
            rv = append_parsed(new RemoveDir, line, queue);
        } else if (std::strcmp(keyword, "add") == 0) {
            rv = append_parsed(new AddFile, line, queue);
        } else if (std::strcmp(keyword, "patch") == 0) {
            rv = append_parsed(new PatchFile, line, queue);
        } else if (std::strcmp(keyword, "add-if") == 0) {
            rv = append_parsed(new AddIfFile, line, queue);
        } else if (std::strcmp(keyword, "patch-if") == 0) {
            rv = append_parsed(new PatchIfFile, line, queue);
        } else {
            LOG("DoUpdate: unknown token: %s\n", keyword);
            return PARSE_ERROR;
        }
        if (rv) {
            return rv;
        }
        firstLine = false;
    }
    return status;
}

namespace
{

bool journal_path(const char *update_dir, char (&journal)[kPathSize])
{
    if (!compose_path(journal, update_dir, kJournalFile)) {
        LOG("path too long: %s/%s\n", update_dir, kJournalFile);
        return false;
    }
    return true;
}

// The manifest item decompressed into memory straight from the verified
// archive: what is parsed is what was checked. Null with the status of the
// second extraction when neither item can be read.
char *ExtractManifest(UpdateArchive *archive, size_t *size, int *rv)
{
    for (const char *item : {kManifestItem, kOldManifestItem}) {
        char *text = nullptr;
        FILE *memory = open_memstream(&text, size);
        if (!memory) {
            *rv = ARCHIVE_MEMORY_ERROR;
            return nullptr;
        }
        *rv = archive->ExtractToStream(item, memory);
        if (std::fclose(memory) != 0 && *rv == OK) {
            *rv = ARCHIVE_MEMORY_ERROR;
        }
        if (*rv == OK) {
            return text;
        }
        std::free(text);
    }
    return nullptr;
}

// "update.manifest" in the update directory, for people who read it: a
// copy that nothing reads back. Whatever had the name (a link, a FIFO) is
// replaced, never written through; a copy that cannot be written is logged
// and the update goes on without it.
void WriteManifestCopy(const char *update_dir, const char *text, size_t size)
{
    char path[kPathSize];
    if (!compose_path(path, update_dir, kManifestFile)) {
        return;
    }
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool written = fd >= 0 && write_fully(fd, text, size);
    if (fd >= 0 && close(fd) != 0) {
        written = false;
    }
    if (!written) {
        LOG("unable to write the copy of the manifest: %s, err: %d\n", path, errno);
    }
}

} // namespace

int RecoverInterruptedUpdate(UpdateState *run)
{
    char journal[kPathSize];
    if (!journal_path(run->updateDir, journal)) {
        return READ_ERROR;
    }
    // A run in place first puts back what an interrupted run changed. A
    // background update works on a staging copy made afresh each time and
    // keeps no journal; one left by a run in place no longer describes what
    // will be swapped into that place, so it is dropped.
    if (!run->backgroundUpdate) {
        return RecoverInterruptedRun(&run->journal, journal);
    }
    if (unlink(journal) == 0) {
        LOG("removing the journal of an interrupted run in place: %s\n", journal);
    }
    return OK;
}

int ApplyManifest(UpdateState *run)
{
    char journal[kPathSize];
    if (!journal_path(run->updateDir, journal)) {
        return READ_ERROR;
    }
    const bool inPlace = !run->backgroundUpdate;
    size_t size = 0;
    int rv = OK;
    ActionQueue queue(run);
    char *text = queue.Retain(ExtractManifest(&run->archive, &size, &rv));
    if (!text) {
        LOG("DoUpdate: error extracting manifest file\n");
        return rv;
    }
    WriteManifestCopy(run->updateDir, text, size);
    rv = ParseManifest(text, &queue);
    if (rv == OK) {
        rv = queue.PrepareAll();
        // A run killed while it committed this very archive had made every
        // change: applying it again would patch files that are patched
        // already. Only what its commit did not reach is left to do.
        ArchiveFile *archive = run->archive.Archive();
        if (rv == OK && inPlace && archive &&
            InterruptedRunApplied(run->journal, fileno(archive->file))) {
            LOG("an interrupted run had applied this update; finishing it\n");
            queue.FinishAll(OK);
            return OK;
        }
        if (rv == OK && inPlace) {
            rv = JournalBegin(&run->journal, journal);
        }
        if (rv == OK) {
            rv = queue.ExecuteAll();
            if (rv == OK) {
                rv = JournalCommit(&run->journal);
            }
            queue.FinishAll(rv);
        }
    }
    return rv;
}
