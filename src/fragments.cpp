// Restriction fragments: the stretch between the nearest site occurrence on
// either side of each probe's centre, its length and its GC fraction.
//
// The occurrences are gathered in one sweep along the genome. Probes are
// ordered by centre, so while the sweep walks the occurrence starts upwards
// it settles every centre that lies before the next start: its right end is
// cut by that occurrence and its left end by the one before. At each start
// the patterns are tried in their given order, as the directional scan does,
// so a tie at one start goes to the pattern listed first.
//
// A site position is a base mask (measure.h): both parses, the literal one
// and the IUPAC one, fill the same records, and one matcher serves both.
// The sweep first marks candidate starts with a filter that tests a few of
// each pattern's most selective positions, then tests every position of
// every pattern at those starts.
#include "measure.h"
#include "stream_measure.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int32_t chunk_shift = 16;  // the sweep marks candidates 65,536 starts at a time
constexpr int32_t chunk_size = int32_t(1) << chunk_shift;
constexpr int32_t chunk_words = chunk_size / 64 + 1;  // one spare word for unaligned marks
constexpr uint32_t centre_off_sequence = 0xFFFFFFFFu;
constexpr int32_t missing_length = INT32_MIN;  // R's NA for integers

// ---------------------------------------------------------------------------
// Base masks of bytes

struct ByteMasks {
    unsigned char of[256];
};

// The masks of one set of letters: the four bases, and with ambiguity the
// IUPAC codes; lower case too when asked.
constexpr ByteMasks byte_masks(bool ambiguity, bool lower_case) {
    struct Code {
        char letter;
        unsigned char mask;
    };
    constexpr unsigned char a = base_mask_a, c = base_mask_c, g = base_mask_g, t = base_mask_t;
    constexpr Code codes[] = {
        {'A', a}, {'C', c}, {'G', g}, {'T', t},
        {'R', a | g}, {'Y', c | t}, {'S', c | g}, {'W', a | t}, {'K', g | t}, {'M', a | c},
        {'B', c | g | t}, {'D', a | g | t}, {'H', a | c | t}, {'V', a | c | g},
        {'N', a | c | g | t}};
    ByteMasks table{};
    const int count = ambiguity ? 15 : 4;
    for (int k = 0; k < count; ++k) {
        table.of[(unsigned char)codes[k].letter] = codes[k].mask;
        if (lower_case) table.of[(unsigned char)(codes[k].letter + ('a' - 'A'))] = codes[k].mask;
    }
    return table;
}

// Genome letters are stored upper-case; only A, C, G and T are bases.
constexpr ByteMasks genome_masks = byte_masks(false, false);
constexpr ByteMasks literal_site_masks = byte_masks(false, true);
constexpr ByteMasks iupac_site_masks = byte_masks(true, true);

inline int bases_allowed(unsigned char mask) {
    return (mask & 1) + ((mask >> 1) & 1) + ((mask >> 2) & 1) + ((mask >> 3) & 1);
}

// The first pattern, in array order, whose masks hold the bases at
// positions p onwards; -1 if none. The NUL after the last letter holds no
// base and ends every comparison, so nothing past the genome is read.
inline int32_t first_pattern_at(const SitePattern* patterns, int32_t pattern_count,
                                const char* bytes, int32_t p) {
    for (int32_t j = 0; j < pattern_count; ++j) {
        const SitePattern* pattern = patterns + j;
        if (pattern->base_count <= 0) continue;  // no bases: never occurs
        const unsigned char* masks = pattern->masks;
        int32_t t = 0;
        while (t < pattern->base_count &&
               (genome_masks.of[(unsigned char)bytes[p + t]] & masks[t]) != 0) {
            ++t;
        }
        if (t == pattern->base_count) return j;
    }
    return -1;
}

