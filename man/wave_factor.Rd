\name{wave_factor}
\alias{wave_factor}
\title{How Wavy a Sample's Signal Is}
\description{
  A waviness statistic per sample, in the spirit of Diskin et al. (2008):
  the spread of the medians of the signal in 1-Mb windows, signed by their
  correlation with the windows' GC content, and the share of their
  variance that GC explains.
}
\usage{
wave_factor(signal, measures, gc = "gc_500kb", window = 1e6,
            min_probes = 10L)
}
\arguments{
  \item{signal}{a numeric vector (one sample) or matrix (probes in rows,
    samples in columns), such as the result of \code{\link{correct_waves}};
    \code{NA}, \code{NaN} and infinite values are missing.}
  \item{measures}{the probes' measures, as for \code{\link{correct_waves}}:
    a \code{brantoc_measures} data frame or a \code{GRanges}.  Without a
    \code{chrom} column (the result of \code{\link{measure_probes}}) all
    probes are on one chromosome.}
  \item{gc}{the GC measure that gives the windows' GC content:
    \code{"gc_500kb"} (the default), \code{"gc_150kb"}, \code{"gc_probe"}
    or \code{"fragment_gc"}.}
  \item{window}{the window length in positions.}
  \item{min_probes}{the fewest probes with a value a window needs to
    count.}
}
\details{
  Each chromosome is cut into non-overlapping windows of \code{window}
  positions, \eqn{[1, W], [W + 1, 2W], \ldots}{[1, W], [W + 1, 2W], ...};
  a probe belongs to the window that holds its midpoint
  \eqn{(start + end) / 2}.  The GC content \eqn{g_w}{g[w]} of window
  \eqn{w} is the mean of \code{gc} over its probes where \code{gc} is
  finite; windows without such a probe are left out.  For each sample:
  \enumerate{
    \item \eqn{m_w}{m[w]} is the median of the sample's signal over the
      probes of window \eqn{w} that have a value; windows with fewer than
      \code{min_probes} of them are left out.
    \item \eqn{r} is the Pearson correlation of the \eqn{m_w}{m[w]} with
      the \eqn{g_w}{g[w]}.
    \item The wave factor is
      \deqn{WF = \mathrm{sign}(r) \cdot \mathrm{median}_w |m_w - \mathrm{median}(m)|,}{WF = sign(r) * median(|m[w] - median(m)|),}
      the median absolute deviation of the window medians, without the
      1.4826 of \code{\link[stats]{mad}}.
  }
  The GC-correlated share is \eqn{r^2}, the share of the variance of the
  window medians that a straight line in the windows' GC explains.  With
  fewer than 3 windows all three are \code{NA}; when the medians or the
  windows' GC do not vary, \eqn{r} is \code{NA}, and so is the wave factor
  unless the medians' MAD is 0 (then it is 0).
}
\value{
  A data frame with one row per sample: \code{sample} (the column name or
  number), \code{wave_factor}, \code{gc_correlation} (\eqn{r}),
  \code{gc_share} (\eqn{r^2}) and \code{windows} (the windows used).
}
\references{
  Diskin, S. J., Li, M., Hou, C., et al. (2008). Adjustment of genomic
  waves in signal intensities from whole-genome SNP genotyping platforms.
  \emph{Nucleic Acids Research} 36, e126.
}
\seealso{
  \code{\link{correct_waves}}
}
\examples{
genome <- system.file("extdata", "ecoli-k12-mg1655.fa.gz", package = "brantoc")
probes <- read.csv(system.file("extdata", "ecoli-probes.csv",
                               package = "brantoc"))
m <- measure_probes(genome, probes$start, probes$end)
set.seed(1)
y <- 10 * (m$gc_150kb - mean(m$gc_150kb)) + rnorm(nrow(m), 0, 0.1)
# The E. coli genome is 4.6 Mb: 100-kb windows give enough of them.
wave_factor(cbind(wavy = y, flat = rnorm(nrow(m), 0, 0.1)), m,
            gc = "gc_150kb", window = 1e5)
}
\keyword{univar}
