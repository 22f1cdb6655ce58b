// Evaluation is read-only: eight threads running the same work at once must
// each get exactly what one thread alone gets.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace vantor_test {

// Runs run(out) once alone, then on eight threads at once, and expects every
// thread's out to equal the first one to the bit.
inline void expect_threads_agree(const std::function<void(std::vector<double>&)>& run)
{
    std::vector<double> reference;
    run(reference);
    std::vector<std::vector<double>> results(8);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back(run, std::ref(r));
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, reference);
}

}  // namespace vantor_test
