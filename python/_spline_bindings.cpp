// Private spline kernels exposed to Python for tests and benchmarks.
//
// Each function takes plain NumPy arrays, checks and converts them once, builds a
// spline record, and runs the whole batch of evaluations with the interpreter
// lock released.  A vantor::Error becomes libvantor.error with its message.
//
//   _spline1d_compute(x, y, code1=0, value1=0.0, coden=0, valuen=0.0) -> y2
//   _spline1d_evaluate(x, y, y2, t, splint=False) -> (value, derivative)
//   _spline2d_compute(x, y, f) -> (fxx, fyy, fxxyy)          f[i, j] at (x[i], y[j])
//   _spline2d_evaluate(x, y, f, fxx, fyy, fxxyy, x0, y0) -> (out, ierr)
//        out[k] = (value, d/dy, d/dx) as evaluate_spline2d_alt; ierr[k] 0 or 1
//   _spline2d_value(x, y, f, fxx, fyy, fxxyy, x0, y0) -> value (evaluate_spline2d)
//   _spline3d_periodic(x, y, z, f, dfdzfirst, dfdzlast, x0, y0, z0) -> out
//        f[i, j, k] at (x[i], y[j], z[k]); out[m] = (v, dv/dx, dv/dy, dv/dz)
#include "extension_parts.h"

#define NO_IMPORT_ARRAY
#include "binding_support.h"

#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_Spline.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace {

using vantor::python::Ref;
using vantor::python::run_released;

// Points per block of a two-pass batch (searches, then evaluations).
constexpr npy_intp block = 1024;

// A converted input array (an owned reference).
struct Array {
    // Holding the reference here keeps the NumPy buffer alive, so pointers from data() are valid
    // only while this Array is in scope. Every early return drops it through the destructor, with
    // no cleanup code.
    Ref ref;
    const double* data() const { return ref.doubles(); }
    npy_intp dim(int k) const { return PyArray_DIM(ref.array(), k); }
    // Total element count over the dimensions. It equals the length for the one-dimensional
    // arrays, which are the ones the callers measure with it.
    npy_intp size() const { return PyArray_SIZE(ref.array()); }
};

// obj through the toolkit's array check, with ndim dimensions that each fit the
// records' int counts; false with a Python error set.
bool to_array(PyObject* obj, int ndim, const char* name, Array& out)
{
    out.ref = vantor::python::float64_array(obj, ndim, name);
    if (!out.ref) return false;
    // The dimensions stay npy_intp until this test has passed. The callers later cast them to int
    // without checking again, so an array that skips to_array could have its length cut off by
    // such a cast.
    for (int k = 0; k < ndim; ++k)
        if (out.dim(k) > INT_MAX) {
            PyErr_Format(PyExc_ValueError, "%s is too large", name);
            return false;
        }
    return true;
}

// Compares total counts, not shapes, so a (2, 3) and a (3, 2) array would pass. That is enough
// here because the callers give it one-dimensional arrays; grids are checked dimension by
// dimension instead.
bool same_size(const Array& a, const Array& b, const char* what)
{
    if (a.size() != b.size()) {
        PyErr_Format(PyExc_ValueError, "%s must have the same number of elements", what);
        return false;
    }
    return true;
}

// The memory of the new array is not initialised, so a caller has to write each element before
// returning it. On failure the Ref is empty with the Python error already set, which is why
// callers test it and just return nullptr. The cast only drops const for NumPy's signature.
Ref new_array(int ndim, const npy_intp* dims, int type = NPY_DOUBLE)
{
    return Ref(PyArray_SimpleNew(ndim, const_cast<npy_intp*>(dims), type));
}

