// Shared records of the brantoc native library: the loaded genome, the probe
// list as R passes it, the GC index, restriction-site patterns, the sequence
// reader, and the host progress check.
//
// Everything here is plain data and free functions. Nothing below host_entry
// includes R's headers: the host progress check is the one point where R may
// take control (and may never give it back), so every buffer and file handle
// a call takes lives in a record owned by the caller, who releases it however
// the call ends.
#ifndef BRANTOC_H
#define BRANTOC_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------
// Host progress check: R_ProcessEvents, then R_CheckUserInterrupt. It may not
// return (an interrupt or a time limit abandons the call by a longjmp), so no
// frame that calls it may hold anything with a destructor. Defined in
// host_entry.cpp; test harnesses built without R supply their own.
void host_progress_check();

// ---------------------------------------------------------------------------
// Vector code selection, settled once per call and passed down.
enum VectorLevel : int {
    vector_portable = 0,  // plain C++, any CPU
    vector_avx2 = 1       // x86-64 with AVX2, POPCNT and BMI1
};

// AVX2 when the CPU has it, unless the environment variable BRANTOC_PORTABLE
// is set to a non-empty value other than "0" (used by the tests to run the
// portable kernels on any machine; results are identical either way).
VectorLevel vector_level_detect();

// ---------------------------------------------------------------------------
// Loaded sequence: bytes[0] is '-', bytes[1..genome_length] the letters as
// upper-case IUPAC codes, bytes[genome_length + 1] a NUL: genome_length + 2
// bytes in all.
struct GenomeSequence {
    char* bytes;
    int32_t genome_length;
};

// Probe i covers probe_start[i]..probe_end[i], both included; results go to
// element i of every output.
struct ProbeSpans {
    int32_t probe_count;
    const int32_t* probe_start;
    const int32_t* probe_end;
};

// ---------------------------------------------------------------------------
// sequence.cpp

// Membership flags and upper-case map over the 256 byte values.
struct NucleotideAlphabet {
    int32_t* member;       // 256 entries, 1 for a sequence letter
    unsigned char* upper;  // 256 entries, upper-case letter of a member, else 0
};

// Returns null when memory cannot be had.
NucleotideAlphabet* alphabet_new(const char* letters, int32_t letter_count);
void alphabet_free(NucleotideAlphabet** handle);

enum SequenceStatus : int {
    sequence_ok = 0,
    sequence_cannot_open,  // missing, a directory, unreadable
    sequence_not_regular,  // a pipe, FIFO, socket or device: it cannot be read twice
    sequence_read_failed,  // an I/O or decompression error part-way
    sequence_too_long,     // more letters than a 32-bit length allows
    sequence_changed,      // the loading pass stored another number of letters
    sequence_no_memory
};

// An open sequence file (plain, or gzip decoded through inflate.h) and its
// buffers. Owned by the caller so it can be closed however a pass ends.
struct GzipDecoder;
struct SequenceReader {
    int fd;                 // the open file, or -1
    GzipDecoder* gz;        // the decoder of a gzip file, or null for a plain one
    unsigned char* block;   // the bytes of one block, as the passes see them
    unsigned char* input;   // gzip: compressed bytes read from the file
    size_t input_next;      // gzip: first unused byte of input
    size_t input_left;      // gzip: unused bytes of input
    bool input_ended;       // gzip: the file has been read to its end
    bool decoded;           // gzip: every member has been decoded
    int os_error;           // errno of a failed open or read, or 0
};

void reader_init(SequenceReader* reader);
// Closes the file and releases the block; safe to call more than once.
void reader_close(SequenceReader* reader);

// First pass: the number of sequence letters after the first piece of the file
// (the first line, or its first 1,023 bytes). Closes the reader before
// returning, whatever the status.
SequenceStatus count_sequence_letters(const char* file_path,
                                      const NucleotideAlphabet* alphabet,
                                      VectorLevel level, SequenceReader* reader,
                                      int32_t* genome_length);

