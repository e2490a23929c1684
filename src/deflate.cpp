// gzip encoding through ISA-L or zlib (see deflate.h).
#include "deflate.h"

#include <cstdlib>
#include <cstring>

#include <zlib.h>
#ifdef BRANTOC_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

// Compresses a caller's bytes into one gzip member through either zlib or ISA-L, settled when the
// encoder is created. gzip_encoder_new sets up just the chosen backend's state; the other pointers
// stay null from calloc, so gzip_encoder_free can also release a half-built encoder. Each
// gzip_encode call makes one backend call on the caller's buffers, then reports what was taken and
// written. Once the member is complete, ended makes further calls return gzip_end without touching
// the input.
struct GzipEncoder {
    GzipBackend backend;
    bool ended;
    z_stream* zlib;
#ifdef BRANTOC_HAVE_ISAL
    isal_zstream* isal;
    unsigned char* level_buffer;
#endif
};

namespace {

// Largest piece handed to a backend at once: both take 32-bit lengths.
constexpr size_t max_piece = size_t(1) << 30;

GzipStatus zlib_encode(GzipEncoder* e, const unsigned char** in, size_t* in_left, bool finish,
                       unsigned char* out, size_t room, size_t* produced) {
    z_stream* z = e->zlib;
    const size_t in_piece = *in_left < max_piece ? *in_left : max_piece;
    const size_t out_piece = room < max_piece ? room : max_piece;
    z->next_in = const_cast<Bytef*>(*in);
    z->avail_in = (uInt)in_piece;
    z->next_out = out;
    z->avail_out = (uInt)out_piece;
    // Z_FINISH must wait for the final piece, or the member would close early. With 3 GiB left and
    // finish set, the piece is 1 GiB, so this is false until at most 1 GiB remains.
    const bool last = finish && in_piece == *in_left;
    const int r = deflate(z, last ? Z_FINISH : Z_NO_FLUSH);
    const size_t taken = in_piece - z->avail_in;
    *in += taken;
    *in_left -= taken;
    *produced = out_piece - z->avail_out;
    if (r == Z_STREAM_END) return gzip_end;
    // Z_BUF_ERROR only means that no progress was possible with this input and room; the stream
    // stays usable.
    if (r == Z_OK || r == Z_BUF_ERROR) return gzip_ok;
    return r == Z_MEM_ERROR ? gzip_no_memory : gzip_damaged;
}

#ifdef BRANTOC_HAVE_ISAL

// ISA-L's level 1, for zlib's level 1: faster, with output of about the
// same size.
constexpr int isal_level = 1;
constexpr size_t isal_level_buffer = ISAL_DEF_LVL1_DEFAULT;

GzipStatus isal_encode(GzipEncoder* e, const unsigned char** in, size_t* in_left, bool finish,
                       unsigned char* out, size_t room, size_t* produced) {
    isal_zstream* s = e->isal;
    const size_t in_piece = *in_left < max_piece ? *in_left : max_piece;
    const size_t out_piece = room < max_piece ? room : max_piece;
    s->next_in = const_cast<uint8_t*>(*in);
    s->avail_in = (uint32_t)in_piece;
    s->next_out = out;
    s->avail_out = (uint32_t)out_piece;
    s->end_of_stream = finish && in_piece == *in_left ? 1 : 0;
    const int r = isal_deflate(s);
    const size_t taken = in_piece - s->avail_in;
    *in += taken;
    *in_left -= taken;
    *produced = out_piece - s->avail_out;
    if (r != COMP_OK) return gzip_damaged;
    // COMP_OK is also what a completed stream returns, so only the internal state tells the end of
    // the member.
    return s->internal_state.state == ZSTATE_END ? gzip_end : gzip_ok;
}

#endif

}  // namespace

GzipEncoder* gzip_encoder_new(GzipBackend backend, int level) {
    if (level < 1) level = 1;
    if (level > 9) level = 9;
    GzipEncoder* e = (GzipEncoder*)std::calloc(1, sizeof(GzipEncoder));
    if (!e) return nullptr;
#ifdef BRANTOC_HAVE_ISAL
    // Level 0 was raised to 1 above and so can still use ISA-L; level 6 goes to zlib whatever
    // backend was asked for.
    e->backend = level == isal_level ? backend : gzip_backend_zlib;
    if (e->backend == gzip_backend_isal) {
        e->isal = (isal_zstream*)std::malloc(sizeof(isal_zstream));
        e->level_buffer = (unsigned char*)std::malloc(isal_level_buffer);
        if (!e->isal || !e->level_buffer) {
            gzip_encoder_free(&e);
            return nullptr;
        }
        // The init resets the stream's settings, so level, buffer and gzip flag must be set after
        // it.
        isal_deflate_init(e->isal);
        e->isal->level = isal_level;
        e->isal->level_buf = e->level_buffer;
        e->isal->level_buf_size = (uint32_t)isal_level_buffer;
        e->isal->gzip_flag = IGZIP_GZIP;
        e->isal->flush = NO_FLUSH;
        return e;
    }
#else
    (void)backend;
    e->backend = gzip_backend_zlib;
#endif
    // Zeroed memory leaves zalloc, zfree and opaque null, which makes zlib use its default
    // allocator.
    e->zlib = (z_stream*)std::calloc(1, sizeof(z_stream));
    // 15 + 16: a gzip wrapper, a window of 32 KiB.
    if (!e->zlib ||
        deflateInit2(e->zlib, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        std::free(e->zlib);
        // Cleared so that gzip_encoder_free neither calls deflateEnd on a stream that was never
        // set up nor frees it twice.
        e->zlib = nullptr;
        gzip_encoder_free(&e);
        return nullptr;
    }
    return e;
}

void gzip_encoder_free(GzipEncoder** handle) {
    GzipEncoder* e = *handle;
    if (e) {
        if (e->zlib) {
            // Releases zlib's internal buffers, reachable only through the z_stream, so it comes
            // before the free.
            deflateEnd(e->zlib);
            std::free(e->zlib);
        }
#ifdef BRANTOC_HAVE_ISAL
        std::free(e->isal);
        std::free(e->level_buffer);
#endif
        std::free(e);
    }
    *handle = nullptr;
}

GzipStatus gzip_encode(GzipEncoder* e, const unsigned char** in, size_t* in_left, bool finish,
                       unsigned char* out, size_t room, size_t* produced) {
    *produced = 0;
    if (e->ended) return gzip_end;
    GzipStatus status;
#ifdef BRANTOC_HAVE_ISAL
    if (e->backend == gzip_backend_isal) {
        status = isal_encode(e, in, in_left, finish, out, room, produced);
    } else {
        status = zlib_encode(e, in, in_left, finish, out, room, produced);
    }
#else
    status = zlib_encode(e, in, in_left, finish, out, room, produced);
#endif
    if (status == gzip_end) e->ended = true;
    return status;
}
