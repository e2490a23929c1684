// The text of GC files other tools read: rows of tab-separated fields, each
// column written in the form its tool expects. Formatting a million rows of
// fifteen numbers one R string at a time takes tens of seconds; here the
// rows are formatted into a buffer of a few MB that goes to the file each
// time it fills.
//
// Field forms (brantoc.h): integers in decimal digits; numbers of whole
// millionths (values rounded to 6 decimals) as R prints them in
// write.table(): up to 15 significant digits, fixed or scientific notation,
// whichever is narrower (fixed on a tie), e.g. 0.68, 0.607843, 1e-04;
// doubles as "%.3f" prints them. A missing value is "NA".
//
// This unit formats one field at a time into a caller's buffer of
// gc_field_room bytes, and sends the text to its file a buffer at a time
// (TextWriter, gzip-compressed when asked); host_entry.cpp joins the fields
// of R's columns.
#include "brantoc.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "deflate.h"

namespace {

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
inline int put_fraction(char* out, unsigned k) {
    const unsigned high = k / 1000;
    const unsigned low = k % 1000;
    out[0] = '0';
    out[1] = '.';
    std::memcpy(out + 2, digit_triples.digits + 4 * high, 4);
    std::memcpy(out + 5, digit_triples.digits + 4 * low, 4);
    return low ? 5 + digit_triples.kept[low] : 2 + digit_triples.kept[high];
}

}  // namespace

int gc_field_fraction(char* out, double x) {
    int64_t k = 0;
    if (!gc_millionths(x, &k) || k < 1000 || k >= 1000000) return -1;
    return put_fraction(out, (unsigned)k);
}

int gc_field_integer(char* out, int32_t v, bool missing) {
    if (missing) return gc_field_missing(out);
    int n = 0;
    int64_t x = v;
    if (x < 0) {
        out[n++] = '-';
        x = -x;
    }
    return n + put_digits(out + n, (uint64_t)x);
}

// k millionths, written the way R writes the number with 15 significant
// digits (R's choice between fixed and scientific notation, with the
// default scipen of 0).
int gc_field_millionths(char* out, int64_t k) {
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

int gc_field_missing(char* out) {
    std::memcpy(out, "NA", 2);
    return 2;
}

int gc_field_fixed3(char* out, double v) {
    if (std::isnan(v)) return gc_field_missing(out);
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

// ---- the file a GC file's text goes to ----------------------------------------

void text_writer_init(TextWriter* w) {
    std::memset(w, 0, sizeof *w);
}

void text_writer_free(TextWriter* w) {
    if (w->file) std::fclose(w->file);
    gzip_encoder_free(&w->gzip);
    std::free(w->text);
    std::free(w->packed);
    w->file = nullptr;
    w->text = nullptr;
    w->packed = nullptr;
    w->used = 0;
}

bool text_writer_open(TextWriter* w, const char* path, bool gzip) {
    w->text = (char*)std::malloc(text_buffer_size);
    if (gzip) {
        w->packed = (unsigned char*)std::malloc(text_buffer_size);
        w->gzip = gzip_encoder_new(gzip_backend_detect());
    }
    if (!w->text || (gzip && (!w->packed || !w->gzip))) {
        w->status = text_no_memory;
        return false;
    }
    w->file = std::fopen(path, "wb");
    if (!w->file) {
        w->status = text_cannot_open;
        w->os_error = errno;
        return false;
    }
    // Whole buffers go straight to the system: no second copy in stdio's.
    std::setvbuf(w->file, nullptr, _IONBF, 0);
    return true;
}

namespace {

bool write_bytes(TextWriter* w, const void* bytes, size_t n) {
    errno = 0;
    if (n && std::fwrite(bytes, 1, n, w->file) != n) {
        w->status = text_write_failed;
        w->os_error = errno;
        return false;
    }
    return true;
}

// The bytes at data, compressed when the file is gzip; finish closes the
// gzip member after them.
bool send_bytes(TextWriter* w, const char* data, size_t n, bool finish) {
    if (!w->gzip) return write_bytes(w, data, n);
    const unsigned char* in = (const unsigned char*)data;
    size_t left = n;
    for (;;) {
        size_t made = 0;
        const GzipStatus s = gzip_encode(w->gzip, &in, &left, finish, w->packed,
                                         text_buffer_size, &made);
        if (s == gzip_no_memory || s == gzip_damaged) {
            w->status = s == gzip_no_memory ? text_no_memory : text_write_failed;
            return false;
        }
        if (!write_bytes(w, w->packed, made)) return false;
        if (s == gzip_end) return true;
        if (left == 0 && !finish && made < text_buffer_size) return true;
    }
}

}  // namespace

bool text_writer_flush(TextWriter* w) {
    const size_t n = w->used;
    w->used = 0;
    return send_bytes(w, w->text, n, false);
}

bool text_writer_put(TextWriter* w, const char* bytes, size_t n) {
    if (n <= text_buffer_size - w->used) {
        std::memcpy(w->text + w->used, bytes, n);
        w->used += n;
        return true;
    }
    if (!text_writer_flush(w)) return false;
    if (n <= text_buffer_size) {
        std::memcpy(w->text, bytes, n);
        w->used = n;
        return true;
    }
    return send_bytes(w, bytes, n, false);
}

bool text_writer_close(TextWriter* w) {
    const size_t n = w->used;
    w->used = 0;
    if (!send_bytes(w, w->text, n, w->gzip != nullptr)) return false;
    std::FILE* file = w->file;
    w->file = nullptr;
    errno = 0;
    if (std::fclose(file) != 0) {
        w->status = text_write_failed;
        w->os_error = errno;
        return false;
    }
    return true;
}
