#include "core/pool.hpp"

#include "core/settings.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace genograph::pool {
namespace {

// One call of run(): its tasks are claimed from `next` by whichever thread
// gets there first.
struct Job {
    const std::function<void(std::size_t)>* task;
    std::size_t tasks;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> cancelled{false};
    std::size_t active_workers = 0;  // pool threads inside work_on(); guarded by the pool's mutex
    std::mutex error_mutex;
    std::exception_ptr error;
};

// Claims and runs tasks of `job` until none is left to claim. After a fault
// the remaining tasks are still claimed, but skipped.
void work_on(Job& job) {
    for (;;) {
        const std::size_t k = job.next.fetch_add(1, std::memory_order_relaxed);
        if (k >= job.tasks) return;
        if (job.cancelled.load(std::memory_order_relaxed)) continue;
        try {
            (*job.task)(k);
        } catch (...) {
            std::lock_guard<std::mutex> lock(job.error_mutex);
            if (!job.error) job.error = std::current_exception();
            job.cancelled.store(true, std::memory_order_relaxed);
        }
    }
}

class Pool {
public:
    explicit Pool(std::size_t threads) {
        for (std::size_t t = 0; t < threads; ++t) {
            try {
                workers_.emplace_back([this] { worker_loop(); });
            } catch (const std::system_error&) {
                break;  // fewer threads than asked for: work goes on with those we have
            }
        }
    }

    std::size_t size() const { return workers_.size(); }

    // Hands the job to the pool threads and blocks until it is done.
    void run(Job& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        queue_.push_back(&job);
        work_ready_.notify_all();
        // Done when every task is claimed and no pool thread is still inside
        // the job. It may still be queued behind another job: take it off
        // before it goes out of scope.
        job_done_.wait(lock, [&] {
            return job.next.load(std::memory_order_relaxed) >= job.tasks && job.active_workers == 0;
        });
        std::erase(queue_, &job);
    }

private:
    void worker_loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_ready_.wait(lock, [this] { return !queue_.empty(); });
            Job* job = queue_.front();
            if (job->next.load(std::memory_order_relaxed) >= job->tasks) {
                // Every task is claimed: stop offering this job.
                queue_.pop_front();
                continue;
            }
            ++job->active_workers;
            lock.unlock();
            work_on(*job);
            lock.lock();
            // The owner waits under this mutex; after this decrement the job
            // is not touched again by this thread.
            if (--job->active_workers == 0) job_done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_done_;
    std::deque<Job*> queue_;
    std::vector<std::thread> workers_;
};

// The pool of this process. A forked child does not inherit the threads, so
// the child handler forgets the parent's pool (leaking it on purpose: its
// mutexes may have been held at the fork) and the child starts a new one on
// first use.
std::mutex creation_mutex;
std::atomic<Pool*> current{nullptr};

void before_fork() { creation_mutex.lock(); }
void after_fork_parent() { creation_mutex.unlock(); }
void after_fork_child() {
    current.store(nullptr, std::memory_order_relaxed);
    creation_mutex.unlock();
}

Pool& instance() {
    Pool* pool = current.load(std::memory_order_acquire);
    if (pool != nullptr) return *pool;
    std::lock_guard<std::mutex> lock(creation_mutex);
    pool = current.load(std::memory_order_relaxed);
    if (pool == nullptr) {
        static std::once_flag registered;
        std::call_once(registered, [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
        pool = new Pool(settings().threads);  // lives until the process ends
        current.store(pool, std::memory_order_release);
    }
    return *pool;
}

}  // namespace

std::size_t thread_count() { return std::max<std::size_t>(1, instance().size()); }

void run(std::size_t tasks, const std::function<void(std::size_t)>& task) {
    if (tasks == 0) return;
    Job job;
    job.task = &task;
    job.tasks = tasks;
    Pool& pool = instance();
    if (tasks == 1 || pool.size() == 0) {
        work_on(job);  // nothing to share: no hand-off
    } else {
        pool.run(job);
    }
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace genograph::pool
