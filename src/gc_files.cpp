// The text of GC files other tools read: rows of tab-separated fields, each
// column written in the form its tool expects. Formatting a million rows of
// fifteen numbers one R string at a time takes tens of seconds; here the
// rows are formatted into a buffer of a few MB that goes to the file each
// time it fills.
//
// Field forms (text_output.h): integers in decimal digits; numbers of whole
// millionths (values rounded to 6 decimals) as R prints them in
// write.table(): up to 15 significant digits, fixed or scientific notation,
// whichever is narrower (fixed on a tie), e.g. 0.68, 0.607843, 1e-04;
// doubles as "%.3f" prints them. A missing value is "NA".
//
// This unit formats rows of fields straight into the buffer of a TextWriter,
// which sends the text to its file a buffer at a time (gzip-compressed when
// asked); host_gc_files.cpp hands it R's columns a block of rows at a time. A
// field takes at most gc_field_room bytes, but text, which may be longer.
// The common field, a fraction from 0.001 to 0.999999, is "0." and two
// groups of three digits from a table, less the trailing zeros.
#include "text_output.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int gc_field_room = 320;

int put_millionths(char* out, int64_t k);
int put_missing(char* out);
int put_fixed3(char* out, double v);

// The whole millionths of x, 0 or more, that R's round(x, 6) gives: false
// when x lies within a millionth's millionth of a tie (or outside 0..1e9),
// where the caller rounds as R does.
inline bool gc_millionths(double x, int64_t* k) {
    if (!(x >= 0 && x < 1e9)) return false;
    const double scaled = x * 1e6;  // off by less than 1e-7 of a millionth
    const int64_t whole = (int64_t)scaled;  // the floor: scaled is not negative
    const double part = scaled - (double)whole;
    if (part > 0.499999 && part < 0.500001) return false;
    *k = whole + (part > 0.5 ? 1 : 0);
    return true;
}

// "00".."99", for writing two digits at a time.
struct DigitPairs {
    char pair[200];
};

constexpr DigitPairs make_digit_pairs() {
    DigitPairs t{};
    for (int i = 0; i < 100; ++i) {
        t.pair[2 * i] = (char)('0' + i / 10);
        t.pair[2 * i + 1] = (char)('0' + i % 10);
    }
    return t;
}

constexpr DigitPairs digit_pairs = make_digit_pairs();

// "000".."999", four bytes apart, and how many of the three digits stand
// before the trailing zeros (0 for "000").
struct DigitTriples {
    char digits[4000];
    unsigned char kept[1000];
};

constexpr DigitTriples make_digit_triples() {
    DigitTriples t{};
    for (int i = 0; i < 1000; ++i) {
        t.digits[4 * i] = (char)('0' + i / 100);
        t.digits[4 * i + 1] = (char)('0' + i / 10 % 10);
        t.digits[4 * i + 2] = (char)('0' + i % 10);
        t.kept[i] = (unsigned char)(i == 0 ? 0 : i % 100 == 0 ? 1 : i % 10 == 0 ? 2 : 3);
    }
    return t;
}

constexpr DigitTriples digit_triples = make_digit_triples();

// The decimal digits of v at out; returns how many.
int put_digits(char* out, uint64_t v) {
    char tmp[24];
    int at = 24;
    while (v >= 100) {
        const unsigned d = (unsigned)(v % 100);
        v /= 100;
        at -= 2;
        std::memcpy(tmp + at, digit_pairs.pair + 2 * d, 2);
    }
    if (v >= 10) {
        at -= 2;
        std::memcpy(tmp + at, digit_pairs.pair + 2 * v, 2);
    } else {
        tmp[--at] = (char)('0' + v);
    }
    std::memcpy(out, tmp + at, (size_t)(24 - at));
    return 24 - at;
}

// k millionths from 0.001 to 0.999999: always fixed notation (as narrow as
// the scientific one or narrower), six decimals less the trailing zeros.
// Writes 9 bytes at out; returns the length of the field.
inline int put_fraction(char* out, unsigned k) {
    const unsigned high = k / 1000;
    const unsigned low = k - high * 1000;
    out[0] = '0';
    out[1] = '.';
    std::memcpy(out + 2, digit_triples.digits + 4 * high, 4);
    std::memcpy(out + 5, digit_triples.digits + 4 * low, 4);
    const int high_length = 2 + digit_triples.kept[high];
    const int low_length = 5 + digit_triples.kept[low];
    return low ? low_length : high_length;
}

