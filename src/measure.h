// The measuring half: the loaded genome and the probe list as R passes
// them, the sequence reader, the GC index and its windows, restriction
// fragments, the records of a FASTA file and the .2bit source.
#ifndef BRANTOC_MEASURE_H
#define BRANTOC_MEASURE_H

#include "base.h"
#include "record_names.h"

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
struct InflatePipe;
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
    int64_t file_size;      // bytes of the open file
    InflatePipe* pipe;      // gzip decoded on worker threads, or null
};

void reader_init(SequenceReader* reader);
// Closes the file and releases the block; safe to call more than once.
void reader_close(SequenceReader* reader);

// The two passes over a file of one sequence, R_WACA's way of loading a
// genome (the records walk reads files through reader_open and
// reader_next instead).
//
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
// A gzip file just opened: its blocks are decoded on `threads` worker
// threads from now on (inflate_pipe.h), the same blocks reader_next gives
// without them. False, with the reader as it was, when the file is plain or
// the threads cannot be had.
bool reader_start_threads(SequenceReader* reader, int32_t threads);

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

// The GC fraction of count listed windows: window k starts at
// starts[k] >> 32, holds lengths[e] positions (none when that is 0 or less)
// and its fraction goes to gc_out[e], where e is the low 32 bits of
// starts[k]. The host progress check runs once per window.
void listed_window_gc(double* gc_out, const GcIndex* index, const GenomeSequence* genome,
                      int32_t count, const uint64_t* starts, const int32_t* lengths);

// ---------------------------------------------------------------------------
// gc5base.cpp

// PennCNV's GC percent of every probe at its start position, from the rows
// of UCSC's gc5Base table within 512,000 bases (NaN where no row counts), as
// cal_gc_snp.pl sums them. The rows are laid as the letters of the sequence
// stream by, and only those that may still count for a probe are kept: see
// gc5base.cpp. Owned by the caller, who releases it however the call ends.
struct StreamMeasure;

struct Gc5BaseStream {
    // The probes by start: start << 32 | index (the start's sign bit
    // flipped), the next one not settled, and per index its value.
    uint64_t* order;
    double* values;
    size_t probe_capacity;
    int32_t probe_count;
    int32_t next_snp;
    // The letters of a 5-bp point not yet complete, and the letters taken.
    unsigned char carry[8];
    int32_t carried;
    int64_t position;
    // The row being laid: its first base (1-based), its last, points and GC
    // letters.
    bool open;
    int64_t row_first;
    int64_t row_end;
    int64_t row_points;
    int64_t row_gc;
    // The rows laid and kept: 0-based start, end, and the running totals of
    // points and GC letters over the rows before each; from lo on they may
    // still count.
    int64_t* start;
    int64_t* end;
    int64_t* points_before;
    int64_t* gc_before;
    int64_t kept;
    int64_t lo;
    size_t capacity;
    int64_t points;  // totals over every row laid
    int64_t gc;
    VectorLevel level;
};

void gc5base_stream_init(Gc5BaseStream* g);
void gc5base_stream_free(Gc5BaseStream* g);
// Starts a sequence whose probes are spans (the memory taken is kept);
// by_start, when not null, holds the keys Gc5BaseStream::order takes, in
// order already (see stream_measure_start_keys). False when memory cannot
// be had.
bool gc5base_stream_begin(Gc5BaseStream* g, const ProbeSpans* spans, VectorLevel level,
                          const StreamMeasure* by_start);
// The next n letters of the sequence (upper case). Either vector level gives
// the same rows. False when memory cannot be had.
bool gc5base_stream_feed(Gc5BaseStream* g, const char* letters, size_t n);
// The sequence has ended: every probe's value is settled.
bool gc5base_stream_finish(Gc5BaseStream* g);
// The values: out[k] for the probe visited[k] (k when visited is null).
void gc5base_stream_values(const Gc5BaseStream* g, double* out, const int32_t* visited);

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
    records_twobit,           // a damaged .2bit file: see the .2bit failure
    records_stopped           // a worker's walk stopped by its caller (see worker_step)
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
//
// A walk on a worker thread sets worker_step: it then never calls the host,
// and calls worker_step(worker_data) after each block instead of making a
// progress check, ending with records_stopped when that returns false.
// wanted_only, when not null, narrows the wanted records to the
// wanted_only_count entries it lists: the others are passed over like
// unwanted ones, so that walks of several ranges of one file each write the
// outputs of their own records only.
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
    // Null, or per window: 1 where the window's values are PennCNV's gc5Base
    // GC percent (gc5base_values) instead of the GC of the widened span; the
    // whole record is then loaded, and the window's flank is not used.
    const int32_t* window_rules;
    bool (*worker_step)(void* data);
    void* worker_data;
    const int32_t* wanted_only;
    int32_t wanted_only_count;
    int32_t threads;  // above 1: a gzip file is decoded on threads beside the walk
};

// ---------------------------------------------------------------------------
// twobit.cpp: .2bit files, the second source of the records walk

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
    int64_t block_at;      // packed bases: the file offset of block[0], and the bytes
    int64_t block_held;    // held from there (0: the block holds something else)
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
// A record's letters read in order from a letter on, piece after piece.
struct TwoBitLetters {
    int64_t next;        // 0-based: the next letter to read
    int64_t next_block;  // the first N block that does not end before it
};
// Reading starts at letter first (0-based) of record, just opened.
void twobit_letters_begin(TwoBitFile* file, const TwoBitRecord* record, int64_t first,
                          TwoBitLetters* cursor);
// The next n letters (upper-case T, C, A, G and N; they need lie within the
// record) into out. The packed bases are read a block at a time. Either
// kernel set gives the same letters.
TwoBitFailure twobit_letters_read(TwoBitFile* file, const TwoBitRecord* record,
                                  TwoBitLetters* cursor, char* out, size_t n, VectorLevel level);

// ---------------------------------------------------------------------------
// records.cpp: the walk of a file

// Everything a walk holds, released by records_work_free however it ends.
struct RecordsWork {
    NucleotideAlphabet* alphabet;
    SequenceReader reader;
    char* buffer;            // .2bit: the letters searched for a site
    size_t buffer_capacity;
    FragmentWork fragments;  // site patterns parsed by the caller
    RecordNames names;
    int32_t* wanted_slots;   // hash of the wanted names: index + 1, or 0
    int32_t wanted_slot_count;
    TwoBitFile twobit;       // a .2bit source, when the file is one
    double** window_out;     // the window outputs of the record being measured
    int32_t* moved;          // .2bit: probe starts, then ends, moved to a stretch
    size_t moved_capacity;   // probes moved has room for
    Gc5BaseStream gc5base;   // the gc5Base rows of the record being measured
    StreamMeasure* stream;   // the record's measurer (stream_measure.h), or null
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


#endif
