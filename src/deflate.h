// gzip encoding for the files the package writes, at the level the caller
// asks for: level 1 through ISA-L's deflate where the package was built with
// it (BRANTOC_HAVE_ISAL), every other level, and level 1 without ISA-L,
// through zlib's. The output is one gzip member; readers (gzip, zcat, R's
// gzfile()) see the same bytes whichever backend wrote it.
//
// An encoder takes bytes from its caller and writes compressed bytes into
// the caller's buffer; it does no I/O itself.
#ifndef BRANTOC_DEFLATE_H
#define BRANTOC_DEFLATE_H

#include <cstddef>

#include "inflate.h"

struct GzipEncoder;

// An encoder at the start of a member, compressing at level (1 to 9, as
// zlib counts them; the backend as gzip_backend_detect() gives it, which
// serves level 1 alone); null when memory cannot be had. zlib at level 6
// writes the bytes gzip and zlib's gzopen() write by default.
GzipEncoder* gzip_encoder_new(GzipBackend backend, int level);
// Releases the encoder and sets the caller's reference to null; safe on null.
void gzip_encoder_free(GzipEncoder** handle);

// Compresses from *in (*in_left bytes, advanced past what was taken) into
// out[0..room), setting *produced to the bytes written. finish says that
// *in holds the last bytes: the member is then closed once they are taken.
// Returns gzip_ok when the output is full or the input is used up (call
// again with more room, or with more input), gzip_end once the member is
// complete (after finish), gzip_no_memory or gzip_damaged (a backend
// failure) otherwise.
GzipStatus gzip_encode(GzipEncoder* encoder, const unsigned char** in, size_t* in_left,
                       bool finish, unsigned char* out, size_t room, size_t* produced);

#endif
