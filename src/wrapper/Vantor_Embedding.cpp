// The embedding boundary: core errors become a message on standard output and a
// non-zero exit status.
#include "libvantor.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace vantor::embedding {

namespace {

// Ends the whole process with status 1. The text goes out by length, so percent signs in it are
// not read as a format. std::exit runs static destructors but does not unwind the stack, so locals
// of the callers are not destroyed.
[[noreturn]] void stop(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    std::exit(1);
}

// Runs the operation and hands back its result, or never comes back: both handlers end in stop,
// which is why a non-void operation needs no return value after them. A setup that throws Error,
// for instance, has its rendered text printed and the process exits with 1. Exceptions of other
// types pass through to the caller.
template <class Operation>
auto guarded(Operation operation) -> decltype(operation())
{
    try {
        return operation();
    } catch (const Error& error) {
        stop(render_error(error));
    } catch (const std::bad_alloc&) {
        stop(" Allocation would exceed memory limit\n");
    }
}

}  // namespace

void initialize_vantor_wrapper_module()
{
    guarded([] { vantor::initialize_vantor_wrapper_module(); });
}

void setup_vantor_atomsurface_pes(std::string_view dataset, Vantor_atomsurface_pes& pes)
{
    guarded([&] { vantor::setup_vantor_atomsurface_pes(dataset, pes); });
}

void setup_vantor_moleculesurface_pes(std::string_view dataset, Vantor_moleculesurface_pes& pes)
{
    guarded([&] { vantor::setup_vantor_moleculesurface_pes(dataset, pes); });
}

void calculate_vantor_atomsurface_pes(const Vantor_atomsurface_pes& pes, const double* r, double& v, double* f,
                                      const Units& units, std::ptrdiff_t rstride, std::ptrdiff_t fstride)
{
    guarded([&] { vantor::calculate_vantor_atomsurface_pes(pes, r, v, f, units, rstride, fstride); });
}

void calculate_vantor_moleculesurface_pes(const Vantor_moleculesurface_pes& pes, const double* r, double& v,
                                          double* f, const Units& units, std::ptrdiff_t rstride,
                                          std::ptrdiff_t fstride)
{
    guarded([&] { vantor::calculate_vantor_moleculesurface_pes(pes, r, v, f, units, rstride, fstride); });
}

// Takes r and f as six adjacent values each, since both strides are fixed at 1. The address of
// status goes down to the evaluator; for an empty record no evaluator runs, so status, v and f
// keep their old values.
void calculate_vantor_moleculesurface_pes(const Vantor_moleculesurface_pes& pes, const double* r, double& v,
                                          double* f, const Units& units, int& status)
{
    guarded([&] { vantor::calculate_vantor_moleculesurface_pes(pes, r, v, f, units, 1, 1, &status); });
}

void destroy_vantor_atomsurface_pes(Vantor_atomsurface_pes& pes)
{
    guarded([&] { vantor::destroy_vantor_atomsurface_pes(pes); });
}

void destroy_vantor_moleculesurface_pes(Vantor_moleculesurface_pes& pes)
{
    guarded([&] { vantor::destroy_vantor_moleculesurface_pes(pes); });
}

void destroy_vantor_gasphase_pes(Vantor_gasphase_2d& gasphase)
{
    guarded([&] { vantor::destroy_vantor_gasphase_pes(gasphase); });
}

void add_potential_data_folder(const std::string& folder)
{
    guarded([&] { vantor::add_potential_data_folder(folder); });
}

void standard_potential_data_folders()
{
    guarded([] { vantor::standard_potential_data_folders(); });
}

std::string test_potential_data(const std::string& filename)
{
    // The returned folder is the stored entry, so it can carry trailing blanks.
    return guarded([&] { return vantor::test_potential_data(filename); });
}

}  // namespace vantor::embedding