// Second pass: fills genome->bytes, allocated here at exactly
// genome_length + 2 bytes (release with genome_free), and, when index is not
// null (taken by gc_index_alloc), builds the GC index as the letters arrive.
// On any status other than sequence_ok the caller still releases genome.
struct GcIndex;
SequenceStatus load_sequence(const char* file_path, int32_t genome_length,
                             const NucleotideAlphabet* alphabet,
                             VectorLevel level, SequenceReader* reader,
                             GenomeSequence* genome, GcIndex* index);

void genome_free(GenomeSequence* genome);

// The reader and the letter kernels on their own, for passes that walk a
// file of many records (records.cpp). reader_open opens a regular file, plain
// or gzip, and takes the block buffer; reader_next reads the next block into
// reader->block: the number of bytes, 0 at the end, -1 on a failed read.
SequenceStatus reader_open(SequenceReader* reader, const char* path);
long reader_next(SequenceReader* reader);
// A plain file only: the next block is read from byte offset on.
SequenceStatus reader_seek(SequenceReader* reader, int64_t offset);

// The discarded first piece of a sequence file: through its first newline,
// or its first 1,023 bytes when the first line is longer.
struct FirstPiece {
    bool pending;
    size_t left;
};
FirstPiece first_piece_new();
// Skips what is left of the first piece at the front of a block and returns
// how many bytes of the block it took.
size_t skip_first_piece(FirstPiece* piece, const unsigned char* data, size_t n);

// The loading kernel of load_sequence, chosen once: members of the alphabet
// folded to upper case, either kernel set.
struct LetterKernels {
    const NucleotideAlphabet* alphabet;
    unsigned char nibble_lo[16];
    unsigned char nibble_hi[16];
    bool vector;  // the AVX2 kernel
    bool wide;    // ... and within it the AVX-512 one, where the CPU has it
};
void letter_kernels_init(LetterKernels* kernels, const NucleotideAlphabet* alphabet,
                         VectorLevel level);
// Appends the members of data[0..n) at out, storing at most room letters;
// returns the number stored, and sets *overflow when more than room were met.
size_t load_letters(const LetterKernels* kernels, const unsigned char* data, size_t n, char* out,
                    size_t room, bool* overflow);

// ---------------------------------------------------------------------------
// window_gc.cpp

// Cumulative GC-class (C, G, S) and AT-class (A, T, W) counts checkpointed
// along the genome buffer, so that a window is counted from two checkpoints
// and two short stretches. Counts are exact integers: every window gives the
// same GC and AT counts as a position-by-position count.
struct ClassCounts {
    uint32_t gc;
    uint32_t at;
};

struct SubCounts {
    uint16_t gc;
    uint16_t at;
};

struct GcIndex {
    ClassCounts* super_counts;  // counts before each 65,536-position block
    SubCounts* sub_counts;      // counts before each 128-position block, from its super block
    int32_t buffer_length;      // genome_length + 2
    VectorLevel level;
    // Building: blocks counted so far, and the running counts.
    int32_t blocks_done;
    ClassCounts running;
    ClassCounts running_super;
};

void gc_index_init(GcIndex* index);
// Takes the checkpoint tables for a genome of genome_length letters; returns
// false when memory cannot be had.
bool gc_index_alloc(GcIndex* index, int32_t genome_length, VectorLevel level);
// Sets the index for a genome of genome_length letters, keeping what is
// counted: every block counted so far must lie below the new length. A pass
// that loads letters of a length not known yet builds the index for a
// provisional length as they arrive, and sets the true one at the end.
// Returns false when memory cannot be had.
bool gc_index_resize(GcIndex* index, int32_t genome_length);
// Counts every block that lies wholly below position filled (bytes[0..filled)
// are final); with filled = genome_length + 2 the index is complete. The
// loading pass calls it while the letters it has just stored are in cache.
void gc_index_extend(GcIndex* index, const char* bytes, int32_t filled);
void gc_index_free(GcIndex* index);

