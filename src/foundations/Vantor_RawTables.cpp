/*
 * Chains the sinks of one thread: each remembers its predecessor and restores it when destroyed,
 * so nested sinks must end in reverse order.
 */
#include "foundations/Vantor_RawTables.h"

namespace vantor {

namespace {
thread_local RawTables* active_sink = nullptr;
}

RawTables::RawTables() noexcept : previous_(active_sink) { active_sink = this; }

RawTables::~RawTables() { active_sink = previous_; }

RawTables* RawTables::active() noexcept { return active_sink; }

}  // namespace vantor
