/*
 * Spreads numbered pieces of work over a pool of threads and hands each to a done callback on the
 * calling thread, strictly in index order. Workers claim positions from a shared atomic counter
 * and mark their index in a mutex-guarded finished table; the caller waits on a condition variable
 * for each index in turn.
 */
#include "in_order.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <sched.h>

unsigned processors_here(unsigned most) {
    cpu_set_t allowed;
    unsigned here = std::thread::hardware_concurrency();
    // The affinity mask, where it can be read, replaces hardware_concurrency, since the process
    // may be confined to fewer processors.
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        here = static_cast<unsigned>(CPU_COUNT(&allowed));
    }
    return std::max(1u, std::min(here, most));
}

void run_in_order(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work,
                  const std::function<void(std::size_t)>& done, const std::vector<std::size_t>& start) {
    if (threads <= 1 || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            work(i);
            done(i);
        }
        return;
    }
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<bool> finished(count);
    const auto worker = [&] {
        // The atomic post-increment gives each position k to exactly one worker.
        for (std::size_t k; (k = next++) < count;) {
            // start is used only when it names every item; any other size falls back to k.
            const std::size_t i = start.size() == count ? start[k] : k;
            work(i);
            {
                const std::lock_guard<std::mutex> lock(mutex);
                // The lock also keeps vector<bool> bits, which share words, from being written at
                // once.
                finished[i] = true;
            }
            ended.notify_all();
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads && t < count; ++t) pool.emplace_back(worker);
    for (std::size_t i = 0; i < count; ++i) {
        std::unique_lock<std::mutex> lock(mutex);
        // If item 2 ends before item 0, done(2) still waits until done(0) and done(1) have run.
        ended.wait(lock, [&] { return finished[i]; });
        lock.unlock();
        done(i);
    }
    for (std::thread& thread : pool) thread.join();
}
