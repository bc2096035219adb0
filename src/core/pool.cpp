#include "core/pool.hpp"

#include "core/call_control.hpp"
#include "core/errors.hpp"
#include "core/phase_timer.hpp"
#include "core/processors.hpp"
#include "core/settings.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace genograph::pool {
namespace {

// One call of run(): its tasks are claimed from `next` by whichever thread
// gets there first. Lives on the caller's stack; the caller leaves run()
// only once no other thread is inside the job.
struct Job {
    const std::function<void(std::size_t)>* task = nullptr;
    std::size_t tasks = 0;
    CallControl* control = nullptr;  // the caller's call, if any
    std::size_t limit = 0;           // threads at most inside the job at once
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};  // a task failed or the call was cancelled: start no more tasks
    // Guarded by the pool's mutex: the threads inside work_on() (the caller
    // included), and the caller's wake-up when one leaves.
    std::size_t workers = 0;
    std::condition_variable left;
    std::mutex error_mutex;
    std::exception_ptr error;

    bool call_cancelled() const noexcept {
        return control != nullptr && control->cancelled.load(std::memory_order_relaxed);
    }
    // Whether a thread joining now would find a task to start.
    bool claimable() const noexcept {
        return !stopped.load(std::memory_order_relaxed) && !call_cancelled() &&
               next.load(std::memory_order_relaxed) < tasks;
    }
};

// Claims and runs tasks of `job` until none is left to claim, the job is
// stopped, or leave() (asked after each task) says to go. A fault stops the
// job; the first one is kept for the caller.
template <class Leave>
void work_on(Job& job, const Leave& leave) {
    for (;;) {
        if (job.stopped.load(std::memory_order_relaxed)) return;
        if (job.call_cancelled()) {
            job.stopped.store(true, std::memory_order_relaxed);
            return;
        }
        const std::size_t k = job.next.fetch_add(1, std::memory_order_relaxed);
        if (k >= job.tasks) return;
        try {
            (*job.task)(k);
        } catch (...) {
            if (caught_thread_exit()) {
                // The caller's thread is being ended (at interpreter exit,
                // from a poll inside the task): let the unwind pass, run()
                // waits for the other threads on its way out.
                job.stopped.store(true, std::memory_order_relaxed);
                throw;
            }
            std::lock_guard<std::mutex> lock(job.error_mutex);
            if (!job.error) job.error = std::current_exception();
            job.stopped.store(true, std::memory_order_relaxed);
        }
        if (leave()) return;
    }
}

