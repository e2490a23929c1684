// Per-sample statistics of corrected (or uncorrected) signal for wave QC:
// medians of the signal in bins of probes, the spread of the steps between
// neighbouring probes, and the signal's Pearson correlation with measure
// columns. Each is computed over the values that are finite.
//
// Every buffer is the caller's; the passes take no memory and hold nothing
// with a destructor, so the host progress check (once per sample, and once
// per tile of the correlation pass) may abandon them at any point.
#include "waves.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

bool finite(double x) { return std::isfinite(x); }

// Below this many values a selection runs on all of them.
constexpr int32_t direct_selection = 32768;
// Values drawn, evenly spaced, to bracket the wanted rank of a larger
// selection.
constexpr int32_t bracket_sample = 8192;

// Places the k-th smallest (0-based) of x[0..n) at x[k], the smaller ones
// before it and the others after it: quickselect with a median-of-three
// pivot, partitioning without branches (which side a value falls on is
// unpredictable); when the pivot is the smallest value left, its copies are
// gathered first so that every round makes progress.
void select_in_place(double* x, int32_t n, int32_t k) {
    int32_t lo = 0, hi = n - 1;
    while (hi > lo) {
        const double a = x[lo], b = x[lo + (hi - lo) / 2], c = x[hi];
        const double pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
        int32_t less = lo;
        for (int32_t i = lo; i <= hi; ++i) {
            const double v = x[i];
            x[i] = x[less];
            x[less] = v;
            less += v < pivot;
        }
        if (k < less) {
            hi = less - 1;
            continue;
        }
        if (less > lo) {
            lo = less;
            continue;
        }
        // The pivot is the smallest value left: step past its copies.
        int32_t equal = less;
        for (int32_t i = less; i <= hi; ++i) {
            const double v = x[i];
            x[i] = x[equal];
            x[equal] = v;
            equal += v == pivot;
        }
        if (k < equal) return;
        lo = equal;
    }
}

// The k-th smallest (0-based) of x[0..n) and, when next is not null, the
// (k + 1)-th (the k-th again when k is the last rank). May reorder x;
// spare holds n doubles. Large selections draw an evenly spaced sample,
// bracket the rank between two of its order statistics, and select among
// the values within the bracket alone (one pass); when the bracket misses,
// the whole of x is selected from.
void select_ranks(double* x, int32_t n, int32_t k, double* at_k, double* next, double* spare) {
    if (n >= direct_selection) {
        const int32_t m = bracket_sample;
        for (int32_t i = 0; i < m; ++i) spare[i] = x[(int64_t)i * n / m];
        const double p = ((double)k + 0.5) / n;
        const double margin = 4.0 * std::sqrt((double)m * p * (1.0 - p)) + 16.0;
        const int32_t lo = std::max(0, (int32_t)(p * m - margin));
        const int32_t hi = std::min(m - 1, (int32_t)(p * m + margin) + 1);
        select_in_place(spare, m, lo);
        const double a = spare[lo];
        select_in_place(spare + lo, m - lo, hi - lo);
        const double b = spare[hi];
        // Without branches: which side a value falls on is unpredictable.
        int32_t below = 0, inside = 0;
        for (int32_t i = 0; i < n; ++i) {
            const double v = x[i];
            below += v < a;
            spare[inside] = v;
            inside += (v >= a) & (v <= b);
        }
        const int32_t last = k + (next && k + 1 < n ? 1 : 0);
        if (k >= below && last < below + inside) {
            const int32_t at = k - below;
            select_in_place(spare, inside, at);
            *at_k = spare[at];
            if (next) *next = last > k ? *std::min_element(spare + at + 1, spare + inside) : *at_k;
            return;
        }
    }
    select_in_place(x, n, k);
    *at_k = x[k];
    if (next) *next = k + 1 < n ? *std::min_element(x + k + 1, x + n) : *at_k;
}

// Median of x[0..n), n > 0; may reorder x.
double median_of(double* x, int32_t n, double* spare) {
    const int32_t half = n / 2;
    double lower = 0, upper = 0;
    if (n % 2 == 1) {
        select_ranks(x, n, half, &upper, nullptr, spare);
        return upper;
    }
    select_ranks(x, n, half - 1, &lower, &upper, spare);
    return (lower + upper) / 2.0;
}

// The quantile of x[0..n) at p as R's quantile(type = 7) computes it:
// index h = 1 + (n - 1) p, then x(lo) + (h - lo) (x(hi) - x(lo)) between the
// order statistics around it. May reorder x.
double quantile7(double* x, int32_t n, double p, double* spare) {
    const double index = 1.0 + (double)(n - 1) * p;
    const int32_t lo = (int32_t)std::floor(index);
    double at_lo = 0, at_hi = 0;
    select_ranks(x, n, lo - 1, &at_lo, &at_hi, spare);
    if (!(index > lo) || lo >= n || at_hi == at_lo) return at_lo;
    const double h = index - lo;
    return (1.0 - h) * at_lo + h * at_hi;
}

