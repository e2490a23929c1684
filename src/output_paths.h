// .Call entries that look at a writer's target before anything is written:
// what a path names, and whether a file can be written beside it.
#ifndef BRANTOC_OUTPUT_PATHS_H
#define BRANTOC_OUTPUT_PATHS_H

#include <Rinternals.h>

SEXP R_path_kind(SEXP path);
SEXP R_probe_output(SEXP path, SEXP size);

#endif