// GC fraction of positions from..to, both included; NaN for an empty window
// or one without a letter of either class. Bounds lie within
// 0..genome_length + 1 whenever from <= to.
double window_gc(const GcIndex* index, const GenomeSequence* genome, int32_t from, int32_t to);

// The windows measured around every probe: window k is the probe's span
// widened by flanks[k] positions on each side (0: the span itself) and cut
// to 1..genome_length; its GC fraction goes to gc_out[k][i] for probe i. A
// window holding fewer than min_bases letters of the two classes is NaN
// (with 1, only a window without any, as window_gc gives it). With visited,
// the values stay in the visiting order instead: element k of every vector
// holds the probe that stands k-th in that order, and visited[k] gets that
// probe's index, for a caller that puts the values in place itself.
struct ProbeWindowSet {
    int32_t window_count;
    const int32_t* flanks;     // window_count flanks, each 0 or more
    double* const* gc_out;     // window_count vectors of probe_count elements
    int32_t min_bases;
    int32_t* visited;          // null, or probe_count elements
};

// Fills every window of every probe. The visiting order is that of the low
// 32 bits of order (a permutation of 0..n-1; null for input order), and the
// probes are taken from its last back to its first, all windows of a probe
// together; the host progress check runs once per probe.
// scratch, when not null, holds probe_count words the pass may use.
void probe_windows_gc(const ProbeWindowSet* windows, const GcIndex* index,
                      const GenomeSequence* genome, const ProbeSpans* spans,
                      const uint64_t* order, uint64_t* scratch);

// One window per probe, the probe widened by flank, through probe_windows_gc
// on a sequence of genome_length letters.
void probe_window_gc(double* gc_out, const GcIndex* index, const GenomeSequence* genome,
                     int32_t genome_length, int32_t flank, const ProbeSpans* spans,
                     const uint64_t* order);

// The GC fraction of count listed windows: window k starts at
// starts[k] >> 32, holds lengths[e] positions (none when that is 0 or less)
// and its fraction goes to gc_out[e], where e is the low 32 bits of
// starts[k]. The host progress check runs once per window.
void listed_window_gc(double* gc_out, const GcIndex* index, const GenomeSequence* genome,
                      int32_t count, const uint64_t* starts, const int32_t* lengths);

// ---------------------------------------------------------------------------
// fragments.cpp

// A site position is the set of bases it allows, as a 4-bit mask: A = 1,
// C = 2, G = 4, T = 8. A concrete base is one bit, an ambiguity code more
// (N all four). A genome letter matches a position when it is one of the
// bases in the mask; ambiguity codes in the genome (N, R, ...) match none.
enum BaseMask : unsigned char {
    base_mask_a = 1,
    base_mask_c = 2,
    base_mask_g = 4,
    base_mask_t = 8
};

// The site filter tests at most this many positions of a pattern.
constexpr int32_t site_filter_max = 8;

struct SitePattern {
    int32_t base_count;
    unsigned char* masks;  // base_count base masks, no terminator
    int32_t cut_offset;
    // Positions the site filter tests, the most selective first (fewest
    // bases allowed); filled by the parses, 1..site_filter_max of them
    // when base_count > 0.
    int32_t filter_count;
    int32_t filter_offsets[site_filter_max];
};

// Working buffers of the fragment pass, owned by the caller so they are
// released however the call ends.
struct FragmentWork {
    SitePattern* patterns;
    int32_t pattern_count;
    // One word per probe, ordered by centre: centre << 32 | probe index; once
    // the sweep has found a probe's fragment, left end << 32 | probe index.
    uint64_t* sort_keys;
    uint64_t* sort_scratch;  // the sort's second buffer, while it runs
    uint64_t* chunk_bits;    // occurrence candidates of one stretch of the genome
};