int put_integer(char* out, int32_t v) {
    if (v == gc_missing_integer) return put_missing(out);
    int n = 0;
    int64_t x = v;
    if (x < 0) {
        out[n++] = '-';
        x = -x;
    }
    return n + put_digits(out + n, (uint64_t)x);
}

// x as round(x, 6) gives it and write.table() prints it, where no fraction
// of 0.001 to 0.999999 is: R's own rounding next to a tie.
int put_decimal6_other(char* out, double x, GcRounding round6) {
    if (std::isnan(x)) return put_missing(out);
    int64_t k = 0;
    if (!gc_millionths(x, &k)) {
        const double rounded = round6(x);
        if (!(std::fabs(rounded) < 1e9)) return std::snprintf(out, gc_field_room, "%.15g", rounded);
        k = std::llround(rounded * 1e6);
    }
    return put_millionths(out, k);
}

// The field of x and its tab at out (16 bytes: "0.", six digits, the
// field being the first n of them, then the tab) when x is a fraction of
// 0.001 to 0.999999 as gc_millionths rounds it, as almost every window's GC
// is; n + 1, or 0 for any other x. No branch: a block of values is done at
// full speed, before the rows are joined.
inline int fraction_slot(char* out, double x) {
    const double scaled = x * 1e6;
    const bool in_range = (scaled >= 999.0) & (scaled < 1000000.0);  // false for NaN
    const double safe = in_range ? scaled : 1000.0;
    const int32_t whole = (int32_t)safe;
    const double part = safe - (double)whole;
    const int32_t rounded = whole + (part > 0.5 ? 1 : 0);
    const bool tie = (part > 0.499999) & (part < 0.500001);
    const bool ok = in_range & !tie & ((uint32_t)(rounded - 1000) < 999000u);
    const int n = put_fraction(out, ok ? (unsigned)rounded : 1000u);
    out[n] = '\t';
    return ok ? n + 1 : 0;
}

// fraction_slot() for count values of x into slots and lengths.
void fraction_slots(const double* x, int32_t count, char (*slots)[16], unsigned char* lengths) {
    for (int32_t i = 0; i < count; ++i) lengths[i] = (unsigned char)fraction_slot(slots[i], x[i]);
}

#ifdef BRANTOC_X86
// The length of a field "0.dddddd" from the bits of its bytes that are '0'
// (bit b for byte b): eight less the run of them at the top.
struct SlotLengths {
    unsigned char length[256];
};

constexpr SlotLengths make_slot_lengths() {
    SlotLengths t{};
    for (int bits = 0; bits < 256; ++bits) {
        int n = 8;
        while (n > 2 && (bits >> (n - 1)) & 1) --n;
        t.length[bits] = (unsigned char)n;
    }
    return t;
}

constexpr SlotLengths slot_lengths = make_slot_lengths();

// Three decimal digits of each v below 1000 (64-bit lanes), as the bytes
// d100, d10, d1 of each lane.
__attribute__((target("avx2"))) inline __m256i three_digits_avx2(__m256i v) {
    const __m256i hundreds = _mm256_srli_epi64(_mm256_mul_epu32(v, _mm256_set1_epi64x(41)), 12);
    const __m256i rest = _mm256_sub_epi64(v, _mm256_mul_epu32(hundreds, _mm256_set1_epi64x(100)));
    const __m256i tens = _mm256_srli_epi64(_mm256_mul_epu32(rest, _mm256_set1_epi64x(103)), 10);
    const __m256i ones = _mm256_sub_epi64(rest, _mm256_mul_epu32(tens, _mm256_set1_epi64x(10)));
    return _mm256_or_si256(hundreds, _mm256_or_si256(_mm256_slli_epi64(tens, 8),
                                                     _mm256_slli_epi64(ones, 16)));
}

