// Per-sample statistics of corrected (or uncorrected) signal for wave QC:
// medians of the signal in bins of probes, the spread of the steps between
// neighbouring probes, and the signal's Pearson correlation with measure
// columns. Each is computed over the values that are finite.
//
// Every buffer is the caller's; the passes take no memory and hold nothing
// with a destructor, so the host progress check (once per sample, and once
// per tile of the correlation pass) may abandon them at any point.
#include "brantoc.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Probes per tile of the correlation pass: the tile of every measure column
// stays in cache while every sample goes through it.
constexpr int32_t correlation_tile = 2048;

bool finite(double x) { return std::isfinite(x); }

// Median of x[0..n), n > 0; reorders x.
double median_of(double* x, int32_t n) {
    const int32_t half = n / 2;
    std::nth_element(x, x + half, x + n);
    const double upper = x[half];
    if (n % 2 == 1) return upper;
    const double lower = *std::max_element(x, x + half);
    return (lower + upper) / 2.0;
}

// The quantile of x[0..n) at p as R's quantile(type = 7) computes it:
// index h = 1 + (n - 1) p, then x(lo) + (h - lo) (x(hi) - x(lo)) between the
// order statistics around it. Reorders x.
double quantile7(double* x, int32_t n, double p) {
    const double index = 1.0 + (double)(n - 1) * p;
    const int32_t lo = (int32_t)std::floor(index);
    std::nth_element(x, x + (lo - 1), x + n);
    const double at_lo = x[lo - 1];
    if (!(index > lo) || lo >= n) return at_lo;
    const double at_hi = *std::min_element(x + lo, x + n);
    if (at_hi == at_lo) return at_lo;
    const double h = index - lo;
    return (1.0 - h) * at_lo + h * at_hi;
}

// Bin medians and step spread of one sample.
void sample_bins_and_steps(const WaveStatsInput* in, const double* y, int32_t sample,
                           WaveStatsOutput* out, double* scratch) {
    const int64_t bin_base = (int64_t)sample * in->bin_count;
    int32_t from = 0;
    for (int32_t b = 0; b < in->bin_count; ++b) {
        const int32_t to = in->bin_ends[b];
        int32_t count = 0;
        for (int32_t k = from; k < to; ++k) {
            const double v = y[in->bin_rows[k]];
            if (finite(v)) scratch[count++] = v;
        }
        out->bin_values[bin_base + b] = count;
        out->bin_median[bin_base + b] = count ? median_of(scratch, count) : not_a_number;
        from = to;
    }

    if (!in->walk_count) return;
    // Steps between probes with a value that follow each other along a
    // chromosome.
    int32_t steps = 0;
    bool have_last = false;
    double last = 0.0;
    for (int32_t k = 0; k < in->walk_count; ++k) {
        if (in->walk_first[k]) have_last = false;
        const double v = y[in->walk_rows[k]];
        if (!finite(v)) continue;
        if (have_last) scratch[steps++] = v - last;
        last = v;
        have_last = true;
    }
    out->steps[sample] = steps;
    if (!steps) {
        out->step_q1[sample] = out->step_q3[sample] = out->step_median[sample] = not_a_number;
        return;
    }
    out->step_q1[sample] = quantile7(scratch, steps, 0.25);
    out->step_q3[sample] = quantile7(scratch, steps, 0.75);
    for (int32_t k = 0; k < steps; ++k) scratch[k] = std::fabs(scratch[k]);
    out->step_median[sample] = median_of(scratch, steps);
}

// Correlation of one sample with one column over the probes where both have a
// value, by two passes over them.
double pairwise_correlation(const double* y, const double* g, int32_t n) {
    long double sy = 0, sg = 0;
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (finite(y[i]) && finite(g[i])) {
            sy += y[i];
            sg += g[i];
            ++count;
        }
    }
    if (count < 2) return not_a_number;
    const double my = (double)(sy / count), mg = (double)(sg / count);
    double syy = 0, sgg = 0, syg = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (finite(y[i]) && finite(g[i])) {
            const double dy = y[i] - my, dg = g[i] - mg;
            syy += dy * dy;
            sgg += dg * dg;
            syg += dy * dg;
        }
    }
    if (!(syy > 0) || !(sgg > 0)) return not_a_number;
    return syg / std::sqrt(syy * sgg);
}

