// The R glue of the wave correction: the robust fit of a block of samples
// (R_fit_block), the natural spline design (R_spline_basis, R_design_matrix,
// R_design_gram), the wave QC statistics (R_wave_stats) and the read of a
// block a worker left in the spool into the result (R_spool_read), all
// .Call.
#include "host.h"
#include "waves.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

struct FitCall {
    FitRequest request;
    FitWork work;
    bool ok;
};

void release_fit(void* data) {
    fit_work_free(&((FitCall*)data)->work);
}

void run_fit(void* data) {
    FitCall* call = (FitCall*)data;
    call->ok = robust_fit_block(&call->request, &call->work);
}

bool is_double_matrix(SEXP x) {
    return TYPEOF(x) == REALSXP && Rf_isMatrix(x);
}

// 1-based indices in 1..n as 0-based ones (an R_alloc buffer); null when one
// lies outside.
int32_t* zero_based(SEXP index, int64_t n) {
    const R_xlen_t m = XLENGTH(index);
    int32_t* out = (int32_t*)R_alloc((size_t)std::max<R_xlen_t>(m, 1), sizeof(int32_t));
    const int* v = INTEGER(index);
    for (R_xlen_t k = 0; k < m; ++k) {
        if (v[k] == NA_INTEGER || v[k] < 1 || v[k] > n) return nullptr;
        out[k] = v[k] - 1;
    }
    return out;
}

}  // namespace

