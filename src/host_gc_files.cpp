// The R glue of GC files: R_write_gc_file (.Call), which writes the rows of
// R's columns through the text writer, and the checks of a GC file's names:
// R_gc_file_names and R_chrom_groups (.Call); and R_known_rows (.Call), the
// rows a GC file keeps.
#include "host.h"
#include "keys.h"
#include "text_output.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// R's round(x, digits) (Rmath's fround), declared here rather than through
// Rmath.h, whose short macros (beta, gamma, ...) would rename names of this
// unit.
extern "C" double Rf_fround(double x, double digits);

namespace {

// A column of R_write_gc_file as R holds it.
struct SourceColumn {
    int kind;      // GcFieldKind
    bool through;  // read through the rows picked, else in order
    const SEXP* strings;
    const int* integers;
    const double* doubles;
};

struct GcFileCall {
    const char* path;
    bool gzip;
    const char* header;
    size_t header_length;
    const SourceColumn* columns;
    int32_t column_count;
    const int* pick;   // 1-based rows to write, or null for every row in order
    R_xlen_t rows;
    GcFieldColumn* block;  // the columns' fields of the rows at hand, in order
    void* gathered;        // gather_rows elements of 8 bytes per column (R_alloc)
    SEXP* asked[2];        // text columns' strings of this block and the next (R_alloc)
    const char** chars;    // gather_rows text fields per text column (R_alloc)
    int32_t* lengths;
    ptrdiff_t chars_offset;  // of a string's bytes from its address
    VectorLevel level;
    TextWriter writer;
    int32_t bad_field;  // 1-based, with bad_row: a string holding a tab or a line break
    R_xlen_t bad_row;
};

void release_gc_file(void* data) {
    text_writer_free(&((GcFileCall*)data)->writer);
}

double round_decimal6(double x) {
    return Rf_fround(x, 6.0);
}

// Rows are written gather_rows at a time: each column's elements of those
// rows are first copied out in the order written (rows picked in another
// order than the columns' are then read with many loads in flight, not one
// at a time), the strings' bytes and lengths looked up, then the rows
// formatted from the copies. The strings of the next block are asked for
// while a block is formatted: a million probe names lie over some 64 MB.
constexpr R_xlen_t gather_rows = 256;

// The text columns' strings of the rows from `from` into asked[half], and
// their memory asked for (the header and a string's first bytes; strings
// repeating the one before, as chromosomes do, once).
void ask_block(GcFileCall* call, R_xlen_t from, int32_t count, int half) {
    SEXP* to = call->asked[half];
    for (int32_t c = 0; c < call->column_count; ++c) {
        const SourceColumn& column = call->columns[c];
        if (column.kind != gc_field_text) continue;
        const int* pick = column.through ? call->pick + from : nullptr;
        const SEXP* strings = column.strings;
        if (pick) {
            for (int32_t r = 0; r < count; ++r) to[r] = strings[pick[r] - 1];
        } else {
            for (int32_t r = 0; r < count; ++r) to[r] = strings[from + r];
        }
        SEXP last = nullptr;
        for (int32_t r = 0; r < count; ++r) {
            const SEXP s = to[r];
            if (s == last) continue;
            last = s;
            __builtin_prefetch(s);
            __builtin_prefetch((const char*)s + call->chars_offset + 15);
        }
        to += gather_rows;
    }
}

void gather_block(GcFileCall* call, R_xlen_t from, int32_t count, int half) {
    int32_t text_columns = 0;
    for (int32_t c = 0; c < call->column_count; ++c) {
        const SourceColumn& column = call->columns[c];
        GcFieldColumn& block = call->block[c];
        block.kind = column.kind;
        const int* pick = column.through ? call->pick + from : nullptr;
        char* room = (char*)call->gathered + (size_t)c * (size_t)gather_rows * 8;
        if (column.kind == gc_field_text) {
            const SEXP* strings = call->asked[half] + (size_t)text_columns * (size_t)gather_rows;
            const char** chars = call->chars + (size_t)text_columns * (size_t)gather_rows;
            int32_t* lengths = call->lengths + (size_t)text_columns * (size_t)gather_rows;
            SEXP last = nullptr;
            const char* last_chars = nullptr;
            int32_t last_length = 0;
            for (int32_t r = 0; r < count; ++r) {
                const SEXP s = strings[r];
                if (s != last) {
                    last = s;
                    last_chars = s == NA_STRING ? nullptr : CHAR(s);
                    last_length = s == NA_STRING ? 0 : LENGTH(s);
                }
                chars[r] = last_chars;
                lengths[r] = last_length;
            }
            block.text = chars;
            block.text_length = lengths;
            ++text_columns;
        } else if (column.integers) {
            if (pick) {
                int* to = (int*)room;
                for (int32_t r = 0; r < count; ++r) to[r] = column.integers[pick[r] - 1];
                block.integers = to;
            } else {
                block.integers = column.integers + from;
            }
        } else if (pick) {
            double* to = (double*)room;
            for (int32_t r = 0; r < count; ++r) to[r] = column.doubles[pick[r] - 1];
            block.doubles = to;
        } else {
            block.doubles = column.doubles + from;
        }
    }
}

void run_gc_file(void* data) {
    GcFileCall* call = (GcFileCall*)data;
    TextWriter* w = &call->writer;
    if (!text_writer_open(w, call->path, call->gzip ? gc_file_gzip_level : 0) ||
        !text_writer_put(w, call->header, call->header_length)) {
        return;
    }
    int half = 0;
    if (call->rows) ask_block(call, 0, (int32_t)std::min(gather_rows, call->rows), half);
    for (R_xlen_t from = 0; from < call->rows; from += gather_rows) {
        const int32_t count = (int32_t)std::min(gather_rows, call->rows - from);
        const R_xlen_t next = from + gather_rows;
        if (next < call->rows) {
            ask_block(call, next, (int32_t)std::min(gather_rows, call->rows - next), 1 - half);
        }
        gather_block(call, from, count, half);
        half = 1 - half;
        int32_t bad_column = 0;
        int32_t bad_row = 0;
        const GcRowsStatus status = gc_write_rows(w, call->block, call->column_count, count,
                                                  round_decimal6, call->level, &bad_column,
                                                  &bad_row);
        if (status == gc_rows_bad_text) {
            call->bad_field = bad_column + 1;
            call->bad_row = from + bad_row + 1;
        }
        if (status != gc_rows_ok) return;
    }
    text_writer_close(w);
}

}  // namespace