// Sum of (g - mg)(y - my) over rows from..to, four accumulators wide.
double centred_product(const double* y, double my, const double* g, double mg, int32_t from,
                       int32_t to) {
    double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    int32_t i = from;
    for (; i + 4 <= to; i += 4) {
        a0 += (g[i] - mg) * (y[i] - my);
        a1 += (g[i + 1] - mg) * (y[i + 1] - my);
        a2 += (g[i + 2] - mg) * (y[i + 2] - my);
        a3 += (g[i + 3] - mg) * (y[i + 3] - my);
    }
    for (; i < to; ++i) a0 += (g[i] - mg) * (y[i] - my);
    return (a0 + a1) + (a2 + a3);
}

// Mean and centred sum of squares of x[0..n), all finite; false when some
// value is not.
bool complete_moments(const double* x, int32_t n, double* mean, double* squares) {
    long double s = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (!finite(x[i])) return false;
        s += x[i];
    }
    const double m = n ? (double)(s / n) : not_a_number;
    double ss = 0;
    for (int32_t i = 0; i < n; ++i) ss += (x[i] - m) * (x[i] - m);
    *mean = m;
    *squares = ss;
    return true;
}

}  // namespace

void wave_stats(const WaveStatsInput* in, WaveStatsOutput* out, WaveStatsScratch* work) {
    const int32_t n = in->probe_count;
    for (int32_t j = 0; j < in->sample_count; ++j) {
        host_progress_check();
        sample_bins_and_steps(in, in->signal + (int64_t)j * n, j, out, work->values);
    }
    if (!in->column_count) return;

    // Columns and samples without a missing value take the tiled pass over
    // centred products; any other pair is counted on its own.
    for (int32_t c = 0; c < in->column_count; ++c) {
        work->column_complete[c] = complete_moments(in->columns + (int64_t)c * n, n,
                                                    &work->column_mean[c],
                                                    &work->column_squares[c]);
    }
    for (int32_t j = 0; j < in->sample_count; ++j) {
        work->sample_complete[j] = complete_moments(in->signal + (int64_t)j * n, n,
                                                    &work->sample_mean[j],
                                                    &work->sample_squares[j]);
    }
    const int64_t cells = (int64_t)in->column_count * in->sample_count;
    for (int64_t k = 0; k < cells; ++k) out->correlation[k] = 0.0;
    for (int32_t from = 0; from < n; from += correlation_tile) {
        host_progress_check();
        const int32_t to = std::min(n, from + correlation_tile);
        for (int32_t j = 0; j < in->sample_count; ++j) {
            if (!work->sample_complete[j]) continue;
            const double* y = in->signal + (int64_t)j * n;
            for (int32_t c = 0; c < in->column_count; ++c) {
                if (!work->column_complete[c]) continue;
                out->correlation[(int64_t)j * in->column_count + c] +=
                    centred_product(y, work->sample_mean[j], in->columns + (int64_t)c * n,
                                    work->column_mean[c], from, to);
            }
        }
    }
    for (int32_t j = 0; j < in->sample_count; ++j) {
        const double* y = in->signal + (int64_t)j * n;
        for (int32_t c = 0; c < in->column_count; ++c) {
            double* r = &out->correlation[(int64_t)j * in->column_count + c];
            if (work->sample_complete[j] && work->column_complete[c]) {
                const double scale = work->sample_squares[j] * work->column_squares[c];
                *r = n >= 2 && scale > 0 ? *r / std::sqrt(scale) : not_a_number;
            } else {
                host_progress_check();
                *r = pairwise_correlation(y, in->columns + (int64_t)c * n, n);
            }
        }
    }
}