// f given as f[i, j] (C order) into the record's layout f[i + j*nx].
void copy_grid_2d(const double* from, int nx, int ny, std::vector<double>& to)
{
    // Writes by index and never resizes, so `to` must already hold nx * ny elements. With nx = 2
    // and ny = 3, f[0, 1] is read from position 1 and stored at 0 + 1 * 2 = 2, while f[1, 0] goes
    // from position 3 to 1. The std::size_t casts keep the products out of int, which they could
    // overflow although nx and ny each fit.
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j) to[i + static_cast<std::size_t>(j) * nx] = from[static_cast<std::size_t>(i) * ny + j];
}

void copy_grid_2d_back(const std::vector<double>& from, int nx, int ny, double* to)
{
    // Exact inverse of copy_grid_2d: the record's first index runs fastest, the NumPy result's
    // last index does. Both must change together if the layout does.
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j) to[static_cast<std::size_t>(i) * ny + j] = from[i + static_cast<std::size_t>(j) * nx];
}

PyObject* spline1d_compute(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"x", "y", "code1", "value1", "coden", "valuen", nullptr};
    PyObject *ox, *oy;
    // These initial values are the Python defaults: the parser leaves a variable untouched when
    // its optional argument, after the bar in the format, is absent.
    int code1 = 0, coden = 0;
    double value1 = 0.0, valuen = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|idid", const_cast<char**>(keywords), &ox, &oy, &code1,
                                     &value1, &coden, &valuen))
        return nullptr;
    Array x, y;
    if (!to_array(ox, 1, "x", x) || !to_array(oy, 1, "y", y) || !same_size(x, y, "x and y")) return nullptr;
    // The cast loses nothing, since to_array has rejected lengths above INT_MAX.
    const int n = static_cast<int>(x.size());
    npy_intp dims[1] = {n};
    Ref result = new_array(1, dims);
    if (!result) return nullptr;
    // Raw pointers are taken while the interpreter lock is still held, so the released section
    // works on plain memory and touches no Python object.
    double* y2 = result.doubles();
    const double* xd = x.data();
    const double* yd = y.data();
    // The lambda does all the work that may throw. A false return means the failure has become a
    // Python exception, so nullptr is the right answer and result is freed by its Ref.
    if (!run_released([&] {
            vantor::Spline1d s;
            vantor::allocate_spline1d(s, n);
            s.x.assign(xd, xd + n);
            s.y.assign(yd, yd + n);
            vantor::compute_spline1d_advanced(s, code1, value1, coden, valuen);
            // The second derivatives are copied out because s, and s.y2 with it, ends with the
            // lambda.
            for (int k = 0; k < n; ++k) y2[k] = s.y2[k];
        }))
        return nullptr;
    return result.release();
}

