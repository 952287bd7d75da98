#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A queue of items worked on by threads in the order queued, and taken back
// out in that order by the one thread that queues them. Threads start as
// items come while none is idle, up to `threads`; beyond its first, a queue
// starts one only while fewer than `threads` are alive in all the queues
// that count in the same `alive`, so that queues side by side keep about
// one thread per core.
template <typename Item> class OrderedWork
{
  public:
    OrderedWork(unsigned threads, std::atomic<unsigned> *alive, std::function<void(Item &)> run)
        : threads_(threads < 1 ? 1 : threads), alive_(alive), run_(std::move(run))
    {
    }
    ~OrderedWork() { Stop(); }
    OrderedWork(const OrderedWork &) = delete;
    OrderedWork &operator=(const OrderedWork &) = delete;

    // Queues an item; one without work is done already.
    void Push(std::unique_ptr<Item> item, bool work = true)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.push_back({std::move(item), work ? State::kWaiting : State::kDone});
            if (work && idle_ == 0 && workers_.size() < threads_ &&
                (workers_.empty() || alive_->load() < threads_)) {
                (*alive_)++;
                workers_.emplace_back(&OrderedWork::Work, this);
            }
        }
        if (work) {
            work_.notify_one();
        }
    }

    size_t Size()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

    // Whether there is a first item and its work is done.
    bool FrontDone()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return !entries_.empty() && entries_.front().state == State::kDone;
    }

    // Waits for the first item's work and takes it out.
    std::unique_ptr<Item> PopFront()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return entries_.front().state == State::kDone; });
        std::unique_ptr<Item> item = std::move(entries_.front().item);
        entries_.pop_front();
        return item;
    }

    // Ends the threads once each has finished the item it works on.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (std::thread &t : workers_) {
            t.join();
        }
        *alive_ -= static_cast<unsigned>(workers_.size());
        workers_.clear();
    }

  private:
    enum class State { kWaiting, kWorking, kDone };
    struct Entry {
        std::unique_ptr<Item> item;
        State state;
    };

    void Work()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            Entry *entry = nullptr;
            idle_++;
            work_.wait(lock, [&] {
                if (stopping_) {
                    return true;
                }
                for (Entry &e : entries_) {
                    if (e.state == State::kWaiting) {
                        entry = &e;
                        return true;
                    }
                }
                return false;
            });
            idle_--;
            if (stopping_) {
                return;
            }
            entry->state = State::kWorking;
            Item *item = entry->item.get();
            lock.unlock();
            run_(*item);
            lock.lock();
            // Only a done entry is taken out, and queueing more moves none.
            entry->state = State::kDone;
            done_.notify_all();
        }
    }

    const unsigned threads_;
    std::atomic<unsigned> *alive_;
    const std::function<void(Item &)> run_;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<Entry> entries_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    size_t idle_ = 0;
};
