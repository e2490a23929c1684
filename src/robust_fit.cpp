// The robust fit of GC waves behind correct_waves(): a block of samples fitted
// on one shared design by least squares made robust by trimming rounds, and
// the natural-spline basis of the design.
//
// Every sample's arithmetic is its own. The passes over the design go through
// it in stretches of rows that stay in cache while every sample of the block
// takes its turn, but what a sample computes for a row never depends on the
// other samples, so a sample gives the same numbers in any block or alone.
//
// Sums over the columns of a design row run in column order from zero, and
// the factorisation and triangular solves follow LAPACK's unblocked pivoted
// Cholesky and BLAS's triangular solve step for step: the fit agrees with the
// same arithmetic written with R's reference BLAS to rounding.
#include "waves.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Rows of a stretch: 1,024 rows of a 21-column design are 168 KiB.
constexpr int64_t stretch_rows = 1024;
// Probes in a sample per unit of the count of changes that settles its fit.
constexpr int32_t settle_probes = 10000;
// A run of neighbours is marked when its mean clipped deviation lies more
// than this many standard errors from zero.
constexpr double segment_sd = 4;
// The MAD of normal residuals times this is their standard deviation.
constexpr double mad_scale = 1.4826;

enum RowFlag : unsigned char {
    row_trimmed = 1,  // left out of the fit as it stands
    row_aside = 2,    // finite, but too far out for any sum: out of the fit for good
    row_missing = 4   // no finite signal
};

// A sample is fitted as (y - centre) / scale, its centre the median and its
// scale the power of two at or below its MAD standard deviation, so that
// sums neither lose the signal to a common offset nor overflow. Values more
// than outlier_sds of those standard deviations from the centre start out
// trimmed (the rounds bring back those the fit reaches); values whose scaled
// square could overflow a sum are set aside like missing ones.
constexpr double outlier_sds = 20;
constexpr double aside_limit = 0x1p480;
// The sums of a sample are taken afresh from its kept rows once what the
// updates moved in and out of them exceeds this many times what they hold:
// an update then could cancel most of a sum's digits.
constexpr double churn_limit = 16;

enum SampleState : int {
    sample_unfitted = 0,  // too few probes
    sample_active,        // trimming rounds go on
    sample_settled,       // its residuals are this round's deviations
    sample_done           // fitted; residuals still to be computed
};

struct SampleFit {
    double* a;        // p x p normal matrix of the probes kept
    double* b;        // p right-hand side
    double* beta;     // p coefficients, of the scaled signal
    double* coef;     // p coefficients, of the signal itself
    double yy;        // sum of squared signal of the probes kept
    double centre;    // the signal is fitted as (y - centre) * inverse
    double scale;
    double inverse;
    double outlier;   // scaled values beyond this start out trimmed
    double mass;      // sum of the |scaled values| of the probes kept
    double churn;     // of those the sums took in or gave up since they were last taken afresh
    int64_t churn_rows;
    double median;    // the round's median deviation
    double limit;
    int32_t settle;
    SampleState state;
};

// Every buffer of a call is listed in work, so that one release frees all.
void* take_bytes(FitWork* work, int64_t count, size_t size) {
    if (work->buffer_count >= fit_work_max_buffers || count < 0) return nullptr;
    void* p = std::malloc((size_t)std::max<int64_t>(count, 1) * size);
    if (p) work->buffers[work->buffer_count++] = p;
    return p;
}

double* take_doubles(FitWork* work, int64_t count) {
    return (double*)take_bytes(work, count, sizeof(double));
}

// Rows ahead of the row loops that the design's columns are fetched from:
// a stretch reads p columns a megabyte or more apart, more streams than the
// hardware prefetcher follows, so each column asks for its line 256 rows on.
constexpr int64_t prefetch_rows = 256;