PyObject* spline1d_evaluate(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"x", "y", "y2", "t", "splint", nullptr};
    PyObject *ox, *oy, *oy2, *ot;
    int use_splint = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|p", const_cast<char**>(keywords), &ox, &oy, &oy2, &ot,
                                     &use_splint))
        return nullptr;
    Array x, y, y2, t;
    if (!to_array(ox, 1, "x", x) || !to_array(oy, 1, "y", y) || !to_array(oy2, 1, "y2", y2) ||
        !to_array(ot, 1, "t", t) || !same_size(x, y, "x and y") || !same_size(x, y2, "x and y2"))
        return nullptr;
    const int n = static_cast<int>(x.size());
    // The number of points stays npy_intp, as do the loops over it; only the knot counts have to
    // be int for the record.
    const npy_intp m = t.size();
    npy_intp dims[1] = {m};
    Ref value = new_array(1, dims);
    Ref derivative = new_array(1, dims);
    if (!value || !derivative) return nullptr;
    double* v = value.doubles();
    double* d = derivative.doubles();
    const double* td = t.data();
    vantor::Spline1d s;
    // The record is filled by hand instead of through allocate_spline1d, so the flag and the count
    // must be set here along with the vectors. The given y2 is used as it is; nothing is solved
    // again.
    s.isallocated = 1;
    s.n = n;
    s.x.assign(x.data(), x.data() + n);
    s.y.assign(y.data(), y.data() + n);
    s.y2.assign(y2.data(), y2.data() + n);
    if (!run_released([&] {
            if (use_splint) {
                // With fewer than two knots there is no interval to search. The test sits inside
                // the released section so that run_released turns the error into a Python
                // exception, and it applies even when t is empty.
                if (n < 2) vantor::fail("SPLINT: the spline has fewer than two knots");
                // All searches first (short independent loop bodies overlap well),
                // then the cubics; the same results as splint point by point.
                std::vector<int> cells(static_cast<std::size_t>(std::min<npy_intp>(m, block)));
                // For m = 2500 the blocks start at 0, 1024 and 2048, and the last one stops at
                // 2500 with 452 points. cells is indexed by k - start, so it never needs more than
                // the smaller of m and block entries, and it is reused from block to block.
                for (npy_intp start = 0; start < m; start += block) {
                    const npy_intp stop = std::min<npy_intp>(m, start + block);
                    for (npy_intp k = start; k < stop; ++k)
                        cells[k - start] = vantor::splint_interval(s.x.data(), n, td[k]);
                    for (npy_intp k = start; k < stop; ++k)
                        vantor::splint_in_interval(s.x.data(), s.y.data(), s.y2.data(), cells[k - start], td[k], v[k],
                                                   d[k]);
                }
            } else {
                for (npy_intp k = 0; k < m; ++k) {
                    // One search serves the value and the derivative.
                    vantor::Spline1dWeights w;
                    vantor::spline1d_weights(s, td[k], w);
                    v[k] = vantor::spline1d_weighted_value(s, w);
                    d[k] = vantor::spline1d_weighted_derivative(s, w);
                }
            }
        }))
        return nullptr;
    // The N format takes over the references that release() gives up, so the tuple becomes the
    // owner and no count is raised or dropped twice.
    return Py_BuildValue("(NN)", value.release(), derivative.release());
}

PyObject* spline2d_compute(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"x", "y", "f", nullptr};
    PyObject *ox, *oy, *of;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO", const_cast<char**>(keywords), &ox, &oy, &of))
        return nullptr;
    Array x, y, f;
    if (!to_array(ox, 1, "x", x) || !to_array(oy, 1, "y", y) || !to_array(of, 2, "f", f)) return nullptr;
    const int nx = static_cast<int>(x.size()), ny = static_cast<int>(y.size());
    // Each dimension is compared, not just the product: with 3 x-values and 4 y-values a
    // transposed (4, 3) grid also has 12 elements, but would be read in the wrong order.
    if (f.dim(0) != nx || f.dim(1) != ny) {
        PyErr_SetString(PyExc_ValueError, "f must have the shape (len(x), len(y))");
        return nullptr;
    }
    npy_intp dims[2] = {nx, ny};
    Ref out[3] = {new_array(2, dims), new_array(2, dims), new_array(2, dims)};
    // The three tables are tested together. If one allocation failed, the others are freed by
    // their Refs on return.
    if (!out[0] || !out[1] || !out[2]) return nullptr;
    double* o0 = out[0].doubles();
    double* o1 = out[1].doubles();
    double* o2 = out[2].doubles();
    const double *xd = x.data(), *yd = y.data(), *fd = f.data();
    if (!run_released([&] {
            vantor::Spline2d s;
            vantor::allocate_spline2d(s, nx, ny);
            s.x.assign(xd, xd + nx);
            s.y.assign(yd, yd + ny);
            // The tables must have their nx * ny size by now, because copy_grid_2d only indexes;
            // allocate_spline2d therefore comes first, and compute_spline2d follows once x, y and
            // f are filled.
            copy_grid_2d(fd, nx, ny, s.f);
            vantor::compute_spline2d(s);
            copy_grid_2d_back(s.fxx, nx, ny, o0);
            copy_grid_2d_back(s.fyy, nx, ny, o1);
            copy_grid_2d_back(s.fxxyy, nx, ny, o2);
        }))
        return nullptr;
    return Py_BuildValue("(NNN)", out[0].release(), out[1].release(), out[2].release());
}

