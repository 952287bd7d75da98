#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One patch to make: old and new file, and the file that receives the
// compressed patch.
struct PatchTask {
    std::string old_path, new_path, out;
    uint64_t old_size = 0, new_size = 0;
    bool made = false; // false when the files exceed what a patch can hold
    std::string error;
};

// By default the old and new file data of the patches in flight stay within
// this, and within an eighth of the physical memory (a patch takes about
// three times its files' size while it is made); a larger pair runs alone.
inline constexpr uint64_t kPatchMemoryBudget = static_cast<uint64_t>(1) << 30;

uint64_t patch_memory_budget();

// Makes and compresses every patch, on up to `threads` threads; `done` is
// called (under a lock) with the old and new bytes of each finished task.
// False when a task failed with an error (its `error` set); a patch that
// cannot be made is not an error.
bool make_patches(std::vector<PatchTask> &tasks, unsigned threads, uint64_t budget,
                  const std::function<void(uint64_t)> &done);
