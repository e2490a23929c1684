// The R glue: the units that take R's objects apart, run the native passes
// under R's protection and hand the results back. Only these units (host.cpp,
// host_*.cpp, waca.cpp and init.cpp) include R's headers.
//
// R may abandon a call inside the host progress check (an interrupt, a time
// limit) by a longjmp. Everything a call takes therefore lives in one record
// of the call, and the work runs through protected_run: the release function
// runs whether the work ends normally or is abandoned, and no frame between
// it and the progress checks holds anything with a destructor. Errors a user
// can cause are raised only after that release.
#ifndef BRANTOC_HOST_H
#define BRANTOC_HOST_H

#include "base.h"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Utils.h>

// Runs work(data) under R_UnwindProtect; release(data) runs once when work
// returns or when R abandons it, and an abandoned call then goes on
// unwinding to R's handler.
void protected_run(void (*work)(void* data), void (*release)(void* data), void* data);

// One string, not NA.
bool is_string(SEXP x);
// A list of count elements (NULL each) named names[0..count), not protected.
SEXP named_list(int count, const char* const* names);

// ---- the .C and .Call entries, registered in init.cpp ----------------------

// host.cpp: a check point of an R loop, and the test hook of the progress
// check: `at` >= 1 abandons the call at the at-th check from now, 0 counts
// the checks only, NULL clears the hook; returns the checks made since the
// hook was last set.
SEXP R_progress_check();
SEXP R_progress_hook(SEXP at);

// waca.cpp
void R_WACA(char** genome_file, char** sites, int* site_count, int* probe_count, int* probe_start,
            int* probe_end, double* gc_150kb, double* gc_500kb, double* gc_probe,
            double* fragment_gc, int* fragment_length);

// host_measure.cpp
SEXP R_measure_records(SEXP genome_file, SEXP sites, SEXP site_syntax, SEXP records,
                       SEXP probe_bounds, SEXP probe_start, SEXP probe_end, SEXP span,
                       SEXP or_sole, SEXP on_progress, SEXP flanks, SEXP min_bases,
                       SEXP rows, SEXP groups, SEXP window_rules, SEXP threads,
                       SEXP runs);
SEXP R_twobit_records(SEXP genome_file);

// host_gc_files.cpp
SEXP R_write_gc_file(SEXP path, SEXP header, SEXP columns, SEXP kinds, SEXP rows_wanted,
                     SEXP through, SEXP gzip);
SEXP R_gc_file_names(SEXP names);
SEXP R_chrom_groups(SEXP chrom);
SEXP R_known_rows(SEXP x);

// host_waves.cpp
SEXP R_fit_block(SEXP x, SEXP xtx, SEXP y, SEXP sub, SEXP order, SEXP starts,
                 SEXP ends, SEXP trim, SEXP iterations, SEXP values);
SEXP R_spline_basis(SEXP x, SEXP knots, SEXP null);
SEXP R_design_matrix(SEXP values, SEXP knots, SEXP null, SEXP rows);
SEXP R_design_gram(SEXP x);
SEXP R_spool_read(SEXP path, SEXP out, SEXP first, SEXP count);
SEXP R_result_matrix(SEXP rows, SEXP columns);
SEXP R_centre_design(SEXP x, SEXP group);
SEXP R_choice_orthonormal(SEXP b, SEXP tol);
SEXP R_choice_project(SEXP r, SEXP q, SEXP times);
SEXP R_choice_spread(SEXP r, SEXP q);
SEXP R_wave_stats(SEXP signal, SEXP bin_rows, SEXP bin_ends, SEXP walk_rows, SEXP walk_first,
                  SEXP columns);

// host_shared.cpp
SEXP R_shared_result(SEXP rows, SEXP columns, SEXP blocks);
SEXP R_shared_write(SEXP handle, SEXP first, SEXP values);
SEXP R_shared_claim(SEXP handle, SEXP worker);
SEXP R_shared_owners(SEXP handle);
SEXP R_shared_seal(SEXP handle);

// host_signal.cpp
SEXP R_format_signal(SEXP values);
SEXP R_signal_read(SEXP path);
SEXP R_signal_scan(SEXP bytes, SEXP body, SEXP width, SEXP name_column, SEXP lrr_column,
                   SEXP names);
SEXP R_signal_write(SEXP bytes, SEXP body, SEXP lrr_column, SEXP rows, SEXP values, SEXP path,
                    SEXP gzip);

// host_outputs.cpp
SEXP R_path_kind(SEXP path);
SEXP R_probe_output(SEXP path, SEXP size);

#endif