// The positions the site filter tests: those allowing fewest bases first;
// among equals the first, the second and the last position, then the rest
// in order. Positions allowing every base are tested only when nothing else
// is left.
void order_filter_offsets(SitePattern* pattern) {
    const int32_t n = pattern->base_count;
    pattern->filter_count = 0;
    if (n <= 0) return;
    for (int allowed = 1; allowed <= 4 && pattern->filter_count < site_filter_max; ++allowed) {
        if (allowed == 4 && pattern->filter_count > 0) break;
        for (int32_t k = 0; k < n && pattern->filter_count < site_filter_max; ++k) {
            // preference order 0, 1, n - 1, 2, 3, ..., n - 2
            int32_t t = k < 2 ? k : (k == 2 ? n - 1 : k - 1);
            if (n <= 2) t = k;
            if (bases_allowed(pattern->masks[t]) == allowed) {
                pattern->filter_offsets[pattern->filter_count++] = t;
            }
        }
    }
}

bool parse_sites_with(FragmentWork* work, const char* const* sites, int32_t site_count,
                      const ByteMasks& codes) {
    if (site_count <= 0) return true;
    work->patterns = (SitePattern*)std::calloc((size_t)site_count, sizeof(SitePattern));
    if (!work->patterns) return false;
    for (int32_t j = 0; j < site_count; ++j) {
        const unsigned char* s = (const unsigned char*)sites[j];
        int32_t count = 0;
        for (const unsigned char* c = s; *c; ++c) {
            if (codes.of[*c]) ++count;
        }
        SitePattern* pattern = work->patterns + j;
        pattern->masks = (unsigned char*)std::malloc(count > 0 ? (size_t)count : 1);
        if (!pattern->masks) return false;
        work->pattern_count = j + 1;
        int32_t appended = 0;
        for (const unsigned char* c = s; *c; ++c) {
            if (codes.of[*c]) {
                pattern->masks[appended++] = codes.of[*c];
            } else if (*c == '|') {
                pattern->cut_offset = appended;
            }
        }
        pattern->base_count = count;
        order_filter_offsets(pattern);
    }
    return true;
}

// Flags (bit 7 of each byte) the bytes of v that are zero, exactly.
inline uint64_t zero_bytes(uint64_t v) {
    const uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
    return ~(((v & low7) + low7) | v | low7);
}

inline uint64_t load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The bases a mask allows, as bytes repeated across a word.
struct WordBases {
    uint64_t bases[4];
    int count;
};

inline WordBases word_bases(unsigned char mask) {
    const uint64_t ones = 0x0101010101010101ULL;
    const char letters[4] = {'A', 'C', 'G', 'T'};
    WordBases w = {{0, 0, 0, 0}, 0};
    for (int b = 0; b < 4; ++b) {
        if (mask & (1u << b)) w.bases[w.count++] = ones * (unsigned char)letters[b];
    }
    return w;
}

// Flags the bytes of v that are one of the bases.
inline uint64_t base_bytes(uint64_t v, const WordBases& w) {
    uint64_t hits = zero_bytes(v ^ w.bases[0]);
    for (int k = 1; k < w.count; ++k) hits |= zero_bytes(v ^ w.bases[k]);
    return hits;
}

// Marks, eight starts at a time from p on, the starts where positions o0,
// o1 and o2 hold bases of w0, w1 and w2; returns the first start left.
// Bytes laid out little-endian only.
template <bool Concrete>
int32_t mark_words(const char* bytes, int32_t chunk_start, int32_t p, int32_t chunk_stop,
                   int32_t buffer_length, int32_t o0, int32_t o1, int32_t o2, const WordBases& w0,
                   const WordBases& w1, const WordBases& w2, uint64_t* bits) {
    int32_t reach = o0 > o1 ? o0 : o1;
    if (o2 > reach) reach = o2;
    for (; p + 8 <= chunk_stop && p + reach + 8 <= buffer_length; p += 8) {
        uint64_t m;
        if (Concrete) {  // the usual case: one test per position
            m = zero_bytes(load8(bytes + p + o0) ^ w0.bases[0]) &
                zero_bytes(load8(bytes + p + o1) ^ w1.bases[0]) &
                zero_bytes(load8(bytes + p + o2) ^ w2.bases[0]);
        } else {
            m = base_bytes(load8(bytes + p + o0), w0) & base_bytes(load8(bytes + p + o1), w1) &
                base_bytes(load8(bytes + p + o2), w2);
        }
        while (m) {
            int32_t o = p + (__builtin_ctzll(m) >> 3) - chunk_start;
            bits[o >> 6] |= uint64_t(1) << (o & 63);
            m &= m - 1;
        }
    }
    return p;
}

