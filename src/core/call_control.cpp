#include "core/call_control.hpp"

namespace genograph {
namespace {

thread_local CallControl* installed = nullptr;

}  // namespace

CallControl* current_call() noexcept { return installed; }

CallScope::CallScope(CallControl& control) noexcept : previous_(installed) { installed = &control; }

CallScope::~CallScope() { installed = previous_; }

}  // namespace genograph