// Bin medians and step spread of one sample.
void sample_bins_and_steps(const WaveStatsInput* in, const double* y, int32_t sample,
                           WaveStatsOutput* out, double* scratch, double* spare) {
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
        out->bin_median[bin_base + b] = count ? median_of(scratch, count, spare) : not_a_number;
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
    out->step_q1[sample] = quantile7(scratch, steps, 0.25, spare);
    out->step_q3[sample] = quantile7(scratch, steps, 0.75, spare);
    for (int32_t k = 0; k < steps; ++k) scratch[k] = std::fabs(scratch[k]);
    out->step_median[sample] = median_of(scratch, steps, spare);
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

// Sum of a[i] * b[i] over i < n in eight accumulators, accumulator k taking
// the i with i % 8 == k, summed pairwise at the end.
double dot(const double* a, const double* b, int32_t n) {
    double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int k = 0; k < 8; ++k) acc[k] += a[i + k] * b[i + k];
    }
    for (; i < n; ++i) acc[0] += a[i] * b[i];
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

// dot(a, b) and dot(a, c) in one pass, a read once for both.
void dot_pair(const double* a, const double* b, const double* c, int32_t n, double* ab,
              double* ac) {
    double sb[8] = {0, 0, 0, 0, 0, 0, 0, 0}, sc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int k = 0; k < 8; ++k) {
            sb[k] += a[i + k] * b[i + k];
            sc[k] += a[i + k] * c[i + k];
        }
    }
    for (; i < n; ++i) {
        sb[0] += a[i] * b[i];
        sc[0] += a[i] * c[i];
    }
    *ab = ((sb[0] + sb[4]) + (sb[1] + sb[5])) + ((sb[2] + sb[6]) + (sb[3] + sb[7]));
    *ac = ((sc[0] + sc[4]) + (sc[1] + sc[5])) + ((sc[2] + sc[6]) + (sc[3] + sc[7]));
}

#ifdef BRANTOC_X86
// dot() and dot_pair() with the eight accumulators in two vectors of four
// lanes; each product is rounded before it is added, as in the portable
// forms, so the sums are the same to the bit.
__attribute__((target("avx2"))) inline double lanes_sum(__m256d lo, __m256d hi) {
    double l[4], h[4];
    _mm256_storeu_pd(l, lo);
    _mm256_storeu_pd(h, hi);
    return ((l[0] + h[0]) + (l[1] + h[1])) + ((l[2] + h[2]) + (l[3] + h[3]));
}

__attribute__((target("avx2"))) double dot_avx2(const double* a, const double* b, int32_t n) {
    __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        lo = _mm256_add_pd(lo, _mm256_mul_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i)));
        hi = _mm256_add_pd(hi,
                           _mm256_mul_pd(_mm256_loadu_pd(a + i + 4), _mm256_loadu_pd(b + i + 4)));
    }
    double first[4];
    _mm256_storeu_pd(first, lo);
    for (; i < n; ++i) first[0] += a[i] * b[i];
    return lanes_sum(_mm256_loadu_pd(first), hi);
}

__attribute__((target("avx2"))) void dot_pair_avx2(const double* a, const double* b,
                                                   const double* c, int32_t n, double* ab,
                                                   double* ac) {
    __m256d b_lo = _mm256_setzero_pd(), b_hi = _mm256_setzero_pd();
    __m256d c_lo = _mm256_setzero_pd(), c_hi = _mm256_setzero_pd();
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256d x_lo = _mm256_loadu_pd(a + i), x_hi = _mm256_loadu_pd(a + i + 4);
        b_lo = _mm256_add_pd(b_lo, _mm256_mul_pd(x_lo, _mm256_loadu_pd(b + i)));
        b_hi = _mm256_add_pd(b_hi, _mm256_mul_pd(x_hi, _mm256_loadu_pd(b + i + 4)));
        c_lo = _mm256_add_pd(c_lo, _mm256_mul_pd(x_lo, _mm256_loadu_pd(c + i)));
        c_hi = _mm256_add_pd(c_hi, _mm256_mul_pd(x_hi, _mm256_loadu_pd(c + i + 4)));
    }
    double fb[4], fc[4];
    _mm256_storeu_pd(fb, b_lo);
    _mm256_storeu_pd(fc, c_lo);
    for (; i < n; ++i) {
        fb[0] += a[i] * b[i];
        fc[0] += a[i] * c[i];
    }
    *ab = lanes_sum(_mm256_loadu_pd(fb), b_hi);
    *ac = lanes_sum(_mm256_loadu_pd(fc), c_hi);
}
#endif

double dot_at(VectorLevel level, const double* a, const double* b, int32_t n) {
#ifdef BRANTOC_X86
    if (level == vector_avx2) return dot_avx2(a, b, n);
#endif
    (void)level;
    return dot(a, b, n);
}

void dot_pair_at(VectorLevel level, const double* a, const double* b, const double* c, int32_t n,
                 double* ab, double* ac) {
#ifdef BRANTOC_X86
    if (level == vector_avx2) return dot_pair_avx2(a, b, c, n, ab, ac);
#endif
    (void)level;
    dot_pair(a, b, c, n, ab, ac);
}