// Fits a block of samples (see robust_fit_block).
//   x          the design (double matrix, n x p), xtx its cross-products
//   y          the signal (double matrix, n rows)
//   sub        1-based rows giving each round's median and MAD
//   order      NULL, or the 1-based row of each place in position order
//   starts, ends  1-based first and last place of every run of neighbours
//   trim       one positive number (Inf: no trimming), iterations one count
//   values     TRUE or FALSE: return the corrected signal in place of the
//              residuals
// Returns list(beta, stats = list(probes, kept, rounds, converged, centre,
// r_squared), residuals (a list: n values per sample, NULL for a sample with
// too few probes), offset, clean, values). With values TRUE, residuals is
// NULL and values is the corrected signal (n x samples): residuals + offset
// where y has a finite value, y elsewhere and in the samples with too few
// probes. Otherwise values is NULL.
SEXP R_fit_block(SEXP x, SEXP xtx, SEXP y, SEXP sub, SEXP order, SEXP starts,
                 SEXP ends, SEXP trim, SEXP iterations, SEXP values) {
    if (!is_double_matrix(x)) Rf_error("'x' must be a double matrix");
    const int64_t n = Rf_nrows(x);
    const int p = Rf_ncols(x);
    if (!is_double_matrix(xtx) || Rf_nrows(xtx) != p || Rf_ncols(xtx) != p) {
        Rf_error("'xtx' must be a double matrix of %d rows and columns", p);
    }
    if (!is_double_matrix(y) || Rf_nrows(y) != n) {
        Rf_error("'y' must be a double matrix of %.0f rows", (double)n);
    }
    if (TYPEOF(sub) != INTSXP) Rf_error("'sub' must be an integer vector");
    if (!Rf_isNull(order) && (TYPEOF(order) != INTSXP || XLENGTH(order) != n)) {
        Rf_error("'order' must be NULL or an integer vector of %.0f rows", (double)n);
    }
    if (TYPEOF(starts) != INTSXP || TYPEOF(ends) != INTSXP || XLENGTH(starts) != XLENGTH(ends)) {
        Rf_error("'starts' and 'ends' must be integer vectors of one length");
    }
    if (TYPEOF(trim) != REALSXP || XLENGTH(trim) != 1 || !(REAL(trim)[0] > 0)) {
        Rf_error("'trim' must be one positive number");
    }
    if (TYPEOF(iterations) != INTSXP || XLENGTH(iterations) != 1 ||
        INTEGER(iterations)[0] == NA_INTEGER || INTEGER(iterations)[0] < 0) {
        Rf_error("'iterations' must be one whole number 0 or more");
    }
    if (TYPEOF(values) != LGLSXP || XLENGTH(values) != 1 || LOGICAL(values)[0] == NA_LOGICAL) {
        Rf_error("'values' must be TRUE or FALSE");
    }
    const bool corrected = LOGICAL(values)[0] != 0;
    const int32_t* sub0 = zero_based(sub, n);
    const int32_t* order0 = Rf_isNull(order) ? nullptr : zero_based(order, n);
    const int32_t* starts0 = zero_based(starts, n);
    const int32_t* ends0 = zero_based(ends, n);
    if (!sub0 || (!Rf_isNull(order) && !order0)) Rf_error("'sub' and 'order' must hold rows of 'x'");
    // The runs cover the places in order, each once.
    const R_xlen_t run_count = XLENGTH(starts);
    bool runs_ok = starts0 && ends0 && (run_count > 0 ? starts0[0] == 0 && ends0[run_count - 1] == n - 1
                                                      : n == 0);
    for (R_xlen_t k = 0; runs_ok && k < run_count; ++k) {
        runs_ok = starts0[k] <= ends0[k] && (k + 1 == run_count || ends0[k] + 1 == starts0[k + 1]);
    }
    if (!runs_ok) Rf_error("'starts' and 'ends' must bound runs that cover the places in order");
    const int samples = Rf_ncols(y);

    const char* result_names[6] = {"beta", "stats", "residuals", "offset", "clean", "values"};
    SEXP result = PROTECT(named_list(6, result_names));
    const char* stat_names[6] = {"probes", "kept", "rounds", "converged", "centre", "r_squared"};
    SEXP stats = named_list(6, stat_names);
    SET_VECTOR_ELT(result, 1, stats);
    SET_VECTOR_ELT(result, 0, Rf_allocMatrix(REALSXP, p, samples));
    const SEXPTYPE stat_types[6] = {INTSXP, INTSXP, INTSXP, LGLSXP, REALSXP, REALSXP};
    for (int k = 0; k < 6; ++k) SET_VECTOR_ELT(stats, k, Rf_allocVector(stat_types[k], samples));
    // The residuals go to their own vectors, or to the columns of the
    // corrected signal.
    SEXP residuals = R_NilValue;
    double* value_data = nullptr;
    double** residual_data = (double**)R_alloc((size_t)std::max(samples, 1), sizeof(double*));
    if (corrected) {
        SET_VECTOR_ELT(result, 5, Rf_allocMatrix(REALSXP, (int)n, samples));
        value_data = REAL(VECTOR_ELT(result, 5));
        for (int j = 0; j < samples; ++j) residual_data[j] = value_data + (int64_t)j * n;
    } else {
        residuals = Rf_allocVector(VECSXP, samples);
        SET_VECTOR_ELT(result, 2, residuals);
        for (int j = 0; j < samples; ++j) {
            SET_VECTOR_ELT(residuals, j, Rf_allocVector(REALSXP, (R_xlen_t)n));
            residual_data[j] = REAL(VECTOR_ELT(residuals, j));
        }
    }
    SET_VECTOR_ELT(result, 3, Rf_allocVector(REALSXP, samples));
    SET_VECTOR_ELT(result, 4, Rf_allocVector(LGLSXP, samples));

    FitCall call;
    std::memset(&call, 0, sizeof call);
    FitRequest* q = &call.request;
    q->x = REAL(x);
    q->n = n;
    q->p = p;
    q->xtx = REAL(xtx);
    q->y = REAL(y);
    q->samples = samples;
    q->sub = sub0;
    q->sub_count = XLENGTH(sub);
    q->order = order0;
    q->run_starts = starts0;
    q->run_ends = ends0;
    q->run_count = XLENGTH(starts);
    q->trim = REAL(trim)[0];
    q->iterations = INTEGER(iterations)[0];
    q->missing = NA_REAL;
    q->level = vector_level_detect();
    q->corrected = corrected;
    q->beta = REAL(VECTOR_ELT(result, 0));
    q->probes = INTEGER(VECTOR_ELT(stats, 0));
    q->kept = INTEGER(VECTOR_ELT(stats, 1));
    q->rounds = INTEGER(VECTOR_ELT(stats, 2));
    q->converged = LOGICAL(VECTOR_ELT(stats, 3));
    q->centre = REAL(VECTOR_ELT(stats, 4));
    q->r_squared = REAL(VECTOR_ELT(stats, 5));
    q->offset = REAL(VECTOR_ELT(result, 3));
    q->clean = LOGICAL(VECTOR_ELT(result, 4));
    q->residuals = residual_data;
    fit_work_init(&call.work);

    protected_run(run_fit, release_fit, &call);

    // Everything the call took is released by now.
    if (!call.ok) Rf_error("cannot allocate memory for the fit");
    for (int j = 0; j < samples; ++j) {
        const bool fitted = q->probes[j] >= 2 * p;
        if (!corrected) {
            if (!fitted) SET_VECTOR_ELT(residuals, j, R_NilValue);
            continue;
        }
        // The fit wrote the others' corrected signal.
        if (!fitted) {
            std::memcpy(value_data + (int64_t)j * n, q->y + (int64_t)j * n, sizeof(double) * (size_t)n);
        }
    }
    UNPROTECT(1);
    return result;
}

