// Worker threads on std::thread (POSIX threads; winpthreads under
// MinGW-w64).
#include "threads.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

// Runs one task on several threads and lets another thread follow their progress. Workers add to a
// step count and, on returning, lower the running count; both changes happen under one lock and
// wake the waiter. The group must outlive its threads, so it is freed only after they are joined.
struct WorkerGroup {
    WorkerTask task;
    void* data;
    int32_t count;    // threads started
    int32_t running;  // tasks not yet returned, under lock
    int64_t steps;    // steps made, under lock
    std::mutex lock;
    std::condition_variable changed;
    std::thread* threads;
};

namespace {

void run_worker(WorkerGroup* group, int32_t k) {
    group->task(group->data, group, k);
    std::lock_guard<std::mutex> held(group->lock);
    --group->running;
    group->changed.notify_all();
}

void join_started(WorkerGroup* group) {
    for (int32_t k = 0; k < group->count; ++k) {
        if (group->threads[k].joinable()) group->threads[k].join();
    }
}

}  // namespace

WorkerGroup* workers_start(int32_t count, WorkerTask task, void* data) {
    if (count < 1) return nullptr;
    WorkerGroup* group = new (std::nothrow) WorkerGroup;
    if (!group) return nullptr;
    group->task = task;
    group->data = data;
    group->count = 0;
    // Set to the full count before any thread starts, so a task that returns early cannot bring it
    // to zero while others are still to come.
    group->running = count;
    group->steps = 0;
    group->threads = new (std::nothrow) std::thread[(size_t)count];
    if (!group->threads) {
        delete group;
        return nullptr;
    }
    for (int32_t k = 0; k < count; ++k) {
        try {
            group->threads[k] = std::thread(run_worker, group, k);
        } catch (const std::system_error&) {
            // The tasks that did start run to their end (the caller's
            // flags may stop them sooner) and are joined here.
            {
                std::lock_guard<std::mutex> held(group->lock);
                // With count 4 and a failure at k = 2, tasks 2 and 3 never run, so 2 is taken off.
                group->running -= count - k;
            }
            join_started(group);
            delete[] group->threads;
            delete group;
            return nullptr;
        }
        group->count = k + 1;
    }
    return group;
}

void workers_step(WorkerGroup* group) {
    std::lock_guard<std::mutex> held(group->lock);
    ++group->steps;
    group->changed.notify_all();
}

int64_t workers_wait(WorkerGroup* group, int64_t seen, bool* finished) {
    std::unique_lock<std::mutex> held(group->lock);
    // Compares totals, so a step made before the wait is not missed: seen 3 with steps at 5
    // returns 5 at once.
    group->changed.wait(held, [group, seen] { return group->steps > seen || group->running == 0; });
    *finished = group->running == 0;
    return group->steps;
}

void workers_join(WorkerGroup** handle) {
    WorkerGroup* group = *handle;
    if (!group) return;
    *handle = nullptr;
    join_started(group);
    delete[] group->threads;
    delete group;
}
