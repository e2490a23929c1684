// What a writer's target is, asked of the system before anything is
// written: the writers in R decide from it whether a file is made under a
// temporary name and moved into place, written directly (a device or a
// FIFO), or refused. Nothing here holds a resource across an R call that can
// jump: the answer is worked out first and only then made into R values.
#include "host.h"

#include <cmath>
#include <cstring>

#include "platform.h"

namespace {

bool one_path(SEXP path) {
    return TYPEOF(path) == STRSXP && XLENGTH(path) == 1 && STRING_ELT(path, 0) != NA_STRING;
}

}  // namespace

// .Call entry: list(kind, read_only, link, reason) for the file path:
// kind is "missing", "regular", "directory", "other" (a device, FIFO or
// socket), "broken link" or "unknown" (reason then says why stat() failed).
SEXP R_path_kind(SEXP path) {
    if (!one_path(path)) Rf_error("'path' must be one file path");
    const char* p = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
    bool read_only = false;
    bool link = false;
    int os_error = 0;
    const PlatformPathKind kind = platform_path_kind(p, &read_only, &link, &os_error);
    static const char* const kinds[] = {"missing", "regular",     "directory",
                                        "other",   "broken link", "unknown"};
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(result, 0, Rf_mkString(kinds[kind]));
    SET_VECTOR_ELT(result, 1, Rf_ScalarLogical(read_only));
    SET_VECTOR_ELT(result, 2, Rf_ScalarLogical(link));
    SET_VECTOR_ELT(result, 3, kind == platform_path_unknown && os_error
                                  ? Rf_mkString(std::strerror(os_error))
                                  : Rf_ScalarString(NA_STRING));
    UNPROTECT(1);
    return result;
}

// .Call entry: NULL when a new file of `size` bytes can be written as path
// (it is made and removed again), else the system's reason.
SEXP R_probe_output(SEXP path, SEXP size) {
    if (!one_path(path)) Rf_error("'path' must be one file path");
    if (TYPEOF(size) != REALSXP || XLENGTH(size) != 1 || !(REAL(size)[0] >= 0) ||
        REAL(size)[0] > 9e15) {
        Rf_error("'size' must be a number of bytes");
    }
    const char* p = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
    int os_error = 0;
    if (platform_probe_output(p, (int64_t)std::floor(REAL(size)[0]), &os_error)) {
        return R_NilValue;
    }
    return Rf_mkString(os_error ? std::strerror(os_error) : "the write failed");
}