// Marks in bits the starts p in [from, chunk_stop) where the pattern's first
// three filter positions hold bases it allows (a superset of its
// occurrences); bit o stands for the start chunk_start + o. Eight starts at
// a time where the bytes are laid out little-endian, one at a time
// elsewhere.
void mark_candidates_portable(const char* bytes, const SitePattern* pattern, int32_t chunk_start,
                              int32_t from, int32_t chunk_stop, int32_t buffer_length,
                              uint64_t* bits) {
    const int32_t* offsets = pattern->filter_offsets;
    const int32_t last = pattern->filter_count - 1;
    const int32_t o0 = offsets[0];
    const int32_t o1 = offsets[last < 1 ? last : 1];
    const int32_t o2 = offsets[last < 2 ? last : 2];
    const unsigned char m0 = pattern->masks[o0];
    const unsigned char m1 = pattern->masks[o1];
    const unsigned char m2 = pattern->masks[o2];
    int32_t p = from;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const WordBases w0 = word_bases(m0), w1 = word_bases(m1), w2 = word_bases(m2);
    if (w0.count == 1 && w1.count == 1 && w2.count == 1) {
        p = mark_words<true>(bytes, chunk_start, p, chunk_stop, buffer_length, o0, o1, o2, w0, w1,
                             w2, bits);
    } else {
        p = mark_words<false>(bytes, chunk_start, p, chunk_stop, buffer_length, o0, o1, o2, w0, w1,
                              w2, bits);
    }
#endif
    for (; p < chunk_stop; ++p) {
        if ((genome_masks.of[(unsigned char)bytes[p + o0]] & m0) &&
            (genome_masks.of[(unsigned char)bytes[p + o1]] & m1) &&
            (genome_masks.of[(unsigned char)bytes[p + o2]] & m2)) {
            int32_t o = p - chunk_start;
            bits[o >> 6] |= uint64_t(1) << (o & 63);
        }
    }
}

#ifdef BRANTOC_X86

// The low nibbles of the four bases as stored, A C G T; other letters that
// share one (S with C, D with T, W with G) only add filter candidates.
constexpr unsigned char base_nibbles[4] = {'A' & 15, 'C' & 15, 'G' & 15, 'T' & 15};

// The 16-entry shuffle table of one position: entry b is 0xFF when a base
// the mask allows has low nibble b.
inline __m128i nibble_shape(unsigned char mask) {
    alignas(16) unsigned char shape[16] = {0};
    for (int b = 0; b < 4; ++b) {
        if (mask & (1u << b)) shape[base_nibbles[b]] = 0xFF;
    }
    return _mm_load_si128((const __m128i*)shape);
}

