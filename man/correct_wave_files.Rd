\name{correct_wave_files}
\alias{correct_wave_files}
\title{Take GC Waves Out of PennCNV Signal Files}
\description{
  Corrects the log R ratios of signal files in the layout PennCNV reads,
  one file per sample, and writes each file again, under the same name and
  compression, to another directory.  Only the log R ratios the fit
  corrects change; every other byte of the file is kept.
}
\usage{
correct_wave_files(files, measures, out_dir, BPPARAM = NULL, ...)
}
\arguments{
  \item{files}{paths of signal files: tab-separated text, plain or
    gzip-compressed, with a header line that names a column \code{Name} (the
    probe names) and one column whose name ends in \code{Log R Ratio} (as
    \code{Sample1.Log R Ratio}).  Other columns (\code{Chr},
    \code{Position}, \code{<sample>.B Allele Freq}, ...) are carried along.
    No two may have the same file name.}
  \item{measures}{the measures of the probes, as for
    \code{\link{correct_waves}}.  Probes are matched to the files' names by
    the column \code{name} of \code{measures}; for a \code{GRanges} without
    one, by its names; for a data frame without one, by its row names when
    they are text (integer row names, such as those left by
    \code{m[order(...), ]}, name nothing); otherwise by
    \code{<chrom>_<start>}, the position written as a whole number
    (\code{chr1_100000}, as \code{\link{write_gc_file}} writes it).
    Names are compared as UTF-8.}
  \item{out_dir}{an existing directory that holds none of \code{files}.}
  \item{BPPARAM}{\code{NULL} to correct the files in this R process, or a
    \pkg{BiocParallel} back-end whose workers correct one file at a time
    (see \code{\link{correct_waves}}).}
  \item{\dots}{arguments of \code{\link{correct_waves}} by name:
    \code{covariates}, \code{df}, \code{trim}, \code{iterations}.}
}
\details{
  The design is made once from \code{measures} and each file is corrected
  as the column of a matrix would be by \code{correct_waves()}: the probes
  of the file with measures and a numeric log R ratio make up its signal.
  Rows whose probe has no measures (or is left out of the design for a
  missing measure), and rows whose log R ratio is not a number
  (\code{NaN}, \code{-}, \code{NA}, ...), are written unchanged, as are all
  rows of a file with too few such probes to fit.  A corrected log R ratio
  is written with up to 15 significant digits (\code{\%.15g}).  Every other
  byte is copied as it is: fields, line ends (LF or CR LF, line by line), a
  UTF-8 byte-order mark, and a last line with or without a line end.

  Files are read and written by the package's own native reader and writer,
  which keep the bytes of the fields and format the corrected values
  straight into the output.  The option \code{brantoc.data.table}, which
  chose between \pkg{data.table} and base R in earlier versions, no longer
  has any effect on the bytes written.

  A file that cannot be corrected is reported in its \code{status} and the
  others go on: one that cannot be read, with no \code{Name} column, with
  none or several columns ending in \code{Log R Ratio}, with a probe named
  twice, with a line whose fields do not match the header, or none of
  whose probe names is a name of \code{measures} (the status shows a few
  names of each); a file whose
  output exists already is not overwritten.  An output is written to a
  temporary name in \code{out_dir} and renamed once complete, so an
  interrupted call leaves no partial file under the name of an output.
}
\value{
  A data frame with one row per file:
  \item{file}{the input path.}
  \item{output}{the path written, \code{NA} when none was.}
  \item{probes}{the rows of the file (lines after the header).}
  \item{adjusted}{the rows whose log R ratio was corrected.}
  \item{unchanged}{the other rows.}
  \item{wf_before, gcwf_before, wf_after, gcwf_after}{the wave factor and
    GC-adjusted wave factor of the sample's log R ratios before and after
    the correction.}
  \item{status}{\code{"ok"}, or why the file was not (or not fully)
    corrected.}
}
\seealso{
  \code{\link{correct_waves}}.
}
\examples{
genome <- system.file("extdata", "ecoli-k12-mg1655.fa.gz", package = "brantoc")
probes <- read.csv(system.file("extdata", "ecoli-probes.csv",
                               package = "brantoc"))
m <- measure_probes(genome, probes$start, probes$end,
                    sites = c("A|AGCTT", "G|AATTC"))
m$name <- sprintf("p\%05d", seq_len(nrow(m)))

# Two samples' signal files with a GC wave.
inputs <- tempfile("signal")
dir.create(inputs)
set.seed(1)
for (s in c("a", "b")) {
  lrr <- 6 * (m$gc_150kb - mean(m$gc_150kb)) + rnorm(nrow(m), 0, 0.1)
  writeLines(c(paste0("Name\tChr\tPosition\t", s, ".Log R Ratio"),
               paste(m$name, "1", m$start, sprintf("\%.4f", lrr), sep = "\t")),
             file.path(inputs, paste0(s, ".txt")))
}
out <- tempfile("corrected")
dir.create(out)
correct_wave_files(list.files(inputs, full.names = TRUE), m, out)
}
\keyword{regression}
