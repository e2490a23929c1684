/*
 * Deterministic chromosome-like FASTA for the brantoc benchmark.
 *
 *   generate OUT LENGTH SEED [GAP_START:GAP_LENGTH ...]
 *
 * Writes a single record ">chrBench" of LENGTH letters on 50-letter lines,
 * shaped like an assembly file:
 *   - every GAP_START:GAP_LENGTH (1-based start) is a run of upper-case N
 *     (telomere-like gaps at both ends, a centromere-like gap, a few
 *     smaller gaps; the caller chooses them);
 *   - elsewhere A/C/G/T with a GC probability drifting smoothly between
 *     about 0.35 and 0.60 in waves of 130 kb to 1 Mb;
 *   - CpG depletion as in mammalian genomes (a G after a C is kept only one
 *     time in five), which makes GC-rich 8-cutters such as GCGGCCGC rare;
 *   - soft-masked (lower-case) stretches of a few hundred letters, about
 *     half of the sequence;
 *   - a rare IUPAC ambiguity code (R, Y, S, W, K, M), about one per million.
 * The same arguments always give the same bytes (xoshiro256** seeded by
 * splitmix64; no floating point in the per-letter path other than the GC
 * probability, which is computed once per 1,024 letters).
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static uint64_t rng_state[4];

static uint64_t splitmix64(uint64_t* x) {
    uint64_t z = (*x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

static inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

static inline uint64_t next_random(void) {
    uint64_t* s = rng_state;
    uint64_t result = rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

/* Uniform in (0, 1). */
static double next_unit(void) { return ((next_random() >> 11) + 0.5) * (1.0 / 9007199254740992.0); }

/* Run length with the given mean, at least 1. */
static int64_t run_length(double mean) {
    double r = -mean * log(next_unit());
    if (r > 1e7) r = 1e7;
    return 1 + (int64_t)r;
}

static double gc_probability(int64_t position) {
    const double two_pi = 6.283185307179586;
    double x = (double)position;
    double w = 0.5 * sin(two_pi * x / 1000000.0 + 0.3) +
               0.3 * sin(two_pi * x / 370000.0 + 1.7) +
               0.2 * sin(two_pi * x / 130000.0 + 4.1);
    return 0.475 + 0.125 * w; /* w in [-1, 1] */
}

typedef struct {
    int64_t start;  /* 1-based */
    int64_t length;
} Gap;

static int compare_gaps(const void* a, const void* b) {
    const Gap* x = (const Gap*)a;
    const Gap* y = (const Gap*)b;
    return (x->start > y->start) - (x->start < y->start);
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s OUT LENGTH SEED [GAP_START:GAP_LENGTH ...]\n", argv[0]);
        return 2;
    }
    const char* out_path = argv[1];
    int64_t length = strtoll(argv[2], NULL, 10);
    uint64_t seed = strtoull(argv[3], NULL, 10);
    int gap_count = argc - 4;
    Gap* gaps = calloc(gap_count + 1, sizeof(Gap));
    for (int i = 0; i < gap_count; i++) {
        if (sscanf(argv[4 + i], "%lld:%lld", (long long*)&gaps[i].start,
                   (long long*)&gaps[i].length) != 2) {
            fprintf(stderr, "bad gap '%s'\n", argv[4 + i]);
            return 2;
        }
    }
    qsort(gaps, gap_count, sizeof(Gap), compare_gaps);
    gaps[gap_count].start = INT64_MAX;
    gaps[gap_count].length = 0;

    uint64_t sm = seed;
    for (int i = 0; i < 4; i++) rng_state[i] = splitmix64(&sm);

    FILE* out = fopen(out_path, "wb");
    if (!out) {
        perror(out_path);
        return 1;
    }
    const char* header = ">chrBench\n";
    fwrite(header, 1, strlen(header), out);

    enum { line_width = 50, buffer_size = 4 << 20 };
    char* buffer = malloc(buffer_size + 64);
    size_t used = 0;
    int column = 0;

    static const char ambiguity[6] = {'R', 'Y', 'S', 'W', 'K', 'M'};
    int next_gap = 0;
    int masked = 0;
    int64_t run_left = run_length(500.0);
    uint32_t gc_threshold = 0;
    uint32_t c_threshold = 0; /* replacement draw after a depleted CpG */
    char previous = 'N';

    for (int64_t position = 1; position <= length; position++) {
        char letter;
        while (position >= gaps[next_gap].start + gaps[next_gap].length) next_gap++;
        if (position >= gaps[next_gap].start) {
            letter = 'N';
        } else {
            if (((position - 1) & 1023) == 0 || gc_threshold == 0) {
                double p = gc_probability(position);
                gc_threshold = (uint32_t)(p * 4294967296.0);
                /* a non-G letter: C with probability (p/2) / (1 - p/2) */
                c_threshold = (uint32_t)((p / 2) / (1 - p / 2) * 4294967296.0);
            }
            uint64_t r = next_random();
            uint32_t high = (uint32_t)(r >> 32);
            if ((r & 0x1FFFFE) == 0) {
                letter = ambiguity[(r >> 21) % 6];
            } else if (high < gc_threshold) {
                letter = (r & 1) ? 'G' : 'C';
                if (letter == 'G' && previous == 'C') {
                    uint64_t d = next_random();
                    if ((d >> 32) < 3435973837u) { /* 0.8: depleted, draw A, C or T */
                        uint32_t e = (uint32_t)d;
                        letter = e < c_threshold ? 'C' : (d & 1) ? 'A' : 'T';
                    }
                }
            } else {
                letter = (r & 1) ? 'A' : 'T';
            }
            previous = letter;
            if (--run_left == 0) {
                masked = !masked;
                run_left = run_length(masked ? 450.0 : 500.0);
            }
            if (masked) letter = (char)(letter | 0x20);
        }
        if (letter == 'N') previous = 'N';
        buffer[used++] = letter;
        if (++column == line_width) {
            buffer[used++] = '\n';
            column = 0;
        }
        if (used >= buffer_size) {
            if (fwrite(buffer, 1, used, out) != used) {
                perror(out_path);
                return 1;
            }
            used = 0;
        }
    }
    if (column != 0) buffer[used++] = '\n';
    if (used && fwrite(buffer, 1, used, out) != used) {
        perror(out_path);
        return 1;
    }
    if (fclose(out) != 0) {
        perror(out_path);
        return 1;
    }
    free(buffer);
    free(gaps);
    return 0;
}
