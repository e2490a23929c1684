\name{wave_qc}
\alias{wave_qc}
\alias{wave_factor}
\alias{print.brantoc_qc}
\alias{plot.brantoc_qc}
\title{Wave and Noise Figures Cohorts Filter Samples On}
\description{
  One row per sample of the figures array and sequencing cohorts are
  filtered on: PennCNV's waviness factor (\eqn{|WF| > 0.04} flags a
  sample) and its GC-weighted form GCWF, the median absolute pairwise
  difference MAPD (Affymetrix passes an array at \eqn{\le 0.35}{<= 0.35}),
  the derivative log-ratio spread DLRS, and the signal's correlation with
  each measure.  \code{wave_factor()} gives the waviness factor alone, with
  the bins' correlation with GC.
}
\usage{
wave_qc(signal, measures, gc = "gc_500kb", window = 1e6, min_probes = 11L,
        columns = NULL)

wave_factor(signal, measures, gc = "gc_500kb", window = 1e6,
            min_probes = 11L)

\method{print}{brantoc_qc}(x, ...)
\method{plot}{brantoc_qc}(x, before = NULL, threshold = 0.04, ...)
}
\arguments{
  \item{signal}{a numeric vector (one sample) or matrix (probes in rows,
    samples in columns), or the result of \code{\link{correct_waves}};
    \code{NA}, \code{NaN} and infinite values are missing.}
  \item{measures}{the probes' measures, as for \code{\link{correct_waves}}:
    a \code{brantoc_measures} data frame or a \code{GRanges}.  Without a
    \code{chrom} column all probes are on one chromosome.  May be left out
    when \code{signal} is a correction: the measures it kept serve.}
  \item{gc}{the GC column that gives the bins' GC.  When it is not given
    and the measures have no \code{gc_500kb}, the measured window whose
    flank lies nearest 500 kb serves (the wider of two as near; \code{print}
    names it), as in the summary of \code{\link{correct_waves}}; without any
    GC column, \code{wf} is unsigned and \code{gcwf} \code{NA}.}
  \item{window}{the bin length in positions.}
  \item{min_probes}{the fewest probes with a value a bin needs to count.}
  \item{columns}{the measure columns to correlate the signal with; by
    default every measure column present (\code{gc_probe}, every
    \code{gc_<flank>} column, \code{fragment_length},
    \code{fragment_gc}).}
  \item{x}{a \code{brantoc_qc}, the result of \code{wave_qc()}.}
  \item{before}{for \code{plot}: the \code{wave_qc()} of the same samples
    before correction.  Not needed when \code{x} is the QC of a
    correction, which carries the figures from before it.}
  \item{threshold}{the \eqn{|wf|} at which a line is drawn.}
  \item{\dots}{passed to \code{\link[graphics]{plot.default}} by
    \code{plot}, to the data frame's print method by \code{print}.}
}
\details{
  \subsection{Bins and the waviness factor}{
    The autosomes are the chromosomes whose names are whole numbers, with
    or without \code{chr} (\code{1}, \code{chr22}); on a genome without
    such names (or without a \code{chrom} column) every chromosome counts.
    Each autosome is cut into non-overlapping bins of \code{window}
    positions counted from position 0, \eqn{[0, W), [W, 2W), \ldots}{[0, W),
    [W, 2W), ...}, and a probe belongs to the bin that holds its
    \code{start}.  A bin's GC \eqn{g_b}{g[b]} is the mean of \code{gc}
    over its probes where it is finite.  For each sample:
    \enumerate{
      \item \eqn{m_b}{m[b]} is the median of the sample's values in bin
        \eqn{b}; bins with fewer than \code{min_probes} values (by default:
        10 or fewer) are left out.
      \item \code{r_gc} is the Pearson correlation of the \eqn{m_b}{m[b]}
        with the \eqn{g_b}{g[b]} (over the bins with a GC).
      \item \code{wf} is the median absolute deviation of the medians,
        \deqn{WF = -\mathrm{sign}(r) \cdot \mathrm{median}_b |m_b - \mathrm{median}(m)|,}{WF = -sign(r) * median(|m[b] - median(m)|),}
        without the 1.4826 of \code{\link[stats]{mad}}: negative when the
        medians rise with GC, as PennCNV signs it.
      \item \code{gcwf} is \eqn{WF \cdot |r|}{WF * |r|}.
    }
    With fewer than 3 bins \code{wf} and \code{r_gc} are \code{NA}; when
    the medians or the bins' GC do not vary, or there is no GC column,
    \code{r_gc} is \code{NA} and \code{wf} is the medians' MAD unsigned
    (the waviness itself needs no GC).
  }
  \subsection{\code{wf} and \code{gcwf} beside PennCNV's}{
    \code{wf} is PennCNV's waviness factor, computed as above on the
    sample's own bins.  \code{gcwf} is not PennCNV's GCWF, though both
    weigh the waviness by a correlation with GC.  PennCNV multiplies by the
    correlation of one reference chromosome's bin medians with a reference
    list of GC values; here \code{r_gc} is the correlation of every
    autosome bin's median with that bin's GC from the measures.  On a
    sample with copy-number changes the bins of changed segments weaken
    that correlation, so \code{gcwf} can be half of PennCNV's GCWF.  Compare
    \code{gcwf} between samples and before and after a correction, not
    with PennCNV's figure.
  }
  \subsection{Steps and correlations}{
    The steps are the differences between consecutive probes with a value,
    in position order (by start, then end) within each chromosome, every
    chromosome included.  \code{mapd} is the median of their absolute
    values, \code{dlrs} their \code{\link[stats]{IQR}} divided by
    \eqn{1.34 \sqrt{2}}{1.34 * sqrt(2)}.  \code{cor_<column>} is the
    Pearson correlation of the signal with the column over the probes where
    both have a value, every chromosome included; \code{fragment_length}
    enters on a log scale, as the correction fits it.
  }
  \subsection{Speed}{
    The per-sample passes are native: 100 samples of 1,000,000 probes with
    18 measure columns take about 3 s on one core (\code{bench/correct.R
    --qc}).
  }
}
\value{
  \code{wave_qc()}: a data frame of class \code{brantoc_qc}, one row per
  sample, with columns \code{sample} (the column name or number),
  \code{wf}, \code{r_gc}, \code{gcwf}, \code{mapd}, \code{dlrs} and one
  \code{cor_<column>} per column; for a correction also \code{wf_before}
  and \code{gcwf_before}, the figures of the signal as it went in, taken
  with the same \code{gc}, \code{window} and \code{min_probes} (the
  corrected signal with each sample's fitted wave put back), so that the
  pair compares like with like.  \code{plot()} draws each sample's \eqn{|wf|},
  before and after where both are known, with a dashed line at
  \code{threshold}, and returns \code{x} invisibly.

  \code{wave_factor()}: a data frame with one row per sample:
  \code{sample}, \code{wave_factor} (\code{wave_qc()}'s \code{wf}),
  \code{gc_correlation} (\code{r_gc}), \code{gc_share}
  (\eqn{r^2}) and \code{windows} (the bins used).
}
\references{
  Diskin, S. J., Li, M., Hou, C., et al. (2008). Adjustment of genomic
  waves in signal intensities from whole-genome SNP genotyping platforms.
  \emph{Nucleic Acids Research} 36, e126.
}
\seealso{
  \code{\link{correct_waves}}, whose \code{summary()} gives \code{wf} and
  \code{gcwf} before and after.
}
\examples{
genome <- system.file("extdata", "ecoli-k12-mg1655.fa.gz", package = "brantoc")
probes <- read.csv(system.file("extdata", "ecoli-probes.csv",
                               package = "brantoc"))
m <- measure_probes(genome, probes$start, probes$end)
set.seed(1)
y <- cbind(wavy = 10 * (m$gc_150kb - mean(m$gc_150kb)) +
             rnorm(nrow(m), 0, 0.1),
           flat = rnorm(nrow(m), 0, 0.1))
# The E. coli genome is 4.6 Mb: 100-kb bins give enough of them.
qc <- wave_qc(y, m, window = 1e5)
qc
wave_factor(y, m, window = 1e5)

corrected <- correct_waves(y, m)
after <- wave_qc(corrected, m, window = 1e5)
plot(after, before = qc)
}
\keyword{univar}
