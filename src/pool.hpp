// The process-wide worker pool. One per process, started on first use with
// one thread per logical processor available to the process, or the positive
// integer in GENOGRAPH_NUM_THREADS. Pool threads never touch Python objects.
#pragma once

#include <cstddef>
#include <functional>

namespace genograph::pool {

// Number of threads that work on a job, the calling thread included.
std::size_t thread_count();

// Runs task(k) for every k in [0, tasks) and returns when all have finished.
// The calling thread works on its own job alongside the pool, which takes
// tasks in ascending order from a shared counter, so a job of expensive
// tasks first and cheap ones last balances itself. The first exception
// thrown by any task cancels the tasks not yet started and is rethrown here.
// Several threads may run jobs at once; each waits only for its own.
void run(std::size_t tasks, const std::function<void(std::size_t)>& task);

}  // namespace genograph::pool
