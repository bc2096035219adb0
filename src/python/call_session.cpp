#include "python/call_session.hpp"

#include "python/python.hpp"

namespace genograph {

CallSession::CallSession(std::size_t max_threads) : scope_(control_) {
    control_.max_threads = max_threads;
    control_.poll = [this] {
        // Inside the kernel's unlocked section the lock is taken back for
        // the check; during work that keeps the lock (the input copy) the
        // check runs directly.
        if (Unlocked* unlocked = Unlocked::innermost()) return unlocked->with_lock([this] { return check_locked(); });
        return check_locked();
    };
}

bool CallSession::check_locked() {
    if (PyErr_CheckSignals() != 0) return false;
    return !check_ || check_();
}

}  // namespace genograph