void fragment_work_init(FragmentWork* work);
void fragment_work_free(FragmentWork* work);

// Parses site_count pattern strings into work->patterns, the way R_WACA
// reads them: A, C, G and T in either case are concrete bases, the last "|"
// marks the cut (none: before the first base), every other byte is skipped.
// Returns false when memory cannot be had.
bool parse_site_patterns(FragmentWork* work, const char* const* sites, int32_t site_count);

// The same for sites written with IUPAC codes: A C G T R Y S W K M B D H V N
// in either case, each position the set of bases its code stands for; "|"
// and every other byte as in parse_site_patterns.
bool parse_iupac_site_patterns(FragmentWork* work, const char* const* sites, int32_t site_count);

// Literal directional scan from position towards limit (never tested): the
// start of the first occurrence found (the first position of the site), or
// limit. An occurrence is judged on the letters from its start up to the
// NUL after the sequence, as the fragment sweep judges it.
int32_t find_site(const SitePattern* patterns, int32_t pattern_count,
                  const GenomeSequence* genome, int32_t position, int32_t limit, int32_t step);

// The same scan: the cut next to the first occurrence found, or limit.
int32_t find_cut(const SitePattern* patterns, int32_t pattern_count,
                 const GenomeSequence* genome, int32_t position, int32_t limit,
                 int32_t step);

// Orders the probes by centre into work->sort_keys (probes whose centre lies
// off 0..genome_length come last). Returns false when memory cannot be had.
// Centres below first_centre or beyond genome_length lie off the sequence:
// their probes get no fragment. R_WACA takes centres from 0 (its left
// sentinel); the records routine from 1, the first letter, so that both ends
// of the sequence treat a centre beyond its letters alike.
bool order_probes_by_centre(FragmentWork* work, const ProbeSpans* spans, int32_t genome_length,
                            int32_t first_centre);

// Fills fragment_gc and fragment_length for every probe; needs the patterns
// parsed and the probes ordered. The host progress check runs once per probe.
// Returns false when memory cannot be had.
bool fragment_measures(double* fragment_gc, int32_t* fragment_length, FragmentWork* work,
                       const GcIndex* index, const GenomeSequence* genome,
                       int32_t genome_length, const ProbeSpans* spans);

// ---------------------------------------------------------------------------
// gc_files.cpp

// A text file written a buffer at a time: plain, or one gzip member. The
// caller formats into text[used..text_buffer_size) and flushes when the
// room left is short; every failure leaves status and os_error (an errno
// value, 0 when none applies) and the writer to be freed.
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
void text_writer_init(TextWriter* w);
// Creates (or truncates) path for writing and takes the buffers.
bool text_writer_open(TextWriter* w, const char* path, bool gzip);
// Sends text[0..used) on and empties the buffer.
bool text_writer_flush(TextWriter* w);
// Appends n bytes, flushing as needed (any length).
bool text_writer_put(TextWriter* w, const char* bytes, size_t n);
// Sends the rest, closes the gzip member and the file.
bool text_writer_close(TextWriter* w);
// Closes the file unfinished if still open and releases everything; safe on
// an initialised writer and more than once.
void text_writer_free(TextWriter* w);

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

// Keys compared by address (R's cached strings, where one address is one
// string of one encoding).
enum KeyStatus : int {
    key_ok = 0,
    key_no_memory
};
// The first of keys[0..n) that repeats an earlier one: its index in *repeat
// and the earlier one's in *first, both -1 when every key is distinct.
KeyStatus first_repeated_key(const void* const* keys, int64_t n, int64_t* repeat,
                             int64_t* first);
// The group of each key, numbered from 0 in the order the keys first
// appear, into group[0..n); *contiguous tells whether each group's keys
// stand together.
KeyStatus group_keys(const void* const* keys, int64_t n, int32_t* group, int32_t* groups,
                     bool* contiguous);

// ---------------------------------------------------------------------------
// records.cpp

