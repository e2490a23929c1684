\name{brantoc-package}
\alias{brantoc-package}
\alias{brantoc}
\docType{package}
\title{GC Content Around Probes and Their Restriction Fragments}
\description{
  \pkg{brantoc} measures the base composition of a genome sequence around
  probes, one chromosome at a time.  For each probe it reports the GC
  fraction of the probe's own span, of the span widened by 150 kb and by
  500 kb on either side, and the length and GC fraction of the restriction
  fragment that holds the probe's centre.  Sequences are read from plain or
  gzip-compressed FASTA files by a native library written in C++, fast
  enough for chromosomes of hundreds of millions of letters and hundreds of
  thousands of probes.
}
\details{
  \describe{
    \item{\code{\link{measure_probes}}}{measures probes on one sequence
      file (one chromosome).}
    \item{\code{\link{measure_genome}}}{measures a table of probes on many
      chromosomes, one sequence file each, optionally in parallel.}
    \item{\code{\link[=plot.brantoc_measures]{plot}}}{draws the measures
      along each chromosome.}
  }
  A GC fraction counts C, G and S against A, T and W and ignores every
  other letter, such as N.  The package ships the genome of
  \emph{Escherichia coli} K-12 MG1655 and a table of probes on it, in
  \code{system.file("extdata", package = "brantoc")}:
  \file{ecoli-k12-mg1655.fa.gz} and \file{ecoli-probes.csv} (a 25-letter
  probe every 2 kb, columns \code{chrom}, \code{start}, \code{end}).
}
\seealso{
  \code{\link{measure_probes}}, \code{\link{measure_genome}},
  \code{\link{plot.brantoc_measures}}
}
\examples{
genome <- system.file("extdata", "ecoli-k12-mg1655.fa.gz", package = "brantoc")
probes <- read.csv(system.file("extdata", "ecoli-probes.csv",
                               package = "brantoc"))
m <- measure_probes(genome, probes$start, probes$end,
                    sites = c("A|AGCTT", "G|AATTC"))
head(m)
}
\keyword{package}