// The same four values at a time: the same slots (their first eight bytes
// and the tab) and lengths. x86 is little-endian, so each slot's text is
// made as one 64-bit word.
__attribute__((target("avx2"))) void fraction_slots_avx2(const double* x, int32_t count,
                                                         char (*slots)[16],
                                                         unsigned char* lengths) {
    const __m256d million = _mm256_set1_pd(1e6);
    const __m256d lowest = _mm256_set1_pd(999.0);
    const __m256d thousand = _mm256_set1_pd(1000.0);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d tie_low = _mm256_set1_pd(0.499999);
    const __m256d tie_high = _mm256_set1_pd(0.500001);
    const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const long long zeros = 0x3030303030302E30ll;  // "0.000000"
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d scaled = _mm256_mul_pd(_mm256_loadu_pd(x + i), million);
        const __m256d in_range = _mm256_and_pd(_mm256_cmp_pd(scaled, lowest, _CMP_GE_OQ),
                                               _mm256_cmp_pd(scaled, million, _CMP_LT_OQ));
        const __m256d safe = _mm256_blendv_pd(thousand, scaled, in_range);
        const __m128i whole = _mm256_cvttpd_epi32(safe);
        const __m256d part = _mm256_sub_pd(safe, _mm256_cvtepi32_pd(whole));
        const __m256d up = _mm256_cmp_pd(part, half, _CMP_GT_OQ);
        const __m256d tie = _mm256_and_pd(_mm256_cmp_pd(part, tie_low, _CMP_GT_OQ),
                                          _mm256_cmp_pd(part, tie_high, _CMP_LT_OQ));
        const __m256d good = _mm256_andnot_pd(tie, in_range);
        const __m128i up32 =
            _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(up), even));
        __m128i good32 =
            _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(good), even));
        __m128i k = _mm_sub_epi32(whole, up32);
        good32 = _mm_and_si128(good32, _mm_and_si128(_mm_cmpgt_epi32(k, _mm_set1_epi32(999)),
                                                     _mm_cmplt_epi32(k, _mm_set1_epi32(1000000))));
        k = _mm_blendv_epi8(_mm_set1_epi32(1000), k, good32);
        const int ok = _mm_movemask_ps(_mm_castsi128_ps(good32));
        const __m256i k64 = _mm256_cvtepu32_epi64(k);
        const __m256i high =
            _mm256_srli_epi64(_mm256_mul_epu32(k64, _mm256_set1_epi64x(0x10624DD3)), 38);
        const __m256i low =
            _mm256_sub_epi64(k64, _mm256_mul_epu32(high, _mm256_set1_epi64x(1000)));
        const __m256i words = _mm256_add_epi64(
            _mm256_set1_epi64x(zeros),
            _mm256_or_si256(_mm256_slli_epi64(three_digits_avx2(high), 16),
                            _mm256_slli_epi64(three_digits_avx2(low), 40)));
        const unsigned zero_bytes = (unsigned)_mm256_movemask_epi8(
            _mm256_cmpeq_epi8(words, _mm256_set1_epi8('0')));
        const __m128i first = _mm256_castsi256_si128(words);
        const __m128i second = _mm256_extracti128_si256(words, 1);
        _mm_storel_epi64((__m128i*)slots[i], first);
        _mm_storeh_pd((double*)slots[i + 1], _mm_castsi128_pd(first));
        _mm_storel_epi64((__m128i*)slots[i + 2], second);
        _mm_storeh_pd((double*)slots[i + 3], _mm_castsi128_pd(second));
        for (int j = 0; j < 4; ++j) {
            const int n = slot_lengths.length[(zero_bytes >> (8 * j)) & 0xFF];
            slots[i + j][n] = '\t';
            lengths[i + j] = (unsigned char)((ok >> j) & 1 ? n + 1 : 0);
        }
    }
    fraction_slots(x + i, count - i, slots + i, lengths + i);
}
#endif

