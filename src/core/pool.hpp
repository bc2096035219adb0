// The process-wide worker pool. One per process, with one thread per
// logical processor available to the process, or the positive integer in
// GENOGRAPH_NUM_THREADS (see settings.hpp); its threads start with the first
// job of more than one task, so that a process whose calls are all small
// never starts them. Pool threads never touch Python objects.
#pragma once

#include <cstddef>
#include <functional>

namespace genograph::pool {

// Number of threads that work on a pool run, so that callers may size
// their work by it: the pool's threads, at most the current call's
// max_threads, and 1 where none could be started and run() works on the
// calling thread. Starts no thread; the first call counts the processors
// where the thread count is theirs.
std::size_t thread_count();

// Runs task(k) for every k in [0, tasks) and returns when all have finished.
// The calling thread hands the job over and works on it too while the pool
// threads are busy elsewhere or still starting, so a job never waits behind
// another or for a thread to start; a job of one task runs on the calling
// thread directly, and no more threads are woken than the job has tasks.
// Threads claim tasks in ascending order from a shared counter, so a job
// whose expensive tasks come first balances itself. Several threads may run jobs at once: the pool
// threads spread over all of them, each joining the job with the fewest
// threads, and move between jobs when a new one comes.
//
// With a call control installed (call_control.hpp), the pool threads see
// it as their current call, at most its max_threads threads work on the
// job, and the caller polls it about every 50 ms while it waits or between
// its own tasks. Once the call is cancelled no further task starts, the
// running ones are waited for, and Cancelled is thrown here. Otherwise the
// first exception thrown by any task stops the tasks not yet started and is
// rethrown here, after every thread has left the job.
void run(std::size_t tasks, const std::function<void(std::size_t)>& task);

}  // namespace genograph::pool
