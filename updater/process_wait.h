#pragma once

#include <sys/types.h>

// Waits until the process has ended: our own child is reaped, any other
// process is watched through a pidfd, or polled where pidfds are missing.
// A process that does not exist is no wait.
void wait_for_process(pid_t pid);
