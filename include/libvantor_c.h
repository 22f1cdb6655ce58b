/* libvantor C interface.
 *
 * A plain C ABI over the library, for C, Fortran (module libvantor in
 * fortran/libvantor.f90), Julia (ccall) and any language with a C foreign
 * function interface.  Link with -lvantor (pkg-config libvantor, or CMake
 * find_package(libvantor CONFIG) and the target libvantor::libvantor).
 *
 * Geometries are Cartesian positions, x, y, z per atom, with x along the first
 * surface lattice vector and z the height above the topmost surface layer:
 * 6 numbers per geometry for a molecule (xA, yA, zA, xB, yB, zB), 3 for an
 * atom.  Gradients (derivatives of the energy, not forces) come back in the
 * same layout.  Lengths and energies are in the units chosen when the handle
 * was opened.
 *
 * A handle is read-only once it is open: any number of handles may be
 * evaluated from any number of threads at once.  Failures never end the
 * process: a function returns NULL or a non-zero code, and vantor_last_error()
 * gives the message of the last failure on the calling thread.
 */
#ifndef LIBVANTOR_C_H
#define LIBVANTOR_C_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VANTOR_C_API __attribute__((visibility("default")))
#else
#define VANTOR_C_API
#endif

/* An open PES: the molecule-surface PES or the atom-surface PES of a dataset. */
typedef struct vantor_pes vantor_pes;

/* Return codes of the functions that return int. */
enum {
    VANTOR_OK = 0,
    VANTOR_ERROR_ARGUMENT = 1, /* a NULL handle or array, or a negative thread count */
    VANTOR_ERROR_OUTSIDE = 2,  /* status was NULL and a geometry lies outside the data */
    VANTOR_ERROR_FAILED = 3    /* the evaluation failed; vantor_last_error() says why */
};

/* Status of one geometry in vantor_pes_evaluate. */
enum {
    VANTOR_INSIDE = 0,  /* energy and gradient were computed */
    VANTOR_OUTSIDE = 1, /* outside the data: energy and gradient are NaN */
    VANTOR_UNUSABLE = 2 /* a coordinate that is not finite or too far out to fold into the cell, or two
                           atoms at one position: energy and gradient are NaN */
};

/* Opens the dataset folder path: the molecule-surface PES when the dataset has
 * molecule data (a file VantorData.6D), the atom-surface PES otherwise.
 * length_unit: "angstrom" or "bohr"; energy_unit: "eV", "hartree", "kcal/mol",
 * "kJ/mol" or "J" (either in any letter case; NULL chooses angstrom and eV).
 * Returns NULL on failure (a missing or malformed dataset, an unknown unit). */
VANTOR_C_API vantor_pes *vantor_pes_open(const char *path, const char *length_unit, const char *energy_unit);

/* Opens the atom-surface PES of a dataset (of an atom or of a molecule dataset). */
VANTOR_C_API vantor_pes *vantor_pes_open_atom(const char *path, const char *length_unit, const char *energy_unit);

/* 1 for a molecule-surface PES (2 atoms per geometry), 0 for an atom-surface
 * PES (1 atom), -1 for a NULL handle. */
VANTOR_C_API int vantor_pes_is_molecule(const vantor_pes *pes);

/* Energies and gradients of n geometries.
 * xyz: n * 3 * atoms numbers; energy: n numbers; gradient: n * 3 * atoms
 * numbers; status: n numbers (VANTOR_INSIDE, VANTOR_OUTSIDE or
 * VANTOR_UNUSABLE), or NULL.  With status NULL a geometry outside the data or
 * unusable makes the call return VANTOR_ERROR_OUTSIDE (the other geometries are
 * still evaluated).  threads: worker threads, 0 for every processor of the
 * process (a larger count than there are processors counts as that many); every
 * count gives the same results.  Returns VANTOR_OK or an error code. */
VANTOR_C_API int vantor_pes_evaluate(const vantor_pes *pes, size_t n, const double *xyz, double *energy,
                                     double *gradient, int *status, int threads);

/* The two surface lattice vectors in the handle's length unit:
 * cell = (a1x, a1y, a2x, a2y); a(1, 0) and a(0, 1) for C4v, a(1, 0) and
 * a(1/2, sqrt(3)/2) for C3v and C6v.  Returns VANTOR_OK or an error code. */
VANTOR_C_API int vantor_pes_lattice(const vantor_pes *pes, double cell[4]);

/* Releases a handle (NULL does nothing).  No evaluation may still use it. */
VANTOR_C_API void vantor_pes_close(vantor_pes *pes);

/* The message of the last failure of a libvantor call on the calling thread
 * ("" when none failed).  The text stays valid until the next failing call on
 * this thread. */
VANTOR_C_API const char *vantor_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* LIBVANTOR_C_H */
