// gzip decoded on worker threads into a ring of slots (see inflate_pipe.h).
//
// Every piece of the file the workers decode has a sequence number, taken
// in file order: a BGZF member, or, once the rest must be decoded as one
// decoder does, each block of that rest (the tail). Piece s goes to slot
// s % slot_count; the reader empties the slots in sequence order and copies
// their bytes into its blocks, so that its blocks do not depend on how the
// pieces fell to the workers. A worker that finds the member it took is
// irregular turns into the tail from that member on; the pieces others took
// after it are dropped, the tail writing those sequence numbers itself.
#include "inflate_pipe.h"

#include "platform.h"
#include "threads.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr size_t header_bytes = 18;               // a BGZF member's header
// Compressed bytes read at once by the tail; a member (at most 65,536 bytes,
// as its 16-bit size field has it) fits too.
constexpr size_t tail_input_size = size_t(1) << 18;

enum SlotState : int { slot_free = 0, slot_writing, slot_ready };
enum SlotLast : int { last_more = 0, last_end, last_failed };

struct Slot {
    unsigned char* bytes;  // block_size bytes
    size_t length;
    size_t taken;          // bytes the reader has copied out
    int64_t seq;           // the piece held or being written, or -1
    SlotState state;
    SlotLast last;         // what follows the bytes
    int os_error;          // with last_failed
};

struct Scratch {
    GzipDecoder* decoder;
    unsigned char* input;  // a member, or the tail's compressed bytes
};

}  // namespace

struct InflatePipe {
    int fd;
    int64_t size;
    size_t block_size;
    int32_t slot_count;
    int32_t thread_count;
    Slot* slots;
    Scratch* scratch;
    WorkerGroup* workers;
    std::mutex lock;
    std::condition_variable ready;  // a slot was filled
    std::condition_variable freed;  // a slot was emptied
    // Under lock.
    bool stop;
    bool claims_done;      // the end or the tail has been claimed: no more pieces
    int64_t next_offset;   // where the next member starts
    int64_t next_seq;
    int64_t tail_seq;      // the tail's first piece, or -1
    int64_t consumed;      // pieces the reader has emptied
    // The reader's alone.
    bool finished;
    long final_count;
    int final_error;
};

