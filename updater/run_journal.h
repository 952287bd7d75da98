#pragma once

// The journal of one run in place: before each change the actions make to
// the installation, a line saying how to undo it. A run killed before its
// commit (kill -9, the machine going down) leaves the journal behind, and
// the next run first puts back what it lists, so that the run after a killed
// one ends with the new tree or, failing, the old one.
//
// Lines: "apply-to <dir>", then "backup <dev> <inode> <path>" (the entry at
// path is about to move to its backup), "create <path>" (a file is about to
// be made where there was nothing), and "commit" once every action has run.
// The record calls do nothing while no journal is open.

// Starts the journal of this run at `path`, for the current directory.
// OK or WRITE_ERROR (logged).
int JournalBegin(const char *path);
// Records that the entry at `path` is about to be moved to its backup.
int JournalBackup(const char *path);
// Records that a file is about to be created at `path`.
int JournalCreate(const char *path);
// Records that every action has run: from here on the run only commits.
int JournalCommit();
// Closes and removes the journal of this run.
void JournalEnd();

// Undoes what an interrupted run's journal at `path` lists, newest first,
// and removes it. A journal of another directory, or of a run that had
// committed, is only removed. OK, or WRITE_ERROR when something could not be
// put back (the journal then stays for another attempt).
int RecoverInterruptedRun(const char *path);
