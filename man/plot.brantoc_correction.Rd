\name{plot.brantoc_correction}
\alias{plot.brantoc_correction}
\title{Plot a GC Wave Correction Along a Chromosome}
\description{
  Draws one sample of the result of \code{\link{correct_waves}} along one
  chromosome in two panels: the signal before the correction with the
  fitted wave and the GC content for reference, and the signal after it.
}
\usage{
\method{plot}{brantoc_correction}(x, sample = 1L, chrom = NULL,
     gc = "gc_500kb", ...)
}
\arguments{
  \item{x}{a \code{brantoc_correction}, the result of
    \code{\link{correct_waves}}.}
  \item{sample}{the sample to draw: a column number or name.}
  \item{chrom}{the chromosome to draw; by default the first in the
    measures.  Must be \code{NULL} when the measures have no \code{chrom}
    column, as those of \code{\link{measure_probes}} have not.}
  \item{gc}{the GC measure drawn in the upper panel, on its own axis at
    the right; a measure the fit did not use is not drawn.}
  \item{\dots}{graphical parameters for \code{\link[graphics]{plot}},
    such as \code{xlim}, \code{ylim} or \code{xlab}; they apply to both
    panels.}
}
\details{
  The x axis is the probe midpoint in megabases; the signal is drawn as
  points, the fitted wave (plus the sample's centre) and the GC measure
  as lines.  The signal before is the corrected signal plus the wave, so
  it is the signal that went in.  The panels are laid out with
  \code{par(mfrow = c(2, 1))}, which is restored afterwards.
}
\value{
  \code{x}, invisibly.
}
\seealso{
  \code{\link{correct_waves}}
}
\examples{
genome <- system.file("extdata", "ecoli-k12-mg1655.fa.gz", package = "brantoc")
probes <- read.csv(system.file("extdata", "ecoli-probes.csv",
                               package = "brantoc"))
m <- measure_probes(genome, probes$start, probes$end,
                    sites = c("A|AGCTT", "G|AATTC"))
set.seed(1)
y <- 8 * (m$gc_150kb - mean(m$gc_150kb)) + rnorm(nrow(m), 0, 0.1)
plot(correct_waves(y, m), gc = "gc_150kb")
}
\keyword{hplot}
