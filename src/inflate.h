// gzip decoding for the sequence reader: ISA-L's inflate where the package
// was built with it (BRANTOC_HAVE_ISAL, set by configure), zlib's otherwise.
//
// A decoder is fed compressed bytes by its caller, who reads the file, and
// writes decompressed bytes into the caller's buffer; it does no I/O itself.
// It reads every member of a multi-member file (what bgzip writes, or
// `cat a.gz b.gz`) to the end. After the last member only NUL padding may
// follow; any other byte there, a truncated member, or a member whose data
// or checksum is wrong, is damage.
#ifndef BRANTOC_INFLATE_H
#define BRANTOC_INFLATE_H

#include <cstddef>

enum GzipBackend : int {
    gzip_backend_zlib = 0,
    gzip_backend_isal = 1
};

// ISA-L when the package was built with it, unless the environment variable
// BRANTOC_ZLIB is set to a non-empty value other than "0" (used by the tests
// to run both backends on one machine; the bytes are identical either way).
GzipBackend gzip_backend_detect();

enum GzipStatus : int {
    gzip_ok = 0,       // progress: the output is full, or more input is wanted
    gzip_end,          // every member decoded, and the input ended after them
    gzip_damaged,      // corrupt or truncated data, or bytes after the last member
    gzip_no_memory
};

struct GzipDecoder;

// A decoder at the start of a file; null when memory cannot be had.
GzipDecoder* gzip_decoder_new(GzipBackend backend);
// Releases the decoder and sets the caller's reference to null; safe on null.
void gzip_decoder_free(GzipDecoder** handle);

// Decodes from *in (*in_left bytes, advanced past what was taken) into
// out[0..room), setting *produced to the bytes written. input_ended says
// that *in holds the last bytes of the file. Returns gzip_ok when the output
// is full or the input is used up (the caller then reads more), gzip_end
// once the file is decoded to its end, and gzip_damaged or gzip_no_memory
// on failure.
GzipStatus gzip_decode(GzipDecoder* decoder, const unsigned char** in, size_t* in_left,
                       bool input_ended, unsigned char* out, size_t room, size_t* produced);

// Decodes one whole member held in in[0..n) into out[0..room), setting
// *produced to the bytes written; the decoder may have decoded anything
// before. True when the member starts at in[0], ends exactly at in[n], and
// its bytes fit the room; false otherwise, whatever the reason (damage
// included), so that the caller decodes from in[0] on as a file is decoded
// to learn what those bytes are.
bool gzip_decode_member(GzipDecoder* decoder, const unsigned char* in, size_t n,
                        unsigned char* out, size_t room, size_t* produced);

#endif
