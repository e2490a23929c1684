// The text writer (text_output.h): text gathered in one buffer and sent to
// the file a buffer at a time, as it stands or through a gzip encoder
// (deflate.h) at the level its caller asks for. The GC files and the signal
// files are written through it.
#include "text_output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "deflate.h"
#include "platform.h"

void text_writer_init(TextWriter* w) {
    std::memset(w, 0, sizeof *w);
}

void text_writer_free(TextWriter* w) {
    if (w->file) std::fclose(w->file);
    gzip_encoder_free(&w->gzip);
    std::free(w->text);
    std::free(w->packed);
    w->file = nullptr;
    w->text = nullptr;
    w->packed = nullptr;
    w->used = 0;
}

bool text_writer_open(TextWriter* w, const char* path, int gzip_level) {
    const bool gzip = gzip_level > 0;
    w->text = (char*)std::malloc(text_buffer_size);
    if (gzip) {
        w->packed = (unsigned char*)std::malloc(text_buffer_size);
        w->gzip = gzip_encoder_new(gzip_backend_detect(), gzip_level);
    }
    if (!w->text || (gzip && (!w->packed || !w->gzip))) {
        w->status = text_no_memory;
        return false;
    }
    // A FIFO no process reads is turned down rather than waited on.
    int os_error = 0;
    w->file = platform_open_output_stream(path, &os_error);
    if (!w->file) {
        w->status = text_cannot_open;
        w->os_error = os_error;
        return false;
    }
    // Whole buffers go straight to the system: no second copy in stdio's.
    std::setvbuf(w->file, nullptr, _IONBF, 0);
    return true;
}

namespace {

bool write_bytes(TextWriter* w, const void* bytes, size_t n) {
    errno = 0;
    if (n && std::fwrite(bytes, 1, n, w->file) != n) {
        w->status = text_write_failed;
        w->os_error = errno;
        return false;
    }
    return true;
}

// The bytes at data, compressed when the file is gzip; finish closes the
// gzip member after them.
bool send_bytes(TextWriter* w, const char* data, size_t n, bool finish) {
    if (!w->gzip) return write_bytes(w, data, n);
    const unsigned char* in = (const unsigned char*)data;
    size_t left = n;
    for (;;) {
        size_t made = 0;
        const GzipStatus s = gzip_encode(w->gzip, &in, &left, finish, w->packed,
                                         text_buffer_size, &made);
        if (s == gzip_no_memory || s == gzip_damaged) {
            w->status = s == gzip_no_memory ? text_no_memory : text_write_failed;
            return false;
        }
        if (!write_bytes(w, w->packed, made)) return false;
        if (s == gzip_end) return true;
        if (left == 0 && !finish && made < text_buffer_size) return true;
    }
}

}  // namespace

bool text_writer_flush(TextWriter* w) {
    const size_t n = w->used;
    w->used = 0;
    return send_bytes(w, w->text, n, false);
}

bool text_writer_put(TextWriter* w, const char* bytes, size_t n) {
    if (n <= text_buffer_size - w->used) {
        std::memcpy(w->text + w->used, bytes, n);
        w->used += n;
        return true;
    }
    if (!text_writer_flush(w)) return false;
    if (n <= text_buffer_size) {
        std::memcpy(w->text, bytes, n);
        w->used = n;
        return true;
    }
    return send_bytes(w, bytes, n, false);
}

bool text_writer_close(TextWriter* w) {
    const size_t n = w->used;
    w->used = 0;
    if (!send_bytes(w, w->text, n, w->gzip != nullptr)) return false;
    std::FILE* file = w->file;
    w->file = nullptr;
    errno = 0;
    if (std::fclose(file) != 0) {
        w->status = text_write_failed;
        w->os_error = errno;
        return false;
    }
    return true;
}
