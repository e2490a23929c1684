// The R glue of a result that forked workers write into directly: a double
// matrix whose values live in memory shared with the processes forked after
// it is made (platform_shared_map), and a queue of blocks of samples the
// workers take in turn.
//
// The matrix is an ordinary R vector made by allocVector3 with an allocator
// that places it in a mapping of its own: R's header of the vector, and the
// record below, on a page of this process alone; the values from the next
// page on, shared; after them a shared page or more for the queue. R's
// collector writes the header (its marks, its lists of nodes) in every
// process, each in its own copy; only values cross. Once the workers are
// done, the values are sealed: made private in place, so that from then on
// the matrix behaves as any other, and a process forked later writes to its
// own copy. The collector frees the mapping with the vector.
//
// The workers reach the matrix through a handle (an external pointer to the
// record, protecting the matrix), which sealing clears.
#include "host.h"
#include "platform.h"

#include <R_ext/Rallocators.h>

#include <cstring>

namespace {

constexpr uint64_t shared_magic = 0x6272616e746f6331ULL;  // "brantoc1"

// The queue of blocks, at the start of the shared pages after the values:
// the next block to take, whether taking has stopped, and the worker that
// took each block (0 for none).
struct SharedQueue {
    int32_t next;
    int32_t stopped;
    int32_t owner[1];  // blocks of them
};

// At the start of the mapping's private page; R's header of the vector
// ends that page.
struct SharedResult {
    uint64_t magic;
    PlatformShared map;
    double* values;  // the first value, at the start of the shared pages
    int64_t rows, columns;
    int32_t blocks;
    SharedQueue* queue;
    bool adopted;  // the vector R made lives in the mapping
};

size_t round_up(size_t bytes, size_t page) {
    return (bytes + page - 1) / page * page;
}

// R's request for the vector of `values` doubles: its header and
// allocator's record (header bytes), then the values. The header goes at
// the end of the private page, so that the values start the shared pages.
void* shared_alloc(R_allocator_t* allocator, size_t size) {
    SharedResult* result = (SharedResult*)allocator->data;
    const size_t data = (size_t)(result->rows * result->columns) * sizeof(double);
    if (result->adopted || size < data) return nullptr;
    const size_t header = size - data;
    if (header + sizeof(SharedResult) > result->map.private_bytes) return nullptr;
    result->adopted = true;
    return result->map.base + result->map.private_bytes - header;
}

// R frees the vector: the whole mapping goes, with its file.
void shared_free(R_allocator_t* /* allocator */, void* at) {
    const uintptr_t page = (uintptr_t)platform_page_size();
    const SharedResult* result = (const SharedResult*)((uintptr_t)at & ~(page - 1));
    if (result->magic != shared_magic) return;
    const PlatformShared map = result->map;
    platform_shared_unmap(&map);
}

SEXP handle_tag() { return Rf_install("brantoc_shared_result"); }

// The record a handle names; an R error for anything else, or for a
// handle already sealed.
SharedResult* handle_result(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != handle_tag()) {
        Rf_error("'handle' must be the handle of a shared result");
    }
    SharedResult* result = (SharedResult*)R_ExternalPtrAddr(handle);
    if (!result) Rf_error("the shared result is sealed");
    return result;
}

int count_arg(SEXP x, const char* name) {
    if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER ||
        INTEGER(x)[0] < 0) {
        Rf_error("'%s' must be a single count", name);
    }
    return INTEGER(x)[0];
}

// The allocation under protection: an error of R's (no room for the
// vector) leaves the mapping to the release, which unmaps it unless the
// vector took it over.
// (Nothing allocates between the vector's birth and its protection by the
// caller.)
struct SharedCall {
    SharedResult* result;
    SEXP values;
    bool adopted;
};

void run_shared_alloc(void* data) {
    SharedCall* call = (SharedCall*)data;
    R_allocator_t allocator = {shared_alloc, shared_free, nullptr, call->result};
    call->values = Rf_allocVector3(REALSXP, (R_xlen_t)(call->result->rows * call->result->columns),
                                   &allocator);
}

void release_shared_alloc(void* data) {
    SharedCall* call = (SharedCall*)data;
    call->adopted = call->result->adopted;
    if (!call->adopted) {
        const PlatformShared map = call->result->map;
        platform_shared_unmap(&map);
    }
}

}  // namespace