// Nanoseconds of the steady clock.
std::int64_t monotonic_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Pool {
public:
    // Plans `threads` threads; none runs before the first job that can use
    // them (start()).
    explicit Pool(std::size_t threads)
        : planned_(threads), size_(threads), processors_(available_processors()) {}

    // The threads that work on jobs: those planned, less any that could not
    // be started.
    std::size_t size() const { return size_.load(std::memory_order_relaxed); }

    // Offers the job to the pool threads and works on it on this thread
    // while it has fewer threads than it could use, polling the call
    // between tasks and while waiting; returns when no thread is inside it
    // and no task is left to start.
    void run(Job& job) {
        note_idle_time();
        std::unique_lock<std::mutex> lock(mutex_);
        jobs_.push_back(&job);
        generation_.fetch_add(1, std::memory_order_relaxed);
        lock.unlock();
        // The first job starts the threads: they find it waiting for them,
        // and this thread works on it meanwhile instead of waiting for them.
        start();
        // At least this thread, also where no pool thread could be started.
        const std::size_t wanted = std::max<std::size_t>(1, std::min(job.limit, size()));
        lock.lock();
        wake(std::min(job.tasks, wanted) - 1);  // this thread takes a task too
        bool helping = false;
        try {
            for (;;) {
                while (job.claimable() && job.workers < wanted) {
                    ++job.workers;
                    helping = true;
                    lock.unlock();
                    work_on(job, [] { return true; });  // one task, then look again
                    poll_call_if_due();
                    lock_soon(lock);
                    --job.workers;
                    helping = false;
                }
                if (!job.claimable() && job.workers == 0) break;
                wait_for_leaving(job, lock);
                if (!job.claimable() && job.workers == 0) break;
                lock.unlock();
                poll_call_if_due();
                lock.lock();
            }
        } catch (...) {
            // Only the caller's own task or poll gets here (the thread ended
            // at interpreter exit): no task starts any more, and the job
            // must outlive every thread still inside it.
            job.stopped.store(true, std::memory_order_relaxed);
            if (!lock.owns_lock()) lock.lock();
            if (helping) --job.workers;
            job.left.wait(lock, [&] { return job.workers == 0; });
            std::erase(jobs_, &job);
            last_done_ns_.store(monotonic_ns(), std::memory_order_relaxed);
            throw;
        }
        std::erase(jobs_, &job);
        last_done_ns_.store(monotonic_ns(), std::memory_order_relaxed);
    }

private:
    // Sets how long the pool threads watch for a job after one (watch_ns_)
    // from the time since the last job ended. The jobs of one call follow
    // each other within microseconds; calls made in a loop come every few
    // milliseconds, and a thread woken from sleep for each of them cost
    // such a call up to a millisecond on a virtual machine (20,000 rows at
    // cutoff 2: 1.45 ms back to back, 2.00 ms after pauses of 3 ms, 2.66 ms
    // after 30 ms; bench/call_gaps.py). So the threads watch for twice the
    // last pause between jobs that was longer than spin_time_ns, where that
    // is at most longest_watch_ns, and spin_time_ns after a longer pause: a
    // process that calls now and then keeps its threads asleep between
    // calls.
    void note_idle_time() {
        const std::int64_t idle = monotonic_ns() - last_done_ns_.load(std::memory_order_relaxed);
        if (idle <= spin_time_ns) return;
        watch_ns_.store(idle <= longest_watch_ns / 2 ? 2 * idle : spin_time_ns, std::memory_order_relaxed);
    }

    // Whether the processors have room for this pool's threads to wait for
    // work by watching for it (watch_for_job(), wait_for_leaving()): the
    // threads running on the machine are no more than its processors, one
    // more for the thread that asks. Where they are more, a watching thread
    // takes time from the threads it waits for, and the kernel favours a
    // thread that slept when it wakes: the threads then sleep at once, as
    // they would without watching. The count is read at most once a
    // millisecond.
    bool room_to_watch() {
        const std::int64_t now = monotonic_ns();
        if (now - checked_at_.load(std::memory_order_relaxed) >= 1'000'000) {
            checked_at_.store(now, std::memory_order_relaxed);
            room_.store(running_threads() <= processors_ + 1, std::memory_order_relaxed);
        }
        return room_.load(std::memory_order_relaxed);
    }

    // Takes the mutex, trying for a few microseconds before sleeping on it
    // while the processors have room. A job's threads come to the mutex at
    // once, when the job is offered and as they leave it, each holding it
    // for a few instructions; a thread put to sleep on it waits for a
    // wake-up that takes far longer than that, and the one after it for
    // its own in turn.
    void lock_soon(std::unique_lock<std::mutex>& lock) {
        if (lock.try_lock()) return;
        if (room_to_watch()) {
            const std::int64_t until = monotonic_ns() + 20'000;
            while (monotonic_ns() < until) {
                std::this_thread::yield();
                if (lock.try_lock()) return;
            }
        }
        lock.lock();
    }

    // Waits, with the mutex held, until a thread leaves the job, or at
    // most 50 ms: watching for spin_time first, while the processors have
    // room, since the last tasks of a job end within microseconds of each
    // other, then asleep.
    void wait_for_leaving(Job& job, std::unique_lock<std::mutex>& lock) {
        const std::size_t inside = job.workers;
        const std::int64_t until = monotonic_ns() + spin_time_ns;
        while (room_to_watch() && monotonic_ns() < until) {
            lock.unlock();
            std::this_thread::yield();
            lock_soon(lock);
            if (job.workers != inside) return;
        }
        job.left.wait_for(lock, std::chrono::milliseconds(50));
    }

    // Watches, with the mutex released, for a job offered after `seen`
    // jobs, for at most watch_ns_ while the processors have room, and
    // returns with the mutex held again whether one was. The jobs of one
    // call follow each other within microseconds, and waking a sleeping
    // thread takes far longer than that (hundreds of microseconds for a
    // pool's worth of them on a virtual machine). The thread yields its
    // processor as it watches, to any thread that wants it.
    bool watch_for_job(std::unique_lock<std::mutex>& lock, std::uint64_t seen) {
        ++watching_;
        lock.unlock();
        const std::int64_t until = monotonic_ns() + watch_ns_.load(std::memory_order_relaxed);
        bool offered = false;
        while (!(offered = generation_.load(std::memory_order_relaxed) != seen) && monotonic_ns() < until &&
               room_to_watch()) {
            std::this_thread::yield();
        }
        lock_soon(lock);
        --watching_;
        return offered;
    }

    // The job with tasks to start that the fewest threads work on, below
    // its limit; jobs with none left are taken off the list.
    Job* pick() {
        std::erase_if(jobs_, [](const Job* job) { return !job->claimable(); });
        Job* best = nullptr;
        for (Job* job : jobs_) {
            if (job->workers >= job->limit) continue;
            if (best == nullptr || job->workers < best->workers) best = job;
        }
        return best;
    }

    // Starts the threads, once. This thread starts the first, and each
    // thread starts two more before it takes work (thread k starts 2k + 1
    // and 2k + 2), so that all of them run after about log2(threads)
    // thread starts, of which the caller waits for one.
    void start() {
        if (started_.load(std::memory_order_relaxed) || started_.exchange(true, std::memory_order_relaxed)) return;
        start_thread(0);
    }

    void start_thread(std::size_t k) {
        if (k >= planned_) return;
        try {
            // Never joined: the threads live until the process ends, as the
            // pool does.
            std::thread([this, k] {
                start_thread(2 * k + 1);
                start_thread(2 * k + 2);
                worker_loop();
            }).detach();
        } catch (const std::exception&) {
            // No thread or no memory for one (std::system_error,
            // std::bad_alloc): fewer threads than planned, and work goes on
            // with those that run. Nothing may leave here, since the caller's
            // job is already offered.
            size_.fetch_sub(planned_below(k), std::memory_order_relaxed);
        }
    }

    // How many of the planned threads thread k starts, itself included.
    std::size_t planned_below(std::size_t k) const {
        std::size_t count = 0;
        for (std::size_t first = k, last = k; first < planned_; first = 2 * first + 1, last = 2 * last + 2) {
            count += std::min(last, planned_ - 1) - first + 1;
        }
        return count;
    }

    // Brings `count` threads to a new job, waking those of them that the
    // threads watching for one do not cover: a job of few tasks needs no
    // more, and each thread woken in vain would take the mutex from those
    // at work. Where that is half the pool or more, one call wakes them
    // all, which costs the caller less than a call for each.
    void wake(std::size_t count) {
        count = count > watching_ ? count - watching_ : 0;
        if (count == 0) return;
        if (2 * count >= size()) {
            work_ready_.notify_all();
            return;
        }
        for (std::size_t k = 0; k < count; ++k) work_ready_.notify_one();
    }

    void worker_loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++awake_;
        bool watched = false;  // for spin_time, and no job was offered
        for (;;) {
            Job* job = pick();
            if (job == nullptr) {
                // A job offered while the mutex was released is seen by
                // pick() before this thread sleeps: offers are made under
                // it. One offered to others (its tasks all taken) tells that
                // more may follow. A job takes the caller and size() - 1
                // pool threads; a thread beyond those sleeps, so that the
                // threads awake stay within the processors.
                if (!watched && awake_ < size() && room_to_watch()) {
                    watched = !watch_for_job(lock, generation_.load(std::memory_order_relaxed));
                } else {
                    --awake_;
                    work_ready_.wait(lock);
                    ++awake_;
                    watched = false;
                }
                continue;
            }
            watched = false;
            ++job->workers;
            const std::uint64_t seen = generation_.load(std::memory_order_relaxed);
            lock.unlock();
            {
                WorkerCallScope scope(job->control);
                // A new job makes every thread choose again after its
                // current task, so that concurrent callers share the pool.
                work_on(*job, [&] { return generation_.load(std::memory_order_relaxed) != seen; });
            }
            lock_soon(lock);
            // The caller waits under this mutex; after this decrement the job
            // is not touched again by this thread.
            --job->workers;
            job->left.notify_all();
        }
    }

    static constexpr std::int64_t spin_time_ns = 200'000;
    static constexpr std::int64_t longest_watch_ns = 10'000'000;
    const std::size_t planned_;
    std::atomic<std::size_t> size_;
    const std::size_t processors_;
    std::atomic<bool> started_{false};
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::vector<Job*> jobs_;                  // guarded by mutex_
    std::atomic<std::uint64_t> generation_{0};  // jobs offered so far
    std::size_t awake_ = 0;     // pool threads not asleep on work_ready_; guarded by mutex_
    std::size_t watching_ = 0;  // of those, in watch_for_job(); guarded by mutex_
    std::atomic<std::int64_t> checked_at_{std::numeric_limits<std::int64_t>::min() / 2};  // room_to_watch()
    std::atomic<bool> room_{false};
    std::atomic<std::int64_t> watch_ns_{spin_time_ns};  // note_idle_time()
    std::atomic<std::int64_t> last_done_ns_{std::numeric_limits<std::int64_t>::min() / 2};  // when a job last ended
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
        pool = new Pool(pool_threads());  // lives until the process ends
        current.store(pool, std::memory_order_release);
    }
    return *pool;
}