// Text rows are checked eight bytes at a time for a tab or a line break.
inline uint64_t load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint32_t load4(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

constexpr uint64_t bytes8(unsigned char b) {
    return 0x0101010101010101ull * b;
}

// Whether any byte of v is a tab, a line feed or a carriage return.
inline bool breaks8(uint64_t v) {
    const uint64_t ones = bytes8(1);
    const uint64_t highs = bytes8(0x80);
    const uint64_t t = v ^ bytes8('\t');
    const uint64_t n = v ^ bytes8('\n');
    const uint64_t r = v ^ bytes8('\r');
    return (((t - ones) & ~t) | ((n - ones) & ~n) | ((r - ones) & ~r)) & highs;
}

inline bool breaks4(uint32_t v) {
    const uint32_t ones = 0x01010101u;
    const uint32_t highs = 0x80808080u;
    const uint32_t t = v ^ 0x09090909u;
    const uint32_t n = v ^ 0x0a0a0a0au;
    const uint32_t r = v ^ 0x0d0d0d0du;
    return (((t - ones) & ~t) | ((n - ones) & ~n) | ((r - ones) & ~r)) & highs;
}

inline bool is_break(char c) {
    return c == '\t' || c == '\n' || c == '\r';
}

// Whether the n bytes at s hold a tab or a line break.
bool text_breaks(const char* s, size_t n) {
    if (n < 8) {
        for (size_t i = 0; i < n; ++i) {
            if (is_break(s[i])) return true;
        }
        return false;
    }
    for (size_t i = 0; i + 8 < n; i += 8) {
        if (breaks8(load8(s + i))) return true;
    }
    return breaks8(load8(s + n - 8));
}

// Copies the n bytes at s (n up to gc_field_room) to out; false when they
// hold a tab or a line break. Writes no byte past out + n.
inline bool put_text(char* out, const char* s, size_t n) {
    if (n >= 8) {
        bool bad = false;
        size_t i = 0;
        for (; i + 8 < n; i += 8) {
            const uint64_t v = load8(s + i);
            bad |= breaks8(v);
            std::memcpy(out + i, &v, 8);
        }
        const uint64_t v = load8(s + n - 8);
        std::memcpy(out + n - 8, &v, 8);
        return !(bad || breaks8(v));
    }
    if (n >= 4) {
        const uint32_t a = load4(s);
        const uint32_t b = load4(s + n - 4);
        std::memcpy(out, &a, 4);
        std::memcpy(out + n - 4, &b, 4);
        return !(breaks4(a) || breaks4(b));
    }
    bool bad = false;
    for (size_t i = 0; i < n; ++i) {
        out[i] = s[i];
        bad |= is_break(s[i]);
    }
    return !bad;
}

// k millionths, written the way R writes the number with 15 significant
// digits (R's choice between fixed and scientific notation, with the
// default scipen of 0).
int put_millionths(char* out, int64_t k) {
    if (k >= 1000 && k < 1000000) return put_fraction(out, (unsigned)k);
    if (k == 0) {
        out[0] = '0';
        return 1;
    }
    const bool negative = k < 0;
    char digits[24];
    const int length = put_digits(digits, negative ? (uint64_t)0 - (uint64_t)k : (uint64_t)k);
    int trailing = 0;
    while (trailing < length - 1 && digits[length - 1 - trailing] == '0') ++trailing;
    const int significant = length - trailing;
    const int exponent = length - 1 - 6;  // of the leading digit
    const int decimals = trailing >= 6 ? 0 : 6 - trailing;
    const int whole = exponent >= 0 ? length - 6 : 1;
    const int fixed_width = (negative ? 1 : 0) + whole + (decimals ? decimals + 1 : 0);
    const int magnitude = exponent < 0 ? -exponent : exponent;
    const int sci_width = (negative ? 1 : 0) + (significant > 1 ? significant + 1 : 1) +
                          (magnitude >= 100 ? 5 : 4);
    int n = 0;
    if (negative) out[n++] = '-';
    if (fixed_width <= sci_width) {
        if (exponent >= 0) {
            std::memcpy(out + n, digits, (size_t)(length - 6));
            n += length - 6;
        } else {
            out[n++] = '0';
        }
        if (decimals) {
            out[n++] = '.';
            // The 6 decimal digits of k, with its leading zeros.
            for (int d = 0; d < decimals; ++d) {
                const int at = length - 6 + d;
                out[n++] = at >= 0 ? digits[at] : '0';
            }
        }
        return n;
    }
    out[n++] = digits[0];
    if (significant > 1) {
        out[n++] = '.';
        std::memcpy(out + n, digits + 1, (size_t)(significant - 1));
        n += significant - 1;
    }
    out[n++] = 'e';
    out[n++] = exponent < 0 ? '-' : '+';
    if (magnitude < 10) out[n++] = '0';
    n += put_digits(out + n, (uint64_t)magnitude);
    return n;
}

int put_missing(char* out) {
    std::memcpy(out, "NA", 2);
    return 2;
}

int put_fixed3(char* out, double v) {
    if (std::isnan(v)) return put_missing(out);
    // Thousandths rounded as printf rounds the exact value, wherever the
    // product lies clear of a tie; printf itself next to one.
    const double magnitude = std::fabs(v);
    if (magnitude < 1e12) {
        const double scaled = magnitude * 1000.0;
        const int64_t whole = (int64_t)scaled;
        const double part = scaled - (double)whole;
        if (!(part > 0.499999 && part < 0.500001)) {
            const int64_t k = whole + (part > 0.5 ? 1 : 0);
            int n = 0;
            if (std::signbit(v)) out[n++] = '-';
            if (k < 100000) {
                // Below 100, as a percentage is: one or two digits from the
                // table of pairs, the point, three decimals from the table of
                // triples (its fourth byte is overwritten by what follows).
                const int whole_part = (int)(k / 1000);
                const int tens = whole_part >= 10 ? 1 : 0;
                std::memcpy(out + n, digit_pairs.pair + 2 * whole_part + 1 - tens, 2);
                n += 1 + tens;
                out[n++] = '.';
                std::memcpy(out + n, digit_triples.digits + 4 * (k - 1000 * whole_part), 4);
                return n + 3;
            }
            n += put_digits(out + n, (uint64_t)(k / 1000));
            const int frac = (int)(k % 1000);
            out[n++] = '.';
            out[n++] = (char)('0' + frac / 100);
            out[n++] = (char)('0' + frac / 10 % 10);
            out[n++] = (char)('0' + frac % 10);
            return n;
        }
    }
    // Infinities print as "inf"; the longest finite value takes 309 digits.
    return std::snprintf(out, gc_field_room, "%.3f", v);
}

}  // namespace

