// R_WACA (.C): the seed routine of the package, kept as the tests' handle on
// the measuring passes. It loads a file of one sequence by the two passes
// of sequence.cpp (count the letters, then load them), and measures every
// probe's span, its 150 kb and 500 kb windows and its restriction fragment.
// The package's own measuring goes through R_measure_records.
#include "host_measure.h"

#include <cstring>

namespace {

struct CallResources {
    NucleotideAlphabet* alphabet;
    SequenceReader reader;
    GenomeSequence genome;
    GcIndex index;
    FragmentWork fragments;
};

enum CallFailure : int {
    call_ok = 0,
    call_sequence,   // see the sequence status
    call_no_memory   // a working buffer of the measuring passes
};

struct WacaCall {
    const char* genome_file;
    const char* const* sites;
    int32_t site_count;
    ProbeSpans spans;
    double* gc_150kb;
    double* gc_500kb;
    double* gc_probe;
    double* fragment_gc;
    int32_t* fragment_length;
    CallResources resources;
    CallFailure failure;
    SequenceStatus sequence_status;
};

void release_resources(void* data) {
    CallResources* r = &((WacaCall*)data)->resources;
    alphabet_free(&r->alphabet);
    reader_close(&r->reader);
    genome_free(&r->genome);
    gc_index_free(&r->index);
    fragment_work_free(&r->fragments);
}

void run_call(void* data) {
    WacaCall* call = (WacaCall*)data;
    CallResources* r = &call->resources;
    const VectorLevel level = vector_level_detect();

    r->alphabet = alphabet_new(alphabet_letters, alphabet_letter_count);
    if (!r->alphabet) {
        call->failure = call_no_memory;
        return;
    }
    int32_t genome_length = 0;
    SequenceStatus status =
        count_sequence_letters(call->genome_file, r->alphabet, level, &r->reader, &genome_length);
    // The GC index is only needed when there are probes to measure; it is
    // built while the loading pass stores the letters.
    const bool measuring = call->spans.probe_count > 0;
    if (status == sequence_ok && measuring && !gc_index_alloc(&r->index, genome_length, level)) {
        status = sequence_no_memory;
    }
    if (status == sequence_ok) {
        status = load_sequence(call->genome_file, genome_length, r->alphabet, level, &r->reader,
                               &r->genome, measuring ? &r->index : nullptr);
    }
    alphabet_free(&r->alphabet);
    if (status != sequence_ok) {
        call->failure = call_sequence;
        call->sequence_status = status;
        return;
    }

    FragmentWork* work = &r->fragments;
    if (!parse_site_patterns(work, call->sites, call->site_count)) {
        call->failure = call_no_memory;
        return;
    }
    if (call->spans.probe_count <= 0) return;
    // The probe span and its two fixed neighbourhoods.
    const int32_t flanks[3] = {0, 150000, 500000};
    double* const gc_out[3] = {call->gc_probe, call->gc_150kb, call->gc_500kb};
    const ProbeOutputs out = {{3, flanks, gc_out, 1, nullptr}, call->fragment_gc,
                              call->fragment_length};
    if (!measure_loaded_sequence(work, &r->index, &r->genome, &call->spans, &out, 0)) {
        call->failure = call_no_memory;
    }
}

}  // namespace

void R_WACA(char** genome_file, char** sites, int* site_count, int* probe_count, int* probe_start,
            int* probe_end, double* gc_150kb, double* gc_500kb, double* gc_probe,
            double* fragment_gc, int* fragment_length) {
    WacaCall call;
    std::memset(&call, 0, sizeof call);
    call.genome_file = genome_file[0];
    call.sites = sites;
    call.site_count = site_count[0];
    call.spans.probe_count = probe_count[0];
    call.spans.probe_start = probe_start;
    call.spans.probe_end = probe_end;
    call.gc_150kb = gc_150kb;
    call.gc_500kb = gc_500kb;
    call.gc_probe = gc_probe;
    call.fragment_gc = fragment_gc;
    call.fragment_length = fragment_length;
    call.resources.alphabet = nullptr;
    reader_init(&call.resources.reader);
    call.resources.genome.bytes = nullptr;
    gc_index_init(&call.resources.index);
    fragment_work_init(&call.resources.fragments);

    protected_run(run_call, release_resources, &call);

    // Everything the call took is released by now.
    if (call.failure == call_sequence) {
        raise_sequence_error(call.genome_file, call.sequence_status, call.resources.reader.os_error);
    }
    if (call.failure == call_no_memory) Rf_error("cannot allocate memory for the measurements");
}