// Marks the starts where every filter position of the pattern (up to
// eight, the most selective first) holds a byte whose low nibble is that of
// a base it allows, 32 starts at a time. Where four positions seldom fit,
// the rest are tested only where they do; where they often fit (a common
// four-letter core, say), that branch would be mispredicted too often to
// pay and every position is tested at every start. Which case holds is
// counted afresh over the first stretch of each chunk.
__attribute__((target("avx2"))) void mark_candidates_avx2(const char* bytes,
                                                          const SitePattern* pattern,
                                                          int32_t chunk_start, int32_t chunk_stop,
                                                          int32_t buffer_length, uint64_t* bits) {
    const int32_t count = pattern->filter_count;
    const int32_t* offsets = pattern->filter_offsets;
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i shape[site_filter_max];
    int32_t at_offset[site_filter_max];
    int32_t reach = 0;
    for (int32_t i = 0; i < site_filter_max; ++i) {
        // a pattern with fewer filter positions repeats its last one
        int32_t t = offsets[i < count ? i : count - 1];
        at_offset[i] = t;
        shape[i] = _mm256_broadcastsi128_si256(nibble_shape(pattern->masks[t]));
        if (t > reach) reach = t;
    }
    constexpr int32_t sample_blocks = 256;
    int32_t blocks = 0, passed = 0;
    bool branching = true;
    int32_t p = chunk_start;
    for (; p + 32 <= chunk_stop && p + reach + 32 <= buffer_length; p += 32) {
        const char* at = bytes + p;
        __m256i m = _mm256_set1_epi8(-1);
#pragma GCC unroll 4
        for (int32_t i = 0; i < 4; ++i) {
            __m256i x = _mm256_loadu_si256((const __m256i*)(at + at_offset[i]));
            m = _mm256_and_si256(m, _mm256_shuffle_epi8(shape[i], _mm256_and_si256(x, nibble)));
        }
        if (branching) {
            if (blocks < sample_blocks && ++blocks == sample_blocks) {
                branching = passed * 16 < sample_blocks;
            }
            if (_mm256_testz_si256(m, m)) continue;
            ++passed;
        }
#pragma GCC unroll 4
        for (int32_t i = 4; i < site_filter_max; ++i) {
            __m256i x = _mm256_loadu_si256((const __m256i*)(at + at_offset[i]));
            m = _mm256_and_si256(m, _mm256_shuffle_epi8(shape[i], _mm256_and_si256(x, nibble)));
        }
        if (_mm256_testz_si256(m, m)) continue;
        uint32_t mask = (uint32_t)_mm256_movemask_epi8(m);
        int32_t o = p - chunk_start;
        int shift = o & 63;
        bits[o >> 6] |= (uint64_t)mask << shift;
        if (shift > 32) bits[(o >> 6) + 1] |= (uint64_t)mask >> (64 - shift);
    }
    mark_candidates_portable(bytes, pattern, chunk_start, p, chunk_stop, buffer_length, bits);
}

// Up to eight patterns tested together at up to six positions chosen for the
// group: bit k of shape[i][b & 15] is set when the k-th pattern of the group
// may have byte b at offset[i] (a base its mask there allows has that low
// nibble, or the pattern is shorter). A start where every position fits
// every shape entry is a candidate for that pattern; other letters sharing
// a nibble only add candidates, which the literal test then turns down.
constexpr int32_t group_offsets_max = 6;
constexpr int32_t group_reach_max = 64;  // positions considered for the filter

struct PatternGroup {
    unsigned char shape[group_offsets_max][16];
    int32_t offset[group_offsets_max];
    int32_t offsets;  // positions tested, 1..group_offsets_max
    int32_t reach;    // the largest of them
};

// The positions are picked one by one, each time the one that most lowers
// the share of starts that pass for some pattern if bases were drawn evenly
// (a position allowing b of the four bases passes b / 4 of them); the first
// such position on a tie.
void pattern_group_build(PatternGroup* group, const SitePattern* patterns, int32_t pattern_count,
                         int32_t genome_length) {
    std::memset(group, 0, sizeof *group);
    const SitePattern* members[8];
    int32_t k = 0;
    int32_t longest = 1;
    for (int32_t j = 0; j < pattern_count && k < 8; ++j) {
        const SitePattern* pattern = patterns + j;
        if (pattern->base_count <= 0 || pattern->base_count > genome_length) continue;
        members[k++] = pattern;
        if (pattern->base_count > longest) longest = pattern->base_count;
    }
    if (longest > group_reach_max) longest = group_reach_max;
    double pass[8];
    for (int32_t m = 0; m < k; ++m) pass[m] = 1.0;
    auto passing = [&](int32_t m, int32_t t) {
        return t >= members[m]->base_count ? 1.0 : bases_allowed(members[m]->masks[t]) / 4.0;
    };
    double total = k;
    while (group->offsets < group_offsets_max) {
        int32_t best = -1;
        double best_total = total;
        for (int32_t t = 0; t < longest; ++t) {
            bool taken = false;
            for (int32_t i = 0; i < group->offsets; ++i) taken = taken || group->offset[i] == t;
            if (taken) continue;
            double sum = 0;
            for (int32_t m = 0; m < k; ++m) sum += pass[m] * passing(m, t);
            if (sum < best_total) {
                best_total = sum;
                best = t;
            }
        }
        if (best < 0) break;  // no position narrows the candidates further
        for (int32_t m = 0; m < k; ++m) pass[m] *= passing(m, best);
        total = best_total;
        group->offset[group->offsets++] = best;
    }
    if (group->offsets == 0) group->offset[group->offsets++] = 0;
    for (int32_t i = 0; i < group->offsets; ++i) {
        const int32_t t = group->offset[i];
        if (t > group->reach) group->reach = t;
        for (int32_t m = 0; m < k; ++m) {
            // past its end a pattern fits any byte
            const bool beyond = t >= members[m]->base_count;
            for (int nibble = 0; nibble < 16; ++nibble) {
                bool fits = beyond;
                for (int b = 0; b < 4 && !fits; ++b) {
                    fits = (members[m]->masks[t] & (1u << b)) && base_nibbles[b] == nibble;
                }
                if (fits) group->shape[i][nibble] = (unsigned char)(group->shape[i][nibble] | (1u << m));
            }
        }
    }
}

