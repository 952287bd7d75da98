#pragma once

#include <cstdint>

class Action;

// The actions of one update in manifest order, chained through their `next`
// field. The queue owns them and deletes them all when it is destroyed.
class ActionQueue
{
  public:
    ActionQueue();
    ~ActionQueue();
    ActionQueue(const ActionQueue &) = delete;
    ActionQueue &operator=(const ActionQueue &) = delete;

    void Append(Action *action);

    // Prepares every action in order; the first failure is returned and the
    // rest stay unprepared. An empty queue gives EMPTY_ERROR. 0 to 20 %.
    int PrepareAll();
    // Executes in order until one fails. 20 to 95 %, by weight.
    int ExecuteAll();
    // Commits every action (status 0) or rolls every one back. 95 to 100 %.
    void FinishAll(int status);

    Action *first = nullptr;
    Action *last = nullptr;
    int32_t count = 0;
};
