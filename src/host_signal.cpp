// The R glue of signal files (.Call): reading one whole (R_signal_read),
// scanning its rows (R_signal_scan), writing it with new log R ratios
// (R_signal_write), and the text of signal values (R_format_signal).
#include "host.h"
#include "text_output.h"

#include <cctype>
#include <cmath>
#include <cstring>

// .Call entry: the values of a double vector as signal-file text ("%.15g"),
// a character vector of the same length; the package writes signal files
// natively, so this is the tests' handle on the number format. Nothing is held across the
// allocations and progress checks, which may not return.
SEXP R_format_signal(SEXP values) {
    if (TYPEOF(values) != REALSXP) Rf_error("'values' must be a double vector");
    R_xlen_t n = XLENGTH(values);
    SEXP text = PROTECT(Rf_allocVector(STRSXP, n));
    const double* x = REAL(values);
    char buffer[32];
    for (R_xlen_t i = 0; i < n; ++i) {
        if ((i & 0xffff) == 0xffff) host_progress_check();
        std::size_t length = format_signal_value(x[i], buffer, sizeof buffer);
        SET_STRING_ELT(text, i, Rf_mkCharLenCE(buffer, static_cast<int>(length), CE_NATIVE));
    }
    UNPROTECT(1);
    return text;
}

namespace {

struct SignalReadCall {
    const char* path;
    SignalBytes bytes;
    SignalReadStatus status;
    int os_error;
    SEXP result;  // protected by the caller
};

void release_signal_read(void* data) {
    signal_bytes_free(&((SignalReadCall*)data)->bytes);
}

// The file's bytes go to a raw vector, element 1 of the result.
unsigned char* place_signal_bytes(void* data, int64_t size) {
    SignalReadCall* call = (SignalReadCall*)data;
    SEXP raw = Rf_allocVector(RAWSXP, (R_xlen_t)size);
    SET_VECTOR_ELT(call->result, 0, raw);
    return RAW(raw);
}

void run_signal_read(void* data) {
    SignalReadCall* call = (SignalReadCall*)data;
    call->bytes.place = place_signal_bytes;
    call->bytes.place_data = call;
    call->status = signal_read_file(call->path, &call->bytes, &call->os_error);
    if (call->status != signal_read_ok) return;
    const SignalBytes* b = &call->bytes;
    const void* newline = b->size ? std::memchr(b->text, '\n', (size_t)b->size) : nullptr;
    SET_VECTOR_ELT(call->result, 1, Rf_ScalarLogical(b->gzip));
    SET_VECTOR_ELT(call->result, 2,
                   Rf_ScalarReal(newline ? (double)((const unsigned char*)newline - b->text)
                                         : -1.0));
}

// A field as as.double() reads a string: R's own number parser, blanks
// around the number allowed, NA for anything else.
bool is_blank(const char* s) {
    for (; *s; ++s) {
        if (!std::isspace((unsigned char)*s)) return false;
    }
    return true;
}

double signal_number(const char* text, size_t length) {
    char room[64];
    char* s = room;
    if (length >= sizeof room) s = R_alloc(length + 1, 1);
    std::memcpy(s, text, length);
    s[length] = '\0';
    if (is_blank(s)) return NA_REAL;
    char* end = nullptr;
    const double value = R_strtod(s, &end);
    return is_blank(end) ? value : NA_REAL;
}

struct SignalScanCall {
    SignalScan scan;
    SignalWork work;
};

void release_signal_scan(void* data) {
    signal_work_free(&((SignalScanCall*)data)->work);
}

void run_signal_scan(void* data) {
    SignalScanCall* call = (SignalScanCall*)data;
    signal_scan_rows(&call->scan, &call->work);
}

struct SignalWriteCall {
    const char* path;
    bool gzip;
    const unsigned char* bytes;
    int64_t size;
    int64_t body;
    int32_t lrr_column;
    const int32_t* rows;
    const double* values;
    int64_t count;
    TextWriter out;
    bool opened;
    bool ok;
};

void release_signal_write(void* data) {
    text_writer_free(&((SignalWriteCall*)data)->out);
}

void run_signal_write(void* data) {
    SignalWriteCall* call = (SignalWriteCall*)data;
    TextWriter* out = &call->out;
    call->opened = text_writer_open(out, call->path, call->gzip ? signal_file_gzip_level : 0);
    call->ok = call->opened &&
               signal_write_rows(call->bytes, call->size, call->body, call->lrr_column, call->rows,
                                 call->values, call->count, out) &&
               text_writer_close(out);
}

bool is_count(SEXP x, double limit) {
    return TYPEOF(x) == REALSXP && XLENGTH(x) == 1 && REAL(x)[0] >= 0 && REAL(x)[0] <= limit &&
           REAL(x)[0] == std::floor(REAL(x)[0]);
}

}  // namespace