// The outputs of the probes of one sequence, element i for probe i: the
// probe windows (the first is usually the span itself, flank 0) and the
// restriction fragment holding the probe's centre.
struct ProbeOutputs {
    ProbeWindowSet windows;
    double* fragment_gc;
    int32_t* fragment_length;
};

// The measuring passes over one loaded sequence and its complete GC index:
// probes ordered by centre, every probe window, the fragments. The site
// patterns are parsed in work already; the probe order and sweep buffers of
// an earlier sequence are released first. first_centre: see
// order_probes_by_centre. Returns false when memory cannot be had.
bool measure_loaded_sequence(FragmentWork* work, const GcIndex* index,
                             const GenomeSequence* genome, const ProbeSpans* spans,
                             const ProbeOutputs* out, int32_t first_centre);

// Every record of one FASTA file, each measured alone.

enum RecordsFailure : int {
    records_ok = 0,
    records_sequence,         // see the sequence status
    records_no_memory,
    records_text_before,      // sequence text before the first header line
    records_no_header,        // no header line at all
    records_empty_name,       // a header line with nothing after '>'
    records_nul_name,         // a NUL byte in a header line's name
    records_no_lines,         // a record without sequence lines
    records_too_long,         // a record with more letters than a sequence may have
    records_twobit            // a damaged .2bit file: see the .2bit failure
};

// What to measure. The wanted records are named (record_count of them), or,
// with sole set, the file is one record read exactly as load_sequence reads
// it (first piece discarded, whatever it holds). With or_sole set and one
// wanted name, a file of one record is read as with sole, whatever its
// record's name, and a file of more records gives the record of that name.
// Probes of wanted record j are probe_bounds[j]..probe_bounds[j + 1] - 1 of
// the probe vectors and the outputs.
//
// A plain file may be walked over a byte range alone: from span_from up to
// span_end (0: the end of the file), read as if it were the whole file. The
// caller cuts ranges where a record ends and the next begins (blank lines,
// then a header line).
//
// on_progress, when not null, is called after a block of the file has been
// walked, with the number of wanted records measured so far, whenever that
// number has grown. It may not return, like the host progress check.
struct RecordsRequest {
    const char* path;
    bool sole;
    bool or_sole;
    int32_t record_count;
    const char* const* record_names;
    const int32_t* probe_bounds;
    const int32_t* probe_start;
    const int32_t* probe_end;
    int64_t span_from;
    int64_t span_end;
    void (*on_progress)(void* data, int64_t measured);
    void* progress_data;
    ProbeOutputs out;
    double* record_letters;  // per wanted record: its letters, or -1 when not met
};

// The names of every record met, in file order: name k is
// text[name_ends[k - 1]..name_ends[k]) (from 0 for k = 0).
struct RecordNames {
    char* text;
    int64_t text_used;
    int64_t text_capacity;
    int64_t* name_ends;
    int64_t count;
    int64_t capacity;
};

// Appends a name; false when memory cannot be had.
bool record_names_add(RecordNames* names, const char* p, size_t n);

// ---- twobit.cpp: .2bit files, the second source of the records walk ----

// A .2bit file is a header (signature 0x1A412743 in the writer's byte order,
// version, record count, reserved word), an index (per record: a name-length
// byte, the name, the record's offset, 32-bit in version 0 and 64-bit in
// version 1), and the records. A record is its letter count, its N blocks
// (count, starts, sizes), its mask blocks (count, starts, sizes: lower case,
// which changes no measure), a reserved word and its bases, four to a byte,
// the first in the high bits, T = 0, C = 1, A = 2, G = 3.
enum TwoBitFailure : int {
    twobit_ok = 0,
    twobit_no_signature,    // named .2bit, but without the signature
    twobit_bad_version,     // a version other than 0 and 1 (in failure_value)
    twobit_cut_header,
    twobit_cut_index,       // the index ends before record failure_record
    twobit_bad_count,       // more records than the file could index (count in failure_value)
    twobit_empty_name,      // record failure_record has an empty name
    twobit_nul_in_name,     // record failure_record has a name holding a NUL byte
    twobit_offset_past_end, // record failure_record starts past the end (offset in failure_value)
    twobit_cut_record,      // record failure_record is cut short by the end of the file
    twobit_n_past_record,   // an N block of record failure_record ends past it
    twobit_mask_past_record,// a mask block of record failure_record ends past it
    twobit_too_long,        // record failure_record holds more letters than a sequence may
    twobit_no_records,      // the file's one record is wanted, and it has none
    twobit_read_failed,     // see os_error
    twobit_no_memory
};

