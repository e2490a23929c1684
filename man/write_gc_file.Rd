\name{write_gc_file}
\alias{write_gc_file}
\title{GC Files for ASCAT and PennCNV}
\description{
  Measures the GC content around the user's own probes or loci on any
  genome \code{\link{measure_genome}} reads, and writes the GC file that
  ASCAT (its GC content file, for \code{ascat.correctLogR()}) or PennCNV
  (its gcmodel, for \code{detect_cnv.pl -gcmodel} and
  \code{genomic_wave.pl -adjust}) reads.
}
\usage{
write_gc_file(genome, probes, file, format = c("ascat", "penncnv"),
              sites = character(), cores = 1L, chrom_names = NULL,
              progress = interactive(),
              penncnv_gc = c("window", "gc5base"), BPPARAM = NULL)
}
\arguments{
  \item{genome, probes, sites, cores, chrom_names, progress, BPPARAM}{as for
    \code{\link{measure_genome}}: the genome in any of its forms, and the
    probes as a data frame (columns \code{chrom}, \code{start}, \code{end},
    optionally \code{name}) or a \code{GRanges}.  The sites play no part
    in either file.}
  \item{file}{the path to write.  It is gzip-compressed when it ends in
    \file{.gz} (one gzip member, at a fast compression level: about a
    third of the text's size).  The file is written beside its final name
    and moved into place once complete, so a failed or interrupted call
    leaves no partial file.}
  \item{format}{\code{"ascat"} or \code{"penncnv"}.}
  \item{penncnv_gc}{the GC written to PennCNV's gcmodel:
    \code{"window"} (the default), the GC of the probe \eqn{\pm}{+-} 500 kb
    counted base by base; or \code{"gc5base"}, the value PennCNV's own
    \code{cal_gc_snp.pl} gives from UCSC's gc5Base table, the table built
    from \code{genome} (see Details).  Only for \code{format = "penncnv"}.}
}
\details{
  \strong{Probe names} come from the first of: the column \code{name} of
  \code{probes}; the names of a \code{GRanges}; the row names of a data
  frame, when they are text (integer row names, the automatic
  \code{1, 2, ...} or what subsetting or reordering leaves of them, name
  nothing); \code{<chrom>_<start>}, the position written as a whole number
  (\code{chr1_100000}).  \code{\link{correct_wave_files}} matches the
  probes of signal files by the same rule.  Names and chromosomes are
  written in UTF-8.  Duplicate, missing or empty names, and names or
  chromosomes holding a tab or a line break, are errors.  The position
  written is the probe's \code{start}.  A probe with \code{start == end},
  as on SNP arrays and at WGS loci, has every window centred on it
  exactly; a longer probe has its span widened on each side.

  \strong{\code{"ascat"}: ASCAT's GC content file.}  Tab-separated.  The
  header is an empty first field, then \code{Chr}, \code{Position},
  \code{25bp}, \code{50bp}, \code{100bp}, \code{200bp}, \code{500bp},
  \code{1kb}, \code{2kb}, \code{5kb}, \code{10kb}, \code{20kb},
  \code{50kb}, \code{100kb}, \code{200kb}, \code{500kb}, \code{1Mb}.  Rows
  are grouped by chromosome, in the order chromosomes first appear among
  the probes, and in input order within a chromosome, as ASCAT's own
  script writes them.  Each row holds the probe name, the chromosome as
  the probes name it, the position, and for each width the GC fraction of
  the window of that total width centred on the position: an even width
  grows by one letter to stay centred, so the flanks are 12, 25, 50, 100,
  250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000 and
  500000.  Windows are cut at the sequence ends.  Values are rounded to 6
  decimals and printed as \code{write.table()} prints \code{round(x, 6)}
  (\code{0.68}, \code{0.607843}, \code{5e-05}); a window holding fewer
  than 20 letters among A, C, G, T, S and W is \code{NA}.

  \strong{\code{"penncnv"}: PennCNV's gcmodel.}  Tab-separated, header
  \code{Name}, \code{Chr}, \code{Position}, \code{GC}; one row per probe in
  input order: name, chromosome, position and the GC of the probe
  \eqn{\pm}{+-} 500 kb as a percentage with 3 decimals (\code{\%.3f}).  A
  probe whose window holds no base (all N) is left out, so that PennCNV
  leaves its signal unadjusted; a number written for it would shift that
  signal.

  \strong{\code{penncnv_gc = "gc5base"}: PennCNV's own numbers.}
  \code{cal_gc_snp.pl} does not count the bases of the \eqn{\pm}{+-} 500 kb
  window, as its documentation says, but sums rows of UCSC's gc5Base
  table, and its values differ from the per-base window's by about 0.06
  points on average and by up to about half a point.  With
  \code{"gc5base"} the table is laid out from the genome itself and summed
  the same way, so that the file holds PennCNV's values, value for value.
  The table's data points are the consecutive 5-bp windows from position
  1, each valued at its GC percent; a window holding any letter but A, C,
  G or T (in either case), or cut short by the end of the sequence, has no
  data.  A row starts at a data point and takes the following points
  while the last base of the point lies fewer than 5,120 bases after the
  row's first base, so a row spans at most 5,120 bp; it holds its 0-based
  start, its end, its point count and the sum of the points' values.  A
  row counts for a probe at position \eqn{p} (its \code{start}) when
  \eqn{start - 512000 \le p \le end + 512000}{start - 512000 <= p <= end +
  512000}, and the probe's GC is the sum of the counted rows' sums over
  the sum of their point counts, printed \code{\%.3f}.  A probe with no
  row within reach (inside a gap of the assembly wider than about 1 Mb)
  is left out of the file, as in the default; \code{cal_gc_snp.pl} prints
  its background value 0.42 there instead, a fraction among percentages,
  which would shift the probe's signal.  The rows are laid natively as
  each chromosome that has probes is loaded, in place of the window
  counts, so a call takes about as long as the default one.

  Progress is reported as \code{\link{measure_genome}} reports it.
}
\value{
  \code{file}, invisibly.
}
\seealso{
  \code{\link{measure_genome}} with \code{flanks} for windows of any size.
}
\examples{
extdata <- system.file("extdata", package = "brantoc")
probes <- read.csv(file.path(extdata, "ecoli-probes.csv"))
probes$name <- paste0("SNP", seq_len(nrow(probes)))
probes$end <- probes$start

ascat <- tempfile(fileext = ".txt")
write_gc_file(extdata, probes, ascat)
head(read.delim(ascat, check.names = FALSE, row.names = 1), 3)

gcmodel <- tempfile(fileext = ".gcmodel.gz")
write_gc_file(extdata, probes, gcmodel, format = "penncnv")
head(read.delim(gcmodel), 3)
}
\keyword{file}
