#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "patch/patch.h"
#include "paths.h"

struct PatchScratchDir;
struct UpdateState;

// One change to the installation, from one manifest line. The queue calls
// ReadFields once, then Prepare, Execute and Finish at most once each, with
// the run they change: its archive, its journal and its bookkeeping of
// backups, created directories and scratch patches.
// Execute keeps whatever it replaces as "<path>.oxa-backup"; Finish(0)
// deletes that backup, Finish with any other status moves it back.
// Text fields point into the manifest text or quoted paths, which outlive
// every action; an action does not own them.
class Action
{
  public:
    Action() = default;
    virtual ~Action() = default;
    Action(const Action &) = delete;
    Action &operator=(const Action &) = delete;

    virtual int ReadFields(char *line) = 0;
    virtual int Prepare(UpdateState *run) = 0;
    virtual int Execute(UpdateState *run) = 0;
    virtual int Finish(UpdateState *run, int status) = 0;

    // Share of the progress; 0 for a removal that finds nothing to remove.
    int32_t weight = 1;
    Action *next = nullptr;
    // This action's own Execute moved the old entry to "<path>.oxa-backup";
    // only then does its Finish delete or restore that backup. A backup left
    // by an earlier run, or made by an earlier action of this run on the
    // same path, is not this action's to touch.
    bool ownsBackup = false;
};

// Forgets which paths the run has backed up and which directories it
// created; a new action queue starts with none.
void ForgetRunBackups(UpdateState *run);

// Removes the directories the run created for new files, deepest first,
// where they are empty again, and forgets them: the last step of a rollback.
void RemoveRunCreatedDirs(std::vector<std::string> *created);

// The private directory of a run's scratch patch files, in the update
// directory: this prefix and six characters of mkdtemp.
inline constexpr char kPatchScratchPrefix[] = ".update-patches.";

// Removes the run's scratch directory with whatever is left in it, once
// every action is gone.
void RemovePatchScratchDir(PatchScratchDir *scratch);

// Removes the entry `name` of the update directory open on `update_dir` when
// it is a scratch directory a killed run left (one of this user's own, that
// no one else may enter). Whether it was removed.
bool RemoveStalePatchScratch(int update_dir, const char *name);

// The archive item the action's Execute will extract into a new file, or
// null: the adds whose condition, if any, held in the prepare pass.
const char *ItemToExtract(const Action *action);

class AddFile : public Action
{
  public:
    int ReadFields(char *line) override;
    int Prepare(UpdateState *run) override;
    int Execute(UpdateState *run) override;
    int Finish(UpdateState *run, int status) override;

    const char *path = nullptr;
    // Something this action extracted now sits at `path` (complete or not),
    // so a rollback removes it.
    bool extracted = false;
};

class AddIfFile : public AddFile
{
  public:
    int ReadFields(char *line) override;
    int Prepare(UpdateState *run) override;
    int Execute(UpdateState *run) override;
    int Finish(UpdateState *run, int status) override;

    // Cleared by Prepare when the file does not exist; the action is then idle.
    const char *conditionFile = nullptr;
};

class PatchFile : public Action
{
  public:
    ~PatchFile() override;
    int ReadFields(char *line) override;
    int Prepare(UpdateState *run) override;
    int Execute(UpdateState *run) override;
    int Finish(UpdateState *run, int status) override;

    // Loads the installed file into sourceData and checks its size and CRC
    // against the header.
    int LoadSourceFile(FILE *stream);

    const char *patchItem = nullptr;
    const char *path = nullptr;
    int32_t patchNumber = -1;
    PatchHeader header{};
    unsigned char *sourceData = nullptr;
    // "<scratch dir>/<patchNumber>.patch", in the run's private scratch
    // directory; empty when there is no scratch file.
    char patchScratchPath[kPathSize] = "";
    // The run's scratch directory, set by Prepare, through which the
    // destructor deletes the scratch file; the queue removes the directory
    // only after every action is gone.
    const PatchScratchDir *scratchDir = nullptr;
};

class PatchIfFile : public PatchFile
{
  public:
    int ReadFields(char *line) override;
    int Prepare(UpdateState *run) override;
    int Execute(UpdateState *run) override;
    int Finish(UpdateState *run, int status) override;

    const char *conditionFile = nullptr;
};

class RemoveFile : public Action
{
  public:
    int ReadFields(char *line) override;
    int Prepare(UpdateState *run) override;
    int Execute(UpdateState *run) override;
    int Finish(UpdateState *run, int status) override;

    const char *path = nullptr;
    int32_t skipped = 0;
};

class RemoveDir : public Action
{
  public:
    int ReadFields(char *line) override;
    int Prepare(UpdateState *run) override;
    int Execute(UpdateState *run) override;
    int Finish(UpdateState *run, int status) override;

    // Without its trailing '/'.
    const char *path = nullptr;
    int32_t skipped = 0;
};
