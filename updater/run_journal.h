#pragma once

#include <ctime>
#include <string>

// The journal of one run in place: before each change the actions make to
// the installation, a line saying how to undo it. A run killed before its
// commit (kill -9, the machine going down) leaves the journal behind, and
// the next run first puts back what it lists, so that the run after a killed
// one ends with the new tree or, failing, the old one.
//
// Lines: "apply-to <dir>", then "backup <dev> <inode> <path>" (the entry at
// path is about to move to its backup), "create <path>" (a file is about to
// be made where there was nothing), "mkdir <path>" (a directory is about to
// be made where there was nothing), and "commit" once every action has run.
// The record calls do nothing while no journal is open.

// One run's journal, and what the recovery found before it.
struct RunJournal {
    // Open while the actions run in place; -1 otherwise.
    int fd = -1;
    std::string path;
    // The last RecoverInterruptedRun finished a committed run, whose journal
    // was last written at this time.
    bool committedRunFound = false;
    timespec committedJournalTime{};
};

// Starts the journal of this run at `path`, for the current directory.
// OK or WRITE_ERROR (logged).
int JournalBegin(RunJournal *journal, const char *path);
// Records that the entry at `path` is about to be moved to its backup.
int JournalBackup(RunJournal *journal, const char *path);
// Records that a file is about to be created at `path`.
int JournalCreate(RunJournal *journal, const char *path);
// Records each directory that `path` (a file's path) still lacks, before
// they are made.
int JournalMissingDirs(RunJournal *journal, const char *path);
// Records that every action has run: from here on the run only commits.
int JournalCommit(RunJournal *journal);
// Closes and removes the journal of this run. The driver calls it once the
// run's outcome is in the status file: until then a kill leaves the journal
// for the next run.
void JournalEnd(RunJournal *journal);

// Undoes what an interrupted run's journal at `path` lists, newest first,
// and removes it. The journal of a run that had committed is finished
// instead: the backups it lists are deleted. A journal of another
// directory is only removed, and so is anything at the name that is not a
// plain file of this user's own (or root's), unread. OK, or WRITE_ERROR
// when something could not be put back or deleted (the journal then stays
// for another attempt).
int RecoverInterruptedRun(RunJournal *journal, const char *path);

// Whether the last RecoverInterruptedRun finished a committed run whose
// archive is the one open on `archive_fd`: that file has not changed since
// the journal was last written. Its update is then in place already.
bool InterruptedRunApplied(const RunJournal &journal, int archive_fd);