// Writes a GC file: the header (one string, written as it stands), then
// the rows. columns is a list of vectors, kinds one integer per column
// (GcFieldKind), rows NULL for every element in order (the columns of one
// length) or the 1-based elements to write, in the order to write them;
// through says which columns are read through rows (NULL: all; the others
// are in the order written, as long as rows). Each row's fields are joined
// by tabs and the row ended by a newline. gzip (TRUE or FALSE) makes the
// file one gzip member. The caller writes to a name of its own and removes
// the file after an error or an interrupt; the file is closed by then
// however the call ended.
SEXP R_write_gc_file(SEXP path, SEXP header, SEXP columns, SEXP kinds, SEXP rows_wanted,
                     SEXP through, SEXP gzip) {
    if (!is_string(path)) Rf_error("'path' must be one file path");
    if (!is_string(header)) Rf_error("'header' must be one string");
    if (TYPEOF(gzip) != LGLSXP || XLENGTH(gzip) != 1 || LOGICAL(gzip)[0] == NA_LOGICAL) {
        Rf_error("'gzip' must be TRUE or FALSE");
    }
    if (TYPEOF(columns) != VECSXP || TYPEOF(kinds) != INTSXP ||
        XLENGTH(columns) != XLENGTH(kinds) || XLENGTH(columns) == 0 ||
        XLENGTH(columns) > gc_max_columns) {
        Rf_error("'columns' must be a list of vectors and 'kinds' one integer for each");
    }
    const int32_t column_count = (int32_t)XLENGTH(columns);
    const bool picked = !Rf_isNull(rows_wanted);
    if (picked && TYPEOF(rows_wanted) != INTSXP) Rf_error("'rows' must be NULL or integer");
    if (!Rf_isNull(through) &&
        (!picked || TYPEOF(through) != LGLSXP || XLENGTH(through) != column_count)) {
        Rf_error("'through' must be NULL or, with rows, one TRUE or FALSE for each column");
    }
    const int* through_flags = Rf_isNull(through) ? nullptr : LOGICAL(through);
    // The length of the columns read through rows, and of the others.
    R_xlen_t length = -1;
    for (int32_t c = 0; c < column_count && length < 0; ++c) {
        if (!through_flags || through_flags[c] == TRUE) length = XLENGTH(VECTOR_ELT(columns, c));
    }
    const R_xlen_t rows = picked ? XLENGTH(rows_wanted) : length;
    if (length < 0) length = rows;
    const int* pick = picked ? INTEGER(rows_wanted) : nullptr;
    for (R_xlen_t r = 0; r < rows && picked; ++r) {
        if (pick[r] == NA_INTEGER || pick[r] < 1 || pick[r] > length) {
            Rf_error("'rows' must hold elements of the columns");
        }
    }
    SourceColumn* column = (SourceColumn*)R_alloc((size_t)column_count, sizeof(SourceColumn));
    int32_t text_columns = 0;
    for (int32_t c = 0; c < column_count; ++c) {
        SEXP v = VECTOR_ELT(columns, c);
        const int kind = INTEGER(kinds)[c];
        const bool column_through = picked && (!through_flags || through_flags[c] == TRUE);
        const SEXPTYPE want = kind == gc_field_text      ? STRSXP
                              : kind == gc_field_integer ? INTSXP
                              : (kind == gc_field_decimal6 || kind == gc_field_fixed3) ? REALSXP
                                                                                      : NILSXP;
        if (want == NILSXP || (SEXPTYPE)TYPEOF(v) != want ||
            XLENGTH(v) != (column_through ? length : rows)) {
            Rf_error("column %d of the GC file is not a vector of its kind and length", (int)c + 1);
        }
        column[c] = SourceColumn{kind, column_through,
                                 want == STRSXP ? STRING_PTR_RO(v) : nullptr,
                                 want == INTSXP ? INTEGER(v) : nullptr,
                                 want == REALSXP ? REAL(v) : nullptr};
        if (want == STRSXP) ++text_columns;
    }

    GcFileCall call;
    std::memset(&call, 0, sizeof call);
    call.path = Rf_translateChar(STRING_ELT(path, 0));
    call.gzip = LOGICAL(gzip)[0] == TRUE;
    call.header = CHAR(STRING_ELT(header, 0));
    call.header_length = (size_t)XLENGTH(STRING_ELT(header, 0));
    call.columns = column;
    call.column_count = column_count;
    call.pick = pick;
    call.rows = rows;
    call.block = (GcFieldColumn*)R_alloc((size_t)column_count, sizeof(GcFieldColumn));
    call.gathered = (void*)R_alloc((size_t)column_count * (size_t)gather_rows, 8);
    const size_t text_fields = (size_t)std::max(text_columns, 1) * (size_t)gather_rows;
    for (int half = 0; half < 2; ++half) {
        call.asked[half] = (SEXP*)R_alloc(text_fields, sizeof(SEXP));
    }
    call.chars_offset = CHAR(R_BlankString) - (const char*)R_BlankString;
    call.level = vector_level_detect();
    call.chars = (const char**)R_alloc(text_fields, sizeof(const char*));
    call.lengths = (int32_t*)R_alloc(text_fields, sizeof(int32_t));
    text_writer_init(&call.writer);

    protected_run(run_gc_file, release_gc_file, &call);

    // The file is closed by now.
    if (call.bad_field) {
        Rf_error("field %d of row %.0f holds a tab or a line break", (int)call.bad_field,
                 (double)call.bad_row);
    }
    switch (call.writer.status) {
        case text_ok:
            break;
        case text_no_memory:
            Rf_error("cannot allocate memory for the GC file");
        case text_cannot_open:
        case text_write_failed: {
            const char* what = call.writer.status == text_cannot_open ? "open" : "write";
            if (call.writer.os_error) {
                Rf_error("cannot %s the file: %s", what, strerror(call.writer.os_error));
            }
            Rf_error("cannot %s the file", what);
        }
    }
    return R_NilValue;
}