// .Call entry: the bytes of the signal file `path`, plain or gzip:
// list(bytes (raw), gzip (logical), header_end: the offset of the first
// newline, -1 for none). A file that cannot be read is an error naming why.
SEXP R_signal_read(SEXP path) {
    if (!is_string(path)) Rf_error("'path' must be one file path");
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
    SignalReadCall call;
    std::memset(&call, 0, sizeof call);
    call.path = Rf_translateChar(STRING_ELT(path, 0));
    signal_bytes_init(&call.bytes);
    call.result = result;
    protected_run(run_signal_read, release_signal_read, &call);
    // Everything the call took is released by now.
    switch (call.status) {
        case signal_read_ok:
            break;
        case signal_read_cannot_open:
        case signal_read_failed:
            Rf_error("cannot be read: %s", call.os_error ? strerror(call.os_error) : "read failed");
        case signal_read_not_regular:
            Rf_error("cannot be read: not a regular file");
        case signal_read_damaged:
            Rf_error("cannot be read: its gzip data are damaged or cut short");
        case signal_read_changed:
            Rf_error("cannot be read: it changed while it was read");
        case signal_read_no_memory:
            Rf_error("cannot be read: not enough memory");
    }
    UNPROTECT(1);
    return result;
}

// .Call entry: the rows of a signal file's bytes from offset body on, with
// width fields each, the names in column name_column and the log R ratios
// in lrr_column (1-based), matched to the character vector names. Returns
// list(at, lrr, failure, line, other_line, fields, name): at is the 1-based
// name of each row (NA for none), lrr its value as as.double() reads it;
// failure 0 when every row was read, 1 for a row of another width (line,
// fields), 2 for a name on two rows (name, lines other_line and line).
SEXP R_signal_scan(SEXP bytes, SEXP body, SEXP width, SEXP name_column, SEXP lrr_column,
                   SEXP names) {
    if (TYPEOF(bytes) != RAWSXP) Rf_error("'bytes' must be a raw vector");
    if (!is_count(body, (double)XLENGTH(bytes))) Rf_error("'body' must be an offset in 'bytes'");
    if (TYPEOF(width) != INTSXP || XLENGTH(width) != 1 || INTEGER(width)[0] < 1) {
        Rf_error("'width' must be one positive integer");
    }
    const int w = INTEGER(width)[0];
    if (TYPEOF(name_column) != INTSXP || XLENGTH(name_column) != 1 || TYPEOF(lrr_column) != INTSXP ||
        XLENGTH(lrr_column) != 1 || INTEGER(name_column)[0] < 1 || INTEGER(name_column)[0] > w ||
        INTEGER(lrr_column)[0] < 1 || INTEGER(lrr_column)[0] > w) {
        Rf_error("'name_column' and 'lrr_column' must be columns 1 to 'width'");
    }
    if (TYPEOF(names) != STRSXP || XLENGTH(names) >= INT32_MAX) {
        Rf_error("'names' must be a character vector");
    }
    const unsigned char* data = RAW(bytes);
    const int64_t size = XLENGTH(bytes);
    const int64_t from = (int64_t)REAL(body)[0];
    const int64_t rows = signal_row_count(data, size, from);
    if (rows >= INT32_MAX) Rf_error("the file has more rows than a vector may hold");
    const int32_t name_count = (int32_t)XLENGTH(names);
    const char** text = (const char**)R_alloc((size_t)name_count + 1, sizeof(char*));
    int32_t* length = (int32_t*)R_alloc((size_t)name_count + 1, sizeof(int32_t));
    for (int32_t k = 0; k < name_count; ++k) {
        SEXP s = STRING_ELT(names, k);
        text[k] = s == NA_STRING ? nullptr : CHAR(s);
        length[k] = s == NA_STRING ? 0 : (int32_t)LENGTH(s);
    }
    const char* result_names[7] = {"at", "lrr", "failure", "line", "other_line", "fields", "name"};
    SEXP result = PROTECT(named_list(7, result_names));
    SET_VECTOR_ELT(result, 0, Rf_allocVector(INTSXP, (R_xlen_t)rows));
    SET_VECTOR_ELT(result, 1, Rf_allocVector(REALSXP, (R_xlen_t)rows));

    SignalScanCall call;
    std::memset(&call, 0, sizeof call);
    SignalScan* s = &call.scan;
    s->bytes = data;
    s->size = size;
    s->body = from;
    s->width = w;
    s->name_column = INTEGER(name_column)[0] - 1;
    s->lrr_column = INTEGER(lrr_column)[0] - 1;
    s->rows = rows;
    s->name_count = name_count;
    s->name_text = text;
    s->name_length = length;
    s->number = signal_number;
    s->no_match = NA_INTEGER;
    s->at = INTEGER(VECTOR_ELT(result, 0));
    s->lrr = REAL(VECTOR_ELT(result, 1));
    signal_work_init(&call.work);
    protected_run(run_signal_scan, release_signal_scan, &call);
    // Everything the call took is released by now.
    if (s->failure == signal_no_memory) Rf_error("cannot allocate memory for the rows");
    SET_VECTOR_ELT(result, 2, Rf_ScalarInteger((int)s->failure));
    SET_VECTOR_ELT(result, 3, Rf_ScalarReal((double)s->line));
    SET_VECTOR_ELT(result, 4, Rf_ScalarReal((double)s->other_line));
    SET_VECTOR_ELT(result, 5, Rf_ScalarInteger(s->fields));
    SET_VECTOR_ELT(result, 6, Rf_ScalarString(
        Rf_mkCharLenCE((const char*)data + s->name_from, s->name_bytes, CE_NATIVE)));
    UNPROTECT(1);
    return result;
}

