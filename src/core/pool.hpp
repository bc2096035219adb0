// The process-wide worker pool. One per process, started on first use with
// one thread per logical processor available to the process, or the positive
// integer in GENOGRAPH_NUM_THREADS. Pool threads never touch Python objects.
#pragma once

#include <cstddef>
#include <functional>

namespace genograph::pool {

// Number of threads that work on a pool run (starts the pool on first use):
// the pool's threads, or 1 where none could be started and run() works on
// the calling thread, so that callers may size their work by it.
std::size_t thread_count();

// Runs task(k) for every k in [0, tasks) and returns when all have finished.
// The calling thread, which is not a pool thread, hands the job over and
// blocks; a job of one task runs on the calling thread directly. Pool threads
// claim tasks in ascending order from a shared counter, so a job whose
// expensive tasks come first balances itself. The first exception thrown by
// any task cancels the tasks not yet started and is rethrown here. Several
// threads may run jobs at once; the pool serves them in turn, and each
// caller waits only for its own.
void run(std::size_t tasks, const std::function<void(std::size_t)>& task);

}  // namespace genograph::pool
