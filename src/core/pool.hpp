// The process-wide worker pool. One per process, started on first use with
// one thread per logical processor available to the process, or the positive
// integer in GENOGRAPH_NUM_THREADS (see settings.hpp). Pool threads never
// touch Python objects.
#pragma once

#include <cstddef>
#include <functional>

namespace genograph::pool {

// Number of threads that work on a pool run (starts the pool on first use):
// the pool's threads, at most the current call's max_threads, and 1 where
// none could be started and run() works on the calling thread, so that
// callers may size their work by it.
std::size_t thread_count();

// Runs task(k) for every k in [0, tasks) and returns when all have finished.
// The calling thread hands the job over and works on it too while the pool
// threads are busy elsewhere, so a job never waits behind another; a job of
// one task runs on the calling thread directly. Threads claim tasks in
// ascending order from a shared counter, so a job whose expensive tasks come
// first balances itself. Several threads may run jobs at once: the pool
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
