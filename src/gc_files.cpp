// The text of GC files other tools read: rows of tab-separated fields, each
// column written in the form its tool expects. Formatting a million rows of
// fifteen numbers one R string at a time takes tens of seconds; here it is
// one pass to size the text and one to write it.
//
// Field forms (brantoc.h): integers in decimal digits; doubles rounded to 6
// decimals as R prints them in write.table(): up to 15 significant digits,
// fixed or scientific notation, whichever is narrower (fixed on a tie), e.g.
// 0.68, 0.607843, 1e-04; doubles as "%.3f" prints them. A missing value is
// "NA".
//
// This unit formats one field at a time into a caller's buffer of
// gc_gc_field_room bytes; host_entry.cpp joins the fields of R's columns.
#include "brantoc.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

int put_digits(char* out, uint64_t v) {
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    return n;
}

}  // namespace

int gc_field_integer(char* out, int32_t v, bool missing) {
    if (missing) {
        std::memcpy(out, "NA", 2);
        return 2;
    }
    int n = 0;
    int64_t x = v;
    if (x < 0) {
        out[n++] = '-';
        x = -x;
    }
    return n + put_digits(out + n, (uint64_t)x);
}

// A value rounded to 6 decimals: k millionths, written the way R writes it
// with 15 significant digits (R's choice between fixed and scientific
// notation, with the default scipen of 0).
int gc_field_decimal6(char* out, double v) {
    if (std::isnan(v)) {
        std::memcpy(out, "NA", 2);
        return 2;
    }
    if (!(std::fabs(v) < 1e12)) return std::snprintf(out, gc_field_room, "%.15g", v);
    const int64_t k = std::llround(v * 1e6);
    if (k == 0) {
        out[0] = '0';
        return 1;
    }
    const bool negative = k < 0;
    char digits[24];
    const int length = put_digits(digits, (uint64_t)(negative ? -k : k));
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

int gc_field_fixed3(char* out, double v) {
    if (std::isnan(v)) {
        std::memcpy(out, "NA", 2);
        return 2;
    }
    if (!(std::fabs(v) < 1e40)) return std::snprintf(out, gc_field_room, "%.3e", v);
    return std::snprintf(out, gc_field_room, "%.3f", v);
}
