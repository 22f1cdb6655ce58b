/*
 * Keeps a stack of collectors per thread: construction saves the active one and destruction
 * restores it, so nested collectors must end in reverse order.
 */
#include "foundations/Vantor_Collect.h"

namespace vantor {

namespace {
thread_local ProblemCollector* active_collector = nullptr;
}

ProblemCollector::ProblemCollector() noexcept : previous_(active_collector) { active_collector = this; }

ProblemCollector::~ProblemCollector() { active_collector = previous_; }

ProblemCollector* ProblemCollector::active() noexcept { return active_collector; }

}  // namespace vantor