// Mean and centred sum of squares of x[0..n), all finite; false when some
// value is not.
bool complete_moments(const double* x, int32_t n, double* mean, double* squares) {
    // x - x is 0 for a finite x and NaN otherwise: one NaN in `check` tells
    // of any value that is not finite, without a branch per value.
    double sum[4] = {0, 0, 0, 0}, check[4] = {0, 0, 0, 0};
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int k = 0; k < 4; ++k) {
            sum[k] += x[i + k];
            check[k] += x[i + k] - x[i + k];
        }
    }
    for (; i < n; ++i) {
        sum[0] += x[i];
        check[0] += x[i] - x[i];
    }
    if (!((check[0] + check[1]) + (check[2] + check[3]) == 0.0)) return false;
    const double m = n ? ((sum[0] + sum[1]) + (sum[2] + sum[3])) / n : not_a_number;
    *mean = m;
    if (squares) {
        double ss = 0;
        for (int32_t j = 0; j < n; ++j) ss += (x[j] - m) * (x[j] - m);
        *squares = ss;
    }
    return finite(m);
}

}  // namespace

void wave_stats(const WaveStatsInput* in, WaveStatsOutput* out, WaveStatsScratch* work) {
    const int32_t n = in->probe_count;
    for (int32_t j = 0; j < in->sample_count; ++j) {
        host_progress_check();
        sample_bins_and_steps(in, in->signal + (int64_t)j * n, j, out, work->values,
                              work->spare);
    }
    if (!in->column_count) return;

    // Columns and samples without a missing value take the tiled pass over
    // centred products; any other pair is counted on its own.
    for (int32_t c = 0; c < in->column_count; ++c) {
        work->column_complete[c] = complete_moments(in->columns[c], n,
                                                    &work->column_mean[c],
                                                    &work->column_squares[c]);
    }
    for (int32_t j = 0; j < in->sample_count; ++j) {
        // Their sums of squares come with the tiles below.
        work->sample_complete[j] =
            complete_moments(in->signal + (int64_t)j * n, n, &work->sample_mean[j], nullptr);
        work->sample_squares[j] = 0.0;
    }
    const int64_t cells = (int64_t)in->column_count * in->sample_count;
    for (int64_t k = 0; k < cells; ++k) out->correlation[k] = 0.0;
    for (int32_t from = 0; from < n; from += correlation_tile) {
        host_progress_check();
        const int32_t width = std::min(n, from + correlation_tile) - from;
        // The tile of every column, centred, then each sample's tile
        // centred against it.
        for (int32_t c = 0; c < in->column_count; ++c) {
            if (!work->column_complete[c]) continue;
            const double* g = in->columns[c] + from;
            double* t = work->column_tile + (int64_t)c * correlation_tile;
            for (int32_t i = 0; i < width; ++i) t[i] = g[i] - work->column_mean[c];
        }
        // Complete samples two at a time, each column tile read once for
        // both; every sum is formed as dot() forms it.
        int32_t pending = -1;
        for (int32_t j = 0; j <= in->sample_count; ++j) {
            if (j < in->sample_count && !work->sample_complete[j]) continue;
            if (j < in->sample_count && pending < 0) {
                pending = j;
                continue;
            }
            if (pending < 0) break;
            const int32_t pair[2] = {pending, j < in->sample_count ? j : -1};
            for (int32_t q = 0; q < 2 && pair[q] >= 0; ++q) {
                const double* y = in->signal + (int64_t)pair[q] * n + from;
                double* t = work->sample_tile + (int64_t)q * correlation_tile;
                double ss[4] = {0, 0, 0, 0};
                int32_t i = 0;
                for (; i + 4 <= width; i += 4) {
                    for (int k = 0; k < 4; ++k) {
                        t[i + k] = y[i + k] - work->sample_mean[pair[q]];
                        ss[k] += t[i + k] * t[i + k];
                    }
                }
                for (; i < width; ++i) {
                    t[i] = y[i] - work->sample_mean[pair[q]];
                    ss[0] += t[i] * t[i];
                }
                work->sample_squares[pair[q]] += (ss[0] + ss[1]) + (ss[2] + ss[3]);
            }
            for (int32_t c = 0; c < in->column_count; ++c) {
                if (!work->column_complete[c]) continue;
                const double* g = work->column_tile + (int64_t)c * correlation_tile;
                double* first = &out->correlation[(int64_t)pair[0] * in->column_count + c];
                if (pair[1] < 0) {
                    *first += dot_at(in->level, g, work->sample_tile, width);
                } else {
                    double a = 0, b = 0;
                    dot_pair_at(in->level, g, work->sample_tile,
                                work->sample_tile + correlation_tile, width, &a, &b);
                    *first += a;
                    out->correlation[(int64_t)pair[1] * in->column_count + c] += b;
                }
            }
            pending = -1;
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
                *r = pairwise_correlation(y, in->columns[c], n);
            }
        }
    }
}
