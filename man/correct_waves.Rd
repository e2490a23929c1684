\name{correct_waves}
\alias{correct_waves}
\alias{print.brantoc_correction}
\alias{summary.brantoc_correction}
\alias{coef.brantoc_correction}
\alias{as.matrix.brantoc_correction}
\alias{print.summary.brantoc_correction}
\alias{summary.DelayedArray}
\alias{coef.DelayedArray}
\title{Take GC Waves Out of Array or Sequencing Signal}
\description{
  Fits each sample's signal (log R ratios, log2 ratios, log coverage) on
  smooth functions of the GC measures of its probes and returns the signal
  less the fitted wave: the residuals plus the sample's own robust centre,
  so that copy-number segments keep their levels.  The waves are estimated
  within chromosomes, so that whole-chromosome gains and losses (a
  trisomy, a male X) keep theirs too.  The fit is robust to outliers and
  copy-number segments, and one design, built once, serves every sample.
}
\usage{
correct_waves(signal, measures, covariates = NULL, df = 4L, trim = 2.5,
              iterations = 5L, block = NULL, extra = character(),
              BPPARAM = NULL, sink = NULL, overwrite = FALSE)

\method{summary}{brantoc_correction}(object, ...)
\method{print}{summary.brantoc_correction}(x, ...)
\method{coef}{brantoc_correction}(object, ...)
\method{as.matrix}{brantoc_correction}(x, ...)
\method{print}{brantoc_correction}(x, ...)
\method{summary}{DelayedArray}(object, ...)
\method{coef}{DelayedArray}(object, ...)
}
\arguments{
  \item{signal}{a numeric vector (one sample), a numeric matrix with
    probes in rows and samples in columns (a data frame is turned down:
    give \code{as.matrix(signal)}), or a numeric \code{DelayedMatrix} of
    that shape (an \code{HDF5Matrix}, say: see Large cohorts), with at
    least one sample.  HDF5 data whose dimensions claim more values than
    the dataset's stored bytes can hold (even at deflate's largest ratio,
    when compressed) are an error before anything is read: a damaged file,
    or one whose chunks were never written.  Its rows
    go with the rows of
    \code{measures}, in the same order.  \code{NA}, \code{NaN} and infinite
    values are missing.  Finite values too far out for any sum (see The
    robust fit of one sample) are set aside like missing ones and come
    back as they are.}
  \item{measures}{the measures of the probes: a \code{brantoc_measures}
    data frame from \code{\link{measure_probes}} or
    \code{\link{measure_genome}} (any data frame with columns \code{start},
    \code{end}, optionally \code{chrom}, and the measures named in
    \code{covariates}), or a GenomicRanges \code{GRanges} whose seqnames,
    start and end are the probes and whose numeric metadata columns hold
    the measures.}
  \item{covariates}{the columns of \code{measures} to fit on: any numeric
    columns, such as \code{gc_probe}, the \code{gc_<flank>} windows, the
    fragment measures, or columns of your own (replication timing,
    mappability).  \code{NULL}, the default, fits every measure column
    present: \code{gc_probe}, every \code{gc_<flank>} column,
    \code{fragment_length} and \code{fragment_gc} (for the measures of
    \code{measure_probes()} without \code{flanks}, the five of earlier
    releases).  \code{"auto"} chooses among the GC windows and fragment
    measures for the whole call by forward selection (see Details).
    \code{fragment_length} is used on a log scale.  Whichever way they
    are given, covariates that take too few independent values along
    every chromosome are left out, named ones with a warning, and
    chromosomes along which a covariate takes too few are corrected
    without being part of the fit (see Copy number).}
  \item{df}{degrees of freedom of the natural spline of each covariate:
    one whole number for all, or one per covariate (one only with
    \code{"auto"}).}
  \item{trim}{how far from the median residual, in robust standard
    deviations (1.4826 times the MAD), a probe's residual may lie and
    still count in the fit.  \code{Inf} gives a plain least-squares fit.}
  \item{iterations}{the largest number of rounds of trimming and
    refitting; 0 gives a plain least-squares fit.}
  \item{block}{how many samples are fitted together; by default about 64 MB
    of signal (8 samples of 1,000,000 probes, at most 32), or 32 MB with a
    \code{BPPARAM} back-end (4 samples of 1,000,000 probes); for a
    \code{DelayedMatrix}, about 12.8 MB (8 samples of 200,000 probes, at
    least 2), which bounds the memory a long cohort takes.  The result does
    not depend on it.  It is also the unit of work a back-end's worker gets
    and, for a \code{DelayedMatrix}, of reading and writing.}
  \item{BPPARAM}{\code{NULL} to correct in this R process, or a
    \pkg{BiocParallel} back-end (\code{MulticoreParam()},
    \code{SnowParam()}, \code{BatchtoolsParam()}, ...) whose workers
    correct the blocks of samples.  Every back-end gives the same numbers.
    The workers read a \code{DelayedMatrix} themselves; those that see this
    process's temporary directory (on this machine, or on a file system
    they share with it) leave each corrected block there, and where R can
    fork, a process of its own writes the blocks into \code{sink} while
    the workers go on.  For an in-memory \code{signal}, a
    \code{MulticoreParam()} that is not running stands for its number of
    workers: that many processes are forked for the call, after the design
    is made, without starting the back-end; each finds the design and the
    signal in the memory it starts with.  On Linux the result is made
    first, in memory this process shares with them: each worker takes the
    next block of samples as it is free and writes the corrected block
    straight into its columns, and once they are done the result becomes
    this process's own (an ordinary matrix: a process forked later changes
    only its own copy).  Elsewhere each worker corrects one run of
    consecutive samples of equal size, block after block, and leaves each
    block in the temporary directory, which this process reads into the
    result as the workers go on.  A call that fails or is interrupted
    kills them and leaves nothing behind.
    For a \code{DelayedMatrix}, such a back-end is started for the call,
    after the design is made (its workers, forks of this process, find the
    design in the memory they start with, so that a task carries only its
    samples' numbers), and stopped after it; a running one is used as it
    is.  The
    collection after every task that \code{MulticoreParam()} makes by
    default (\code{bpforceGC()}) is left out during the call.  A back-end
    without \code{bpiterate()} (\code{DoparParam()}, say) gets the blocks
    through \code{bplapply()}, a few per worker at a time, with the same
    numbers.  A job too small to pay for starting workers and handing
    them the blocks (fewer than 10 million values of signal: 100 samples
    of 100,000 probes) is corrected in this process, with a message that
    says so; \code{options(brantoc.small_jobs = "workers")} sends every job
    to the workers.}
  \item{sink}{for a \code{DelayedMatrix} \code{signal}: the path of the
    new HDF5 file the corrected signal is written to, by default a new file
    in \pkg{HDF5Array}'s dump directory
    (\code{HDF5Array::getHDF5DumpDir()}).  Every block is flushed to the
    file and every HDF5 step checked: a disk that fills up is an error
    naming \code{sink} and the reason, and leaves no file under its name or
    a temporary one.  See \sQuote{Existing files and special files} in
    \code{\link{write_gc_file}}.}
  \item{overwrite}{for a \code{sink}: \code{FALSE} (the default) turns down
    an existing file; \code{TRUE} replaces it once the result is complete,
    unless \code{signal} reads from it.}
  \item{extra}{further columns of \code{measures} to fit on, added to the
    chosen or named covariates: with \code{"auto"}, the way to add
    replication timing or mappability to the windows it chooses.}
  \item{object, x}{a \code{brantoc_correction}, the result of
    \code{correct_waves()} (for \code{summary} and \code{coef}, also
    its \code{DelayedMatrix} result).}
  \item{\dots}{passed on by \code{print} to the print method of the
    values; unused otherwise.}
}
\details{
  \subsection{Choosing the windows: covariates = "auto"}{
    One choice serves the whole call.  It is made on the autosomes
    (chromosomes whose names are whole numbers, with or without
    \code{chr}; every chromosome when none is so named), from at most 10
    of the samples, evenly spaced, and at most 25,000 of their probes,
    evenly spaced (those where every candidate has a value).  The
    candidates are every GC window column (their flanks come from the
    measures' \code{"flanks"} attribute, as \code{measure_genome(flanks =)}
    sets it, otherwise from the column names: \code{gc_probe} is flank 0,
    \code{gc_<n>bp}, \code{gc_<n>kb}, \code{gc_<n>Mb}) and
    \code{fragment_length} and \code{fragment_gc}, less those no
    chromosome informs (see Copy number), each fitted on the chromosomes
    it informs.  Values more than 20 robust standard
    deviations from a sample's median play no part.
    \enumerate{
      \item The \code{extra} columns enter first; the spread is then the
        median, over the samples, of the MAD of what a least-squares fit
        on them (within chromosomes) leaves.
      \item Each step fits, for every candidate left, its natural spline
        (\code{df}) on top of those chosen, and takes the candidate that
        cuts the spread most.  A wave driven by GC at a scale between two
        measured windows is fitted by the two together; fitting one
        window a scale leaves much of it.
      \item The selection stops when the best cut is below 0.3 \% of the
        spread and the spread is within 0.1 \% of what a fit on every
        candidate leaves: on the same measures it fits the waves as well
        as the default, with fewer columns.
    }
    \code{attr(result, "waves")$covariates} holds the covariates in the
    order chosen (then the \code{extra} columns), and
    \code{attr(result, "waves")$selection} the steps (per step: the
    column, its flank, the spread after it and its gain, the share of the
    spread it took off; attributes \code{start} and \code{floor}: the
    spread before the first step and on every candidate), which
    \code{summary()} prints.  Measures with no candidate that varies
    within chromosomes are an error that names the \code{flanks} to
    measure.
  }
  \subsection{Copy number}{
    The correction keeps every chromosome's level: the spline columns of
    the design are centred within chromosomes (the mean over each
    chromosome's design probes taken off), which estimates the waves from
    the variation of the covariates along each chromosome, as a fit with
    a level per chromosome would, and the levels are not part of the
    wave.  A trisomy, a male X or an arm-level change then stay; so does
    the part of a wave that only differs between the chromosomes' means,
    which cannot be told from copy number.

    A covariate that takes few independent values along a chromosome
    could stand in for that chromosome's (or an arm's) level: a window of
    GC as wide as a good part of its chromosome is a smooth function of
    position there, which a spline bends into any step along it.  How
    many values a covariate takes is counted in swings: the times it goes,
    in position order, from at or below its lower quartile on the
    chromosome to at or above its upper quartile, or back (with equal
    quartiles, from that value to others).  A constant swings 0 times, a
    GC window of width \eqn{w} (twice its flank) about \eqn{L / 2w}{L / 2w}
    times along a chromosome of length \eqn{L}, however dense the probes,
    and a value of each probe's own (\code{gc_probe}, fragments between
    sites) about once every two probes.  A chromosome informs a covariate
    when it swings there at least \eqn{5 \times (df + 1)}{5 x (df + 1)}
    times (25 for \code{df = 4}).
    \itemize{
      \item A covariate that informs no chromosome never enters the fit:
        measured without restriction sites, \code{fragment_length} and
        \code{fragment_gc} (each record's length and GC), and windows of
        150 or 500 kb along records of a few megabases.  They are left out
        of the default and \code{"auto"} silently, and named in
        \code{covariates} or \code{extra} with a warning that gives the
        swings needed and the most found, and where.
      \item The fit takes the probes of the chromosomes that inform every
        covariate, and the wave it estimates, with the same coefficients,
        is taken off the probes of the others too: on a human genome
        \code{gc_500kb} swings some 100 to 150 times along chr1 and as
        few as 13 to 23 times along the shortest chromosomes, which are
        then corrected without being part of the fit (\code{bench/informs.R} shows the
        counts on generated measures of human chromosome lengths).  The
        \code{probes} of the summary count the probes in the fit.  While
        no chromosome informs every covariate, the one that informs the
        fewest probes is left out (named ones with a warning).
      \item \code{attr(result, "waves")$informative} is the logical matrix
        of chromosomes by covariates fitted: which chromosome informs
        which covariate.
    }
  }
  \subsection{The design}{
    The probes whose covariates are all finite (not \code{NA} or
    \code{NaN}, and a fragment length above 0) make up the design: an
    intercept and, for every covariate, the basis of a natural cubic spline
    (as \code{\link[splines]{ns}} builds it) with \code{df} columns,
    interior knots at quantiles of the covariate over those probes and
    boundary knots at its range.  A covariate that takes fewer distinct
    values gets fewer knots; one that takes a single value is left out
    (with a warning when \code{covariates} was given).  Every spline column is
    then centred within chromosomes (see Copy number).  The design is built
    once and shared by all samples.
  }
  \subsection{The robust fit of one sample}{
    Each sample is fitted as \eqn{(y - c) / d}, \eqn{c} the median of its
    finite values and \eqn{d} the power of two at or below 1.4826 times
    their MAD, and the coefficients, centre and residuals are taken back
    to the sample's scale: an offset or a scale of the signal comes back
    as it went in, to rounding, and a trimmed value changes nothing
    however far out it lies.  Values whose scaled square could overflow a
    sum (\eqn{|y - c| / d > 2^{480}}{|y - c| / d > 2^480}, such as
    \code{1e308}) are set aside like missing values and come back
    unchanged.  Unless \code{trim} is \code{Inf}, values more than 20
    robust standard deviations from \eqn{c} start out trimmed (the
    rounds bring back those the fit reaches).
    The fit starts with least squares on the other design probes where the
    sample has a value.  Each round then takes the median \eqn{m} and
    \eqn{s = 1.4826 \times}{s = 1.4826 x} MAD of the residuals (on an evenly
    spaced subset of at most 100,000 probes), and leaves out of the next
    least-squares fit
    \itemize{
      \item every probe whose residual lies more than \code{trim}
        \eqn{\times s}{x s} from \eqn{m} (outliers and deep segments), and
      \item every run of 25 neighbouring probes (by position along each
        chromosome) whose mean residual from \eqn{m}, each residual clipped
        to \eqn{\pm}{+-} \code{trim} \eqn{\times s}{x s}, lies more than
        \eqn{4 s / \sqrt{n}}{4 s / sqrt(n)} from 0, \eqn{n} the run's
        probes with a value (copy-number segments too shallow for the
        single-probe rule).
    }
    Rounds stop when at most 1 in 10,000 of the sample's probes would
    change side (their change is not applied), after \code{iterations}
    rounds, or when \eqn{s} is 0.  The normal equations of each round are
    those of the round before, less and plus the rows that changed side, so
    a round costs one product of the design with the coefficients; they
    are summed afresh from the kept rows when what the updates moved in
    and out exceeds 16 times what the sums hold, where an update could
    cancel most of their digits.
  }
  \subsection{The result}{
    For each probe of the fit, the corrected signal is the residual
    \eqn{y - \hat{y}}{y - fitted} plus the sample's centre: the mean signal
    of the probes the last fit kept (a trimmed mean).  Probes outside the
    design, probes where the sample has no value, samples that are all
    \code{NA}, samples whose values differ by no more than round-off
    (they converge at once, with the wave 0), and samples with fewer than
    twice as many values as the design has columns (with a warning) come
    back unchanged.  Every column
    is fitted on its own: a column of a matrix gets the same result as
    correcting that column alone, whatever \code{block} is.
  }
  \subsection{Large cohorts}{
    The signal matrix, one copy of it for the result and the design
    (8 bytes times probes times design columns) must fit in memory; a call
    adds at its peak 1.3 to 2.4 times the size of the signal matrix (the
    result included; the first call of a session the most); see
    \code{bench/correct.R} for the time per sample.
    \code{"auto"} adds some 7 to 15 \% to that.  For cohorts that do not
    fit, use a \code{DelayedMatrix}.
    \preformatted{
library(BiocParallel)
bp <- BatchtoolsParam(workers = 50, cluster = "slurm",
                      template = system.file("templates", "slurm.tmpl",
                                             package = "brantoc"),
                      resources = list(walltime = 3600, memory = 4096))
corrected <- correct_waves(HDF5Array::HDF5Array("cohort.h5", "lrr"),
                           measures, BPPARAM = bp,
                           sink = "cohort-corrected.h5")
    }
    The template the package ships is a plain sbatch script; it reads the
    resources \code{walltime} (seconds), \code{memory} (megabytes per
    CPU), \code{ncpus}, \code{partition} and \code{account}, each
    optional, and runs the R of the submitting environment.  The package's
    tests run corrections through it on a one-node SLURM cluster.  A copy
    of it can take a site's own options; without a template argument,
    \code{batchtoolsTemplate(cluster)} looks for one in the usual places
    (see \code{?batchtools::makeClusterFunctionsSlurm}).
    For signal files, one per sample, see \code{\link{correct_wave_files}}.
  }
}
\value{
  The corrected signal, with the shape, names and dimnames of
  \code{signal}, of class \code{brantoc_correction} (for a
  \code{DelayedMatrix} \code{signal}, an \code{HDF5Matrix} over
  \code{sink} with the same attribute); its attribute
  \code{"waves"} holds what the methods and
  \code{\link[=plot.brantoc_correction]{plot}} use, including the columns
  of \code{measures} the fit needs.  \code{as.matrix()} gives the values
  as a plain matrix (one column for a vector).
  \code{summary()} gives a data frame with one row per sample:
  \item{sample}{the column name, or number.}
  \item{probes}{the probes in the fit: design probes with a value, on the
    chromosomes that inform every covariate (see Copy number).}
  \item{kept}{the probes the last fit kept.}
  \item{rounds}{the rounds that changed the fit.}
  \item{converged}{whether the rounds stopped before \code{iterations}.}
  \item{centre}{the sample's centre, added back to the residuals.}
  \item{r_squared}{the share of the variance of the kept probes' signal
    that the wave explains.}
  \item{wf_before, wf_after}{the sample's waviness factor before and after
    the correction, as \code{\link{wave_qc}} computes it (1-Mb bins, the
    bins' GC from \code{gc_500kb}, or without it from the measured window
    whose flank lies nearest 500 kb, which the printed summary names;
    \code{NA} for a genome too short for 3 bins, and unsigned without any
    GC window).}
  \item{gcwf_before, gcwf_after}{the same for the GC-weighted waviness
    factor.}
  The summary prints the covariates and, for \code{"auto"}, each step of
  the selection with its gain (flanks as their labels, such as
  \code{50bp} and \code{500kb}) above the table.  A \code{converged}
  \code{FALSE} means the trimming still moved probes in the last of
  \code{iterations} rounds: the fit is that of the last round; a larger
  \code{iterations} lets it settle.
  \code{coef()} gives the coefficients, a matrix with one row per design
  column (named after the covariates) and one column per sample; the
  fitted wave of a sample is the design (its spline columns centred
  within chromosomes) times its column.  Samples left
  unchanged have \code{NA}s.
}
\seealso{
  \code{\link{wave_qc}} to measure waviness and noise before and after;
  \code{\link{correct_wave_files}} for PennCNV signal files;
  \code{\link{plot.brantoc_correction}}; \code{\link{measure_probes}} and
  \code{\link{measure_genome}} for the measures;
  \code{vignette("correct-waves", package = "brantoc")}.
}
\examples{
genome <- system.file("extdata", "ecoli-k12-mg1655.fa.gz", package = "brantoc")
probes <- read.csv(system.file("extdata", "ecoli-probes.csv",
                               package = "brantoc"))
m <- measure_probes(genome, probes$start, probes$end,
                    sites = c("A|AGCTT", "G|AATTC"))

# Two samples: a GC wave, a gained segment and noise.
set.seed(1)
wave <- 8 * (m$gc_150kb - mean(m$gc_150kb)) - 3 * (m$fragment_gc - 0.5)
gain <- ifelse(m$start > 2e6 & m$start < 2.6e6, 0.3, 0)
signal <- cbind(a = wave + gain + rnorm(nrow(m), 0, 0.1),
                b = 0.5 * wave + rnorm(nrow(m), 0, 0.1))

corrected <- correct_waves(signal, m)
summary(corrected)
coef(corrected)[1:5, ]
wave_qc(cbind(before = signal[, "a"], after = corrected[, "a"]), m,
        window = 1e5)

# The columns chosen by forward selection, step by step (GC measured at
# more flanks gives more to choose from), and a column of your own fitted.
m$timing <- sin(m$start / 4e5)
signal <- signal + 0.2 * m$timing
summary(correct_waves(signal, m, covariates = "auto", extra = "timing"))
}
\keyword{regression}
\keyword{robust}