// One copy per number of positions, so that the position loop is unrolled
// and the shapes stay in registers.
template <int32_t Offsets>
__attribute__((target("avx2"))) void mark_group_offsets_avx2(const char* bytes,
                                                             const PatternGroup* group,
                                                             int32_t chunk_start,
                                                             int32_t chunk_stop,
                                                             int32_t buffer_length,
                                                             uint64_t* bits) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i shape[Offsets];
    int32_t offset[Offsets];
#pragma GCC unroll 8
    for (int32_t i = 0; i < Offsets; ++i) {
        shape[i] = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)group->shape[i]));
        offset[i] = group->offset[i];
    }
    const int32_t reach = group->reach;
    int32_t p = chunk_start;
    for (; p + 32 <= chunk_stop && p + reach + 32 <= buffer_length; p += 32) {
        const char* at = bytes + p;
        __m256i m = _mm256_shuffle_epi8(
            shape[0],
            _mm256_and_si256(_mm256_loadu_si256((const __m256i*)(at + offset[0])), nibble));
        // Every position is tested at every start: a branch on the first few
        // would be mispredicted too often to pay.
#pragma GCC unroll 8
        for (int32_t i = 1; i < Offsets; ++i) {
            __m256i x = _mm256_loadu_si256((const __m256i*)(at + offset[i]));
            m = _mm256_and_si256(m, _mm256_shuffle_epi8(shape[i], _mm256_and_si256(x, nibble)));
        }
        if (_mm256_testz_si256(m, m)) continue;
        uint32_t mask = ~(uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(m, _mm256_setzero_si256()));
        int32_t o = p - chunk_start;
        int shift = o & 63;
        bits[o >> 6] |= (uint64_t)mask << shift;
        if (shift > 32) bits[(o >> 6) + 1] |= (uint64_t)mask >> (64 - shift);
    }
    // The last few starts of the genome: every one is a candidate.
    for (; p < chunk_stop; ++p) {
        int32_t o = p - chunk_start;
        bits[o >> 6] |= uint64_t(1) << (o & 63);
    }
}

void mark_group_candidates_avx2(const char* bytes, const PatternGroup* group,
                                int32_t chunk_start, int32_t chunk_stop, int32_t buffer_length,
                                uint64_t* bits) {
    using Marker = void (*)(const char*, const PatternGroup*, int32_t, int32_t, int32_t,
                            uint64_t*);
    static constexpr Marker markers[group_offsets_max] = {
        mark_group_offsets_avx2<1>, mark_group_offsets_avx2<2>, mark_group_offsets_avx2<3>,
        mark_group_offsets_avx2<4>, mark_group_offsets_avx2<5>, mark_group_offsets_avx2<6>};
    markers[group->offsets - 1](bytes, group, chunk_start, chunk_stop, buffer_length, bits);
}

#else
// Without the vector filter there is no group; the record stands in for it.
struct PatternGroup {};
void pattern_group_build(PatternGroup*, const SitePattern*, int32_t, int32_t) {}
#endif