// The natural spline basis of x (double) on knots with the projection null
// (a double matrix of length(knots) - 5 rows): a matrix of length(x) rows.
SEXP R_spline_basis(SEXP x, SEXP knots, SEXP null) {
    if (TYPEOF(x) != REALSXP || XLENGTH(x) > INT32_MAX) Rf_error("'x' must be a double vector");
    if (TYPEOF(knots) != REALSXP || XLENGTH(knots) < 8 || XLENGTH(knots) > 10000) {
        Rf_error("'knots' must hold 8 or more knots");
    }
    const int32_t knot_count = (int32_t)XLENGTH(knots);
    if (!is_double_matrix(null) || Rf_nrows(null) != knot_count - 5) {
        Rf_error("'null' must be a double matrix of %d rows", knot_count - 5);
    }
    const R_xlen_t n = XLENGTH(x);
    const int width = Rf_ncols(null);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, (int)n, width));
    natural_spline_basis(REAL(x), n, REAL(knots), knot_count, REAL(null), width, REAL(out));
    UNPROTECT(1);
    return out;
}

// The design of rows probes: an intercept column, then the spline basis of
// each term (values[[k]], knots[[k]], null[[k]] as for R_spline_basis).
SEXP R_design_matrix(SEXP values, SEXP knots, SEXP null, SEXP rows) {
    if (TYPEOF(values) != VECSXP || TYPEOF(knots) != VECSXP || TYPEOF(null) != VECSXP ||
        XLENGTH(knots) != XLENGTH(values) || XLENGTH(null) != XLENGTH(values)) {
        Rf_error("'values', 'knots' and 'null' must be lists of one length");
    }
    if (TYPEOF(rows) != INTSXP || XLENGTH(rows) != 1 || INTEGER(rows)[0] < 0) {
        Rf_error("'rows' must be one count");
    }
    const int n = INTEGER(rows)[0];
    const R_xlen_t terms = XLENGTH(values);
    R_xlen_t columns = 1;
    for (R_xlen_t k = 0; k < terms; ++k) {
        SEXP v = VECTOR_ELT(values, k), t = VECTOR_ELT(knots, k), z = VECTOR_ELT(null, k);
        if (TYPEOF(v) != REALSXP || XLENGTH(v) != n || TYPEOF(t) != REALSXP || XLENGTH(t) < 8 ||
            XLENGTH(t) > 10000 || !is_double_matrix(z) || Rf_nrows(z) != XLENGTH(t) - 5) {
            Rf_error("term %d has no values for every row, or no knots and projection to match",
                     (int)k + 1);
        }
        columns += Rf_ncols(z);
    }
    if (columns > INT32_MAX) Rf_error("too many columns");
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, (int)columns));
    double* x = REAL(out);
    for (int i = 0; i < n; ++i) x[i] = 1;
    int64_t at = 1;
    for (R_xlen_t k = 0; k < terms; ++k) {
        SEXP t = VECTOR_ELT(knots, k), z = VECTOR_ELT(null, k);
        natural_spline_basis(REAL(VECTOR_ELT(values, k)), n, REAL(t), (int32_t)XLENGTH(t), REAL(z),
                             Rf_ncols(z), x + at * (int64_t)n);
        at += Rf_ncols(z);
    }
    UNPROTECT(1);
    return out;
}

// crossprod(x) of a double matrix.
SEXP R_design_gram(SEXP x) {
    if (!is_double_matrix(x)) Rf_error("'x' must be a double matrix");
    const int p = Rf_ncols(x);
    SEXP g = PROTECT(Rf_allocMatrix(REALSXP, p, p));
    design_gram(REAL(x), Rf_nrows(x), p, REAL(g));
    UNPROTECT(1);
    return g;
}

