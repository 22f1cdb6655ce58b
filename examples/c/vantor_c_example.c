/* Evaluates a libvantor PES through the C interface.
 *
 *   vantor_c_example DATASET              a molecule coming down above the top site
 *   vantor_c_example DATASET GEOMETRIES   every geometry of the file, in one batch
 *
 * GEOMETRIES holds numbers separated by blanks or line ends, 3 per atom
 * (xA yA zA xB yB zB per geometry of a molecule, x y z of an atom), in angstrom.
 * Each output line is the energy (eV), the gradient (eV/angstrom) and the status
 * (0 inside the data, 1 outside) of one geometry, numbers in round-trip precision.
 * Any failure prints the library's message on standard error and exits with 1.
 *
 * Build against the installed library (PKG_CONFIG_PATH names the prefix's
 * lib/pkgconfig when the prefix lies outside the system's paths; the rpath lets
 * the program find the library there: docs/c_fortran_julia.md):
 *   cc vantor_c_example.c $(pkg-config --cflags --libs libvantor) \
 *      -Wl,-rpath,$(pkg-config --variable=libdir libvantor) -o vantor_c_example
 */
#include <libvantor_c.h>

#include <stdio.h>
#include <stdlib.h>

static int fail(const char *what)
{
    fprintf(stderr, "vantor_c_example: %s: %s\n", what, vantor_last_error());
    return 1;
}

/* Reads every number of the file into a growing array; NULL on failure. */
static double *read_numbers(const char *path, size_t *count)
{
    FILE *in = fopen(path, "r");
    size_t size = 0, room = 64;
    double *values = malloc(room * sizeof *values), value;
    if (in == NULL || values == NULL) {
        if (in != NULL) fclose(in);
        free(values);
        return NULL;
    }
    while (fscanf(in, "%lf", &value) == 1) {
        if (size == room) {
            double *more = realloc(values, 2 * room * sizeof *values);
            if (more == NULL) break;
            values = more;
            room *= 2;
        }
        values[size++] = value;
    }
    if (!feof(in)) size = (size_t)-1; /* a word that is not a number */
    fclose(in);
    *count = size;
    return values;
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s DATASET [GEOMETRIES]\n", argv[0]);
        return 2;
    }
    vantor_pes *pes = vantor_pes_open(argv[1], "angstrom", "eV");
    if (pes == NULL) return fail(argv[1]);
    const int atoms = vantor_pes_is_molecule(pes) ? 2 : 1;
    const size_t width = 3 * (size_t)atoms;
    double cell[4];
    if (vantor_pes_lattice(pes, cell) != VANTOR_OK) return fail("lattice");
    printf("# %s-surface PES, lattice vectors (%.17g, %.17g) (%.17g, %.17g) angstrom\n",
           atoms == 2 ? "molecule" : "atom", cell[0], cell[1], cell[2], cell[3]);

    size_t count = 0, n = 0;
    double *xyz = NULL;
    if (argc == 3) {
        xyz = read_numbers(argv[2], &count);
        if (xyz == NULL || count == (size_t)-1 || count % width != 0) {
            fprintf(stderr, "vantor_c_example: %s: expected %zu numbers per geometry\n", argv[2], width);
            free(xyz);
            vantor_pes_close(pes);
            return 1;
        }
        n = count / width;
    } else {
        /* Upright above the top site for an atom; flat along x for a molecule. */
        n = 12;
        xyz = malloc(n * width * sizeof *xyz);
        if (xyz == NULL) return 1;
        for (size_t i = 0; i < n; ++i) {
            const double z = 5.0 - 3.5 * (double)i / (double)(n - 1), half = atoms == 2 ? 0.37 : 0.0;
            double *g = xyz + i * width;
            g[0] = -half, g[1] = 0.0, g[2] = z;
            if (atoms == 2) g[3] = half, g[4] = 0.0, g[5] = z;
        }
    }
    double *energy = malloc((n + 1) * sizeof *energy);
    double *gradient = malloc((n * width + 1) * sizeof *gradient);
    int *status = malloc((n + 1) * sizeof *status);
    if (energy == NULL || gradient == NULL || status == NULL) return 1;
    /* Any thread count gives the same numbers; two show that threads work. */
    if (vantor_pes_evaluate(pes, n, xyz, energy, gradient, status, 2) != VANTOR_OK) return fail("evaluate");
    for (size_t i = 0; i < n; ++i) {
        printf("%.17g", energy[i]);
        for (size_t k = 0; k < width; ++k) printf(" %.17g", gradient[i * width + k]);
        printf(" %d\n", status[i]);
    }
    free(xyz);
    free(energy);
    free(gradient);
    free(status);
    vantor_pes_close(pes);
    return 0;
}
