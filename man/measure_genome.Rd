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
               chrom_names = NULL, progress = interactive(),
               flanks = default_flanks, min_bases = 1, BPPARAM = NULL)
}
\arguments{
  \item{genome}{one of five forms:
    \itemize{
      \item the path of one FASTA file of many records, plain,
        gzip-compressed or bgzip-compressed (\file{GRCh38.fa.gz}); a
        record's name is its header line after \code{">"} up to the first
        white space, and each record is measured as
        \code{\link{measure_probes}} measures a file holding that record
        alone;
      \item the path of a UCSC \file{.2bit} file (\file{hg38.2bit}),
        recognised by its signature whatever its name, versions 0 and 1 in
        either byte order: only the records with probes are read, each from
        its offset in the file's index; N blocks are N and mask blocks
        (lower case) change nothing, so the numbers are those of the same
        genome as FASTA;
      \item one directory path that holds a file \file{<chrom>.fa},
        \file{<chrom>.fa.gz}, \file{<chrom>.fasta},
        \file{<chrom>.fasta.gz} or \file{<chrom>.2bit} for each chromosome
        (the first found, in that order);
      \item a named character vector of FASTA or \file{.2bit} files named
        by chromosome (\code{c(chr1 = "chr1.fa.gz", chr2 = "chr2.fa.gz")});
      \item a \code{BSgenome} object (package \pkg{BSgenome}, such as
        \code{BSgenome.Hsapiens.UCSC.hg38}), whose sequences are named as
        the object names them (after any \code{seqlevelsStyle()}): read
        from its \file{.2bit} file where it has one, as a \file{.2bit}
        genome, otherwise record by record through \code{getSeq()}.
    }
    In the directory and vector forms a file of one record is that
    chromosome, whatever its record's name, and is read as
    \code{\link{measure_probes}} reads it.  A file of more records gives the
    record named like the chromosome (its name in the genome, after
    \code{chrom_names}); one without such a record is an error naming the
    file and its records.}
  \item{probes}{a data frame with columns \code{chrom} (character or
    factor), \code{start} and \code{end} (whole-number positions, see
    \code{\link{measure_probes}}) and any others, which are kept; or a
    \code{GRanges} (package \pkg{GenomicRanges}), whose seqnames, start
    and end are the probes.}
  \item{sites}{restriction sites, enzyme names or site patterns (with
    IUPAC ambiguity codes and \code{"|"} or \code{"^"} as the cut mark), as
    for \code{\link{measure_probes}}; see
    \code{\link{restriction_sites}}.}
  \item{cores}{number of processes or threads that measure at once.  A
    one-file FASTA genome is measured in this process on threads of
    brantoc's native library: a plain file with a sound samtools faidx
    index \file{<file>.fai} beside it in runs of records, one thread to a
    run at a time, and a gzip file decoded on threads beside the measuring
    (a bgzip file's members on \code{cores} threads at once); see Details.
    Otherwise, with more than
    one, chromosomes (or runs of records) are measured in forked processes
    through
    \code{\link[parallel]{mclapply}}, or, on Windows, on a socket cluster of
    fresh R processes (\code{\link[parallel]{makePSOCKcluster}}), which
    load brantoc from the caller's library paths and are stopped when the
    call ends.  Each process holds the chromosome it measures in memory.
    A chromosome that fails in another process is an error naming it.
    The records of a \file{.2bit} file (a BSgenome's too) are
    put into about \code{cores} groups of similar size, each read by its
    own process from the file; a BSgenome without a \file{.2bit} file is
    read sequentially.  \code{cores} is capped at the CPUs this process may
    run on (on Linux its affinity, as \command{nproc} counts it: what
    \command{taskset}, a batch scheduler or a container allows it;
    elsewhere every logical CPU), with a message when \code{progress} is
    on.  \code{cores} is the short form of \code{BPPARAM}: it needs
    nothing beyond base R, and gives what
    \code{BPPARAM = BiocParallel::MulticoreParam(cores)} gives (a socket
    cluster where R cannot fork).  Give one or the other, not both.}
  \item{BPPARAM}{\code{NULL}, or a \pkg{BiocParallel} back-end
    (\code{MulticoreParam()}, \code{SnowParam()},
    \code{BatchtoolsParam()}, ...) whose workers measure the chromosomes,
    runs of records or \code{.2bit} groups as the processes of \code{cores}
    would, \code{bpnworkers(BPPARAM)} of them: the way to measure on a
    cluster, and the same numbers as one process.  Its workers are used as
    they are (no cap).  The workers must see the genome's files at the
    same paths.}
  \item{chrom_names}{\code{NULL}, or a named character vector from the
    probes' chromosome names to the genome's names, such as
    \code{c(chr1 = "1", chrM = "MT")}, for each form of
    \code{genome}.  Chromosomes it does not name keep their own name.
    Names are never changed otherwise: chrM and MT, for one, are different
    sequences in some assemblies.}
  \item{progress}{\code{TRUE} or \code{FALSE}: report progress.  The
    default, \code{interactive()}, reports in an interactive session and
    keeps scripts, logs and reports quiet; see Details.}
  \item{flanks, min_bases}{the windows measured around each probe, and the
    fewest counted letters a window needs, as for
    \code{\link{measure_probes}}: one GC column per flank, named
    \code{gc_150kb}, \code{gc_12bp}, \code{gc_1Mb} or after the flank's
    name.  The default flanks, \code{default_flanks}, are
    \code{c(150000, 500000)}.}
}
\details{
  Every argument is checked before any sequence is read.  With a directory
  or a vector of files every chromosome of \code{probes} is matched to its
  file first: a chromosome without a file is an error that names it, and
  an entry named for a chromosome that is not a regular file (a directory,
  a broken symbolic link, a FIFO or a device) is an error that says so.  A
  genome file that is not a regular file is turned down before anything
  opens it, whatever \code{cores} says.  A NUL byte in a record's name is
  an error naming the record's number.  Names in messages show bytes that
  are not UTF-8 as \code{\\xNN} and are cut short beyond 60 characters.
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

  \strong{Files of their own.}  With workers (\code{cores > 1} or
  \code{BPPARAM}), the chromosomes of a directory or a vector of files are
  shared out as runs of consecutive files of similar work (their letters,
  and their probes), a few runs per process, each run sent once; a
  process never gets one small file at a time.  A genome too small to
  pay for starting the processes (a fork costs about as much as measuring
  8 million letters, a fresh R process 400 million) is measured in this
  process, with a message when \code{progress} is on;
  \code{options(brantoc.small_jobs = "workers")} sends every job to the
  workers.

  \strong{Parallel reading.}  With \code{cores > 1}, a plain file whose
  index \file{<file>.fai} (samtools faidx: name, length, offset, bases per
  line, bytes per line) lists every chromosome of \code{probes} and fits
  the file is cut, where the index says records end, into a few stretches
  per core of similar work (the letters of records with probes, and the
  bytes of the others, which are scanned); each thread (each process, with
  \code{BPPARAM}) reads its stretches as the one-process read would read
  them, and stretches are handed out as threads come free.  So a scaffold assembly of many
  thousand records takes a few processes, not one per record, and every
  record is read by one of them: duplicate record names are an error as
  with one process, and the names and lengths met are checked against the
  index.  Without an index, with one that does not fit the file, and
  always for a gzip or bgzip file, the file is read from start to end in
  this process (a gzip file decoded on threads beside the measuring, as
  \code{\link{measure_probes}} describes); an index that turns out to
  disagree with the file draws a warning, and the file is then read that
  way.  A stretch that fails (a damaged record) has the file read from
  start to end too, which stops with the error one walk gives.  The
  numbers are those of \code{cores = 1} on every path.

  \strong{.2bit files and BSgenome objects.}  A \file{.2bit} file is read
  through its index: names are checked as for a FASTA file of many
  records, and only the records with probes are read.  With
  \code{cores > 1} its records are grouped by letters into about
  \code{cores} groups, each measured by its own process.  A damaged file
  (a wrong signature or version, a header, index or record cut short,
  offsets or N or mask blocks past the end of the file or the record, a
  record count or length that does not fit) is an error naming the file
  and, where there is one, the record.  A \code{BSgenome} object needs
  package \pkg{BSgenome}; its sequence names (\code{seqnames()}) are the
  genome's names, so that \code{chrom_names} and the naming-style errors
  work as for files.

  \code{options(brantoc.parallel = "socket")} asks for the socket cluster
  where R could fork as well; the default, \code{"fork"}, forks wherever
  R can (then the messages of a socket cluster come once all chromosomes
  are finished).
}
\value{
  For a \code{GRanges}, the \code{GRanges} in the order given with the
  measures added to its metadata columns and the flanks in its metadata
  (\code{metadata(x)$flanks}).  Otherwise
  \code{probes} as a data frame of class
  \code{c("brantoc_measures", "data.frame")}, rows in the order given,
  with the columns \code{gc_probe}, one column per flank (by default
  \code{gc_150kb} and \code{gc_500kb}), \code{fragment_length} and
  \code{fragment_gc} appended (or replaced, when \code{probes} already has
  them), and the attribute \code{"flanks"}: a named numeric vector from
  each flank column's name to its flank.  Their meaning, and that of \code{NaN}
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

# Windows of any size: ASCAT's two favourite widths, and one named window.
measure_genome(two, halves, flanks = c(50000, 1e6, wide = 2e6))

# The same with the file named explicitly.
files <- c("ecoli-k12-mg1655" = file.path(extdata, "ecoli-k12-mg1655.fa.gz"))
identical(measure_genome(files, probes, sites = c("A|AGCTT", "G|AATTC")), m)
}
\keyword{manip}
