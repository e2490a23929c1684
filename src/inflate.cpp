// gzip decoding through ISA-L or zlib, member after member (see inflate.h).
#include "inflate.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <zlib.h>
#ifdef BRANTOC_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

struct GzipDecoder {
    GzipBackend backend;
    bool in_member;  // a member has been started and not yet finished
    bool padding;    // NUL bytes have followed the last member
    z_stream* zlib;  // the zlib stream, set up once (inflateReset between members)
#ifdef BRANTOC_HAVE_ISAL
    inflate_state* isal;
#endif
};

namespace {

// Largest piece handed to a backend at once: both take 32-bit lengths.
constexpr size_t max_piece = size_t(1) << 30;

enum StepResult : int {
    step_progress,  // output full or input used up, member not finished
    step_member_end,
    step_damaged,
    step_no_memory
};

StepResult zlib_step(GzipDecoder* d, const unsigned char** in, size_t* in_left,
                     unsigned char* out, size_t room, size_t* made) {
    z_stream* z = d->zlib;
    const size_t in_piece = *in_left < max_piece ? *in_left : max_piece;
    const size_t out_piece = room < max_piece ? room : max_piece;
    z->next_in = const_cast<Bytef*>(*in);
    z->avail_in = (uInt)in_piece;
    z->next_out = out;
    z->avail_out = (uInt)out_piece;
    const int r = inflate(z, Z_NO_FLUSH);
    const size_t taken = in_piece - z->avail_in;
    *in += taken;
    *in_left -= taken;
    *made = out_piece - z->avail_out;
    switch (r) {
        case Z_STREAM_END:
            return step_member_end;
        case Z_OK:
        case Z_BUF_ERROR:  // no progress possible without more input or room
            return step_progress;
        case Z_MEM_ERROR:
            return step_no_memory;
        default:  // Z_DATA_ERROR (bad header, data or checksum), Z_NEED_DICT
            return step_damaged;
    }
}

StepResult zlib_start_member(GzipDecoder* d) {
    if (d->zlib) return inflateReset(d->zlib) == Z_OK ? step_progress : step_damaged;
    z_stream* z = (z_stream*)std::calloc(1, sizeof(z_stream));
    if (!z) return step_no_memory;
    // 15 + 16: a gzip wrapper with a window of up to 32 KiB, CRC and length
    // checked at the end of the member.
    if (inflateInit2(z, 15 + 16) != Z_OK) {
        std::free(z);
        return step_no_memory;
    }
    d->zlib = z;
    return step_progress;
}

#ifdef BRANTOC_HAVE_ISAL

StepResult isal_step(GzipDecoder* d, const unsigned char** in, size_t* in_left,
                     unsigned char* out, size_t room, size_t* made) {
    inflate_state* s = d->isal;
    const size_t in_piece = *in_left < max_piece ? *in_left : max_piece;
    const size_t out_piece = room < max_piece ? room : max_piece;
    s->next_in = const_cast<uint8_t*>(*in);
    s->avail_in = (uint32_t)in_piece;
    s->next_out = out;
    s->avail_out = (uint32_t)out_piece;
    const int r = isal_inflate(s);
    // At the end of a member ISA-L hands back the bytes it had buffered
    // beyond it, so next_in stands at the next member.
    const size_t taken = in_piece - s->avail_in;
    *in += taken;
    *in_left -= taken;
    *made = out_piece - s->avail_out;
    if (r != ISAL_DECOMP_OK && r != ISAL_END_INPUT) return step_damaged;
    return s->block_state == ISAL_BLOCK_FINISH ? step_member_end : step_progress;
}

StepResult isal_start_member(GzipDecoder* d) {
    if (!d->isal) {
        d->isal = (inflate_state*)std::malloc(sizeof(inflate_state));
        if (!d->isal) return step_no_memory;
        isal_inflate_init(d->isal);
    } else {
        isal_inflate_reset(d->isal);
    }
    // The gzip header is parsed and the CRC and length at the end checked.
    d->isal->crc_flag = ISAL_GZIP;
    return step_progress;
}

#endif

StepResult start_member(GzipDecoder* d) {
#ifdef BRANTOC_HAVE_ISAL
    if (d->backend == gzip_backend_isal) return isal_start_member(d);
#endif
    return zlib_start_member(d);
}

StepResult decode_step(GzipDecoder* d, const unsigned char** in, size_t* in_left,
                       unsigned char* out, size_t room, size_t* made) {
#ifdef BRANTOC_HAVE_ISAL
    if (d->backend == gzip_backend_isal) return isal_step(d, in, in_left, out, room, made);
#endif
    return zlib_step(d, in, in_left, out, room, made);
}

}  // namespace

