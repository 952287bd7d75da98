#pragma once

// One updater per update directory and per installation. The locks are
// flock() locks on the directories themselves: they leave nothing in any
// tree, need no write access to a parent, and die with the process that
// held them, so a killed run never blocks the next one. A run that finds a
// lock held waits up to kLockWaitSeconds for it.

inline constexpr int kLockWaitSeconds = 2;

struct UpdateState;

// Locks the update directory (made first if missing), whose status file and
// log belong to the run holding it, into run->updateDirLock. False when
// another updater holds it.
bool LockUpdateDir(UpdateState *run);

// Locks the installation (ComputeInstallDir) into run->installLocks: its own directory, followed
// to wherever a replace request has moved another one in meanwhile. A
// replace request also locks the installation's parent, which it moves the
// installation within, and the staging directory, which becomes the
// installation; a run that finds no installation locks the parent while it
// looks again and, in a normal update, creates it. OK, or
// INSTALLATION_BUSY_ERROR (logged) when another updater holds it.
int LockInstallation(UpdateState *run);

// Releases the installation's locks; the update directory stays locked.
void UnlockInstallation(UpdateState *run);
