// The measuring passes over one loaded sequence, in the order R_WACA and the
// records routine both run them. Kept apart from host_entry.cpp, which needs
// R, so that the stand-alone harnesses measure through the same code.
#include "brantoc.h"

#include <cstdlib>

bool measure_loaded_sequence(FragmentWork* work, const GcIndex* index,
                             const GenomeSequence* genome, const ProbeSpans* spans,
                             const ProbeOutputs* out) {
    std::free(work->sort_keys);
    work->sort_keys = nullptr;
    std::free(work->chunk_bits);
    work->chunk_bits = nullptr;
    const int32_t genome_length = genome->genome_length;
    // Probes are visited by centre so that neighbouring probes read
    // neighbouring stretches of the genome; each result still goes to the
    // probe's own element.
    if (!order_probes_by_centre(work, spans, genome_length)) return false;
    probe_window_gc(out->gc_probe, index, genome, genome_length, 0, spans, work->sort_keys);
    probe_window_gc(out->gc_150kb, index, genome, genome_length, 150000, spans, work->sort_keys);
    probe_window_gc(out->gc_500kb, index, genome, genome_length, 500000, spans, work->sort_keys);
    return fragment_measures(out->fragment_gc, out->fragment_length, work, index, genome,
                             genome_length, spans);
}