GzipBackend gzip_backend_detect() {
#ifdef BRANTOC_HAVE_ISAL
    const char* forced = std::getenv("BRANTOC_ZLIB");
    if (forced && forced[0] && std::strcmp(forced, "0") != 0) return gzip_backend_zlib;
    return gzip_backend_isal;
#else
    return gzip_backend_zlib;
#endif
}

GzipDecoder* gzip_decoder_new(GzipBackend backend) {
    GzipDecoder* d = (GzipDecoder*)std::calloc(1, sizeof(GzipDecoder));
    if (!d) return nullptr;
#ifdef BRANTOC_HAVE_ISAL
    d->backend = backend;
#else
    (void)backend;
    d->backend = gzip_backend_zlib;
#endif
    return d;
}

void gzip_decoder_free(GzipDecoder** handle) {
    GzipDecoder* d = *handle;
    if (d) {
        if (d->zlib) {
            inflateEnd(d->zlib);
            std::free(d->zlib);
        }
#ifdef BRANTOC_HAVE_ISAL
        std::free(d->isal);
#endif
        std::free(d);
    }
    *handle = nullptr;
}

GzipStatus gzip_decode(GzipDecoder* d, const unsigned char** in, size_t* in_left,
                       bool input_ended, unsigned char* out, size_t room, size_t* produced) {
    *produced = 0;
    while (*produced < room) {
        if (!d->in_member) {
            // Between members: the file may end here, or after NUL padding;
            // anything else must be the next member's header.
            while (*in_left && **in == 0) {
                d->padding = true;
                ++*in;
                --*in_left;
            }
            if (*in_left == 0) return input_ended ? gzip_end : gzip_ok;
            if (d->padding) return gzip_damaged;
            const StepResult started = start_member(d);
            if (started == step_no_memory) return gzip_no_memory;
            if (started == step_damaged) return gzip_damaged;
            d->in_member = true;
        }
        size_t made = 0;
        const size_t before = *in_left;
        const StepResult r = decode_step(d, in, in_left, out + *produced, room - *produced, &made);
        *produced += made;
        if (r == step_damaged) return gzip_damaged;
        if (r == step_no_memory) return gzip_no_memory;
        if (r == step_member_end) {
            d->in_member = false;
            continue;
        }
        if (*in_left == 0 || (made == 0 && *in_left == before)) {
            // The member wants more input: a truncated file when there is none.
            if (input_ended && *produced < room) return gzip_damaged;
            return gzip_ok;
        }
    }
    return gzip_ok;
}

bool gzip_decode_member(GzipDecoder* d, const unsigned char* in, size_t n, unsigned char* out,
                        size_t room, size_t* produced) {
    *produced = 0;
    d->in_member = false;
    d->padding = false;
    if (n == 0 || in[0] == 0 || start_member(d) != step_progress) return false;
    size_t left = n;
    for (;;) {
        size_t made = 0;
        const size_t before = left;
        const StepResult r = decode_step(d, &in, &left, out + *produced, room - *produced, &made);
        *produced += made;
        if (r == step_member_end) return left == 0;
        if (r != step_progress || (made == 0 && left == before) || *produced == room) {
            // Damage, input used up before the member's end, or no room.
            return false;
        }
    }
}
