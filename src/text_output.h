// Text output and signal files: the text writer under the GC files, their
// rows of fields, and the reading, scanning and writing of signal files.
#ifndef BRANTOC_TEXT_OUTPUT_H
#define BRANTOC_TEXT_OUTPUT_H

#include "base.h"

#include <cstdio>

// ---------------------------------------------------------------------------
// text_writer.cpp

// A text file written a buffer at a time: plain, or one gzip member. The
// caller formats into text[used..text_buffer_size) and flushes when the
// room left is short, or hands bytes to text_writer_put; every failure
// leaves status and os_error (an errno value, 0 when none applies) and the
// writer to be freed.
constexpr size_t text_buffer_size = size_t(1) << 21;
enum TextWriteStatus : int {
    text_ok = 0,
    text_cannot_open,
    text_write_failed,
    text_no_memory
};
struct GzipEncoder;
struct TextWriter {
    std::FILE* file;
    GzipEncoder* gzip;       // null for a plain file
    char* text;              // text_buffer_size bytes
    size_t used;
    unsigned char* packed;   // compressed bytes on their way out
    TextWriteStatus status;
    int os_error;
};
// The gzip levels of the files written: GC files at 1, zlib's fastest level
// that still looks for matches (text of numbers compresses to about a
// third, at several times the speed of level 6); signal files at 6, the
// level of gzip itself and of R's gzfile(), as the files they replace
// usually are.
constexpr int gc_file_gzip_level = 1;
constexpr int signal_file_gzip_level = 6;

void text_writer_init(TextWriter* w);
// Creates (or truncates) path for writing and takes the buffers. gzip_level
// 0 writes the bytes as they are; 1 to 9 one gzip member at that level (see
// gzip_encoder_new).
bool text_writer_open(TextWriter* w, const char* path, int gzip_level);
// Sends text[0..used) on and empties the buffer.
bool text_writer_flush(TextWriter* w);
// Appends n bytes, flushing as needed (any length).
bool text_writer_put(TextWriter* w, const char* bytes, size_t n);
// Sends the rest, closes the gzip member and the file.
bool text_writer_close(TextWriter* w);
// Closes the file unfinished if still open and releases everything; safe on
// an initialised writer and more than once.
void text_writer_free(TextWriter* w);

// ---------------------------------------------------------------------------
// gc_files.cpp

// The forms of a GC file's columns.
enum GcFieldKind : int {
    gc_field_text = 0,      // the bytes as they stand
    gc_field_integer = 1,   // decimal digits
    gc_field_decimal6 = 2,  // round(x, 6) as R's write.table() prints it: up to 15
                            // significant digits, fixed or scientific notation,
                            // whichever is narrower (fixed on a tie): 0.68, 1e-04
    gc_field_fixed3 = 3     // "%.3f"
};
// A missing integer (R's NA).
constexpr int32_t gc_missing_integer = INT32_MIN;
// One column's fields of the rows at hand, element r for row r: text (null
// for a missing one) with its length, integers, or doubles (NaN missing).
// Missing fields are written "NA".
struct GcFieldColumn {
    int kind;  // GcFieldKind
    const char* const* text;
    const int32_t* text_length;
    const int32_t* integers;
    const double* doubles;
};
// R's round(x, 6), for values next to a tie of the seventh decimal.
typedef double (*GcRounding)(double x);
enum GcRowsStatus : int {
    gc_rows_ok = 0,
    gc_rows_write_failed,  // see the writer's status
    gc_rows_bad_text       // a text field holding a tab or a line break
};
// Appends count rows to w: each row's fields joined by tabs and ended by a
// newline (a field takes at most 320 bytes but text, which may be longer). The writer is flushed whenever its buffer fills, with a host
// progress check after each flush. A text field holding a tab or a line
// break stops it (0-based bad_column and bad_row); column_count is 1 to
// gc_max_columns.
constexpr int32_t gc_max_columns = 64;
GcRowsStatus gc_write_rows(TextWriter* w, const GcFieldColumn* columns, int32_t column_count,
                           int32_t count, GcRounding round6, VectorLevel level,
                           int32_t* bad_column, int32_t* bad_row);

// ---------------------------------------------------------------------------
// signal_text.cpp

// Signal files: `value` as "%.15g" text into `out` (`size` bytes, 32 is
// always enough), NUL-terminated; returns its length.
std::size_t format_signal_value(double value, char* out, std::size_t size);