// An open .2bit file, its index and its working buffers, owned by the caller
// so that they are released however a call ends.
struct TwoBitFile {
    int fd;                // the open file, or -1
    int64_t size;          // bytes
    bool big_endian;       // the file's words are stored most significant byte first
    uint32_t version;
    int64_t record_count;
    int64_t* offsets;      // per record: the byte offset of the record
    unsigned char* block;  // bytes read at once
    uint64_t* n_blocks;    // a record's N blocks, start << 32 | end, sorted and merged
    size_t n_capacity;
    int os_error;
    int64_t failure_record;  // 1-based record number a failure names, or 0
    double failure_value;    // a version, count or offset a failure names
};

// One record as its header describes it.
struct TwoBitRecord {
    int32_t length;        // letters
    int64_t bases_offset;  // byte offset of the packed bases
    int64_t n_count;       // entries of file->n_blocks
};

void twobit_init(TwoBitFile* file);
// Closes the file and releases its buffers; safe to call more than once.
void twobit_close(TwoBitFile* file);
// Opens path and, when it begins with the .2bit signature (in either byte
// order), reads its header and index, appending every record name to names
// in file order, and sets *found. Any other file is closed again with *found
// false and twobit_ok (twobit_no_signature when its name ends in ".2bit");
// so is a path that cannot be opened as a regular file, which the FASTA
// reader then reports.
TwoBitFailure twobit_open(TwoBitFile* file, const char* path, RecordNames* names, bool* found);
// The letter count of record k alone.
TwoBitFailure twobit_record_length(TwoBitFile* file, int64_t k, int32_t* length);
// Reads and checks the header of record k: its length, N blocks (kept in
// file->n_blocks) and mask blocks.
TwoBitFailure twobit_record_open(TwoBitFile* file, int64_t k, TwoBitRecord* record);
// Fills bytes (room for record->length + 4 bytes) the way the FASTA reader
// fills a record buffer: '-', the letters upper case (N in N blocks), and a
// NUL after them. When index is not null (taken for at least record->length
// letters), every complete block of it is counted while the letters just
// decoded are in cache. The host progress check runs after each piece.
// Either kernel set gives the same letters.
TwoBitFailure twobit_record_load(TwoBitFile* file, const TwoBitRecord* record, char* bytes,
                                 GcIndex* index, VectorLevel level);
// The same for letters first .. first + count - 1 (0-based) of the record
// alone, which need lie within it: bytes (room for count + 4) gets '-', those
// letters and a NUL, and index, when not null, is taken for count letters.
TwoBitFailure twobit_record_load_range(TwoBitFile* file, const TwoBitRecord* record,
                                       int32_t first, int32_t count, char* bytes, GcIndex* index,
                                       VectorLevel level);

// Everything a walk holds, released by records_work_free however it ends.
struct RecordsWork {
    NucleotideAlphabet* alphabet;
    SequenceReader reader;
    char* buffer;            // the record being loaded, grown as it fills
    size_t buffer_capacity;
    GcIndex index;
    FragmentWork fragments;  // site patterns parsed by the caller
    RecordNames names;
    int32_t* wanted_slots;   // hash of the wanted names: index + 1, or 0
    int32_t wanted_slot_count;
    TwoBitFile twobit;       // a .2bit source, when the file is one
    double** window_out;     // the window outputs of the record being measured
    int32_t* moved;          // .2bit: probe starts, then ends, moved to a stretch
    size_t moved_capacity;   // probes moved has room for
    // Outcome
    RecordsFailure failure;
    SequenceStatus sequence_status;
    int64_t failure_record;  // 1-based record number of the failure
    TwoBitFailure twobit_failure;
};