// The record of a computed bicubic spline from its arrays; false with a Python error set.
bool spline2d_from(PyObject* const objects[6], vantor::Spline2d& s)
{
    Array x, y, t[4];
    // x and y are converted first because their lengths give the shape that the four tables are
    // checked against.
    if (!to_array(objects[0], 1, "x", x) || !to_array(objects[1], 1, "y", y)) return false;
    const char* names[4] = {"f", "fxx", "fyy", "fxxyy"};
    const int nx = static_cast<int>(x.size()), ny = static_cast<int>(y.size());
    for (int k = 0; k < 4; ++k) {
        if (!to_array(objects[2 + k], 2, names[k], t[k])) return false;
        if (t[k].dim(0) != nx || t[k].dim(1) != ny) {
            PyErr_Format(PyExc_ValueError, "%s must have the shape (len(x), len(y))", names[k]);
            return false;
        }
    }
    // Reached only after all six arrays have passed, so a rejected input leaves the record
    // unmarked. The values are copied into the record, which lets the converted arrays go at the
    // end of this function.
    s.isallocated = 1;
    s.nx = nx;
    s.ny = ny;
    s.x.assign(x.data(), x.data() + nx);
    s.y.assign(y.data(), y.data() + ny);
    // Same order as names and as objects[2] to objects[5], so index k means the same table in all
    // three.
    std::vector<double>* tables[4] = {&s.f, &s.fxx, &s.fyy, &s.fxxyy};
    for (int k = 0; k < 4; ++k) {
        // Needed before the copy, since no allocate call has sized these vectors.
        tables[k]->resize(static_cast<std::size_t>(nx) * ny);
        copy_grid_2d(t[k].data(), nx, ny, *tables[k]);
    }
    return true;
}

// The arguments (x, y, f, fxx, fyy, fxxyy, x0, y0) of the bicubic evaluations:
// the spline record and the points; false with a Python error set.
bool spline2d_call(PyObject* args, PyObject* kwargs, const char* format, vantor::Spline2d& s, Array& x0, Array& y0)
{
    static const char* keywords[] = {"x", "y", "f", "fxx", "fyy", "fxxyy", "x0", "y0", nullptr};
    PyObject* o[8];
    // The format comes from the caller because the text after its colon is the function name shown
    // in argument errors. It must hold exactly eight O codes to match the eight pointers.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &o[0], &o[1], &o[2], &o[3],
                                     &o[4], &o[5], &o[6], &o[7]))
        return false;
    // The first six objects make the record, the last two are the points. Evaluation stops at the
    // first step that fails, so the Python error it set is the one reported.
    return spline2d_from(o, s) && to_array(o[6], 1, "x0", x0) && to_array(o[7], 1, "y0", y0) &&
           same_size(x0, y0, "x0 and y0");
}

