// The correcting half's kernels: the wave QC statistics of a signal matrix
// (wave_stats.cpp) and the robust fit of the GC wave (robust_fit.cpp).
#ifndef BRANTOC_WAVES_H
#define BRANTOC_WAVES_H

#include "base.h"

// ---------------------------------------------------------------------------
// wave_stats.cpp

// The signal of sample_count samples over probe_count probes (column-major),
// the probes of each bin (bin b holds bin_rows[bin_ends[b - 1]..bin_ends[b]),
// 0-based rows), the probes in walking order along the chromosomes
// (walk_first[k] is 1 where a chromosome starts), and column_count measure
// columns over the same probes (columns[c][i] is column c at probe i).
struct WaveStatsInput {
    int32_t probe_count;
    int32_t sample_count;
    const double* signal;
    int32_t bin_count;
    const int32_t* bin_rows;
    const int32_t* bin_ends;
    int32_t walk_count;
    const int32_t* walk_rows;
    const int32_t* walk_first;
    int32_t column_count;
    const double* const* columns;
    VectorLevel level;  // of the correlation pass; every level gives the same sums
};

// Per sample (bins and columns vary fastest): the median of the finite values
// of each bin and their count (NaN and 0 for none); the steps between
// neighbouring probes with a value, their quartiles (as R's quantile type 7)
// and the median of their absolute values; the correlation with each column
// over the probes where both have a value (NaN where it is undefined).
struct WaveStatsOutput {
    double* bin_median;     // bin_count x sample_count
    int32_t* bin_values;    // bin_count x sample_count
    int32_t* steps;         // sample_count
    double* step_q1;        // sample_count
    double* step_q3;        // sample_count
    double* step_median;    // sample_count, of the absolute steps
    double* correlation;    // column_count x sample_count
};

// Probes per tile of the correlation pass: the tile of every measure column
// stays in cache while every sample goes through it.
constexpr int32_t correlation_tile = 2048;

// Working space, all taken by the caller: values and spare hold as many
// doubles as the largest bin or walk_count, whichever is more; column_tile
// column_count * correlation_tile, sample_tile 2 * correlation_tile; the
// other column_* fields column_count entries, the other sample_* fields
// sample_count.
struct WaveStatsScratch {
    double* values;
    double* spare;
    double* column_tile;
    double* sample_tile;
    bool* column_complete;
    double* column_mean;
    double* column_squares;
    bool* sample_complete;
    double* sample_mean;
    double* sample_squares;
};

// Runs the host progress check once per sample and per tile of probes.
void wave_stats(const WaveStatsInput* in, WaveStatsOutput* out, WaveStatsScratch* work);
// ---------------------------------------------------------------------------
// robust_fit.cpp

// A block of samples fitted on one design. Indices are 0-based. The design x
// is n x p (column-major, intercept first), xtx its cross-products, y the
// signal (n x samples; values that are not finite are missing). sub lists the
// rows whose residuals give each round's median and MAD. Runs of neighbouring
// rows along the chromosomes are places run_starts[k]..run_ends[k] of the
// position order, order[place] being the row (order null: rows are in
// position order). The outputs are per sample; residuals[j] holds n values.
struct FitRequest {
    const double* x;
    int64_t n;
    int32_t p;
    const double* xtx;
    const double* y;
    int32_t samples;
    const int32_t* sub;
    int64_t sub_count;
    const int32_t* order;
    const int32_t* run_starts;
    const int32_t* run_ends;
    int64_t run_count;
    double trim;
    int32_t iterations;
    double missing;  // written where there is no value (R's NA)
    VectorLevel level;
    int corrected;  // 0 or 1: residuals[j] gets the corrected signal in place of the residuals
    // Outputs
    double* beta;       // p x samples; missing for a sample with too few probes
    int32_t* probes;    // rows with a value
    int32_t* kept;      // rows left in the fit by the trimming
    int32_t* rounds;    // rounds that changed the fit
    int* converged;     // 0 or 1: the trimming settled
    double* centre;     // mean signal of the kept rows
    double* r_squared;  // share of their variance the wave explains
    double* offset;     // residuals + offset is the corrected signal (where y has a value)
    int* clean;         // 0 or 1: every value of the sample is finite
    double* const* residuals;
};

// The buffers of one fit, released by fit_work_free however the fit ends.
constexpr int32_t fit_work_max_buffers = 24;
struct FitWork {
    void* buffers[fit_work_max_buffers];
    int32_t buffer_count;
};

void fit_work_init(FitWork* work);
void fit_work_free(FitWork* work);
// Fits every sample of the block: the plain fit, then rounds that trim the
// rows whose deviation from the median residual exceeds trim MADs (and runs
// of neighbours that sit off the fit together) until at most one row in
// 10,000 changes side or iterations rounds have run. The host progress check
// runs between samples and along the passes. Returns false when memory
// cannot be had.
bool robust_fit_block(const FitRequest* request, FitWork* work);

// The natural cubic spline basis of one covariate at x[0..n): the cubic
// B-splines on knots[0..knot_count) (four copies of each boundary knot),
// less the first, times null ((knot_count - 5) x width, column-major).
// out is n x width; NaN where x lies off the boundary knots.
void natural_spline_basis(const double* x, int64_t n, const double* knots, int32_t knot_count,
                          const double* null, int32_t width, double* out);

// g = x'x for the n x p matrix x (p x p, symmetric). The host progress check
// runs along the rows.
void design_gram(const double* x, int64_t n, int32_t p, double* g);

// Centres the columns after the first of the n x p matrix x within groups of
// rows (group[i] in 0..groups-1): each less its mean over its group. means
// (groups x (p - 1)) gets those means. Leaves x as it is when memory cannot be
// had for the counts; returns false then.
bool centre_within_groups(double* x, int64_t n, int32_t p, const int32_t* group, int32_t groups,
                          double* means);

#endif