// .Call entry: writes `bytes` to the file `path` (gzip-compressed when gzip
// is TRUE) with the field lrr_column (1-based) of the rows `rows` (1-based,
// rising; rows counted from offset body) replaced by the "%.15g" text of
// `values`. TRUE, or an error when the file cannot be written.
SEXP R_signal_write(SEXP bytes, SEXP body, SEXP lrr_column, SEXP rows, SEXP values, SEXP path,
                    SEXP gzip) {
    if (TYPEOF(bytes) != RAWSXP) Rf_error("'bytes' must be a raw vector");
    if (!is_count(body, (double)XLENGTH(bytes))) Rf_error("'body' must be an offset in 'bytes'");
    if (TYPEOF(lrr_column) != INTSXP || XLENGTH(lrr_column) != 1 || INTEGER(lrr_column)[0] < 1) {
        Rf_error("'lrr_column' must be one positive integer");
    }
    if (TYPEOF(rows) != INTSXP || TYPEOF(values) != REALSXP || XLENGTH(rows) != XLENGTH(values)) {
        Rf_error("'rows' and 'values' must be integer and double vectors of one length");
    }
    const R_xlen_t count = XLENGTH(rows);
    const int* r = INTEGER(rows);
    int32_t* rows0 = (int32_t*)R_alloc((size_t)count + 1, sizeof(int32_t));
    for (R_xlen_t k = 0; k < count; ++k) {
        if (r[k] == NA_INTEGER || r[k] < 1 || (k && r[k] <= r[k - 1])) {
            Rf_error("'rows' must rise from 1");
        }
        rows0[k] = r[k] - 1;
    }
    if (!is_string(path)) Rf_error("'path' must be one file path");
    if (TYPEOF(gzip) != LGLSXP || XLENGTH(gzip) != 1 || LOGICAL(gzip)[0] == NA_LOGICAL) {
        Rf_error("'gzip' must be TRUE or FALSE");
    }
    SignalWriteCall call;
    std::memset(&call, 0, sizeof call);
    call.path = Rf_translateChar(STRING_ELT(path, 0));
    call.gzip = LOGICAL(gzip)[0] == TRUE;
    call.bytes = RAW(bytes);
    call.size = XLENGTH(bytes);
    call.body = (int64_t)REAL(body)[0];
    call.lrr_column = INTEGER(lrr_column)[0] - 1;
    call.rows = rows0;
    call.values = REAL(values);
    call.count = count;
    text_writer_init(&call.out);
    protected_run(run_signal_write, release_signal_write, &call);
    // Everything the call took is released by now.
    const int os_error = call.out.os_error;
    if (!call.opened) {
        Rf_error("cannot open '%s' for writing: %s", call.path,
                 os_error ? strerror(os_error) : "the open failed");
    }
    if (!call.ok) {
        Rf_error("cannot write '%s': %s", call.path,
                 os_error ? strerror(os_error) : "the write failed");
    }
    return Rf_ScalarLogical(TRUE);
}