// ---- rows of fields -------------------------------------------------------------

namespace {

// Whether the columns are those of a PennCNV gcmodel: two of text, one of
// integers, one of "%.3f".
bool gcmodel_layout(const GcFieldColumn* columns, int32_t column_count) {
    return column_count == 4 && columns[0].kind == gc_field_text &&
           columns[1].kind == gc_field_text && columns[2].kind == gc_field_integer &&
           columns[3].kind == gc_field_fixed3;
}

// The rows of a gcmodel, with no choice of form per field: the rows written
// (all of them, or up to one whose text is longer than gc_field_room, which
// the general loop takes), or -1 when writing failed or a text field held a
// tab or a line break (*status says which).
int32_t gcmodel_rows(TextWriter* w, const GcFieldColumn* columns, int32_t count, size_t full,
                     GcRowsStatus* status, int32_t* bad_column, int32_t* bad_row) {
    const char* const* names = columns[0].text;
    const int32_t* name_lengths = columns[0].text_length;
    const char* const* chroms = columns[1].text;
    const int32_t* chrom_lengths = columns[1].text_length;
    const int32_t* positions = columns[2].integers;
    const double* values = columns[3].doubles;
    char* const text = w->text;
    size_t used = w->used;
    for (int32_t r = 0; r < count; ++r) {
        if (used > full) {
            w->used = used;
            if (!text_writer_flush(w)) {
                *status = gc_rows_write_failed;
                return -1;
            }
            used = 0;
            host_progress_check();
        }
        const char* fields[2] = {names[r], chroms[r]};
        const size_t lengths[2] = {(size_t)name_lengths[r], (size_t)chrom_lengths[r]};
        if ((fields[0] && lengths[0] > (size_t)gc_field_room) ||
            (fields[1] && lengths[1] > (size_t)gc_field_room)) {
            w->used = used;
            return r;
        }
        for (int32_t c = 0; c < 2; ++c) {
            if (!fields[c]) {
                used += (size_t)put_missing(text + used);
            } else if (put_text(text + used, fields[c], lengths[c])) {
                used += lengths[c];
            } else {
                *status = gc_rows_bad_text;
                *bad_column = c;
                *bad_row = r;
                return -1;
            }
            text[used++] = '\t';
        }
        used += (size_t)put_integer(text + used, positions[r]);
        text[used++] = '\t';
        used += (size_t)put_fixed3(text + used, values[r]);
        text[used++] = '\n';
    }
    w->used = used;
    return count;
}

}  // namespace


