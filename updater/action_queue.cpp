#include "action_queue.h"

#include <vector>

#include "actions.h"
#include "archive/update_archive.h"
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

ActionQueue::ActionQueue()
{
    ForgetRunBackups();
}

ActionQueue::~ActionQueue()
{
    Action *action = first;
    while (action) {
        Action *next = action->next;
        delete action;
        action = next;
    }
    RemovePatchScratchDir();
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
        int rv = action->Prepare();
        if (rv) {
            return rv;
        }
        ++k;
        SetProgressPercent(kPreparedPercent * static_cast<float>(k) / static_cast<float>(count));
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
    g_archiveReader.PrefetchItems(items);
    struct PrefetchEnd {
        ~PrefetchEnd() { g_archiveReader.StopPrefetch(); }
    } prefetchEnd;
    int32_t done = 0;
    for (Action *action = first; action; action = action->next) {
        int rv = action->Execute();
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
        SetProgressPercent(percent);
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
        action->Finish(status);
        ++k;
        SetProgressPercent(kExecutedPercent + (kFinishedPercent - kExecutedPercent) *
                                                  static_cast<float>(k) /
                                                  static_cast<float>(count));
    }
    if (status) {
        reverse_chain(head);
        RemoveRunCreatedDirs();
    } else {
        g_updateSucceeded = true;
    }
}
