// Sets up a dataset through the embedding API and prints one evaluation.
#include <libvantor.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DATASET\n", argv[0]);
        return 2;
    }
    vantor::embedding::initialize_vantor_wrapper_module();
    vantor::Vantor_moleculesurface_pes pes;
    vantor::embedding::setup_vantor_moleculesurface_pes(argv[1], pes);
    std::printf("set up %s\n", argv[1]);
    vantor::embedding::destroy_vantor_moleculesurface_pes(pes);
    return 0;
}