namespace {

// Whether strings of these encodings are one string exactly where they are
// one address: R's cache keeps one string per bytes and encoding, so it
// holds when every string has the same encoding (ASCII strings are native).
struct EncodingCheck {
    bool any;
    cetype_t encoding;
    bool mixed;
};

void note_encoding(EncodingCheck* check, SEXP s) {
    const cetype_t e = Rf_getCharCE(s);
    if (e == CE_BYTES || (check->any && e != check->encoding)) check->mixed = true;
    check->any = true;
    check->encoding = e;
}

}  // namespace

// The checks of a GC file's probe names (a character vector): integer
// c(0, 0, 0) when they are sound, c(1, i, 0) when name i is missing or
// empty (the first such), c(2, j, i) when name j repeats name i (the first
// such j); NULL when the names' encodings leave it to R to compare them.
SEXP R_gc_file_names(SEXP names) {
    if (TYPEOF(names) != STRSXP) Rf_error("'names' must be a character vector");
    const R_xlen_t n = XLENGTH(names);
    const SEXP* strings = STRING_PTR_RO(names);
    SEXP result = PROTECT(Rf_allocVector(INTSXP, 3));
    int* out = INTEGER(result);
    out[0] = out[1] = out[2] = 0;
    EncodingCheck check = {false, CE_NATIVE, false};
    // The strings lie anywhere in memory: the one 64 on is asked for ahead.
    constexpr R_xlen_t ahead = 64;
    for (R_xlen_t i = 0; i < n; ++i) {
        if (i + ahead < n) __builtin_prefetch(strings[i + ahead]);
        const SEXP s = strings[i];
        if (s == NA_STRING || LENGTH(s) == 0) {
            out[0] = 1;
            out[1] = (int)(i + 1);
            UNPROTECT(1);
            return result;
        }
        note_encoding(&check, s);
    }
    if (check.mixed) {
        UNPROTECT(1);
        return R_NilValue;
    }
    int64_t repeat = -1;
    int64_t first = -1;
    if (first_repeated_key((const void* const*)strings, (int64_t)n, &repeat, &first) != key_ok) {
        Rf_error("cannot allocate memory to compare the probe names");
    }
    if (repeat >= 0) {
        out[0] = 2;
        out[1] = (int)(repeat + 1);
        out[2] = (int)(first + 1);
    }
    UNPROTECT(1);
    return result;
}

