#include "action_queue.h"

#include <cstdlib>
#include <vector>

#include "actions.h"
#include "log.h"
#include "progress_ui.h"
#include "status.h"
#include "update_state.h"

namespace
{

constexpr float kPreparedPercent = 20.0f;
constexpr float kExecutedPercent = 95.0f;
constexpr float kFinishedPercent = 100.0f;

} // namespace

ActionQueue::ActionQueue(UpdateState *run) : run_(run)
{
    ForgetRunBackups(run_);
}

ActionQueue::~ActionQueue()
{
    Action *action = first;
    while (action) {
        Action *next = action->next;
        delete action;
        action = next;
    }
    for (char *text : retained_) {
        std::free(text);
    }
    RemovePatchScratchDir(&run_->patchScratch);
}

char *ActionQueue::Retain(char *text)
{
    if (text) {
        retained_.push_back(text);
    }
    return text;
}

void ActionQueue::Append(Action *action)
{
    if (last) {
        last->next = action;
    } else {
        first = action;
    }
    last = action;
    ++count;
}

int ActionQueue::PrepareAll()
{
    if (count == 0) {
        LOG("empty action list\n");
        return EMPTY_ERROR;
    }
    int k = 0;
    for (Action *action = first; action; action = action->next) {
        int rv = action->Prepare(run_);
        if (rv) {
            return rv;
        }
        ++k;
        SetProgressPercent(&run_->progress,
                           kPreparedPercent * static_cast<float>(k) / static_cast<float>(count));
    }
    return OK;
}

int ActionQueue::ExecuteAll()
{
    int32_t total = 0;
    std::vector<const char *> items;
    for (Action *action = first; action; action = action->next) {
        total += action->weight;
        if (const char *item = ItemToExtract(action)) {
            items.push_back(item);
        }
    }
    // The adds' items are decompressed on other cores ahead of their turn;
    // the actions still run one by one, in order, on this thread.
    run_->archive.PrefetchItems(items);
    struct PrefetchEnd {
        UpdateArchive &archive;
        ~PrefetchEnd() { archive.StopPrefetch(); }
    } prefetchEnd{run_->archive};
    int32_t done = 0;
    for (Action *action = first; action; action = action->next) {
        int rv = action->Execute(run_);
        if (rv) {
            LOG("### execution failed\n");
            return rv;
        }
        done += action->weight;
        // With every action skipped there is no fraction to show; the pass is
        // simply over.
        float percent = total > 0 ? kPreparedPercent + (kExecutedPercent - kPreparedPercent) *
                                                           static_cast<float>(done) /
                                                           static_cast<float>(total)
                                  : kExecutedPercent;
        SetProgressPercent(&run_->progress, percent);
    }
    return OK;
}

namespace
{

Action *reverse_chain(Action *head)
{
    Action *reversed = nullptr;
    while (head) {
        Action *next = head->next;
        head->next = reversed;
        reversed = head;
        head = next;
    }
    return reversed;
}

} // namespace

void ActionQueue::FinishAll(int status)
{
    // A commit runs in queue order, so that a directory is removed only after
    // the backups of its files are gone. A rollback runs in reverse, undoing
    // later changes first: when an add follows the removal of the same path,
    // the added file goes before the removed one comes back.
    Action *head = status ? reverse_chain(first) : first;
    int32_t k = 0;
    for (Action *action = head; action; action = action->next) {
        action->Finish(run_, status);
        ++k;
        SetProgressPercent(&run_->progress,
                           kExecutedPercent + (kFinishedPercent - kExecutedPercent) *
                                                  static_cast<float>(k) /
                                                  static_cast<float>(count));
    }
    if (status) {
        reverse_chain(head);
        RemoveRunCreatedDirs(&run_->runCreatedDirs);
    } else {
        run_->updateSucceeded = true;
    }
}
