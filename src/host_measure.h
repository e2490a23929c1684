// The R glue of the measuring half, shared by R_WACA (waca.cpp) and the
// records routines (host_measure.cpp).
#ifndef BRANTOC_HOST_MEASURE_H
#define BRANTOC_HOST_MEASURE_H

#include "host.h"
#include "measure.h"

// The letters of a sequence: the bases and every IUPAC ambiguity code.
constexpr const char* alphabet_letters = "ACGTNRYMSKWBDHV";
constexpr int32_t alphabet_letter_count = 15;

// Raises the R error of a failed sequence pass naming the file; returns only
// for sequence_ok.
void raise_sequence_error(const char* path, SequenceStatus status, int os_error);

#endif