// Two to eight patterns share one vector filter; one, or many, are
// filtered pattern by pattern.
bool group_usable(VectorLevel level, int32_t usable) {
#ifdef BRANTOC_X86
    return level == vector_avx2 && usable >= 2 && usable <= 8;
#else
    (void)level;
    (void)usable;
    return false;
#endif
}

// Marks in bits (chunk_words words, cleared here) the candidate starts
// start..stop - 1 (at most chunk_size of them) of bytes, which holds '-',
// genome_length letters and a NUL: a superset of the starts where some
// pattern occurs within the letters. group, when not null, was built for
// the patterns and genome_length.
void mark_chunk(const SitePattern* patterns, int32_t pattern_count, const PatternGroup* group,
                VectorLevel level, const char* bytes, int32_t genome_length, int32_t start,
                int32_t stop, uint64_t* bits) {
    const int32_t buffer_length = genome_length + 2;
    std::memset(bits, 0, sizeof(uint64_t) * chunk_words);
#ifdef BRANTOC_X86
    if (group) {
        mark_group_candidates_avx2(bytes, group, start, stop, buffer_length, bits);
        return;
    }
#else
    (void)group;
#endif
    for (int32_t j = 0; j < pattern_count; ++j) {
        const SitePattern* pattern = patterns + j;
        if (pattern->base_count <= 0 || pattern->base_count > genome_length) continue;
        // starts whose occurrence fits within 1..genome_length
        int32_t last_start = genome_length - pattern->base_count + 1;
        int32_t pattern_stop = stop <= last_start ? stop : last_start + 1;
        if (pattern_stop <= start) continue;
#ifdef BRANTOC_X86
        if (level == vector_avx2) {
            mark_candidates_avx2(bytes, pattern, start, pattern_stop, buffer_length, bits);
            continue;
        }
#else
        (void)level;
#endif
        mark_candidates_portable(bytes, pattern, start, start, pattern_stop, buffer_length, bits);
    }
}

// Below this many probes an insertion sort is cheaper than the radix sort's
// count tables (a scaffold of an assembly holds a few probes).
constexpr int32_t insertion_sort_max = 32;

// Sorts keys (centre << 32 | probe index) by centre, stably, in three passes of
// 11 bits; few keys by insertion, in the same order.
void radix_sort_by_centre(uint64_t* keys, uint64_t* scratch, int32_t n) {
    if (n <= insertion_sort_max) {
        for (int32_t i = 1; i < n; ++i) {
            const uint64_t key = keys[i];
            int32_t j = i;
            while (j > 0 && (keys[j - 1] >> 32) > (key >> 32)) {
                keys[j] = keys[j - 1];
                --j;
            }
            keys[j] = key;
        }
        return;
    }
    uint64_t* from = keys;
    uint64_t* to = scratch;
    for (int pass = 0; pass < 3; ++pass) {
        const int shift = 32 + 11 * pass;
        size_t counts[2048];
        std::memset(counts, 0, sizeof counts);
        for (int32_t i = 0; i < n; ++i) ++counts[(from[i] >> shift) & 2047];
        size_t total = 0;
        for (int b = 0; b < 2048; ++b) {
            size_t c = counts[b];
            counts[b] = total;
            total += c;
        }
        for (int32_t i = 0; i < n; ++i) to[counts[(from[i] >> shift) & 2047]++] = from[i];
        uint64_t* swap = from;
        from = to;
        to = swap;
    }
    // three passes leave the result in scratch
    std::memcpy(keys, from, sizeof(uint64_t) * (size_t)n);
}

// Where the sweep stands: the sorted probes settled so far and the left end
// that the last occurrence passed gives.
struct SweepState {
    int32_t settled;
    int32_t placed;     // probes whose centre lies on the sequence
    int32_t left_end;   // first position after the last cut passed, or 0
};

