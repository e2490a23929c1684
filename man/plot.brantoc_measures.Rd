\name{plot.brantoc_measures}
\alias{plot.brantoc_measures}
\title{Plot GC Content Along Chromosomes}
\description{
  Draws the results of \code{\link{measure_probes}} or
  \code{\link{measure_genome}}: GC fraction against probe position for the
  probe span, the probe widened by each of its flanks (by default 150 kb
  and 500 kb), and the restriction fragment of each probe.
}
\usage{
\method{plot}{brantoc_measures}(x, chrom = NULL, ...)
}
\arguments{
  \item{x}{a \code{brantoc_measures} data frame, with columns \code{start},
    \code{end}, \code{gc_probe} and \code{fragment_gc}, and its flank
    columns (those its \code{"flanks"} attribute names, or, without one,
    columns such as \code{gc_150kb}, \code{gc_12bp} or \code{gc_1Mb}).}
  \item{chrom}{\code{NULL} for every chromosome in the \code{chrom} column
    of \code{x}, or the names of the chromosomes to draw.  Must be
    \code{NULL} when \code{x} has no \code{chrom} column, as the result
    of \code{\link{measure_probes}} has not.}
  \item{\dots}{graphical parameters for \code{\link[graphics]{plot}}, such
    as \code{main}, \code{xlim} or \code{ylim}.}
}
\details{
  The x axis is the probe midpoint in megabases.  Probe-span and fragment
  GC are drawn as points, each flank window as a line, in the order of
  the flanks; \code{NaN}
  values are left out.  With several chromosomes there is one panel each,
  laid out with \code{par(mfrow = )}, which is restored afterwards.
}
\value{
  \code{x}, invisibly.
}
\seealso{
  \code{\link{measure_probes}}, \code{\link{measure_genome}}
}
\examples{
genome <- system.file("extdata", "ecoli-k12-mg1655.fa.gz", package = "brantoc")
probes <- read.csv(system.file("extdata", "ecoli-probes.csv",
                               package = "brantoc"))
m <- measure_probes(genome, probes$start, probes$end,
                    sites = c("A|AGCTT", "G|AATTC"))
plot(m)
plot(m[m$start < 1e6, ], main = "First megabase")
}
\keyword{hplot}