GcRowsStatus gc_write_rows(TextWriter* w, const GcFieldColumn* columns, int32_t column_count,
                           int32_t count, GcRounding round6, VectorLevel level,
                           int32_t* bad_column, int32_t* bad_row) {
#ifndef BRANTOC_X86
    (void)level;  // the portable kernel alone here
#endif
    // Room for a row of fields of gc_field_room bytes or less (longer text
    // goes through text_writer_put), each with its tab or newline.
    const size_t row_room = (size_t)column_count * ((size_t)gc_field_room + 1);
    const size_t full = text_buffer_size - row_room;
    int32_t done = 0;
    if (gcmodel_layout(columns, column_count)) {
        GcRowsStatus status = gc_rows_ok;
        done = gcmodel_rows(w, columns, count, full, &status, bad_column, bad_row);
        if (done < 0) return status;
    }
    // The fractions of chunk_rows rows, column by column, then the rows
    // joined from them.
    constexpr int32_t chunk_rows = 32;
    char slots[gc_max_columns][chunk_rows][16];
    unsigned char lengths[gc_max_columns][chunk_rows];
    // The fill of the buffer, kept here and handed back to the writer around
    // its calls (stores of text could otherwise change it).
    char* const text = w->text;
    size_t used = w->used;
    for (int32_t from = done; from < count; from += chunk_rows) {
        const int32_t rows = count - from < chunk_rows ? count - from : chunk_rows;
        for (int32_t c = 0; c < column_count; ++c) {
            if (columns[c].kind != gc_field_decimal6) continue;
            const double* x = columns[c].doubles + from;
#ifdef BRANTOC_X86
            if (level == vector_avx2) {
                fraction_slots_avx2(x, rows, slots[c], lengths[c]);
                continue;
            }
#endif
            fraction_slots(x, rows, slots[c], lengths[c]);
        }
        for (int32_t i = 0; i < rows; ++i) {
            const int32_t r = from + i;
            if (used > full) {
                w->used = used;
                if (!text_writer_flush(w)) return gc_rows_write_failed;
                used = 0;
                host_progress_check();
            }
            for (int32_t c = 0; c < column_count; ++c) {
                const GcFieldColumn& column = columns[c];
                if (column.kind == gc_field_decimal6) {
                    // A run of such columns, as in most of a GC file.
                    for (;;) {
                        const int n = lengths[c][i];
                        if (n) {
                            std::memcpy(text + used, slots[c][i], 16);
                            used += (size_t)n;
                        } else {
                            used += (size_t)put_decimal6_other(text + used, columns[c].doubles[r],
                                                               round6);
                            text[used++] = '\t';
                        }
                        if (c + 1 == column_count || columns[c + 1].kind != gc_field_decimal6) break;
                        ++c;
                    }
                    continue;
                }
                switch (column.kind) {
                    case gc_field_text: {
                        const char* chars = column.text[r];
                        if (!chars) {
                            used += (size_t)put_missing(text + used);
                            break;
                        }
                        const size_t n = (size_t)column.text_length[r];
                        if (n <= (size_t)gc_field_room) {
                            if (!put_text(text + used, chars, n)) {
                                *bad_column = c;
                                *bad_row = r;
                                return gc_rows_bad_text;
                            }
                            used += n;
                            break;
                        }
                        if (text_breaks(chars, n)) {
                            *bad_column = c;
                            *bad_row = r;
                            return gc_rows_bad_text;
                        }
                        w->used = used;
                        if (!text_writer_put(w, chars, n)) return gc_rows_write_failed;
                        if (w->used > full && !text_writer_flush(w)) return gc_rows_write_failed;
                        used = w->used;
                        break;
                    }
                    case gc_field_integer:
                        used += (size_t)put_integer(text + used, column.integers[r]);
                        break;
                    default:
                        used += (size_t)put_fixed3(text + used, column.doubles[r]);
                        break;
                }
                text[used++] = '\t';
            }
            text[used - 1] = '\n';
        }
    }
    w->used = used;
    return gc_rows_ok;
}
