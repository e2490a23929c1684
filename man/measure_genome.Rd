\name{measure_genome}
\alias{measure_genome}
\title{GC Content Around Probes on Many Chromosomes}
\description{
  Runs \code{\link{measure_probes}} for each chromosome of a probe table,
  one sequence file per chromosome, and appends the measures to the table.
}
\usage{
measure_genome(genome, probes, sites = character(), cores = 1L)
}
\arguments{
  \item{genome}{either a named character vector of FASTA files, plain or
    gzip-compressed, one sequence each, named by chromosome
    (\code{c(chr1 = "chr1.fa.gz", chr2 = "chr2.fa.gz")}); or one directory
    path that holds a file \file{<chrom>.fa}, \file{<chrom>.fa.gz},
    \file{<chrom>.fasta} or \file{<chrom>.fasta.gz} for each chromosome
    (the first found, in that order).}
  \item{probes}{a data frame with columns \code{chrom} (character or
    factor), \code{start} and \code{end} (whole-number positions, see
    \code{\link{measure_probes}}) and any others, which are kept.}
  \item{sites}{restriction-site patterns, as for
    \code{\link{measure_probes}}.}
  \item{cores}{number of chromosomes measured at once.  With more than one,
    chromosomes are measured in forked processes through
    \code{\link[parallel]{mclapply}}, or, on Windows, on a socket cluster of
    fresh R processes (\code{\link[parallel]{makePSOCKcluster}}), which
    load brantoc from the caller's library paths and are stopped when the
    call ends.  Each process holds its whole chromosome in memory.  A
    chromosome that fails in another process is an error naming it.}
}
\details{
  Every argument is checked, and every chromosome of \code{probes} is
  matched to its file, before any sequence is read: a chromosome without a
  file is an error that names it.  Chromosomes are measured in the order in
  which they first appear in \code{probes}, and a message reports each one
  as it is finished (on a socket cluster, once all are finished).

  \code{options(brantoc.parallel = "socket")} asks for the socket cluster
  where R could fork as well; the default, \code{"fork"}, forks wherever
  R can.
}
\value{
  \code{probes} as a data frame of class
  \code{c("brantoc_measures", "data.frame")}, rows in the order given,
  with the columns \code{gc_probe}, \code{gc_150kb}, \code{gc_500kb},
  \code{fragment_length} and \code{fragment_gc} appended (or replaced, when
  \code{probes} already has them).  Their meaning, and that of \code{NaN}
  and \code{NA} in them, is given in \code{\link{measure_probes}}.
}
\seealso{
  \code{\link{measure_probes}}, \code{\link{plot.brantoc_measures}}
}
\examples{
extdata <- system.file("extdata", package = "brantoc")
probes <- read.csv(file.path(extdata, "ecoli-probes.csv"))
head(probes)

# The directory holds ecoli-k12-mg1655.fa.gz, the one chromosome named in
# probes$chrom.
m <- measure_genome(extdata, probes, sites = c("A|AGCTT", "G|AATTC"))
head(m)

# The same with the file named explicitly.
files <- c("ecoli-k12-mg1655" = file.path(extdata, "ecoli-k12-mg1655.fa.gz"))
identical(measure_genome(files, probes, sites = c("A|AGCTT", "G|AATTC")), m)
}
\keyword{manip}