namespace {

// The size of the BGZF member whose header is h, or 0 when h is no such
// header (bgzip writes exactly this one extra subfield).
size_t bgzf_member_size(const unsigned char* h) {
    if (h[0] != 0x1F || h[1] != 0x8B || h[2] != 8 || h[3] != 4) return 0;
    if (h[10] != 6 || h[11] != 0 || h[12] != 'B' || h[13] != 'C' || h[14] != 2 || h[15] != 0) {
        return 0;
    }
    const size_t size = (size_t)h[16] + ((size_t)h[17] << 8) + 1;
    return size >= header_bytes + 8 ? size : 0;
}

// True when piece seq, written by the tail that starts at piece tail_first
// (-1: by a member's worker), is no longer wanted: a piece before it has
// turned into the tail. Under lock.
bool dropped(const InflatePipe* p, int64_t seq, int64_t tail_first) {
    if (tail_first >= 0) return p->tail_seq != tail_first;
    return p->tail_seq >= 0 && seq > p->tail_seq;
}

// Waits for piece seq's slot to be free, and takes it. Null once stopped, or
// when the piece is dropped.
Slot* take_slot(InflatePipe* p, std::unique_lock<std::mutex>& held, int64_t seq,
                int64_t tail_first) {
    Slot* slot = &p->slots[seq % p->slot_count];
    p->freed.wait(held, [&] {
        return p->stop || dropped(p, seq, tail_first) ||
               (slot->state == slot_free && seq < p->consumed + p->slot_count);
    });
    if (p->stop || dropped(p, seq, tail_first)) return nullptr;
    slot->state = slot_writing;
    slot->seq = seq;
    slot->length = 0;
    slot->taken = 0;
    slot->last = last_more;
    slot->os_error = 0;
    return slot;
}

// Hands a written slot to the reader; a dropped piece is let go instead.
// Under lock.
void put_slot(InflatePipe* p, Slot* slot, int64_t tail_first) {
    if (dropped(p, slot->seq, tail_first)) {
        slot->state = slot_free;
        slot->seq = -1;
        p->freed.notify_all();
        return;
    }
    slot->state = slot_ready;
    p->ready.notify_all();
}

// Piece seq turns into the tail: the pieces after it are dropped. Returns
// false when a piece before it already has (this one is then dropped too).
bool become_tail(InflatePipe* p, int64_t seq) {
    if (p->tail_seq >= 0 && p->tail_seq < seq) return false;
    p->tail_seq = seq;
    p->claims_done = true;
    for (int32_t k = 0; k < p->slot_count; ++k) {
        Slot* slot = &p->slots[k];
        if (slot->state == slot_ready && slot->seq > seq) {
            slot->state = slot_free;
            slot->seq = -1;
        }
    }
    p->freed.notify_all();
    return true;
}

// The rest of the file from offset on, decoded as one decoder decodes a
// file from a member's start, block after block from piece seq on.
void decode_tail(InflatePipe* p, Scratch* w, int64_t offset, int64_t seq) {
    const int64_t first = seq;
    std::unique_lock<std::mutex> held(p->lock);
    size_t in_next = 0, in_left = 0;
    bool input_ended = false;
    for (;; ++seq) {
        Slot* slot = take_slot(p, held, seq, first);
        if (!slot) return;
        held.unlock();
        size_t filled = 0;
        SlotLast last = last_more;
        int os_error = 0;
        while (filled < p->block_size) {
            const unsigned char* in = w->input + in_next;
            size_t left = in_left;
            size_t made = 0;
            const GzipStatus status = gzip_decode(w->decoder, &in, &left, input_ended,
                                                  slot->bytes + filled, p->block_size - filled,
                                                  &made);
            filled += made;
            in_next = (size_t)(in - w->input);
            in_left = left;
            if (status == gzip_end) {
                last = last_end;
                break;
            }
            if (status == gzip_damaged || status == gzip_no_memory) {
                last = last_failed;
                os_error = status == gzip_no_memory ? ENOMEM : 0;
                break;
            }
            if (filled == p->block_size) break;
            if (input_ended) {
                last = last_failed;
                break;
            }
            std::memmove(w->input, in, left);
            in_next = 0;
            int64_t got;
            {
                // One descriptor, read by one thread at a time.
                std::lock_guard<std::mutex> reading(p->lock);
                got = platform_pread(p->fd, w->input + left, tail_input_size - left, offset,
                                     &os_error);
            }
            if (got < 0) {
                last = last_failed;
                break;
            }
            offset += got;
            if (got == 0) input_ended = true;
            in_left = left + (size_t)got;
        }
        held.lock();
        slot->length = filled;
        slot->last = last;
        slot->os_error = os_error;
        put_slot(p, slot, first);
        if (last != last_more || dropped(p, seq, first)) return;
    }
}

void pipe_worker(void* data, WorkerGroup* /* group */, int32_t k) {
    InflatePipe* p = (InflatePipe*)data;
    Scratch* w = &p->scratch[k];
    std::unique_lock<std::mutex> held(p->lock);
    for (;;) {
        if (p->stop || p->claims_done) return;
        const int64_t seq = p->next_seq++;
        const int64_t offset = p->next_offset;
        if (offset == p->size) {
            // Every member decoded, and the file ends after them.
            p->claims_done = true;
            Slot* slot = take_slot(p, held, seq, -1);
            if (!slot) return;
            slot->last = last_end;
            put_slot(p, slot, -1);
            return;
        }
        unsigned char header[header_bytes];
        int os_error = 0;
        size_t size = 0;
        if (platform_pread(p->fd, header, header_bytes, offset, &os_error) == (int64_t)header_bytes) {
            size = bgzf_member_size(header);
        }
        if (size == 0 || (int64_t)size > p->size - offset ||
            platform_pread(p->fd, w->input, size, offset, &os_error) != (int64_t)size) {
            if (!become_tail(p, seq)) return;
            held.unlock();
            decode_tail(p, w, offset, seq);
            return;
        }
        p->next_offset = offset + (int64_t)size;
        Slot* slot = take_slot(p, held, seq, -1);
        if (!slot) return;
        held.unlock();
        size_t made = 0;
        const bool regular =
            gzip_decode_member(w->decoder, w->input, size, slot->bytes, p->block_size, &made);
        held.lock();
        if (!regular) {
            // Decoded again, with what follows, as one decoder decodes it.
            slot->state = slot_free;
            slot->seq = -1;
            if (!become_tail(p, seq)) return;
            held.unlock();
            decode_tail(p, w, offset, seq);
            return;
        }
        slot->length = made;
        put_slot(p, slot, -1);
    }
}

}  // namespace