// The bytes of a signal file, inflated when it is gzip-compressed: text
// [0, size). With place set, text is the room place(place_data, size) gives
// (the host's own memory); without, it lies in packed (the file as read) or
// data (a platform buffer of capacity bytes, the inflated text), both
// released by signal_bytes_free.
struct GzipDecoder;
struct SignalBytes {
    unsigned char* (*place)(void* place_data, int64_t size);
    void* place_data;
    const unsigned char* text;
    unsigned char* data;
    int64_t size;
    int64_t capacity;
    bool gzip;
    int fd;
    GzipDecoder* decoder;
    unsigned char* packed;  // compressed input being read
};

enum SignalReadStatus : int {
    signal_read_ok = 0,
    signal_read_cannot_open,  // see os_error
    signal_read_not_regular,
    signal_read_failed,       // see os_error
    signal_read_damaged,      // gzip data corrupt or cut short
    signal_read_changed,      // shorter than its size when opened
    signal_read_no_memory
};

void signal_bytes_init(SignalBytes* bytes);
void signal_bytes_free(SignalBytes* bytes);
// Reads the whole file at path, plain or gzip. The host progress check runs
// every few MB.
SignalReadStatus signal_read_file(const char* path, SignalBytes* bytes, int* os_error);

// A field's text as a number, the way the host reads one (its NA, NaN and
// infinities included); text is not NUL-terminated.
typedef double (*SignalNumber)(const char* text, size_t length);

enum SignalFailure : int {
    signal_ok = 0,
    signal_ragged,     // line `line` has `fields` fields, not `width`
    signal_duplicate,  // the name on line `line` is on line `other_line` too
    signal_no_memory
};

// What a scan of the rows of a signal file reads and what it found. The
// rows are the lines from byte `body` on; a line ends at a newline, with the
// carriage return before it, if any, outside its last field.
struct SignalScan {
    const unsigned char* bytes;
    int64_t size;
    int64_t body;
    int32_t width;        // the header's fields
    int32_t name_column;  // 0-based
    int32_t lrr_column;
    int64_t rows;         // signal_row_count(), at most INT32_MAX
    // The names probes are matched to (count of them; text[k] of length[k]
    // bytes, null for a name that matches nothing).
    int32_t name_count;
    const char* const* name_text;
    const int32_t* name_length;
    SignalNumber number;
    int32_t no_match;  // at[] of a row whose name is not among the names
    // One value per row (signal_row_count of them): the 1-based name matched
    // (or no_match), and the log R ratio as `number` reads it.
    int32_t* at;
    double* lrr;
    SignalFailure failure;
    int64_t line;        // 1-based, the header being line 1
    int64_t other_line;
    int32_t fields;
    int64_t name_from;   // the duplicated name: bytes[name_from, name_from + name_bytes)
    int32_t name_bytes;
};

// Working memory of a scan: hash tables of the names and of the rows' names
// that match none.
struct SignalWork {
    int32_t* slots;
    uint64_t slot_mask;
    int32_t* seen;       // per name: 0-based row that holds it, or -1
    int32_t* other_slots;
    uint64_t other_mask;
    int64_t* other_from;  // names of rows without a match: offset, length, row
    int32_t* other_bytes;
    int32_t* other_row;
    int64_t other_count;
};

void signal_work_init(SignalWork* work);
void signal_work_free(SignalWork* work);

// The rows from byte body on: every line, the last one counted without a
// newline after it; blank lines at the end of the file are no rows.
int64_t signal_row_count(const unsigned char* bytes, int64_t size, int64_t body);
// Reads every row (see SignalScan); the host progress check runs every few
// MB. Sets scan->failure.
void signal_scan_rows(SignalScan* scan, SignalWork* work);

// Writes the bytes of a signal file with the log R ratio field (0-based
// column lrr_column) of rows rows[0..count) (0-based, rising) replaced by
// the "%.15g" text of values[0..count); everything else is copied. The
// host progress check runs every few MB. False when writing failed (see the
// writer's status); the caller closes the writer.
bool signal_write_rows(const unsigned char* bytes, int64_t size, int64_t body,
                       int32_t lrr_column, const int32_t* rows, const double* values,
                       int64_t count, TextWriter* out);

#endif