// At most this many threads on a job of the current call.
std::size_t call_limit() {
    const CallControl* control = current_call();
    return control != nullptr && control->max_threads > 0 ? control->max_threads : SIZE_MAX;
}

}  // namespace

std::size_t thread_count() { return std::max<std::size_t>(1, std::min(instance().size(), call_limit())); }

namespace {

void run_job(std::size_t tasks, const std::function<void(std::size_t)>& task) {
    Job job;
    job.task = &task;
    job.tasks = tasks;
    job.control = current_call();
    job.limit = call_limit();
    if (job.call_cancelled()) throw Cancelled();
    // Nothing to share: no hand-off (and no pool made for it), the caller
    // polls between tasks.
    Pool* pool = tasks == 1 || job.limit == 1 ? nullptr : &instance();
    if (pool == nullptr || pool->size() == 0) {
        work_on(job, [] {
            poll_call_if_due();
            return false;
        });
    } else {
        pool->run(job);
    }
    if (job.call_cancelled()) throw Cancelled();
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace

void run(std::size_t tasks, const std::function<void(std::size_t)>& task) {
    if (tasks == 0) return;
#ifdef GENOGRAPH_PHASE_TIMES
    // The tasks' run times count to the phase that started the job.
    if (phase_timer::Phase* phase = phase_timer::current()) {
        phase->count_job();
        run_job(tasks, [&](std::size_t k) { phase->run_task(task, k); });
        return;
    }
#endif
    run_job(tasks, task);
}

}  // namespace genograph::pool