// Settles every probe whose centre lies before start: its right end is
// right_end and its left end the sweep's; the left end takes the centre's
// place in the probe's key.
inline void settle_before(SweepState* state, uint64_t* keys, int32_t start, int32_t right_end,
                          int32_t* fragment_length) {
    while (state->settled < state->placed &&
           (int64_t)(keys[state->settled] >> 32) < (int64_t)start) {
        uint32_t i = (uint32_t)keys[state->settled];
        fragment_length[i] = right_end - state->left_end + 1;
        keys[state->settled] = ((uint64_t)(uint32_t)state->left_end << 32) | i;
        ++state->settled;
    }
}

}  // namespace

void fragment_work_init(FragmentWork* work) {
    std::memset(work, 0, sizeof *work);
}

void fragment_work_free(FragmentWork* work) {
    if (work->patterns) {
        for (int32_t j = 0; j < work->pattern_count; ++j) std::free(work->patterns[j].masks);
        std::free(work->patterns);
    }
    std::free(work->sort_keys);
    std::free(work->sort_scratch);
    std::free(work->chunk_bits);
    fragment_work_init(work);
}

bool parse_site_patterns(FragmentWork* work, const char* const* sites, int32_t site_count) {
    return parse_sites_with(work, sites, site_count, literal_site_masks);
}

bool parse_iupac_site_patterns(FragmentWork* work, const char* const* sites, int32_t site_count) {
    return parse_sites_with(work, sites, site_count, iupac_site_masks);
}

int32_t find_site(const SitePattern* patterns, int32_t pattern_count,
                  const GenomeSequence* genome, int32_t position, int32_t limit, int32_t step) {
    for (int32_t p = position; p != limit; p += step) {
        if (first_pattern_at(patterns, pattern_count, genome->bytes, p) >= 0) return p;
    }
    return limit;
}

int32_t find_cut(const SitePattern* patterns, int32_t pattern_count, const GenomeSequence* genome,
                 int32_t position, int32_t limit, int32_t step) {
    const int32_t p = find_site(patterns, pattern_count, genome, position, limit, step);
    if (p == limit) return limit;
    const int32_t j = first_pattern_at(patterns, pattern_count, genome->bytes, p);
    return step > 0 ? p + patterns[j].cut_offset - 1 : p + patterns[j].cut_offset;
}

int32_t site_occurrences(const SitePattern* patterns, int32_t pattern_count, VectorLevel level,
                         const char* bytes, int32_t letter_count, int32_t stop, uint64_t* bits,
                         int32_t* starts, int32_t* which, SiteFilter* filter) {
    static_assert(sizeof(PatternGroup) <= site_filter_bytes, "the filter's room holds a group");
    int32_t usable = 0;
    for (int32_t j = 0; j < pattern_count; ++j) {
        if (patterns[j].base_count > 0 && patterns[j].base_count <= letter_count) ++usable;
    }
    if (usable == 0 || stop <= 1) return 0;
    // The patterns that fit are those up to a length, so their count names
    // them: the group built for that count serves again.
    PatternGroup* group = reinterpret_cast<PatternGroup*>(filter->group);
    if (filter->usable != usable) {
        filter->usable = usable;
        filter->grouped = group_usable(level, usable);
        group = new (filter->group) PatternGroup;
        if (filter->grouped) pattern_group_build(group, patterns, pattern_count, letter_count);
    }
    mark_chunk(patterns, pattern_count, filter->grouped ? group : nullptr, level, bytes,
               letter_count, 1, stop, bits);
    int32_t found = 0;
    for (int32_t w = 0; w < chunk_words - 1; ++w) {
        uint64_t word = bits[w];
        while (word) {
            const int32_t p = 1 + w * 64 + __builtin_ctzll(word);
            word &= word - 1;
            const int32_t j = first_pattern_at(patterns, pattern_count, bytes, p);
            if (j < 0) continue;
            starts[found] = p;
            which[found++] = j;
        }
    }
    return found;
}

void sort_by_high_word(uint64_t* keys, uint64_t* scratch, int32_t n) {
    radix_sort_by_centre(keys, scratch, n);
}