PyObject* spline2d_evaluate(PyObject*, PyObject* args, PyObject* kwargs)
{
    vantor::Spline2d s;
    Array x0, y0;
    if (!spline2d_call(args, kwargs, "OOOOOOOO:_spline2d_evaluate", s, x0, y0)) return nullptr;
    const npy_intp m = x0.size();
    npy_intp dims[2] = {m, 3};
    Ref out = new_array(2, dims);
    // Uses only the first entry of dims, so the flags have length m while out has the shape (m,
    // 3).
    Ref ierr = new_array(1, dims, NPY_INT32);
    if (!out || !ierr) return nullptr;
    double* od = out.doubles();
    npy_int32* ed = static_cast<npy_int32*>(PyArray_DATA(ierr.array()));
    const double *xd = x0.data(), *yd = y0.data();
    if (!run_released([&] {
        // All searches first (short independent loop bodies overlap well), then
        // the bicubics; the same results as evaluate_spline2d_alt point by point.
        std::vector<int> ci(static_cast<std::size_t>(std::min<npy_intp>(m, block))), cj(ci.size());
        for (npy_intp start = 0; start < m; start += block) {
            const npy_intp stop = std::min<npy_intp>(m, start + block);
            for (npy_intp k = start; k < stop; ++k) {
                // Both flags start as 1, so a point counts as outside unless the searches clear
                // them.
                int i = 0, j = 0, ex = 1, ey = 1;
                vantor::ubicar(s.x.data(), xd[k], s.nx, i, ex);
                vantor::ubicar(s.y.data(), yd[k], s.ny, j, ey);
                // One negative entry in ci marks the whole point as having no cell, whether x or y
                // was outside or an axis has fewer than two knots. The second pass then tests ci
                // alone, and cj is ignored for such a point.
                ci[k - start] = (ex | ey) || s.nx < 2 || s.ny < 2 ? -1 : i;
                cj[k - start] = j;
            }
            for (npy_intp k = start; k < stop; ++k) {
                double* row = od + 3 * k;
                // Zeroed first because the array starts uninitialised and a point without a cell
                // is skipped below. It returns (0, 0, 0) with ierr 1, and the rest of the batch
                // goes on.
                row[0] = row[1] = row[2] = 0.0;
                ed[k] = ci[k - start] < 0 ? 1 : 0;
                if (ci[k - start] < 0) continue;
                vantor::Spline2dWeights w;
                vantor::spline2d_weights_in_cell(s, ci[k - start], cj[k - start], xd[k], yd[k], w);
                vantor::evaluate_spline2d_weighted(s, w, row);
            }
        }
    }))
        return nullptr;
    return Py_BuildValue("(NN)", out.release(), ierr.release());
}

PyObject* spline2d_value(PyObject*, PyObject* args, PyObject* kwargs)
{
    vantor::Spline2d s;
    Array x0, y0;
    if (!spline2d_call(args, kwargs, "OOOOOOOO:_spline2d_value", s, x0, y0)) return nullptr;
    const npy_intp m = x0.size();
    npy_intp dims[1] = {m};
    Ref out = new_array(1, dims);
    if (!out) return nullptr;
    double* od = out.doubles();
    const double *xd = x0.data(), *yd = y0.data();
    if (!run_released([&] {
            // There are no flags for single points here: an error thrown for one point ends the
            // batch, and the values already stored are discarded with out.
            for (npy_intp k = 0; k < m; ++k) od[k] = vantor::evaluate_spline2d(s, xd[k], yd[k]);
        }))
        return nullptr;
    return out.release();
}