// A handle to a new rows x columns double matrix whose values processes
// forked from now on share, with a queue of `blocks` blocks; NULL where
// the system has no such memory (or none to spare). Its values are unset
// until written.
SEXP R_shared_result(SEXP rows, SEXP columns, SEXP blocks) {
    const int64_t n = count_arg(rows, "rows"), m = count_arg(columns, "columns");
    const int32_t queue_blocks = count_arg(blocks, "blocks");
    if (n * m == 0) return R_NilValue;
    const size_t page = platform_page_size();
    const size_t data = round_up((size_t)(n * m) * sizeof(double), page);
    const size_t queue = round_up(sizeof(SharedQueue) + sizeof(int32_t) * (size_t)queue_blocks, page);
    PlatformShared map;
    int os_error = 0;
    if (!platform_shared_map(page, data + queue, &map, &os_error)) return R_NilValue;
    SharedResult* result = (SharedResult*)map.base;
    *result = SharedResult{shared_magic, map, (double*)(map.base + page), n, m, queue_blocks,
                           (SharedQueue*)(map.base + page + data), false};
    double* const first = result->values;
    SharedCall call = {result, R_NilValue, false};
    protected_run(run_shared_alloc, release_shared_alloc, &call);
    SEXP values = PROTECT(call.values);
    if (!call.adopted || REAL(values) != first) {
        // R laid the vector out otherwise: an ordinary vector after all,
        // freed with its mapping by the collector.
        UNPROTECT(1);
        return R_NilValue;
    }
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = (int)n;
    INTEGER(dim)[1] = (int)m;
    Rf_setAttrib(values, R_DimSymbol, dim);
    SEXP handle = R_MakeExternalPtr(result, handle_tag(), values);
    UNPROTECT(2);
    return handle;
}

// Copies the double matrix `values` (the rows of the result, some columns)
// into the columns from `first` (1-based) on of the shared result.
SEXP R_shared_write(SEXP handle, SEXP first, SEXP values) {
    SharedResult* result = handle_result(handle);
    if (TYPEOF(values) != REALSXP || XLENGTH(values) % (result->rows ? result->rows : 1) != 0) {
        Rf_error("'values' must be whole columns of the result");
    }
    const int64_t from = count_arg(first, "first");
    const int64_t columns = result->rows ? XLENGTH(values) / result->rows : 0;
    if (from < 1 || from - 1 + columns > result->columns) {
        Rf_error("'first' and 'values' must name columns of the result");
    }
    double* to = result->values + (from - 1) * result->rows;
    const size_t bytes = (size_t)XLENGTH(values) * sizeof(double);
    platform_prefault_write(to, bytes);
    std::memcpy(to, REAL(values), bytes);
    return R_NilValue;
}

// The next block (1-based) of the queue for worker `worker` (1 or more),
// recorded as taken by it; 0 once every block is taken or taking has
// stopped. Worker 0 stops the taking: the others take no block after the
// one they are on.
SEXP R_shared_claim(SEXP handle, SEXP worker) {
    SharedResult* result = handle_result(handle);
    const int32_t who = count_arg(worker, "worker");
    SharedQueue* queue = result->queue;
    if (who == 0) {
        __atomic_store_n(&queue->stopped, 1, __ATOMIC_SEQ_CST);
        return Rf_ScalarInteger(0);
    }
    if (__atomic_load_n(&queue->stopped, __ATOMIC_SEQ_CST)) return Rf_ScalarInteger(0);
    const int32_t at = __atomic_fetch_add(&queue->next, 1, __ATOMIC_SEQ_CST);
    if (at >= result->blocks) return Rf_ScalarInteger(0);
    __atomic_store_n(&queue->owner[at], who, __ATOMIC_SEQ_CST);
    return Rf_ScalarInteger(at + 1);
}

// The worker that took each block (0: none).
SEXP R_shared_owners(SEXP handle) {
    SharedResult* result = handle_result(handle);
    SEXP out = PROTECT(Rf_allocVector(INTSXP, result->blocks));
    for (int32_t k = 0; k < result->blocks; ++k) {
        INTEGER(out)[k] = __atomic_load_n(&result->queue->owner[k], __ATOMIC_SEQ_CST);
    }
    UNPROTECT(1);
    return out;
}

// Seals the shared result (see above) and clears its handle; returns the
// matrix, now memory of this process alone. NULL for a handle sealed
// before. An error, the handle cleared all the same, when the system does
// not seal it; the matrix is then freed with its mapping.
SEXP R_shared_seal(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != handle_tag()) {
        Rf_error("'handle' must be the handle of a shared result");
    }
    SharedResult* result = (SharedResult*)R_ExternalPtrAddr(handle);
    if (!result) return R_NilValue;
    SEXP values = PROTECT(R_ExternalPtrProtected(handle));
    R_ClearExternalPtr(handle);
    R_SetExternalPtrProtected(handle, R_NilValue);
    const bool sealed = platform_shared_seal(&result->map);
    UNPROTECT(1);
    if (!sealed) Rf_error("the system did not make the corrected samples private to this process");
    return values;
}
