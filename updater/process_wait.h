#pragma once

#include <sys/types.h>

// How long the updater waits for a process that is not its own child.
inline constexpr int kProcessWaitSeconds = 30;

// Waits until the process has ended: our own child is reaped, any other
// process is watched through a pidfd, or polled where pidfds are missing,
// for at most kProcessWaitSeconds (logged when that runs out). A process
// that does not exist is no wait.
void wait_for_process(pid_t pid);