// Reads a block of corrected samples a worker left in the file `path`
// (doubles, little-endian, one column after the other) into columns
// first..first + count - 1 (1-based) of the double matrix `out`, in place:
// the result of a correction, filled block by block, which no other R object
// may share.  Returns FALSE, reading nothing, when `out` is shared (the
// caller then reads the block as an R vector); an error when the file cannot
// be read or holds another number of values than the block.  Nothing is
// held when an error is raised.
SEXP R_spool_read(SEXP path, SEXP out, SEXP first, SEXP count) {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING) {
        Rf_error("'path' must be one file path");
    }
    if (!is_double_matrix(out)) Rf_error("'out' must be a double matrix");
    if (TYPEOF(first) != INTSXP || XLENGTH(first) != 1 || TYPEOF(count) != INTSXP ||
        XLENGTH(count) != 1) {
        Rf_error("'first' and 'count' must be single integers");
    }
    const int64_t rows = Rf_nrows(out);
    const int64_t from = INTEGER(first)[0], columns = INTEGER(count)[0];
    if (from == NA_INTEGER || columns == NA_INTEGER || from < 1 || columns < 0 ||
        from - 1 + columns > Rf_ncols(out)) {
        Rf_error("'first' and 'count' must name columns of 'out'");
    }
    if (MAYBE_SHARED(out)) return Rf_ScalarLogical(FALSE);
    const char* name = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
    const size_t values = (size_t)(rows * columns);
    double* at = REAL(out) + (from - 1) * rows;
    FILE* file = std::fopen(name, "rb");
    if (!file) Rf_error("cannot open the block file '%s'", name);
    const size_t got = std::fread(at, sizeof(double), values, file);
    const bool beyond = std::fgetc(file) != EOF;
    std::fclose(file);
    if (got != values || beyond) {
        Rf_error("the block file '%s' holds other than the %.0f values of its block", name,
                 (double)values);
    }
    const uint16_t probe = 1;
    unsigned char low;
    std::memcpy(&low, &probe, 1);
    if (!low) {
        // A big-endian host: the file's bytes come in the other order.
        unsigned char* bytes = (unsigned char*)at;
        for (size_t k = 0; k < values; ++k) std::reverse(bytes + 8 * k, bytes + 8 * k + 8);
    }
    return Rf_ScalarLogical(TRUE);
}

// Centres the columns after the first of the design x within the groups of
// rows `group` (1-based codes, one per row), in place: x is a matrix
// R_design_matrix has just made for the caller alone. Returns the means
// taken off (groups x (p - 1)).
SEXP R_centre_design(SEXP x, SEXP group) {
    if (!is_double_matrix(x)) Rf_error("'x' must be a double matrix");
    const int64_t n = Rf_nrows(x);
    const int p = Rf_ncols(x);
    if (TYPEOF(group) != INTSXP || XLENGTH(group) != n) {
        Rf_error("'group' must be an integer vector of %.0f codes", (double)n);
    }
    const int* g = INTEGER(group);
    int groups = 0;
    for (int64_t i = 0; i < n; ++i) {
        if (g[i] == NA_INTEGER || g[i] < 1) Rf_error("'group' must hold codes 1 or more");
        groups = std::max(groups, g[i]);
    }
    int32_t* zero = (int32_t*)R_alloc((size_t)std::max<int64_t>(n, 1), sizeof(int32_t));
    for (int64_t i = 0; i < n; ++i) zero[i] = g[i] - 1;
    SEXP means = PROTECT(Rf_allocMatrix(REALSXP, groups, std::max(p - 1, 0)));
    if (!centre_within_groups(REAL(x), n, p, zero, groups, REAL(means))) {
        Rf_error("cannot allocate memory for the design");
    }
    UNPROTECT(1);
    return means;
}

namespace {

// Every element of rows[0..count) lies in [0, limit).
bool rows_within(const int* rows, R_xlen_t count, int32_t limit) {
    for (R_xlen_t k = 0; k < count; ++k) {
        if (rows[k] < 0 || rows[k] >= limit) return false;
    }
    return true;
}

}  // namespace

