#pragma once

class ActionQueue;

// Extracts the manifest of the open archive into the update directory, turns
// it into actions and runs them: prepare, execute, then finish with the
// overall status. Runs with the apply-to directory as the current directory.
int ApplyManifest();

// The whole file as a new NUL-terminated buffer, or null (logged). The caller
// owns it.
char *GetManifestContents(const char *path);

// Turns the manifest text into actions appended to the queue. The text is
// split in place and must outlive the queue.
int ParseManifest(char *text, ActionQueue *queue);

// Adds the removals listed in the installation's "precomplete" file. A
// missing file is logged and is not an error.
int AddPreCompleteActions(ActionQueue *queue);

// Adds a removal for every file and directory of the tree at `path` (ending
// in '/'), each directory after its contents and the root last.
int add_dir_entries(const char *path, ActionQueue *queue);