InflatePipe* inflate_pipe_start(int fd, int64_t size, GzipBackend backend, int32_t threads,
                                size_t block_size) {
    if (threads < 1) return nullptr;
    InflatePipe* p = new (std::nothrow) InflatePipe;
    if (!p) return nullptr;
    p->fd = fd;
    p->size = size;
    p->block_size = block_size;
    p->thread_count = threads;
    p->slot_count = 4 * threads + 4;
    p->workers = nullptr;
    p->stop = false;
    p->claims_done = false;
    p->next_offset = 0;
    p->next_seq = 0;
    p->tail_seq = -1;
    p->consumed = 0;
    p->finished = false;
    p->final_count = 0;
    p->final_error = 0;
    p->slots = (Slot*)std::calloc((size_t)p->slot_count, sizeof(Slot));
    p->scratch = (Scratch*)std::calloc((size_t)threads, sizeof(Scratch));
    bool ok = p->slots && p->scratch;
    for (int32_t k = 0; ok && k < p->slot_count; ++k) {
        p->slots[k].seq = -1;
        p->slots[k].bytes = (unsigned char*)std::malloc(block_size);
        ok = p->slots[k].bytes != nullptr;
    }
    for (int32_t k = 0; ok && k < threads; ++k) {
        p->scratch[k].decoder = gzip_decoder_new(backend);
        p->scratch[k].input = (unsigned char*)std::malloc(tail_input_size);
        ok = p->scratch[k].decoder && p->scratch[k].input;
    }
    if (ok) p->workers = workers_start(threads, pipe_worker, p);
    if (!p->workers) {
        inflate_pipe_free(&p);
        return nullptr;
    }
    return p;
}

long inflate_pipe_next(InflatePipe* p, unsigned char* out, int* os_error) {
    if (p->finished) {
        *os_error = p->final_error;
        return p->final_count;
    }
    size_t filled = 0;
    std::unique_lock<std::mutex> held(p->lock);
    for (;;) {
        Slot* slot = &p->slots[p->consumed % p->slot_count];
        const int64_t want = p->consumed;
        p->ready.wait(held, [&] { return slot->state == slot_ready && slot->seq == want; });
        const size_t n = std::min(slot->length - slot->taken, p->block_size - filled);
        held.unlock();
        std::memcpy(out + filled, slot->bytes + slot->taken, n);
        held.lock();
        slot->taken += n;
        filled += n;
        if (slot->taken == slot->length) {
            if (slot->last != last_more) {
                p->finished = true;
                p->final_count = slot->last == last_end ? 0 : -1;
                p->final_error = slot->os_error;
                *os_error = p->final_error;
                return slot->last == last_end ? (long)filled : -1;
            }
            slot->state = slot_free;
            slot->seq = -1;
            ++p->consumed;
            p->freed.notify_all();
        }
        if (filled == p->block_size) return (long)filled;
    }
}

void inflate_pipe_free(InflatePipe** handle) {
    InflatePipe* p = *handle;
    if (!p) return;
    *handle = nullptr;
    {
        std::lock_guard<std::mutex> held(p->lock);
        p->stop = true;
    }
    p->freed.notify_all();
    workers_join(&p->workers);
    for (int32_t k = 0; p->slots && k < p->slot_count; ++k) std::free(p->slots[k].bytes);
    for (int32_t k = 0; p->scratch && k < p->thread_count; ++k) {
        gzip_decoder_free(&p->scratch[k].decoder);
        std::free(p->scratch[k].input);
    }
    std::free(p->slots);
    std::free(p->scratch);
    delete p;
}