void records_work_init(RecordsWork* work);
void records_work_free(RecordsWork* work);
// Walks the file and measures every wanted record met; on a failure the
// walk stops with work->failure set. A .2bit file (known by its signature)
// is walked through its index instead: only the wanted records are read,
// each from its offset, and names lists every record of the index.
void measure_records(const RecordsRequest* request, RecordsWork* work);


// ---------------------------------------------------------------------------
// wave_stats.cpp

// The signal of sample_count samples over probe_count probes (column-major),
// the probes of each bin (bin b holds bin_rows[bin_ends[b - 1]..bin_ends[b]),
// 0-based rows), the probes in walking order along the chromosomes
// (walk_first[k] is 1 where a chromosome starts), and column_count measure
// columns over the same probes (columns[c][i] is column c at probe i).
struct WaveStatsInput {
    int32_t probe_count;
    int32_t sample_count;
    const double* signal;
    int32_t bin_count;
    const int32_t* bin_rows;
    const int32_t* bin_ends;
    int32_t walk_count;
    const int32_t* walk_rows;
    const int32_t* walk_first;
    int32_t column_count;
    const double* const* columns;
    VectorLevel level;  // of the correlation pass; every level gives the same sums
};

// Per sample (bins and columns vary fastest): the median of the finite values
// of each bin and their count (NaN and 0 for none); the steps between
// neighbouring probes with a value, their quartiles (as R's quantile type 7)
// and the median of their absolute values; the correlation with each column
// over the probes where both have a value (NaN where it is undefined).
struct WaveStatsOutput {
    double* bin_median;     // bin_count x sample_count
    int32_t* bin_values;    // bin_count x sample_count
    int32_t* steps;         // sample_count
    double* step_q1;        // sample_count
    double* step_q3;        // sample_count
    double* step_median;    // sample_count, of the absolute steps
    double* correlation;    // column_count x sample_count
};

// Probes per tile of the correlation pass: the tile of every measure column
// stays in cache while every sample goes through it.
constexpr int32_t correlation_tile = 2048;

// Working space, all taken by the caller: values and spare hold as many
// doubles as the largest bin or walk_count, whichever is more; column_tile
// column_count * correlation_tile, sample_tile 2 * correlation_tile; the
// other column_* fields column_count entries, the other sample_* fields
// sample_count.
struct WaveStatsScratch {
    double* values;
    double* spare;
    double* column_tile;
    double* sample_tile;
    bool* column_complete;
    double* column_mean;
    double* column_squares;
    bool* sample_complete;
    double* sample_mean;
    double* sample_squares;
};

// Runs the host progress check once per sample and per tile of probes.
void wave_stats(const WaveStatsInput* in, WaveStatsOutput* out, WaveStatsScratch* work);
// ---------------------------------------------------------------------------
// robust_fit.cpp

