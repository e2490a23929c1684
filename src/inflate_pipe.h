// A gzip file decoded on worker threads while its reader measures what came
// before: the blocks the reader takes are byte for byte the blocks one
// decoder gives, in the same order, with the same failures at the same
// block.
//
// Each member of a BGZF file (what bgzip writes: every member says its own
// length in a "BC" extra field) is decoded on its own, by whichever worker
// is free, into a ring of slots the reader empties in order. At the first
// member that is not one (another kind of member, padding, damage, a
// truncated end, or a file that is no BGZF file from its start) one worker
// decodes the rest of the file as one decoder does, slot after slot: so a
// plain gzip file is decoded on one thread beside the measuring, and every
// damaged case reaches the reader as one decoder reports it.
//
// No R here: the pipe is released by inflate_pipe_free however the caller's
// walk ends, which stops and joins the workers.
#ifndef BRANTOC_INFLATE_PIPE_H
#define BRANTOC_INFLATE_PIPE_H

#include "inflate.h"

#include <cstddef>
#include <cstdint>

struct InflatePipe;

// Starts decoding the gzip file open on fd (size bytes), from its start, on
// `threads` workers (1 or more), into blocks of block_size bytes. Null when
// memory or threads cannot be had.
InflatePipe* inflate_pipe_start(int fd, int64_t size, GzipBackend backend, int32_t threads,
                                size_t block_size);
// The next block_size decoded bytes (fewer at the end) into out: the count,
// 0 once everything is decoded, -1 on a failed read (*os_error set), damage
// (*os_error 0) or no memory (*os_error ENOMEM).
long inflate_pipe_next(InflatePipe* pipe, unsigned char* out, int* os_error);
// Stops and joins the workers, frees the pipe and sets the caller's
// reference to null; safe on null.
void inflate_pipe_free(InflatePipe** pipe);

#endif