// The rows of chromosome names (a character vector) grouped by name, in the
// order the names first appear and in input order within each: NULL when
// the rows are grouped already, the 1-based rows otherwise; NA when the
// names' encodings leave it to R to compare them.
SEXP R_chrom_groups(SEXP chrom) {
    if (TYPEOF(chrom) != STRSXP) Rf_error("'chrom' must be a character vector");
    const R_xlen_t n = XLENGTH(chrom);
    if (n >= INT32_MAX) Rf_error("'chrom' is too long");
    const SEXP* strings = STRING_PTR_RO(chrom);
    int32_t* group = (int32_t*)R_alloc((size_t)n + 1, sizeof(int32_t));
    int32_t groups = 0;
    bool contiguous = true;
    if (group_keys((const void* const*)strings, (int64_t)n, group, &groups, &contiguous) != key_ok) {
        Rf_error("cannot allocate memory to group the probes by chromosome");
    }
    EncodingCheck check = {false, CE_NATIVE, false};
    int32_t seen = 0;
    for (R_xlen_t i = 0; i < n && seen < groups; ++i) {
        if (group[i] == seen) {
            note_encoding(&check, strings[i]);
            ++seen;
        }
    }
    if (check.mixed) return Rf_ScalarLogical(NA_LOGICAL);
    if (contiguous) return R_NilValue;
    // A counting sort: each group's rows start where the groups before end.
    R_xlen_t* start = (R_xlen_t*)R_alloc((size_t)groups + 1, sizeof(R_xlen_t));
    for (int32_t g = 0; g <= groups; ++g) start[g] = 0;
    for (R_xlen_t i = 0; i < n; ++i) ++start[group[i] + 1];
    for (int32_t g = 0; g < groups; ++g) start[g + 1] += start[g];
    SEXP rows = PROTECT(Rf_allocVector(INTSXP, n));
    int* out = INTEGER(rows);
    for (R_xlen_t i = 0; i < n; ++i) out[start[group[i]]++] = (int)(i + 1);
    UNPROTECT(1);
    return rows;
}

// The 1-based elements of a double vector that are not NA or NaN, in order
// (which(!is.na(x)), without R's two vectors of flags for a million
// values); NULL when every element is.
SEXP R_known_rows(SEXP x) {
    if (TYPEOF(x) != REALSXP) Rf_error("'x' must be a double vector");
    const R_xlen_t n = XLENGTH(x);
    if (n >= INT32_MAX) Rf_error("'x' is too long");
    const double* v = REAL(x);
    R_xlen_t known = 0;
    for (R_xlen_t i = 0; i < n; ++i) known += !std::isnan(v[i]);
    if (known == n) return R_NilValue;
    SEXP rows = PROTECT(Rf_allocVector(INTSXP, known));
    int* out = INTEGER(rows);
    R_xlen_t k = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
        if (!std::isnan(v[i])) out[k++] = (int)(i + 1);
    }
    UNPROTECT(1);
    return rows;
}