inline void prefetch_line(const double* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

// Pairs of doubles for the row loops. Each lane does exactly what the
// scalar code does for its row; the pairs only let the compiler keep sixteen
// rows' sums in registers. Compilers without vector extensions take the
// scalar form.
#if defined(__GNUC__)
#define BRANTOC_PAIRS 1
typedef double double_pair __attribute__((vector_size(16)));

inline double_pair load_pair(const double* p) {
    double_pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store_pair(double* p, double_pair v) {
    std::memcpy(p, &v, sizeof v);
}
#endif

// dev[i] = y[i] - sum_c x[i, c] * s[c] for rows from..to-1, the sum taken
// in column order from 0. Rows go sixteen at a time, so that the sums of
// different rows proceed side by side.
void deviation_rows(const double* x, int64_t n, int32_t p, const double* s, const double* y,
                    double* dev, int64_t from, int64_t to) {
    int64_t i = from;
#ifdef BRANTOC_PAIRS
    for (; i + 16 <= to; i += 16) {
        double_pair t0 = {0, 0}, t1 = t0, t2 = t0, t3 = t0, t4 = t0, t5 = t0, t6 = t0, t7 = t0;
        const double* xc = x + i;
        for (int32_t c = 0; c < p; ++c, xc += n) {
            const double_pair sc = {s[c], s[c]};
            t0 += load_pair(xc) * sc;
            t1 += load_pair(xc + 2) * sc;
            t2 += load_pair(xc + 4) * sc;
            t3 += load_pair(xc + 6) * sc;
            t4 += load_pair(xc + 8) * sc;
            t5 += load_pair(xc + 10) * sc;
            t6 += load_pair(xc + 12) * sc;
            t7 += load_pair(xc + 14) * sc;
        }
        const double* yi = y + i;
        double* di = dev + i;
        store_pair(di, load_pair(yi) - t0);
        store_pair(di + 2, load_pair(yi + 2) - t1);
        store_pair(di + 4, load_pair(yi + 4) - t2);
        store_pair(di + 6, load_pair(yi + 6) - t3);
        store_pair(di + 8, load_pair(yi + 8) - t4);
        store_pair(di + 10, load_pair(yi + 10) - t5);
        store_pair(di + 12, load_pair(yi + 12) - t6);
        store_pair(di + 14, load_pair(yi + 14) - t7);
    }
#endif
    for (; i < to; ++i) {
        double t = 0;
        for (int32_t c = 0; c < p; ++c) t += x[c * n + i] * s[c];
        dev[i] = y[i] - t;
    }
}

#ifdef BRANTOC_X86
typedef double double_quad __attribute__((vector_size(32)));

__attribute__((target("avx2"))) inline double_quad load_quad(const double* p) {
    double_quad v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

__attribute__((target("avx2"))) inline void store_quad(double* p, double_quad v) {
    std::memcpy(p, &v, sizeof v);
}


// deviation_rows with AVX2: thirty-two rows at a time in four-lane registers,
// each row's sum taken exactly as the portable code takes it (no fused
// multiply-add), so the results are identical.
__attribute__((target("avx2"))) void deviation_rows_avx2(const double* x, int64_t n, int32_t p,
                                                         const double* s, const double* y,
                                                         double* dev, int64_t from, int64_t to) {
    int64_t i = from;
    for (; i + 32 <= to; i += 32) {
        double_quad t0 = {0, 0, 0, 0}, t1 = t0, t2 = t0, t3 = t0, t4 = t0, t5 = t0, t6 = t0,
                    t7 = t0, v;
        const double* xc = x + i;
        for (int32_t c = 0; c < p; ++c, xc += n) {
            prefetch_line(xc + prefetch_rows);
            const double_quad sc = {s[c], s[c], s[c], s[c]};
            std::memcpy(&v, xc, sizeof v);
            t0 += v * sc;
            std::memcpy(&v, xc + 4, sizeof v);
            t1 += v * sc;
            std::memcpy(&v, xc + 8, sizeof v);
            t2 += v * sc;
            std::memcpy(&v, xc + 12, sizeof v);
            t3 += v * sc;
            std::memcpy(&v, xc + 16, sizeof v);
            t4 += v * sc;
            std::memcpy(&v, xc + 20, sizeof v);
            t5 += v * sc;
            std::memcpy(&v, xc + 24, sizeof v);
            t6 += v * sc;
            std::memcpy(&v, xc + 28, sizeof v);
            t7 += v * sc;
        }
        const double_quad* sums[8] = {&t0, &t1, &t2, &t3, &t4, &t5, &t6, &t7};
        for (int g = 0; g < 8; ++g) {
            std::memcpy(&v, y + i + 4 * g, sizeof v);
            v -= *sums[g];
            std::memcpy(dev + i + 4 * g, &v, sizeof v);
        }
    }
    deviation_rows(x, n, p, s, y, dev, i, to);
}
#endif

// deviation_rows for four samples at once: each load of the design serves
// the four, and each sample's sums are taken exactly as deviation_rows takes
// them.
#define BRANTOC_FOUR_SAMPLES(T, ZERO, LOAD, STORE, W)                                     \
    for (; i + 2 * (W) <= to; i += 2 * (W)) {                                              \
        T a0 = ZERO, a1 = ZERO, b0 = ZERO, b1 = ZERO, c0 = ZERO, c1 = ZERO, d0 = ZERO,     \
          d1 = ZERO;                                                                       \
        const double* xc = x + i;                                                          \
        for (int32_t c = 0; c < p; ++c, xc += n) {                                         \
            prefetch_line(xc + prefetch_rows);                                             \
            const T x0 = LOAD(xc), x1 = LOAD(xc + (W));                                    \
            T sc = ZERO + s[0][c];                                                         \
            a0 += x0 * sc;                                                                 \
            a1 += x1 * sc;                                                                 \
            sc = ZERO + s[1][c];                                                           \
            b0 += x0 * sc;                                                                 \
            b1 += x1 * sc;                                                                 \
            sc = ZERO + s[2][c];                                                           \
            c0 += x0 * sc;                                                                 \
            c1 += x1 * sc;                                                                 \
            sc = ZERO + s[3][c];                                                           \
            d0 += x0 * sc;                                                                 \
            d1 += x1 * sc;                                                                 \
        }                                                                                  \
        STORE(dev[0] + i, LOAD(y[0] + i) - a0);                                            \
        STORE(dev[0] + i + (W), LOAD(y[0] + i + (W)) - a1);                                \
        STORE(dev[1] + i, LOAD(y[1] + i) - b0);                                            \
        STORE(dev[1] + i + (W), LOAD(y[1] + i + (W)) - b1);                                \
        STORE(dev[2] + i, LOAD(y[2] + i) - c0);                                            \
        STORE(dev[2] + i + (W), LOAD(y[2] + i + (W)) - c1);                                \
        STORE(dev[3] + i, LOAD(y[3] + i) - d0);                                            \
        STORE(dev[3] + i + (W), LOAD(y[3] + i + (W)) - d1);                                \
    }

void deviation_rows4(const double* x, int64_t n, int32_t p, const double* const* s,
                     const double* const* y, double* const* dev, int64_t from, int64_t to) {
    int64_t i = from;
#ifdef BRANTOC_PAIRS
    const double_pair zero = {0, 0};
    BRANTOC_FOUR_SAMPLES(double_pair, zero, load_pair, store_pair, 2)
#endif
    for (int k = 0; k < 4; ++k) deviation_rows(x, n, p, s[k], y[k], dev[k], i, to);
}

#ifdef BRANTOC_X86
__attribute__((target("avx2"))) void deviation_rows4_avx2(const double* x, int64_t n, int32_t p,
                                                          const double* const* s,
                                                          const double* const* y,
                                                          double* const* dev, int64_t from,
                                                          int64_t to) {
    int64_t i = from;
    const double_quad zero = {0, 0, 0, 0};
    BRANTOC_FOUR_SAMPLES(double_quad, zero, load_quad, store_quad, 4)
    for (int k = 0; k < 4; ++k) deviation_rows(x, n, p, s[k], y[k], dev[k], i, to);
}
#endif
#undef BRANTOC_FOUR_SAMPLES

void deviation_rows_at(VectorLevel level, const double* x, int64_t n, int32_t p, const double* s,
                       const double* y, double* dev, int64_t from, int64_t to) {
#ifdef BRANTOC_X86
    if (level == vector_avx2) {
        deviation_rows_avx2(x, n, p, s, y, dev, from, to);
        return;
    }
#endif
    (void)level;
    deviation_rows(x, n, p, s, y, dev, from, to);
}

// Adds x[i, c] * y[i] over rows from..to-1 to acc[c * cross_lanes + i %
// cross_lanes]; from is a multiple of cross_lanes (each lane sums the rows of
// one residue, in order).
constexpr int cross_lanes = 8;
void cross_rows(const double* x, int64_t n, int32_t p, const double* y, double* acc,
                int64_t from, int64_t to) {
    for (int32_t c = 0; c < p; ++c) {
        const double* xc = x + c * n;
        double lane[cross_lanes];
        for (int q = 0; q < cross_lanes; ++q) lane[q] = acc[c * cross_lanes + q];
        int64_t i = from;
#ifdef BRANTOC_PAIRS
        double_pair l0 = load_pair(lane), l1 = load_pair(lane + 2), l2 = load_pair(lane + 4),
                    l3 = load_pair(lane + 6);
        for (; i + cross_lanes <= to; i += cross_lanes) {
            l0 += load_pair(xc + i) * load_pair(y + i);
            l1 += load_pair(xc + i + 2) * load_pair(y + i + 2);
            l2 += load_pair(xc + i + 4) * load_pair(y + i + 4);
            l3 += load_pair(xc + i + 6) * load_pair(y + i + 6);
        }
        store_pair(lane, l0);
        store_pair(lane + 2, l1);
        store_pair(lane + 4, l2);
        store_pair(lane + 6, l3);
#else
        for (; i + cross_lanes <= to; i += cross_lanes) {
            for (int q = 0; q < cross_lanes; ++q) lane[q] += xc[i + q] * y[i + q];
        }
#endif
        for (int q = 0; i < to; ++i, ++q) lane[q] += xc[i] * y[i];
        for (int q = 0; q < cross_lanes; ++q) acc[c * cross_lanes + q] = lane[q];
    }
}

// cross_rows with AVX2 for four samples at once (acc[k] the lanes of sample
// k), each lane summed exactly as cross_rows sums it.
#define BRANTOC_FOUR_CROSS(T, LOAD, STORE, W)                                             \
    for (int32_t c = 0; c < p; ++c) {                                                      \
        const double* xc = x + c * n;                                                      \
        T a0 = LOAD(acc[0] + c * cross_lanes), a1 = LOAD(acc[0] + c * cross_lanes + (W));  \
        T b0 = LOAD(acc[1] + c * cross_lanes), b1 = LOAD(acc[1] + c * cross_lanes + (W));  \
        T c0 = LOAD(acc[2] + c * cross_lanes), c1 = LOAD(acc[2] + c * cross_lanes + (W));  \
        T d0 = LOAD(acc[3] + c * cross_lanes), d1 = LOAD(acc[3] + c * cross_lanes + (W));  \
        int64_t i = from;                                                                  \
        for (; i + cross_lanes <= to; i += cross_lanes) {                                  \
            prefetch_line(xc + i + prefetch_rows);                                         \
            const T x0 = LOAD(xc + i), x1 = LOAD(xc + i + (W));                            \
            a0 += x0 * LOAD(y[0] + i);                                                     \
            a1 += x1 * LOAD(y[0] + i + (W));                                               \
            b0 += x0 * LOAD(y[1] + i);                                                     \
            b1 += x1 * LOAD(y[1] + i + (W));                                               \
            c0 += x0 * LOAD(y[2] + i);                                                     \
            c1 += x1 * LOAD(y[2] + i + (W));                                               \
            d0 += x0 * LOAD(y[3] + i);                                                     \
            d1 += x1 * LOAD(y[3] + i + (W));                                               \
        }                                                                                  \
        STORE(acc[0] + c * cross_lanes, a0);                                               \
        STORE(acc[0] + c * cross_lanes + (W), a1);                                         \
        STORE(acc[1] + c * cross_lanes, b0);                                               \
        STORE(acc[1] + c * cross_lanes + (W), b1);                                         \
        STORE(acc[2] + c * cross_lanes, c0);                                               \
        STORE(acc[2] + c * cross_lanes + (W), c1);                                         \
        STORE(acc[3] + c * cross_lanes, d0);                                               \
        STORE(acc[3] + c * cross_lanes + (W), d1);                                         \
        for (int k = 0; k < 4; ++k) {                                                      \
            double* lane = acc[k] + c * cross_lanes;                                       \
            for (int64_t r = i, q = 0; r < to; ++r, ++q) lane[q] += xc[r] * y[k][r];       \
        }                                                                                  \
    }

#ifdef BRANTOC_X86
__attribute__((target("avx2"))) void cross_rows4_avx2(const double* x, int64_t n, int32_t p,
                                                      const double* const* y,
                                                      double* const* acc, int64_t from,
                                                      int64_t to) {
    BRANTOC_FOUR_CROSS(double_quad, load_quad, store_quad, 4)
}
#endif
#undef BRANTOC_FOUR_CROSS

// The sum of the lanes of cross_rows.
double lane_sum(const double* lane) {
    return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

// Adds to out[c] the dot product of columns c < count of u (leading
// dimension ld) with v, over rows 0..m-1, each summed in four lanes (rows of
// one residue mod 4 each) and the lanes then added in pairs.
void column_dots(const double* u0, int64_t ld, int32_t count, const double* v, int64_t m,
                 double* out) {
    int32_t c1 = 0;
#ifdef BRANTOC_PAIRS
    // Four columns at a time, the lanes in two pairs.
    for (; c1 + 4 <= count; c1 += 4) {
        const double* u = u0 + c1 * ld;
        const double_pair zero = {0, 0};
        double_pair a0 = zero, a1 = zero, b0 = zero, b1 = zero, e0 = zero, e1 = zero, d0 = zero,
                    d1 = zero;
        int64_t t = 0;
        for (; t + 4 <= m; t += 4) {
            const double_pair v0 = load_pair(v + t), v1 = load_pair(v + t + 2);
            a0 += load_pair(u + t) * v0;
            a1 += load_pair(u + t + 2) * v1;
            b0 += load_pair(u + ld + t) * v0;
            b1 += load_pair(u + ld + t + 2) * v1;
            e0 += load_pair(u + 2 * ld + t) * v0;
            e1 += load_pair(u + 2 * ld + t + 2) * v1;
            d0 += load_pair(u + 3 * ld + t) * v0;
            d1 += load_pair(u + 3 * ld + t + 2) * v1;
        }
        double lane[4][4];
        store_pair(lane[0], a0);
        store_pair(lane[0] + 2, a1);
        store_pair(lane[1], b0);
        store_pair(lane[1] + 2, b1);
        store_pair(lane[2], e0);
        store_pair(lane[2] + 2, e1);
        store_pair(lane[3], d0);
        store_pair(lane[3] + 2, d1);
        for (int k = 0; k < 4; ++k) {
            const double* uk = u + k * ld;
            for (int64_t r = t, q = 0; r < m; ++r, ++q) lane[k][q] += uk[r] * v[r];
            out[c1 + k] += (lane[k][0] + lane[k][1]) + (lane[k][2] + lane[k][3]);
        }
    }
#endif
    for (; c1 < count; ++c1) {
        const double* u = u0 + c1 * ld;
        double lane[4] = {0, 0, 0, 0};
        int64_t t = 0;
        for (; t + 4 <= m; t += 4) {
            for (int q = 0; q < 4; ++q) lane[q] += u[t + q] * v[t + q];
        }
        for (int q = 0; t < m; ++t, ++q) lane[q] += u[t] * v[t];
        out[c1] += (lane[0] + lane[1]) + (lane[2] + lane[3]);
    }
}

#ifdef BRANTOC_X86
// column_dots with AVX2, eight columns at a time: each column's four lanes
// in one register, summed and added exactly as column_dots does; the
// columns left over go to column_dots.
__attribute__((target("avx2"))) void column_dots_avx2(const double* u0, int64_t ld, int32_t count,
                                                      const double* v, int64_t m, double* out) {
    constexpr int w = 8;
    int32_t c1 = 0;
    for (; c1 + w <= count; c1 += w) {
        const double* u = u0 + c1 * ld;
        double_quad acc[w];
        for (int k = 0; k < w; ++k) acc[k] = double_quad{0, 0, 0, 0};
        int64_t t = 0;
        for (; t + 4 <= m; t += 4) {
            const double_quad vt = load_quad(v + t);
            for (int k = 0; k < w; ++k) acc[k] += load_quad(u + k * ld + t) * vt;
        }
        for (int k = 0; k < w; ++k) {
            double lane[4];
            store_quad(lane, acc[k]);
            const double* uk = u + k * ld;
            for (int64_t r = t, q = 0; r < m; ++r, ++q) lane[q] += uk[r] * v[r];
            out[c1 + k] += (lane[0] + lane[1]) + (lane[2] + lane[3]);
        }
    }
    column_dots(u0 + c1 * ld, ld, count - c1, v, m, out + c1);
}
#endif

void column_dots_at(VectorLevel level, const double* u0, int64_t ld, int32_t count, const double* v,
                    int64_t m, double* out) {
#ifdef BRANTOC_X86
    if (level == vector_avx2) {
        column_dots_avx2(u0, ld, count, v, m, out);
        return;
    }
#endif
    (void)level;
    column_dots(u0, ld, count, v, m, out);
}

// Rows of the design gathered at a time by gram_of_rows.
constexpr int64_t gather_rows = 1024;

// The scaled signal of a sample.
inline double scaled(const SampleFit* f, double v) {
    return (v - f->centre) * f->inverse;
}

// Adds to the upper triangle of g the cross-products x[i, ]' x[i, ] of the
// rows idx[0..count), and, when f is given, x[i, ]' z[i] to b, z[i]^2 to *yy
// and |z[i]| to *mass, z the scaled signal y of sample f. The rows are
// gathered column by column (in rising row order each column is read
// forwards) into buf, (p + 1) * gather_rows doubles.
void gram_of_rows(VectorLevel level, const double* x, int64_t n, int32_t p, const int32_t* idx,
                  int64_t count, const SampleFit* f, const double* y, double* g, double* b,
                  long double* yy, double* mass, double* buf) {
    for (int64_t from = 0; from < count; from += gather_rows) {
        const int64_t m = std::min(count - from, gather_rows);
        const int32_t* rows = idx + from;
        for (int32_t c = 0; c < p; ++c) {
            const double* xc = x + c * n;
            double* bc = buf + c * gather_rows;
            for (int64_t t = 0; t < m; ++t) bc[t] = xc[rows[t]];
        }
        for (int32_t c2 = 0; c2 < p; ++c2) {
            column_dots_at(level, buf, gather_rows, c2 + 1, buf + c2 * gather_rows, m, g + c2 * p);
        }
        if (!f) continue;
        double* ys = buf + p * gather_rows;
        long double squares = 0;
        double size = 0;
        for (int64_t t = 0; t < m; ++t) {
            ys[t] = scaled(f, y[rows[t]]);
            squares += (long double)(ys[t] * ys[t]);
            size += std::fabs(ys[t]);
        }
        *yy += squares;
        *mass += size;
        for (int32_t c = 0; c < p; ++c) {
            const double* u = buf + c * gather_rows;
            double sum = 0;
            for (int64_t t = 0; t < m; ++t) sum += u[t] * ys[t];
            b[c] += sum;
        }
    }
}

void mirror_upper(double* g, int32_t p) {
    for (int32_t c2 = 0; c2 < p; ++c2) {
        for (int32_t c1 = c2 + 1; c1 < p; ++c1) g[c1 + c2 * p] = g[c2 + c1 * p];
    }
}

// Pivoted Cholesky factorisation of the upper triangle of the p x p matrix a
// (overwritten by the factor), as LAPACK's unblocked dpstf2 with its default
// tolerance; pivot gets the 0-based column order. Returns the rank.
int32_t pivoted_cholesky(double* a, int32_t p, int32_t* pivot, double* work) {
    for (int32_t i = 0; i < p; ++i) pivot[i] = i;
    if (p == 0) return 0;
    int32_t pvt = 0;
    double ajj = a[0];
    for (int32_t i = 1; i < p; ++i) {
        if (a[i + i * p] > ajj) {
            pvt = i;
            ajj = a[i + i * p];
        }
    }
    if (ajj <= 0 || std::isnan(ajj)) return 0;
    const double stop = p * (DBL_EPSILON * 0.5) * ajj;
    double* sums = work;
    double* left = work + p;
    for (int32_t i = 0; i < p; ++i) sums[i] = 0;
    for (int32_t j = 0; j < p; ++j) {
        for (int32_t i = j; i < p; ++i) {
            if (j > 0) sums[i] += a[(j - 1) + i * p] * a[(j - 1) + i * p];
            left[i] = a[i + i * p] - sums[i];
        }
        if (j > 0) {
            pvt = j;
            for (int32_t i = j + 1; i < p; ++i) {
                if (left[i] > left[pvt]) pvt = i;
            }
            ajj = left[pvt];
            if (ajj <= stop || std::isnan(ajj)) {
                a[j + j * p] = ajj;
                return j;
            }
        }
        if (j != pvt) {
            a[pvt + pvt * p] = a[j + j * p];
            for (int32_t r = 0; r < j; ++r) std::swap(a[r + j * p], a[r + pvt * p]);
            for (int32_t c = pvt + 1; c < p; ++c) std::swap(a[j + c * p], a[pvt + c * p]);
            for (int32_t k = j + 1; k < pvt; ++k) std::swap(a[j + k * p], a[k + pvt * p]);
            std::swap(sums[j], sums[pvt]);
            std::swap(pivot[j], pivot[pvt]);
        }
        ajj = std::sqrt(ajj);
        a[j + j * p] = ajj;
        if (j + 1 < p) {
            for (int32_t c = j + 1; c < p; ++c) {
                double t = 0;
                for (int32_t r = 0; r < j; ++r) t += a[r + c * p] * a[r + j * p];
                a[j + c * p] = a[j + c * p] + -1.0 * t;
            }
            const double scale = 1.0 / ajj;
            for (int32_t c = j + 1; c < p; ++c) a[j + c * p] = scale * a[j + c * p];
        }
    }
    return p;
}

// Solves a beta = b by the pivoted Cholesky factorisation; coefficients of
// aliased columns are 0. scratch holds p * p + 3 * p doubles.
void solve_normal(const double* a, const double* b, int32_t p, double* beta, double* scratch,
                  int32_t* pivot) {
    double* r = scratch;
    double* z = scratch + p * p;
    double* work = z + p;
    std::memcpy(r, a, sizeof(double) * (size_t)p * (size_t)p);
    const int32_t rank = pivoted_cholesky(r, p, pivot, work);
    for (int32_t c = 0; c < p; ++c) beta[c] = 0;
    if (rank == 0) return;
    for (int32_t k = 0; k < rank; ++k) z[k] = b[pivot[k]];
    // r' z = b, then r w = z, column by column as BLAS's dtrsm.
    for (int32_t k = 0; k < rank; ++k) {
        if (z[k] != 0) {
            z[k] = z[k] / r[k + k * p];
            for (int32_t i = k + 1; i < rank; ++i) z[i] = z[i] - z[k] * r[k + i * p];
        }
    }
    for (int32_t k = rank - 1; k >= 0; --k) {
        if (z[k] != 0) {
            z[k] = z[k] / r[k + k * p];
            for (int32_t i = 0; i < k; ++i) z[i] = z[i] - z[k] * r[i + k * p];
        }
    }
    for (int32_t k = 0; k < rank; ++k) beta[pivot[k]] = z[k];
}

// Order statistics by bracketing: the statistics' places in a sorted sample
// of the values give two bounds that hold them with near certainty; one pass
// counts the values below the lower bound and gathers those between, and
// only those are ordered. When the bounds miss (or the values are few) the
// whole set is ordered instead. Either way the result is the exact order
// statistic.
constexpr int64_t bracket_sample = 1024;
constexpr int64_t bracket_margin = 64;  // sample places each side: four standard errors

// The order of doubles, as a type of this unit: the algorithms instantiated
// with it stay inside the library (std:: templates are otherwise exported).
struct Less {
    bool operator()(double a, double b) const { return a < b; }
};

struct Brackets {
    double* gathered;  // room for the values of one statistic
    double* sample;    // bracket_sample values
};

// The k-th and (k+1)-th smallest (0-based) of the values f(v[i]), i < m;
// v is left as it is. f is the identity or the distance from a centre.
template <typename F>
void order_pair(const double* v, int64_t m, int64_t k, F f, const Brackets* room, double* at_k,
                double* at_next) {
    double* g = room->gathered;
    if (m >= 8 * bracket_sample) {
        const int64_t step = m / bracket_sample;
        for (int64_t s = 0; s < bracket_sample; ++s) room->sample[s] = f(v[s * step]);
        std::sort(room->sample, room->sample + bracket_sample, Less());
        const int64_t place = k * bracket_sample / m;
        const int64_t lo_place = place - bracket_margin;
        const int64_t hi_place = place + 1 + bracket_margin;
        const double lo = lo_place >= 0 ? room->sample[lo_place] : -INFINITY;
        const double hi = hi_place < bracket_sample ? room->sample[hi_place] : INFINITY;
        int64_t below = 0, count = 0;
        for (int64_t i = 0; i < m; ++i) {
            const double u = f(v[i]);
            below += u < lo;
            g[count] = u;
            count += (u >= lo) & (u <= hi);
        }
        if (below <= k && k + 1 < below + count) {
            double* first = g + (k - below);
            std::nth_element(g, first, g + count, Less());
            *at_k = *first;
            *at_next = *std::min_element(first + 1, g + count, Less());
            return;
        }
    }
    for (int64_t i = 0; i < m; ++i) g[i] = f(v[i]);
    std::nth_element(g, g + k, g + m, Less());
    *at_k = g[k];
    *at_next = k + 1 < m ? *std::min_element(g + k + 1, g + m, Less()) : g[k];
}

// The median of f(v[i]), i < m (m > 0), as R's median(): the middle value,
// or the mean of the two middle ones.
template <typename F>
double median_of(const double* v, int64_t m, F f, const Brackets* room) {
    double lower, upper;
    if (m % 2 == 1) {
        order_pair(v, m, m / 2, f, room, &lower, &upper);
        return lower;
    }
    order_pair(v, m, m / 2 - 1, f, room, &lower, &upper);
    return 0.5 * lower + 0.5 * upper;
}

// Room for the order statistics of a sample's values: those of the subset,
// and those of every row (taken when first needed).
struct OrderRoom {
    double* scratch;  // sub_count values
    Brackets narrow;
    Brackets wide;
    double* wide_values;  // n values
    FitWork* work;
};

// The median and the MAD of the values v[i] that use() takes, on the rows of
// the subset, or on every row when the subset holds fewer than half its
// size of them (0 and 0 when there are none). Returns false when memory
// cannot be had.
template <typename Use>
bool median_and_mad(const FitRequest* q, const double* v, Use use, OrderRoom* room, double* median,
                    double* mad) {
    const int64_t m_sub = q->sub_count;
    int64_t m = 0;
    for (int64_t k = 0; k < m_sub; ++k) {
        const double u = v[q->sub[k]];
        room->scratch[m] = u;
        m += use(u);
    }
    const double* values = room->scratch;
    const Brackets* brackets = &room->narrow;
    if (m < m_sub / 2) {
        if (!room->wide.gathered) {
            room->wide.gathered = take_doubles(room->work, q->n);
            room->wide_values = take_doubles(room->work, q->n);
            if (!room->wide.gathered || !room->wide_values) return false;
        }
        m = 0;
        for (int64_t i = 0; i < q->n; ++i) {
            room->wide_values[m] = v[i];
            m += use(v[i]);
        }
        values = room->wide_values;
        brackets = &room->wide;
    }
    if (m == 0) {
        *median = *mad = 0;
        return true;
    }
    const double centre = median_of(values, m, [](double u) { return u; }, brackets);
    *mad = median_of(values, m, [centre](double u) { return std::fabs(u - centre); }, brackets);
    *median = centre;
    return true;
}

// The centre, the scale and the outlier bound of a sample from the median
// and the MAD of its finite values. A sample without spread keeps scale 1
// and no bound.
void set_scale(SampleFit* f, double median, double mad, double trim) {
    const double sd = mad_scale * mad;
    f->centre = median;
    f->scale = f->inverse = 1;
    f->outlier = INFINITY;
    if (!(sd > 0) || !std::isfinite(sd)) return;
    const int power = std::max(-1000, std::min(1000, std::ilogb(sd)));
    f->scale = std::ldexp(1.0, power);
    f->inverse = std::ldexp(1.0, -power);
    if (std::isfinite(trim)) f->outlier = outlier_sds * sd * f->inverse;
}

// The coefficients of the signal from those of its scaled form (the
// design's first column is the intercept).
void unscale_coefficients(SampleFit* f, int32_t p) {
    for (int32_t c = 0; c < p; ++c) f->coef[c] = f->scale * f->beta[c];
    if (p > 0) f->coef[0] += f->centre;
}

// The mean of the signal over the rows kept.
double kept_centre(const SampleFit* f) {
    return f->centre + f->scale * (f->b[0] / f->a[0]);
}

// Marks the rows whose deviation (dev less the median) lies beyond the
// limit, and the rows with a value in runs of neighbours whose mean
// deviation, each clipped to +-limit, lies more than segment_sd standard
// errors from 0: copy-number segments too shallow for the single-probe trim.
// The runs cover every row.
// Lists the rows that change side: those trimmed now from the front of
// changed (*added of them), those restored from its back (*restored). A run
// that is no segment, and whose rows beyond the limit are those trimmed
// already, has none to list, and is gone through once.
// What a deviation d adds to the sum of its run: itself clipped to
// +-limit (0 when missing), so that how far out a value lies beyond the
// limit changes nothing.
struct RunTerm {
    double clipped;
    bool present;
    bool over;
};

inline RunTerm run_term(double d, double limit) {
    RunTerm t;
    t.present = d == d;
    const double value = t.present ? d : 0.0;
    t.over = std::fabs(value) > limit;
    t.clipped = t.over ? std::copysign(limit, value) : value;
    return t;
}

template <bool ordered>
void mark_runs(const FitRequest* q, const double* dev, double median, double limit,
               const unsigned char* flags, int32_t* changed, int64_t* added, int64_t* restored) {
    const double bound = segment_sd * (limit / q->trim);
    const int32_t* order = q->order;
    const int64_t n = q->n;
    int64_t front = 0, back = 0;
    for (int64_t k = 0; k < q->run_count; ++k) {
        const int64_t from = q->run_starts[k];
        const int64_t to = q->run_ends[k];
        // The sums go in four lanes (the places of one residue each), added
        // in pairs, then the places left over.
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        int64_t count = 0;
        int moved = 0;  // a row beyond the limit and not trimmed, or the reverse
        int64_t at = from;
        const auto lane = [&](int64_t place, double* s) {
            const int64_t i = ordered ? order[place] : place;
            const RunTerm t = run_term(dev[i] - median, limit);
            count += t.present;
            *s += t.clipped;
            moved |= (int)t.over ^ (flags[i] & row_trimmed);
        };
        for (; at + 3 <= to; at += 4) {
            lane(at, &s0);
            lane(at + 1, &s1);
            lane(at + 2, &s2);
            lane(at + 3, &s3);
        }
        double sum = (s0 + s1) + (s2 + s3);
        for (; at <= to; ++at) lane(at, &sum);
        const bool segment = count > 0 && std::fabs(sum) > bound * std::sqrt((double)count);
        if (!moved && !segment) continue;
        for (int64_t at = from; at <= to; ++at) {
            const int64_t i = ordered ? order[at] : at;
            // Rows set aside stay out whatever the fit.
            if (flags[i] & row_aside) continue;
            const double d = dev[i] - median;
            const bool marked = std::fabs(d) > limit || (segment && d == d);
            if (marked == ((flags[i] & row_trimmed) != 0)) continue;
            if (marked) {
                changed[front++] = (int32_t)i;
            } else {
                changed[n - 1 - back++] = (int32_t)i;
            }
        }
    }
    *added = front;
    *restored = back;
}

void mark_rows(const FitRequest* q, const double* dev, double median, double limit,
               const unsigned char* flags, int32_t* changed, int64_t* added, int64_t* restored) {
    if (q->order) {
        mark_runs<true>(q, dev, median, limit, flags, changed, added, restored);
    } else {
        mark_runs<false>(q, dev, median, limit, flags, changed, added, restored);
    }
}

// Deviations of the samples in the given state from their coefficients,
// written to their residual vectors, stretch by stretch
// over the design, four samples at a time where they can; rows without a
// value get the missing value.
void deviation_pass(const FitRequest* q, SampleFit* fits, SampleState state,
                    const unsigned char* const* flags) {
    const int64_t n = q->n;
    const double* x = q->x;
    int32_t listed = 0;
    for (int32_t j = 0; j < q->samples; ++j) listed += fits[j].state == state;
    for (int64_t from = 0, stretch = 0; from < n; from += stretch_rows, ++stretch) {
        const int64_t len = std::min(n - from, stretch_rows);
        const double* s[4];
        const double* y[4];
        double* dev[4];
        int32_t group = 0;
        int32_t left = listed;
        for (int32_t j = 0; j < q->samples; ++j) {
            if (fits[j].state != state) continue;
            s[group] = fits[j].coef;
            y[group] = q->y + j * n + from;
            dev[group] = q->residuals[j] + from;
            ++group;
            --left;
            if (group == 4) {
#ifdef BRANTOC_X86
                if (q->level == vector_avx2) {
                    deviation_rows4_avx2(x + from, n, q->p, s, y, dev, 0, len);
                } else
#endif
                {
                    deviation_rows4(x + from, n, q->p, s, y, dev, 0, len);
                }
                group = 0;
            } else if (left == 0) {
                for (int32_t k = 0; k < group; ++k) {
                    deviation_rows_at(q->level, x + from, n, q->p, s[k], y[k], dev[k], 0, len);
                }
            }
        }
        for (int32_t j = 0; j < q->samples; ++j) {
            if (fits[j].state != state || q->clean[j]) continue;
            double* d = q->residuals[j];
            for (int64_t i = from; i < from + len; ++i) {
                if (flags[j][i] & row_missing) d[i] = q->missing;
            }
        }
        if (stretch % 64 == 63) host_progress_check();
    }
}

// The residuals of sample j: its deviations less shift, where it has a
// value that could be fitted (missing elsewhere). With q->corrected they
// become the corrected signal instead: the residuals + offset where the
// sample has such a value, its signal as it is elsewhere.
void finish_residuals(const FitRequest* q, int32_t j, const unsigned char* flags, double shift,
                      double offset) {
    if (!q->corrected && shift == 0 && q->clean[j]) return;
    const int64_t n = q->n;
    double* r = q->residuals[j];
    const double* y = q->y + j * n;
    constexpr unsigned char unfitted = row_missing | row_aside;
    if (q->corrected) {
        for (int64_t i = 0; i < n; ++i) r[i] = flags[i] & unfitted ? y[i] : (r[i] - shift) + offset;
    } else if (q->clean[j]) {
        for (int64_t i = 0; i < n; ++i) r[i] -= shift;
    } else {
        for (int64_t i = 0; i < n; ++i) r[i] = flags[i] & unfitted ? q->missing : r[i] - shift;
    }
}

// The scaled signal of sample f over rows from..to-1 of its stretch into out
// (0 where a row is out of the fit); with classify, the rows' flags are set
// first: missing where the signal is not finite, set aside where its scaled
// form is beyond aside_limit, trimmed where beyond the outlier bound. Adds
// the rows with a value that can be fitted to *probes, and the kept rows'
// count, squares and |values| to *kept, *squares and *mass.
void stretch_values(const SampleFit* f, const double* y, unsigned char* fl, int64_t from,
                    int64_t to, bool classify, double* out, int64_t* probes, int64_t* kept,
                    double* squares, double* mass) {
    const int64_t len = to - from;
    const double centre = f->centre, inverse = f->inverse, outlier = f->outlier;
    // Nearly every stretch has every row within the bound (its flags all 0)
    // or, in the rounds, no row out of the fit.
    bool plain = true;
    for (int64_t k = 0; k < len; ++k) {
        const double z = (y[from + k] - centre) * inverse;
        out[k] = z;
        plain &= std::fabs(z) <= outlier;
    }
    if (classify) {
        if (plain) {
            std::memset(fl + from, 0, (size_t)len);
            *probes += len;
        }
    } else {
        plain = true;
        for (int64_t k = 0; k < len; ++k) plain &= fl[from + k] == 0;
    }
    if (!plain) {
        int64_t fitted = 0;
        for (int64_t k = 0; k < len; ++k) {
            const int64_t i = from + k;
            if (classify) {
                const double size = std::fabs(out[k]);
                fl[i] = !std::isfinite(y[i])     ? row_missing
                        : !(size <= aside_limit) ? row_aside | row_trimmed
                        : size > outlier         ? row_trimmed
                                                 : 0;
                fitted += (fl[i] & (row_missing | row_aside)) == 0;
            }
            if (fl[i] != 0) out[k] = 0;
        }
        *probes += fitted;
    }
    double s0 = 0, s1 = 0, m0 = 0, m1 = 0;
    int64_t count = 0;
    int64_t k = 0;
    for (; k + 2 <= len; k += 2) {
        s0 += out[k] * out[k];
        s1 += out[k + 1] * out[k + 1];
        m0 += std::fabs(out[k]);
        m1 += std::fabs(out[k + 1]);
    }
    for (; k < len; ++k) {
        s0 += out[k] * out[k];
        m0 += std::fabs(out[k]);
    }
    if (plain) {
        count = len;
    } else {
        for (int64_t r = from; r < to; ++r) count += fl[r] == 0;
    }
    *kept += count;
    *squares += s0 + s1;
    *mass += m0 + m1;
}

// The normal matrix of the in_fit rows of a sample in the fit (fl[i] == 0),
// from whichever of them and the rest is the smaller set (g and changed are
// scratch).
void kept_gram(const FitRequest* q, const unsigned char* fl, int64_t in_fit, double* a,
               int32_t* changed, double* g, double* gather) {
    const int64_t n = q->n;
    const int32_t p = q->p;
    const int64_t pp = (int64_t)p * p;
    std::memcpy(a, q->xtx, sizeof(double) * (size_t)pp);
    if (in_fit == n) return;
    const bool direct = in_fit * 2 <= n;
    int64_t count = 0;
    for (int64_t i = 0; i < n; ++i) {
        if ((fl[i] == 0) == direct) changed[count++] = (int32_t)i;
    }
    std::memset(g, 0, sizeof(double) * (size_t)pp);
    gram_of_rows(q->level, q->x, n, p, changed, count, nullptr, nullptr, g, nullptr, nullptr,
                 nullptr, gather);
    mirror_upper(g, p);
    for (int64_t e = 0; e < pp; ++e) a[e] = direct ? g[e] : a[e] - g[e];
}

// The sums of sample j taken afresh from its kept rows: a, b, yy and the
// mass, with no trace of the rows that left them.
void fresh_sums(const FitRequest* q, SampleFit* f, int32_t j, unsigned char* fl,
                double* lane, int32_t* changed, double* g, double* gather) {
    const int64_t n = q->n;
    const int32_t p = q->p;
    const double* y = q->y + j * n;
    std::memset(lane, 0, sizeof(double) * cross_lanes * (size_t)p);
    int64_t kept = 0;
    long double squares = 0;
    double mass = 0;
    for (int64_t from = 0, stretch = 0; from < n; from += stretch_rows, ++stretch) {
        const int64_t to = std::min(n, from + stretch_rows);
        double z[stretch_rows];
        double sq = 0;
        int64_t probes = 0;
        stretch_values(f, y, fl, from, to, false, z, &probes, &kept, &sq, &mass);
        squares += (long double)sq;
        cross_rows(q->x + from, n, p, z, lane, 0, to - from);
        if (stretch % 64 == 63) host_progress_check();
    }
    kept_gram(q, fl, kept, f->a, changed, g, gather);
    for (int32_t c = 0; c < p; ++c) f->b[c] = lane_sum(lane + c * cross_lanes);
    f->yy = (double)squares;
    f->mass = f->churn = mass;
    f->churn_rows = kept;
}

}  // namespace

void fit_work_init(FitWork* work) {
    std::memset(work, 0, sizeof *work);
}

void fit_work_free(FitWork* work) {
    for (int32_t k = 0; k < work->buffer_count; ++k) std::free(work->buffers[k]);
    std::memset(work, 0, sizeof *work);
}

bool robust_fit_block(const FitRequest* q, FitWork* work) {
    const int64_t n = q->n;
    const int32_t p = q->p;
    const int32_t samples = q->samples;
    const int64_t pp = (int64_t)p * p;
    const int64_t m_sub = q->sub_count;

    // Per sample: a, b, beta, coef; shared: residual scratch, two Gram
    // accumulators, solve scratch, cross-product lanes.
    double* per_sample = take_doubles(work, (int64_t)samples * (pp + 3 * p));
    double* scratch = take_doubles(work, m_sub);
    double* gathered = take_doubles(work, m_sub);
    double* sample = take_doubles(work, bracket_sample);
    // Order statistics of the subset, and of every probe (taken when needed).
    OrderRoom room = {scratch, {gathered, sample}, {nullptr, sample}, nullptr, work};
    double* shared = take_doubles(work, 3 * pp + 5 * p);
    double* lanes = take_doubles(work, (int64_t)cross_lanes * p * samples);
    double* gather = take_doubles(work, (p + 1) * gather_rows);
    int32_t* changed = (int32_t*)take_bytes(work, n, sizeof(int32_t));
    SampleFit* fits = (SampleFit*)take_bytes(work, samples, sizeof(SampleFit));
    unsigned char* flag_block = (unsigned char*)take_bytes(work, n * samples, 1);
    unsigned char** flags = (unsigned char**)take_bytes(work, samples, sizeof(unsigned char*));
    int32_t* pivot = (int32_t*)take_bytes(work, p, sizeof(int32_t));
    long double* squares = (long double*)take_bytes(work, samples, sizeof(long double));
    int64_t* in_fit = (int64_t*)take_bytes(work, samples, sizeof(int64_t));
    if (!per_sample || !squares || !scratch || !gathered || !sample || !shared || !lanes || !gather ||
        !changed || !fits || !flag_block || !flags || !pivot || !in_fit) {
        return false;
    }
    double* g_added = shared;
    double* g_restored = shared + pp;
    double* solve_scratch = shared + 2 * pp;       // pp + 3p
    double* b_added = shared + 3 * pp + 3 * p;     // p
    double* b_restored = b_added + p;              // p

    // Each sample's centre and scale, from the median and the MAD of its
    // finite values.
    for (int32_t j = 0; j < samples; ++j) {
        SampleFit* f = &fits[j];
        f->a = per_sample + j * (pp + 3 * p);
        f->b = f->a + pp;
        f->beta = f->b + p;
        f->coef = f->beta + p;
        flags[j] = flag_block + j * n;
        q->probes[j] = 0;
        squares[j] = 0;
        in_fit[j] = 0;
        f->mass = 0;
        double median, mad;
        if (!median_and_mad(q, q->y + j * n, [](double u) { return std::isfinite(u); }, &room,
                            &median, &mad)) {
            return false;
        }
        set_scale(f, median, mad, q->trim);
    }
    host_progress_check();

    // One pass over the signal, stretch by stretch: each sample's rows in
    // the fit, the sum of their squares, and x'z, z the scaled signal, where
    // rows out of the fit count as 0 in the same lanes.
    std::memset(lanes, 0, sizeof(double) * cross_lanes * (size_t)p * (size_t)samples);
    std::memset(q->probes, 0, sizeof(int32_t) * (size_t)samples);
    for (int64_t from = 0, stretch = 0; from < n; from += stretch_rows, ++stretch) {
        const int64_t to = std::min(n, from + stretch_rows);
        const double* z4[4];
        double* lane4[4];
        double z_block[4][stretch_rows];
        int32_t group = 0;
        for (int32_t j = 0; j < samples; ++j) {
            SampleFit* f = &fits[j];
            unsigned char* fl = flags[j];
            double* z = z_block[group];
            double sq = 0;
            int64_t probes = 0;
            stretch_values(f, q->y + j * n, fl, from, to, true, z, &probes, &in_fit[j], &sq,
                           &f->mass);
            squares[j] += (long double)sq;
            q->probes[j] += (int32_t)probes;
            double* lane = lanes + j * cross_lanes * p;
#ifdef BRANTOC_X86
            if (q->level == vector_avx2) {
                z4[group] = z;
                lane4[group] = lane;
                if (++group == 4) {
                    cross_rows4_avx2(q->x + from, n, p, z4, lane4, 0, to - from);
                    group = 0;
                }
                continue;
            }
#endif
            (void)z4;
            (void)lane4;
            cross_rows(q->x + from, n, p, z, lane, 0, to - from);
        }
        for (int32_t k = 0; k < group; ++k) cross_rows(q->x + from, n, p, z4[k], lane4[k], 0, to - from);
        if (stretch % 64 == 63) host_progress_check();
    }
    for (int32_t j = 0; j < samples; ++j) {
        SampleFit* f = &fits[j];
        const int64_t probes = q->probes[j];
        q->clean[j] = probes == n;
        q->kept[j] = 0;
        q->rounds[j] = 0;
        q->converged[j] = 0;
        q->centre[j] = q->missing;
        q->r_squared[j] = q->missing;
        q->offset[j] = q->missing;
        for (int32_t c = 0; c < p; ++c) q->beta[j * p + c] = q->missing;
        f->state = probes < 2 * (int64_t)p ? sample_unfitted : sample_active;
        f->settle = (int32_t)(probes / settle_probes);
        f->yy = (double)squares[j];
        f->churn = f->mass;
        f->churn_rows = in_fit[j];
    }

    // The normal equations and the plain fit.
    for (int32_t j = 0; j < samples; ++j) {
        SampleFit* f = &fits[j];
        if (f->state == sample_unfitted) continue;
        q->offset[j] = 0;
        kept_gram(q, flags[j], in_fit[j], f->a, changed, g_added, gather);
        const double* lane = lanes + j * cross_lanes * p;
        for (int32_t c = 0; c < p; ++c) f->b[c] = lane_sum(lane + c * cross_lanes);
        solve_normal(f->a, f->b, p, f->beta, solve_scratch, pivot);
        unscale_coefficients(f, p);
        q->kept[j] = (int32_t)in_fit[j];
        if (std::isinf(q->trim) || q->iterations == 0) {
            q->converged[j] = 1;
            f->state = sample_done;
        }
    }
    host_progress_check();

    int32_t active = 0;
    for (int32_t j = 0; j < samples; ++j) active += fits[j].state == sample_active;
    for (int32_t round = 1; active > 0 && round <= q->iterations; ++round) {
        // The deviations of every probe from the fit; their median and MAD
        // on the subset (on every probe when the subset holds too few
        // values).
        deviation_pass(q, fits, sample_active, flags);
        for (int32_t j = 0; j < samples; ++j) {
            SampleFit* f = &fits[j];
            if (f->state != sample_active) continue;
            double median, mad;
            if (!median_and_mad(q, q->residuals[j], [](double u) { return !std::isnan(u); }, &room,
                                &median, &mad)) {
                return false;
            }
            f->median = median;
            f->limit = q->trim * mad_scale * mad;
        }
        host_progress_check();

        for (int32_t j = 0; j < samples; ++j) {
            SampleFit* f = &fits[j];
            if (f->state != sample_active) continue;
            const double* dev = q->residuals[j];
            const double* y = q->y + j * n;
            unsigned char* fl = flags[j];
            bool settled = f->limit == 0;
            int64_t kept = q->kept[j];
            int64_t added = 0, restored = 0;
            if (!settled) {
                mark_rows(q, dev, f->median, f->limit, fl, changed, &added, &restored);
                kept = kept - added + restored;
                settled = added + restored <= f->settle || kept < 2 * (int64_t)p;
            }
            if (settled) {
                // The coefficients stand: this round's deviations, less the
                // median, are the residuals.
                q->converged[j] = 1;
                q->offset[j] = (f->coef[0] + f->median) - f->coef[0];
                finish_residuals(q, j, fl, f->median, q->offset[j] + kept_centre(f));
                f->state = sample_settled;
                --active;
                continue;
            }
            for (int64_t k = 0; k < added; ++k) fl[changed[k]] |= row_trimmed;
            for (int64_t k = n - restored; k < n; ++k) {
                fl[changed[k]] = (unsigned char)(fl[changed[k]] & ~row_trimmed);
            }
            std::memset(g_added, 0, sizeof(double) * (size_t)(2 * pp));
            std::memset(b_added, 0, sizeof(double) * (size_t)(2 * p));
            long double ya2 = 0, yr2 = 0;
            double mass_added = 0, mass_restored = 0;
            gram_of_rows(q->level, q->x, n, p, changed, added, f, y, g_added, b_added, &ya2,
                         &mass_added, gather);
            gram_of_rows(q->level, q->x, n, p, changed + n - restored, restored, f, y, g_restored,
                         b_restored, &yr2, &mass_restored, gather);
            f->churn += mass_added + mass_restored;
            f->churn_rows += added + restored;
            f->mass = (f->mass - mass_added) + mass_restored;
            if (f->churn > churn_limit * f->mass || f->churn_rows > churn_limit * kept) {
                // The updates would carry more rounding than the sums hold.
                fresh_sums(q, f, j, fl, lanes + j * cross_lanes * p, changed, g_added, gather);
            } else {
                mirror_upper(g_added, p);
                mirror_upper(g_restored, p);
                for (int64_t e = 0; e < pp; ++e) f->a[e] = (f->a[e] - g_added[e]) + g_restored[e];
                for (int32_t c = 0; c < p; ++c) f->b[c] = (f->b[c] - b_added[c]) + b_restored[c];
                f->yy = (f->yy - (double)ya2) + (double)yr2;
            }
            solve_normal(f->a, f->b, p, f->beta, solve_scratch, pivot);
            unscale_coefficients(f, p);
            q->kept[j] = (int32_t)kept;
            q->rounds[j] = round;
            host_progress_check();
        }
    }

    // Samples whose last round changed the coefficients get their residuals
    // from one more pass.
    for (int32_t j = 0; j < samples; ++j) {
        if (fits[j].state == sample_active) fits[j].state = sample_done;
    }
    deviation_pass(q, fits, sample_done, flags);
    for (int32_t j = 0; j < samples; ++j) {
        if (fits[j].state == sample_done) {
            finish_residuals(q, j, flags[j], 0.0, kept_centre(&fits[j]));
        }
    }

    for (int32_t j = 0; j < samples; ++j) {
        SampleFit* f = &fits[j];
        if (f->state == sample_unfitted) continue;
        for (int32_t c = 0; c < p; ++c) q->beta[j * p + c] = f->coef[c];
        // The share of the kept rows' variance the wave explains, from the
        // sums of the scaled signal.
        const double count = f->a[0];
        const double total = f->yy - f->b[0] * f->b[0] / count;
        long double fitted = 0;
        for (int32_t c = 0; c < p; ++c) fitted += (long double)(f->beta[c] * f->b[c]);
        const double residual = f->yy - (double)fitted;
        const double centre = kept_centre(f);
        q->centre[j] = centre;
        q->r_squared[j] = total > 0 ? std::min(1.0, std::max(0.0, 1 - residual / total)) : q->missing;
        // The corrected signal is residuals + offset (the sum finish_residuals
        // takes).
        q->offset[j] += centre;
    }
    return true;
}

// ---- the spline basis ----------------------------------------------------------

namespace {

constexpr int spline_order = 4;

// The four cubic B-splines that are not zero at v (those of functions
// first..first + 3), by de Boor's recursion; cursor is the first knot above
// v (the right boundary knot itself at that boundary).
struct BasisPoint {
    int32_t cursor;
    double right[spline_order];
    double left[spline_order];
    double b[spline_order];
};

}  // namespace

void natural_spline_basis(const double* x, int64_t n, const double* knots, int32_t knot_count,
                          const double* null, int32_t width, double* out) {
    constexpr int order = spline_order;
    const int32_t functions = knot_count - order;  // B-splines; the first is left out
    const int32_t last = knot_count - order;       // the right boundary knot
    // Points go in fours: their recursions are independent, so their
    // divisions overlap.
    constexpr int batch = 4;
    BasisPoint pt[batch];
    for (int64_t from = 0; from < n; from += batch) {
        const int count = (int)std::min<int64_t>(batch, n - from);
        for (int h = 0; h < count; ++h) {
            const double v = x[from + h];
            // The knots are sorted: the first above v is the count of those
            // at or below it.
            int32_t cursor = 0;
            for (int32_t k = 0; k < knot_count; ++k) cursor += knots[k] <= v;
            if (cursor > last && v == knots[last]) cursor = last;
            if (std::isnan(v) || cursor < order || cursor > last) cursor = -1;
            pt[h].cursor = cursor;
            for (int d = 0; d < order - 1; ++d) {
                pt[h].right[d] = cursor < 0 ? 1.0 : knots[cursor + d] - v;
                pt[h].left[d] = cursor < 0 ? 1.0 : v - knots[cursor - (d + 1)];
            }
            pt[h].b[0] = 1;
        }
        for (int j = 1; j < order; ++j) {
            for (int h = 0; h < count; ++h) {
                double* b = pt[h].b;
                const double* right = pt[h].right;
                const double* left = pt[h].left;
                double saved = 0;
                for (int r = 0; r < j; ++r) {
                    const double den = right[r] + left[j - 1 - r];
                    if (den != 0) {
                        const double term = b[r] / den;
                        b[r] = saved + right[r] * term;
                        saved = left[j - 1 - r] * term;
                    } else {
                        if (r != 0 || right[r] != 0) b[r] = saved;
                        saved = 0;
                    }
                }
                b[j] = saved;
            }
        }
        // Row of the basis less its first function, times the projection:
        // the sum over the functions in order, where only the four that are
        // not zero at v add anything (adding a zero leaves a sum as it is).
        for (int h = 0; h < count; ++h) {
            const int64_t i = from + h;
            if (pt[h].cursor < 0) {
                for (int32_t c = 0; c < width; ++c) out[i + c * n] = NAN;
                continue;
            }
            const int32_t first = pt[h].cursor - order;  // first function not zero at v
            const int r0 = first >= 1 ? 0 : 1;            // the first function is left out
            const double* b = pt[h].b;
            for (int32_t c = 0; c < width; ++c) {
                const double* nc = null + c * (functions - 1);
                double t = 0;
                for (int r = r0; r < order; ++r) t += b[r] * nc[first + r - 1];
                out[i + c * n] = t;
            }
        }
    }
}

void design_gram(const double* x, int64_t n, int32_t p, double* g) {
    // Column pairs of the upper triangle, in stretches of rows that stay in
    // cache.
    const VectorLevel level = vector_level_detect();
    for (int64_t e = 0; e < (int64_t)p * p; ++e) g[e] = 0;
    for (int64_t from = 0, stretch = 0; from < n; from += stretch_rows, ++stretch) {
        const int64_t m = std::min(n - from, stretch_rows);
        for (int32_t c2 = 0; c2 < p; ++c2) {
            column_dots_at(level, x + from, n, c2 + 1, x + from + c2 * n, m, g + c2 * p);
        }
        if (stretch % 64 == 63) host_progress_check();
    }
    mirror_upper(g, p);
}

bool centre_within_groups(double* x, int64_t n, int32_t p, const int32_t* group, int32_t groups,
                          double* means) {
    int64_t* counts = (int64_t*)std::calloc((size_t)std::max(groups, 1), sizeof(int64_t));
    if (!counts) return false;
    for (int64_t i = 0; i < n; ++i) ++counts[group[i]];
    for (int32_t c = 1; c < p; ++c) {
        double* xc = x + c * n;
        double* mc = means + (c - 1) * (int64_t)groups;
        for (int32_t g = 0; g < groups; ++g) mc[g] = 0;
        for (int64_t i = 0; i < n; ++i) mc[group[i]] += xc[i];
        for (int32_t g = 0; g < groups; ++g) mc[g] = counts[g] ? mc[g] / (double)counts[g] : 0.0;
        for (int64_t i = 0; i < n; ++i) xc[i] -= mc[group[i]];
    }
    std::free(counts);
    return true;
}
