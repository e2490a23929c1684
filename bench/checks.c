/*
 * Reference figure for the brantoc benchmark: what one host progress check
 * (R_ProcessEvents, then R_CheckUserInterrupt) costs in this R, the check
 * the routine runs once per probe in each of its four measuring passes.
 *
 *   .C("progress_checks", n)   runs n checks
 *
 * Built by the benchmark with R CMD SHLIB and loaded into its own process.
 */
#include <R.h>
#include <R_ext/Utils.h>

void progress_checks(int *n) {
    for (int i = 0; i < *n; ++i) {
        R_ProcessEvents();
        R_CheckUserInterrupt();
    }
}
