#pragma once

// The manifest's grammar and keywords: archive/FORMAT.md, section 2.

class ActionQueue;
struct UpdateState;

// Before the archive is even opened: a run in place undoes (or, had it
// committed, finishes) what an interrupted run's journal lists; a
// background update drops such a journal. OK, or the recovery's failure.
// Leaves what it found in run->journal.
int RecoverInterruptedUpdate(UpdateState *run);

// Decompresses the manifest of the run's open archive into memory (leaving
// a copy in the update directory for people to read), turns it into actions
// and runs them: prepare, execute, then finish with the overall status,
// which sets run->updateSucceeded on success. Runs with the apply-to
// directory as the current directory. A run in place keeps its journal
// open: the driver ends it once the outcome is stored.
int ApplyManifest(UpdateState *run);

// The whole file as a new NUL-terminated buffer, or null (logged). The caller
// owns it.
char *GetManifestContents(const char *path);

// Turns the manifest text into actions appended to the queue. The text is
// split in place and must outlive the queue; the texts read on the way
// ("precomplete", quoted paths) are kept by the queue.
int ParseManifest(char *text, ActionQueue *queue);

// Adds the removals listed in the installation's "precomplete" file. A
// missing file is logged and is not an error.
int AddPreCompleteActions(ActionQueue *queue);

// Adds a removal for every file and directory of the tree at `path` (ending
// in '/'), each directory after its contents and the root last.
int add_dir_entries(const char *path, ActionQueue *queue);
