// Setup from many threads at once: the library has no one-time initialization
// left that two threads could race on (its tables are constants, its flags
// atomic), so eight threads may set up, evaluate and destroy their own records
// of every kind together, from a process in which nothing was initialised yet.
// Under ThreadSanitizer any unsynchronised access fails the test.
#include "test_molecule_writer.h"

#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_General.h"
#include "vantor/Vantor_Wrapper.h"

#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <string>
#include <thread>
#include <vector>

using namespace vantor;

namespace {

constexpr int num_threads = 8;
constexpr int symmetries[3] = {3, 4, 6};
const Units friendly{1, 3, 7, 12};

// Energy and gradient of one fixed geometry of each kind (angstrom, eV).
struct Outcome {
    double v = 0.0;
    std::array<double, 6> f{};
    std::string error;
};

Outcome evaluate_molecule(const std::string& folder)
{
    Outcome out;
    try {
        Vantor_moleculesurface_pes pes;
        setup_vantor_moleculesurface_pes(folder, pes);
        const double r[6] = {2.1, 0.3, 0.2, 2.2, 0.9, 0.4};  // (zA, xA, yA, zB, xB, yB)
        calculate_vantor_moleculesurface_pes(pes, r, out.v, out.f.data(), friendly);
        destroy_vantor_moleculesurface_pes(pes);
    } catch (const Error& e) {
        out.error = e.what();
    }
    return out;
}

Outcome evaluate_atom(const std::string& folder)
{
    Outcome out;
    try {
        Vantor_atomsurface_pes pes;
        setup_vantor_atomsurface_pes(folder, pes);
        const double r[3] = {0.4, 0.3, 2.0};
        calculate_vantor_atomsurface_pes(pes, r, out.v, out.f.data(), friendly);
        destroy_vantor_atomsurface_pes(pes);
    } catch (const Error& e) {
        out.error = e.what();
    }
    return out;
}

}  // namespace

TEST(SetupThreads, EightThreadsSetUpRecordsAtOnceFromAnUninitialisedLibrary)
{
    // Each test runs in a fresh process: nothing has initialised the library.
    ASSERT_EQ(vantor_wrapper_module_setup.load(), 0);
    vantor_test::TempDir dir;
    std::vector<std::string> molecules, atoms;
    for (int s : symmetries) {
        molecules.push_back(vantor_test::write_molecule_dataset(dir, "m" + std::to_string(s),
                                                                vantor_test::molecule_model(s)));
        atoms.push_back(vantor_test::write_atom_dataset(dir, "a" + std::to_string(s), vantor_test::atom_model(s)));
    }

    // Thread k sets up the molecule (k even) or atom (k odd) dataset of symmetry
    // k % 3; threads 0 and 1 also call the initialization itself.
    std::vector<Outcome> outcomes(num_threads);
    std::latch start(num_threads);
    std::vector<std::thread> pool;
    for (int k = 0; k < num_threads; ++k)
        pool.emplace_back([&, k] {
            start.arrive_and_wait();
            if (k < 2) initialize_vantor_wrapper_module();
            outcomes[k] = k % 2 == 0 ? evaluate_molecule(molecules[k % 3]) : evaluate_atom(atoms[k % 3]);
        });
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(vantor_wrapper_module_setup.load(), 1);

    // Every thread got exactly what one thread alone gets.
    for (int k = 0; k < num_threads; ++k) {
        const Outcome serial = k % 2 == 0 ? evaluate_molecule(molecules[k % 3]) : evaluate_atom(atoms[k % 3]);
        ASSERT_EQ(serial.error, "") << "thread " << k;
        EXPECT_EQ(outcomes[k].error, "") << "thread " << k;
        EXPECT_NE(serial.v, 0.0) << "thread " << k;  // the geometry lies inside the data
        EXPECT_EQ(outcomes[k].v, serial.v) << "thread " << k;
        for (int c = 0; c < (k % 2 == 0 ? 6 : 3); ++c) EXPECT_EQ(outcomes[k].f[c], serial.f[c]) << "thread " << k;
    }
}