// Wave QC statistics of a signal matrix (see wave_stats.cpp). Takes nothing
// but R's transient allocations, which R releases however the call ends.
SEXP R_wave_stats(SEXP signal, SEXP bin_rows, SEXP bin_ends, SEXP walk_rows, SEXP walk_first,
                  SEXP columns) {
    SEXP dim = Rf_getAttrib(signal, R_DimSymbol);
    if (TYPEOF(signal) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) {
        Rf_error("'signal' must be a double matrix");
    }
    const int32_t n = INTEGER(dim)[0];
    const int32_t samples = INTEGER(dim)[1];
    if (TYPEOF(bin_rows) != INTSXP || TYPEOF(bin_ends) != INTSXP ||
        !rows_within(INTEGER(bin_rows), XLENGTH(bin_rows), n) || XLENGTH(bin_ends) >= INT32_MAX) {
        Rf_error("'bin_rows' must be integer rows of 'signal' and 'bin_ends' integers");
    }
    const int32_t bins = (int32_t)XLENGTH(bin_ends);
    const int* ends = INTEGER(bin_ends);
    bool ends_ok = true;
    for (int32_t b = 0; b < bins; ++b) {
        ends_ok = ends_ok && ends[b] >= (b ? ends[b - 1] : 0) && ends[b] <= XLENGTH(bin_rows);
    }
    if (!ends_ok || (bins ? ends[bins - 1] : 0) != XLENGTH(bin_rows)) {
        Rf_error("'bin_ends' must rise to the length of 'bin_rows'");
    }
    if (TYPEOF(walk_rows) != INTSXP || TYPEOF(walk_first) != INTSXP ||
        XLENGTH(walk_rows) != XLENGTH(walk_first) || XLENGTH(walk_rows) > n ||
        !rows_within(INTEGER(walk_rows), XLENGTH(walk_rows), n)) {
        Rf_error("'walk_rows' must be integer rows of 'signal', one 'walk_first' flag each");
    }
    if (TYPEOF(columns) != VECSXP || XLENGTH(columns) >= INT32_MAX) {
        Rf_error("'columns' must be a list of double vectors");
    }
    const int32_t column_count = (int32_t)XLENGTH(columns);
    for (int32_t c = 0; c < column_count; ++c) {
        SEXP column = VECTOR_ELT(columns, c);
        if (TYPEOF(column) != REALSXP || XLENGTH(column) != n) {
            Rf_error("every element of 'columns' must be a double vector, one value per row "
                     "of 'signal'");
        }
    }
    const double** column_values =
        (const double**)R_alloc(column_count ? (size_t)column_count : 1, sizeof(double*));
    for (int32_t c = 0; c < column_count; ++c) column_values[c] = REAL(VECTOR_ELT(columns, c));

    const char* const result_names[7] = {"bin_median", "bin_values",  "steps",      "step_q1",
                                         "step_q3",    "step_median", "correlation"};
    SEXP result = PROTECT(named_list(7, result_names));
    SET_VECTOR_ELT(result, 0, Rf_allocMatrix(REALSXP, bins, samples));
    SET_VECTOR_ELT(result, 1, Rf_allocMatrix(INTSXP, bins, samples));
    SET_VECTOR_ELT(result, 2, Rf_allocVector(INTSXP, samples));
    for (int k = 3; k < 6; ++k) SET_VECTOR_ELT(result, k, Rf_allocVector(REALSXP, samples));
    SET_VECTOR_ELT(result, 6, Rf_allocMatrix(REALSXP, column_count, samples));
    for (R_xlen_t j = 0; j < samples; ++j) {
        INTEGER(VECTOR_ELT(result, 2))[j] = 0;
        for (int k = 3; k < 6; ++k) REAL(VECTOR_ELT(result, k))[j] = R_NaN;
    }

    WaveStatsInput in{n,
                      samples,
                      REAL(signal),
                      bins,
                      INTEGER(bin_rows),
                      ends,
                      (int32_t)XLENGTH(walk_rows),
                      INTEGER(walk_rows),
                      INTEGER(walk_first),
                      column_count,
                      column_values,
                      vector_level_detect()};
    WaveStatsOutput out{REAL(VECTOR_ELT(result, 0)), INTEGER(VECTOR_ELT(result, 1)),
                        INTEGER(VECTOR_ELT(result, 2)), REAL(VECTOR_ELT(result, 3)),
                        REAL(VECTOR_ELT(result, 4)), REAL(VECTOR_ELT(result, 5)),
                        REAL(VECTOR_ELT(result, 6))};
    const size_t columns_at_least = column_count ? (size_t)column_count : 1;
    const size_t samples_at_least = samples ? (size_t)samples : 1;
    // Room for the values of the largest bin, or of every step.
    int32_t largest = (int32_t)XLENGTH(walk_rows);
    for (int32_t b = 0; b < bins; ++b) largest = std::max(largest, ends[b] - (b ? ends[b - 1] : 0));
    const size_t values_at_least = largest ? (size_t)largest : 1;
    WaveStatsScratch work{
        (double*)R_alloc(values_at_least, sizeof(double)),
        (double*)R_alloc(values_at_least, sizeof(double)),
        (double*)R_alloc(columns_at_least * correlation_tile, sizeof(double)),
        (double*)R_alloc(2 * correlation_tile, sizeof(double)),
        (bool*)R_alloc(columns_at_least, sizeof(bool)),
        (double*)R_alloc(columns_at_least, sizeof(double)),
        (double*)R_alloc(columns_at_least, sizeof(double)),
        (bool*)R_alloc(samples_at_least, sizeof(bool)),
        (double*)R_alloc(samples_at_least, sizeof(double)),
        (double*)R_alloc(samples_at_least, sizeof(double))};
    wave_stats(&in, &out, &work);
    UNPROTECT(1);
    return result;
}