// A block of samples fitted on one design. Indices are 0-based. The design x
// is n x p (column-major, intercept first), xtx its cross-products, y the
// signal (n x samples; values that are not finite are missing). sub lists the
// rows whose residuals give each round's median and MAD. Runs of neighbouring
// rows along the chromosomes are places run_starts[k]..run_ends[k] of the
// position order, order[place] being the row (order null: rows are in
// position order). The outputs are per sample; residuals[j] holds n values.
struct FitRequest {
    const double* x;
    int64_t n;
    int32_t p;
    const double* xtx;
    const double* y;
    int32_t samples;
    const int32_t* sub;
    int64_t sub_count;
    const int32_t* order;
    const int32_t* run_starts;
    const int32_t* run_ends;
    int64_t run_count;
    double trim;
    int32_t iterations;
    double missing;  // written where there is no value (R's NA)
    VectorLevel level;
    int corrected;  // 0 or 1: residuals[j] gets the corrected signal in place of the residuals
    // Outputs
    double* beta;       // p x samples; missing for a sample with too few probes
    int32_t* probes;    // rows with a value
    int32_t* kept;      // rows left in the fit by the trimming
    int32_t* rounds;    // rounds that changed the fit
    int* converged;     // 0 or 1: the trimming settled
    double* centre;     // mean signal of the kept rows
    double* r_squared;  // share of their variance the wave explains
    double* offset;     // residuals + offset is the corrected signal (where y has a value)
    int* clean;         // 0 or 1: every value of the sample is finite
    double* const* residuals;
};

// The buffers of one fit, released by fit_work_free however the fit ends.
constexpr int32_t fit_work_max_buffers = 24;
struct FitWork {
    void* buffers[fit_work_max_buffers];
    int32_t buffer_count;
};

void fit_work_init(FitWork* work);
void fit_work_free(FitWork* work);
// Fits every sample of the block: the plain fit, then rounds that trim the
// rows whose deviation from the median residual exceeds trim MADs (and runs
// of neighbours that sit off the fit together) until at most one row in
// 10,000 changes side or iterations rounds have run. The host progress check
// runs between samples and along the passes. Returns false when memory
// cannot be had.
bool robust_fit_block(const FitRequest* request, FitWork* work);

// The natural cubic spline basis of one covariate at x[0..n): the cubic
// B-splines on knots[0..knot_count) (four copies of each boundary knot),
// less the first, times null ((knot_count - 5) x width, column-major).
// out is n x width; NaN where x lies off the boundary knots.
void natural_spline_basis(const double* x, int64_t n, const double* knots, int32_t knot_count,
                          const double* null, int32_t width, double* out);

// g = x'x for the n x p matrix x (p x p, symmetric). The host progress check
// runs along the rows.
void design_gram(const double* x, int64_t n, int32_t p, double* g);

// ---------------------------------------------------------------------------
// Signal files: `value` as "%.15g" text into `out` (`size` bytes, 32 is
// always enough), NUL-terminated; returns its length.
std::size_t format_signal_value(double value, char* out, std::size_t size);

// The bytes of a signal file, inflated when it is gzip-compressed: text
// [0, size). With place set, text is the room place(place_data, size) gives
// (the host's own memory); without, it lies in packed (the file as read) or
// data (a platform buffer of capacity bytes, the inflated text), both
// released by signal_bytes_free.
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
// newline after it.
int64_t signal_row_count(const unsigned char* bytes, int64_t size, int64_t body);
// Reads every row (see SignalScan); the host progress check runs every few
// MB. Sets scan->failure.
void signal_scan_rows(SignalScan* scan, SignalWork* work);

// An output written through zlib: gzip, or the bytes as they are.
struct SignalOutput {
    void* file;  // gzFile
    unsigned char* buffer;
    size_t used;
    bool failed;
    int os_error;  // the system's reason for a failed open, write or close
};

void signal_output_init(SignalOutput* out);
// Closes (and frees); false when a write or the close failed.
bool signal_output_close(SignalOutput* out);
bool signal_output_open(SignalOutput* out, const char* path, bool gzip);

// Writes the bytes of a signal file with the log R ratio field (0-based
// column lrr_column) of rows rows[0..count) (0-based, rising) replaced by
// the "%.15g" text of values[0..count); everything else is copied. The
// host progress check runs every few MB. False when writing failed.
bool signal_write_rows(const unsigned char* bytes, int64_t size, int64_t body,
                       int32_t lrr_column, const int32_t* rows, const double* values,
                       int64_t count, SignalOutput* out);

#endif
