\name{measure_probes}
\alias{measure_probes}
\title{GC Content Around Probes on One Sequence}
\description{
  Measures, for every probe on one sequence (one chromosome), the GC
  fraction of the probe's span, of the span widened by 150 kb and by 500 kb
  on either side, and the length and GC fraction of the restriction
  fragment that holds the probe's centre.
}
\usage{
measure_probes(genome_file, start, end = start, sites = character(),
               chrom = NULL, flanks = default_flanks, min_bases = 1,
               cores = 1L)
}
\arguments{
  \item{genome_file}{path of a FASTA file, plain or gzip-compressed, that
    holds one sequence, or of a \file{.2bit} file (known by its signature)
    that holds one record.  \code{~} is expanded.  It must be a regular file,
    since it is read twice: pipes, FIFOs and devices are refused with an
    error.  The first line is always
    skipped as the header (only its first 1,023 bytes when it is longer);
    a warning says so when it does not start with \code{">"} or is that
    long.  Every later letter of the IUPAC nucleotide codes
    (A C G T N R Y M S K W B D H V, either case) is one position; all other
    bytes, such as line ends and blanks, are skipped.}
  \item{start, end}{first and last positions of each probe, counted from 1
    and both included: whole numbers (integer or double) without
    \code{NA}, of one length.  \code{end} defaults to \code{start}, for
    probes of one letter.}
  \item{sites}{restriction sites: enzyme names from
    \code{\link{restriction_sites}()} in any case, such as \code{"HindIII"}
    or \code{"NspI"}, or site patterns such as \code{"A|AGCTT"} or
    \code{"RCATG^Y"}: the bases A, C, G and T and the IUPAC ambiguity codes
    (R, Y, S, W, K, M, B, D, H, V, N) in either case, with \code{"|"} or
    \code{"^"} marking where the enzyme cuts.  Names and patterns may be
    mixed.  Sites match on the given strand only; most type II sites are
    palindromes, so this loses nothing for them.  A pattern with any other
    character, more than one cut mark or no base is an error, and so is an
    unknown name.  See \code{\link{restriction_sites}} for the details.
    With no sites every fragment spans the whole sequence.}
  \item{chrom}{\code{NULL}, or the name of one record of a FASTA file of
    many records: that record alone is measured, with the numbers a file
    holding only that record gives.  A record's name is its header line
    after \code{">"} up to the first white space.}
  \item{flanks}{the windows measured around each probe besides its own
    span: positions added on each side of the span, whole numbers from 0
    to 2147483647, one GC column each, in the order given.  A column is
    named \code{gc_<label>}: the flank's name where \code{flanks} has one,
    else its value in whole megabases (\code{1e6} gives \code{gc_1Mb}),
    whole kilobases (\code{150000} gives \code{gc_150kb}) or bases
    (\code{12} gives \code{gc_12bp}).  Labels must be distinct.
    \code{numeric()} leaves \code{gc_probe} and the fragment columns.  The
    default, \code{default_flanks}, is \code{c(150000, 500000)}: the
    columns \code{gc_150kb} and \code{gc_500kb} and the numbers brantoc
    has always given.}
  \item{min_bases}{one whole number: a probe window (the span itself or
    widened by a flank) that holds fewer letters among C, G, S, A, T and W
    is \code{NaN}.  The default, 1, makes only a window without any
    \code{NaN}.  The fragment GC keeps its own rule.}
  \item{cores}{one whole number, 1 or more: with more than one, a gzip
    file is decoded on threads of brantoc's native library while the
    letters already decoded are measured; the members of a bgzip (BGZF)
    file are decoded on \code{cores} threads at once, those of any other
    gzip file on one.  Capped at the CPUs this process may run on (see
    \code{\link{measure_genome}}).  The numbers, messages and errors are
    those of \code{cores = 1}; a plain or \file{.2bit} file is read as
    with one core.}
}
\details{
  Without \code{chrom} the file must hold one record: a file with a
  further header line (a line starting with \code{">"} after the first
  line) is an error that says how many records it holds and names the
  first ones; use \code{\link{measure_genome}} for all of them, or
  \code{chrom} for one.

  The sequence file is read once per call and the whole sequence is held
  in memory, one byte per letter, while the probes are measured.  A GC
  fraction counts C, G and S against A, T and W and ignores other letters
  such as N.  A window that reaches past either end of the sequence is
  measured on the part that lies on it, so on a sequence shorter than
  150 kb \code{gc_150kb} and \code{gc_500kb} are the GC fraction of the
  whole sequence.  The fragment of a probe is bounded by the nearest cuts
  of any of the \code{sites} on either side of the probe's centre, the
  midpoint of \code{start} and \code{end} rounded toward zero.  Sites are
  matched on the given strand only.  An occurrence belongs to the side on
  which it starts: one starting at or before the centre bounds the fragment
  on the left (the fragment begins just after its cut), one starting after
  the centre bounds it on the right (the fragment ends just before its
  cut); on each side the nearest start wins, and of sites starting at the
  same position the one listed first.  Where no site starts on a side, the
  fragment runs one position past that end of the sequence (position 0 or
  the sequence length + 1, which holds no letter), so with no sites every
  fragment has the length of the sequence + 2 and the GC fraction of the
  whole sequence.  Where sites with different cut positions bound the two
  sides, the length can be 0 or negative, and the GC fraction is then
  \code{NaN}.

  Positions are not checked against the length of the sequence, which is
  only known once the file is read: a probe off the sequence is measured
  all the same and gets the \code{NaN} and \code{NA} values described
  below.
}
\value{
  A data frame of class \code{c("brantoc_measures", "data.frame")}, one
  row per probe in the order given, with columns
  \item{start, end}{the probe positions, as integers.}
  \item{gc_probe}{GC fraction of the probe's span.}
  \item{gc_150kb, gc_500kb}{with the default \code{flanks}: GC fraction
    of the span widened by 150,000 and by 500,000 positions on each side,
    cut to the sequence.  One such column for each of \code{flanks}, named
    as given there, stands between \code{gc_probe} and
    \code{fragment_length}.}
  \item{fragment_length}{length, in positions, of the restriction fragment
    that holds the probe's centre (integer).}
  \item{fragment_gc}{GC fraction of that fragment.}
  The attribute \code{"flanks"} holds the flanks: a named numeric vector
  from each flank column's name to its flank.
}
\section{NaN and NA}{
  A GC fraction is \code{NaN} when there is nothing to measure: the window
  is empty (\code{start > end}), lies off the sequence, or holds none of
  C, G, S, A, T and W (only N, say).  When a probe's centre lies off the
  sequence, \code{fragment_length} is \code{NA} and \code{fragment_gc}
  is \code{NaN}.  \code{is.na()} is \code{TRUE} for both, \code{is.nan()}
  for \code{NaN} only.
}
\seealso{
  \code{\link{measure_genome}} for many chromosomes;
  \code{\link{plot.brantoc_measures}} to draw the result;
  \code{\link{restriction_sites}} for the enzymes known by name.
}
\examples{
genome <- system.file("extdata", "ecoli-k12-mg1655.fa.gz", package = "brantoc")
probes <- read.csv(system.file("extdata", "ecoli-probes.csv",
                               package = "brantoc"))
m <- measure_probes(genome, probes$start, probes$end,
                    sites = c("A|AGCTT", "G|AATTC"))
head(m)
# The same sites by name, and the Affymetrix SNP 6.0 enzymes.
identical(measure_probes(genome, probes$start, probes$end,
                         sites = c("HindIII", "EcoRI")), m)
m6 <- measure_probes(genome, probes$start, probes$end,
                     sites = c("NspI", "StyI"))
summary(m$fragment_length)

# Single positions, one of them past the end of the sequence.
measure_probes(genome, c(1000, 4700000), sites = "G|AATTC")
}
\keyword{manip}
