\name{measure_genome}
\alias{measure_genome}
\title{GC Content Around Probes on Many Chromosomes}
\description{
  Measures the probes of every chromosome of a probe table, from one FASTA
  file of many records (a whole genome as Ensembl, GENCODE or UCSC
  distribute it) or from one sequence file per chromosome, and appends the
  measures to the table.
}
\usage{
measure_genome(genome, probes, sites = character(), cores = 1L,
               chrom_names = NULL, progress = interactive())
}
\arguments{
  \item{genome}{one of three forms:
    \itemize{
      \item the path of one FASTA file of many records, plain,
        gzip-compressed or bgzip-compressed (\file{GRCh38.fa.gz}); a
        record's name is its header line after \code{">"} up to the first
        white space, and each record is measured as
        \code{\link{measure_probes}} measures a file holding that record
        alone;
      \item one directory path that holds a file \file{<chrom>.fa},
        \file{<chrom>.fa.gz}, \file{<chrom>.fasta} or
        \file{<chrom>.fasta.gz} for each chromosome (the first found, in
        that order);
      \item a named character vector of FASTA files named by chromosome
        (\code{c(chr1 = "chr1.fa.gz", chr2 = "chr2.fa.gz")}).
    }
    In the last two forms a file of one record is that chromosome,
    whatever its record's name, and is read as \code{\link{measure_probes}}
    reads it.  A file of more records gives the record named like the
    chromosome (its name in the genome, after \code{chrom_names}); one
    without such a record is an error naming the file and its records.}
  \item{probes}{a data frame with columns \code{chrom} (character or
    factor), \code{start} and \code{end} (whole-number positions, see
    \code{\link{measure_probes}}) and any others, which are kept; or a
    \code{GRanges} (package \pkg{GenomicRanges}), whose seqnames, start
    and end are the probes.}
  \item{sites}{restriction sites, enzyme names or site patterns (with
    IUPAC ambiguity codes and \code{"|"} or \code{"^"} as the cut mark), as
    for \code{\link{measure_probes}}; see
    \code{\link{restriction_sites}}.}
  \item{cores}{number of processes that measure at once.  With more than
    one, chromosomes (or runs of records) are measured in forked processes
    through
    \code{\link[parallel]{mclapply}}, or, on Windows, on a socket cluster of
    fresh R processes (\code{\link[parallel]{makePSOCKcluster}}), which
    load brantoc from the caller's library paths and are stopped when the
    call ends.  Each process holds the chromosome it measures in memory.
    A chromosome that fails in another process is an error naming it.  For
    a one-file genome this applies only to a plain (uncompressed) file with
    a sound samtools faidx index \file{<file>.fai} beside it; see
    Details.}
  \item{chrom_names}{\code{NULL}, or a named character vector from the
    probes' chromosome names to the genome's names, such as
    \code{c(chr1 = "1", chrM = "MT")}, for each of the three forms of
    \code{genome}.  Chromosomes it does not name keep their own name.
    Names are never changed otherwise: chrM and MT, for one, are different
    sequences in some assemblies.}
  \item{progress}{\code{TRUE} or \code{FALSE}: report progress.  The
    default, \code{interactive()}, reports in an interactive session and
    keeps scripts, logs and reports quiet; see Details.}
}
\details{
  Every argument is checked before any sequence is read.  With a directory
  or a vector of files every chromosome of \code{probes} is matched to its
  file first: a chromosome without a file is an error that names it.
  Chromosomes are measured in the order in which they first appear in
  \code{probes}.

  \strong{Progress.}  With \code{progress = TRUE}, a message reports each
  chromosome as it is finished when there are at most 100 with probes.
  Beyond that (scaffold assemblies of many thousand records) a progress bar
  of package \pkg{cli} shows the records measured, when \pkg{cli} is
  installed (it appears only for calls longer than
  \code{getOption("cli.progress_show_after")}, 2 seconds by default), and
  otherwise a line every few seconds.  With \code{cores > 1} on a one-file
  genome a message says whether the file is read in parts by its index, or
  whole in this process and why.  Messages can also be silenced with
  \code{suppressMessages()}; \code{progress = FALSE} makes none.

  \strong{One file of many records.}  The file is read once, from start to
  end, record after record: a record with probes is held in memory while
  its probes are measured (one record at a time), and records without
  probes are passed over.  Its names are checked once it has been read: a
  name held by more than one record is an error naming it, and so are
  chromosomes of \code{probes} that no record has (the first ten, and how
  many more); where they are there under another naming style (\code{chr1}
  and \code{1}, \code{chrM} and \code{MT}) the error says so and gives the
  \code{chrom_names} value that maps them, and the records the file holds
  are listed (a header line written \code{>>b} names its record
  \code{>b}).  A UTF-8 byte-order mark before the first header line is
  skipped.  A record without sequence
  lines, a header line with an empty name, text before the first header
  line and a damaged or truncated compressed file are errors.  The
  messages come once the file has been read.

  \strong{Parallel reading.}  With \code{cores > 1}, a plain file whose
  index \file{<file>.fai} (samtools faidx: name, length, offset, bases per
  line, bytes per line) lists every chromosome of \code{probes} and fits
  the file is cut, where the index says records end, into a few stretches
  per process of similar work (the letters of records with probes, and the
  bytes of the others, which are scanned); each process reads its
  stretches as the one-process read would read them, and stretches are
  handed out as processes come free.  So a scaffold assembly of many
  thousand records takes a few processes, not one per record, and every
  record is read by one of them: duplicate record names are an error as
  with one process, and the names and lengths met are checked against the
  index.  Without an index, with one that does not fit the file, and
  always for a gzip or bgzip file, the file is read from start to end in
  this process; an index that turns out to disagree with the file draws a
  warning, and the file is then read that way.

  \code{options(brantoc.parallel = "socket")} asks for the socket cluster
  where R could fork as well; the default, \code{"fork"}, forks wherever
  R can (then the messages of a socket cluster come once all chromosomes
  are finished).
}
\value{
  For a \code{GRanges}, the \code{GRanges} in the order given with the
  five measures added to its metadata columns.  Otherwise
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

# One file of many records: two records cut from the one genome.
letters <- readLines(gzfile(file.path(extdata, "ecoli-k12-mg1655.fa.gz")))[-1]
two <- tempfile(fileext = ".fa")
writeLines(c(">left", letters[1:30000], ">right", letters[-(1:30000)]), two)
halves <- data.frame(chrom = c("left", "right", "left"),
                     start = c(1000, 5000, 70000), end = c(1100, 5100, 70100))
measure_genome(two, halves, sites = "G|AATTC")
# Probes named in another style are mapped, never renamed silently.
measure_genome(two, transform(halves, chrom = toupper(chrom)),
               chrom_names = c(LEFT = "left", RIGHT = "right"))

# The same with the file named explicitly.
files <- c("ecoli-k12-mg1655" = file.path(extdata, "ecoli-k12-mg1655.fa.gz"))
identical(measure_genome(files, probes, sites = c("A|AGCTT", "G|AATTC")), m)
}
\keyword{manip}
