#pragma once

#include <cstdint>
#include <vector>

class Action;
struct UpdateState;

// The actions of one update in manifest order, chained through their `next`
// field, and the run they change. The queue owns the actions and the texts
// they point into, and deletes them all when it is destroyed, together with
// the run's scratch patches.
class ActionQueue
{
  public:
    // Starts a queue for the run: no action of it has backed up or created
    // anything yet.
    explicit ActionQueue(UpdateState *run);
    ~ActionQueue();
    ActionQueue(const ActionQueue &) = delete;
    ActionQueue &operator=(const ActionQueue &) = delete;

    void Append(Action *action);
    // Keeps a heap text (manifest text, quoted path) that actions point
    // into, until after they are gone; gives it back. Null is ignored.
    char *Retain(char *text);

    // Prepares every action in order; the first failure is returned and the
    // rest stay unprepared. An empty queue gives EMPTY_ERROR. 0 to 20 %.
    int PrepareAll();
    // Executes in order until one fails. 20 to 95 %, by weight.
    int ExecuteAll();
    // Commits every action (status 0) or rolls every one back, and sets the
    // run's updateSucceeded on success. 95 to 100 %.
    void FinishAll(int status);

    Action *first = nullptr;
    Action *last = nullptr;
    int32_t count = 0;

  private:
    UpdateState *run_;
    std::vector<char *> retained_;
};