PyObject* spline3d_periodic(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"x", "y", "z", "f", "dfdzfirst", "dfdzlast", "x0", "y0", "z0", nullptr};
    PyObject* o[9];
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOOO", const_cast<char**>(keywords), &o[0], &o[1], &o[2],
                                     &o[3], &o[4], &o[5], &o[6], &o[7], &o[8]))
        return nullptr;
    Array x, y, z, f, first, last, x0, y0, z0;
    if (!to_array(o[0], 1, "x", x) || !to_array(o[1], 1, "y", y) || !to_array(o[2], 1, "z", z) ||
        !to_array(o[3], 3, "f", f) || !to_array(o[4], 2, "dfdzfirst", first) ||
        !to_array(o[5], 2, "dfdzlast", last) || !to_array(o[6], 1, "x0", x0) || !to_array(o[7], 1, "y0", y0) ||
        !to_array(o[8], 1, "z0", z0) || !same_size(x0, y0, "x0 and y0") || !same_size(x0, z0, "x0 and z0"))
        return nullptr;
    const int nx = static_cast<int>(x.size()), ny = static_cast<int>(y.size()), nz = static_cast<int>(z.size());
    // The slope tables have one entry for each (x, y) node and no z dimension, hence only two
    // comparisons each.
    if (f.dim(0) != nx || f.dim(1) != ny || f.dim(2) != nz || first.dim(0) != nx || first.dim(1) != ny ||
        last.dim(0) != nx || last.dim(1) != ny) {
        PyErr_SetString(PyExc_ValueError,
                        "f must have the shape (len(x), len(y), len(z)) and the slope tables (len(x), len(y))");
        return nullptr;
    }
    const npy_intp m = x0.size();
    npy_intp dims[2] = {m, 4};
    Ref out = new_array(2, dims);
    if (!out) return nullptr;
    double* od = out.doubles();
    if (!run_released([&] {
            vantor::Spline3dperiodic s;
            vantor::allocate_spline3dperiodic(s, nx, ny, nz);
            s.x.assign(x.data(), x.data() + nx);
            s.y.assign(y.data(), y.data() + ny);
            s.z.assign(z.data(), z.data() + nz);
            // Distance in the record between neighbouring z levels of the same (x, y) node.
            const std::size_t layer = static_cast<std::size_t>(nx) * ny;
            for (int i = 0; i < nx; ++i)
                for (int j = 0; j < ny; ++j) {
                    // In the record x runs fastest, then y, then z, the reverse of the NumPy
                    // order. With nx = 2, ny = 3 and nz = 4, f[1, 0, 2] is read from (1 * 3 + 0) *
                    // 4 + 2 = 14 and stored at 1 + 2 * 6 = 13.
                    const std::size_t node = i + static_cast<std::size_t>(j) * nx;
                    s.dfdzfirst[node] = first.data()[static_cast<std::size_t>(i) * ny + j];
                    s.dfdzlast[node] = last.data()[static_cast<std::size_t>(i) * ny + j];
                    for (int k = 0; k < nz; ++k)
                        s.f[node + k * layer] = f.data()[(static_cast<std::size_t>(i) * ny + j) * nz + k];
                }
            // Has to follow the filling of f and both slope tables and precede the first
            // evaluation. The spline is built anew on each call, so passing many points at once
            // spreads that cost.
            vantor::compute_spline3d_periodic(s);
            for (npy_intp k = 0; k < m; ++k) {
                // Four results for each point, so row k starts at 4 * k, and the evaluation writes
                // straight into the output array.
                double* row = od + 4 * k;
                vantor::evaluate_spline3d_periodic(s, x0.data()[k], y0.data()[k], z0.data()[k], row[0], row[1],
                                                   row[2], row[3]);
            }
        }))
        return nullptr;
    return out.release();
}

using vantor::python::keywords_method;

// The function objects Python creates keep pointers into this table, so it needs static storage
// and must not be a local. The null entry marks the end of the table and has to stay last.
PyMethodDef spline_methods[] = {
    keywords_method<spline1d_compute>("_spline1d_compute", "Second derivatives of a cubic spline (private)."),
    keywords_method<spline1d_evaluate>("_spline1d_evaluate",
                                       "Values and first derivatives of a cubic spline (private)."),
    keywords_method<spline2d_compute>("_spline2d_compute", "Tables of a bicubic spline (private)."),
    keywords_method<spline2d_evaluate>("_spline2d_evaluate",
                                       "Bicubic value, d/dy and d/dx with an out-of-grid flag (private)."),
    keywords_method<spline2d_value>("_spline2d_value", "Bicubic value; error outside the grid (private)."),
    keywords_method<spline3d_periodic>("_spline3d_periodic",
                                       "Periodic tricubic spline: value and gradient at points (private)."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Stands outside the unnamed namespace so that other source files can link to it. Returns 0 on
// success, or -1 with a Python error set, which the caller has to check.
int vantor_add_spline_functions(PyObject* module) { return PyModule_AddFunctions(module, spline_methods); }
