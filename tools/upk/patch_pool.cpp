/*
 * Builds binary patches for a list of file pairs on several threads while holding down the total
 * input size being worked on at once. Workers share one queue of task indexes, and a mutex guards
 * the queue, the running weight and the failure flag. Each worker claims a task that fits the
 * budget, runs it unlocked, then gives its weight back and wakes the others. A task that ends with
 * an error text stops further claims, but tasks already running finish.
 */
#include "patch_pool.h"

#include "file_io.h"

#include "patch/make_patch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace
{

void run_task(PatchTask &task)
{
    std::vector<uint8_t> old_data, new_data, patch, compressed;
    if (!read_whole_file(task.old_path, &old_data, &task.error) ||
        !read_whole_file(task.new_path, &new_data, &task.error)) {
        return;
    }
    if (make_patch(old_data.data(), old_data.size(), new_data.data(), new_data.size(), patch) !=
        0) {
        return;
    }
    // Swapping with an empty vector frees the storage, which clear() would keep, so the inputs are
    // gone before compression needs memory.
    std::vector<uint8_t>().swap(old_data);
    std::vector<uint8_t>().swap(new_data);
    if (compress_patch(patch, compressed) != 0) {
        task.error = task.new_path + ": cannot compress the patch";
        return;
    }
    std::vector<uint8_t>().swap(patch);
    task.made = write_file(task.out, compressed.data(), compressed.size(), &task.error);
}

} // namespace

uint64_t patch_memory_budget()
{
    long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) {
        return kPatchMemoryBudget;
    }
    // An eighth of physical memory, capped by the constant: 8 GiB of RAM allows at most 1 GiB.
    return std::min(kPatchMemoryBudget,
                    static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 8);
}

bool make_patches(std::vector<PatchTask> &tasks, unsigned threads, uint64_t budget,
                  const std::function<void(uint64_t)> &done)
{
    // The largest first, so that no large patch is left to run alone at the end.
    std::vector<size_t> queue(tasks.size());
    for (size_t i = 0; i < queue.size(); i++) {
        queue[i] = i;
    }
    auto weight = [&](size_t i) { return tasks[i].old_size + tasks[i].new_size; };
    std::stable_sort(queue.begin(), queue.end(),
                     [&](size_t a, size_t b) { return weight(a) > weight(b); });

    std::mutex mutex;
    std::condition_variable changed;
    uint64_t in_flight = 0;
    size_t running = 0;
    bool failed = false;
    auto worker = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            auto next = queue.end();
            changed.wait(lock, [&] {
                if (queue.empty() || failed) {
                    return true;
                }
                // Takes the largest queued task that fits: with a budget of 100 and 70 in flight,
                // weights 60 and 40 are passed over for 30. A task heavier than the whole budget
                // is let in only when nothing is running, otherwise it would wait forever.
                next = std::find_if(queue.begin(), queue.end(), [&](size_t i) {
                    return running == 0 || in_flight + weight(i) <= budget;
                });
                return next != queue.end();
            });
            if (queue.empty() || failed) {
                return;
            }
            // The lock has been held since the predicate set next, so the iterator is still valid.
            size_t index = *next;
            queue.erase(next);
            in_flight += weight(index);
            running++;
            lock.unlock();
            run_task(tasks[index]);
            lock.lock();
            in_flight -= weight(index);
            running--;
            if (!tasks[index].error.empty()) {
                failed = true;
            }
            // Called with the mutex held, so calls never overlap, and also for a task that failed.
            // A slow callback holds up every worker.
            done(weight(index));
            // Wakes all waiters, since the freed weight may admit several tasks, and an empty
            // queue or a failure must let each one exit.
            changed.notify_all();
        }
    };
    unsigned count = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(tasks.size())));
    std::vector<std::thread> pool;
    // The calling thread is a worker too, so a count of 4 starts 3 threads. With no tasks the
    // count is 1 and worker() returns at once.
    for (unsigned i = 0; i + 1 < count; i++) {
        pool.emplace_back(worker);
    }
    worker();
    for (std::thread &t : pool) {
        t.join();
    }
    return !failed;
}