bool order_probes_by_centre(FragmentWork* work, const ProbeSpans* spans, int32_t genome_length) {
    const int32_t n = spans->probe_count;
    if (n <= 0) return true;
    work->sort_keys = (uint64_t*)std::malloc(sizeof(uint64_t) * (size_t)n);
    if (!work->sort_keys) return false;
    bool sorted = true;
    uint64_t previous = 0;
    for (int32_t i = 0; i < n; ++i) {
        // The sum may leave the 32-bit range; halve it with truncation toward zero.
        int64_t centre = ((int64_t)spans->probe_start[i] + spans->probe_end[i]) / 2;
        uint32_t key = (centre < 0 || centre > genome_length) ? centre_off_sequence
                                                              : (uint32_t)centre;
        uint64_t k = ((uint64_t)key << 32) | (uint32_t)i;
        if (k < previous) sorted = false;
        previous = k;
        work->sort_keys[i] = k;
    }
    if (!sorted) {
        work->sort_scratch = (uint64_t*)std::malloc(sizeof(uint64_t) * (size_t)n);
        if (!work->sort_scratch) return false;
        radix_sort_by_centre(work->sort_keys, work->sort_scratch, n);
        std::free(work->sort_scratch);
        work->sort_scratch = nullptr;
    }
    return true;
}

bool fragment_measures(double* fragment_gc, int32_t* fragment_length, FragmentWork* work,
                       const GcIndex* index, const GenomeSequence* genome, int32_t genome_length,
                       const ProbeSpans* spans) {
    const int32_t n = spans->probe_count;
    if (n <= 0) return true;
    uint64_t* keys = work->sort_keys;
    const SitePattern* patterns = work->patterns;
    const int32_t pattern_count = work->pattern_count;

    SweepState state = {0, n, 0};
    while (state.placed > 0 && (uint32_t)(keys[state.placed - 1] >> 32) == centre_off_sequence) {
        --state.placed;
    }

    int32_t usable = 0;  // patterns that can occur at all
    for (int32_t j = 0; j < pattern_count; ++j) {
        if (patterns[j].base_count > 0 && patterns[j].base_count <= genome_length) ++usable;
    }
    // Two to eight patterns share one vector filter; one, or many, are
    // filtered pattern by pattern.
    PatternGroup group;
    const bool grouped = group_usable(index->level, usable);
    if (grouped) pattern_group_build(&group, patterns, pattern_count, genome_length);
    if (usable > 0 && state.placed > 0) {
        work->chunk_bits = (uint64_t*)std::malloc(sizeof(uint64_t) * chunk_words);
        if (!work->chunk_bits) return false;
        uint64_t* bits = work->chunk_bits;
        const char* bytes = genome->bytes;
        for (int64_t chunk_start = 1; chunk_start <= genome_length && state.settled < state.placed;
             chunk_start += chunk_size) {
            int32_t start = (int32_t)chunk_start;
            int32_t stop = genome_length + 1 - start < chunk_size ? genome_length + 1
                                                                  : start + chunk_size;
            mark_chunk(patterns, pattern_count, grouped ? &group : nullptr, index->level, bytes,
                       genome_length, start, stop, bits);
            for (int32_t w = 0; w < chunk_words - 1 && state.settled < state.placed; ++w) {
                uint64_t word = bits[w];
                while (word) {
                    int32_t p = start + w * 64 + __builtin_ctzll(word);
                    word &= word - 1;
                    int32_t j = first_pattern_at(patterns, pattern_count, bytes, p);
                    if (j < 0) continue;
                    int32_t cut = p + patterns[j].cut_offset;
                    settle_before(&state, keys, p, cut - 1, fragment_length);
                    state.left_end = cut;
                }
            }
        }
    }
    // No occurrence starts right of the remaining centres.
    settle_before(&state, keys, INT32_MAX, genome_length + 1, fragment_length);

    // The fragments' GC, probe by probe in centre order; probes whose centre
    // lies off the sequence have no fragment.
    listed_window_gc(fragment_gc, index, genome, state.placed, keys, fragment_length);
    for (int32_t k = state.placed; k < n; ++k) {
        uint32_t i = (uint32_t)keys[k];
        fragment_length[i] = missing_length;
        fragment_gc[i] = window_gc(index, genome, 1, 0);  // NaN, as for an empty window
        host_progress_check();
    }
    return true;
}
