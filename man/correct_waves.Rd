\name{correct_waves}
\alias{correct_waves}
\alias{print.brantoc_correction}
\alias{summary.brantoc_correction}
\alias{coef.brantoc_correction}
\alias{as.matrix.brantoc_correction}
\alias{summary.DelayedArray}
\alias{coef.DelayedArray}
\title{Take GC Waves Out of Array or Sequencing Signal}
\description{
  Fits each sample's signal (log R ratios, log2 ratios, log coverage) on
  smooth functions of the GC measures of its probes and returns the signal
  less the fitted wave: the residuals plus the sample's own robust centre,
  so that copy-number segments keep their levels.  The fit is robust to
  outliers and copy-number segments, and one design, built once, serves
  every sample.
}
\usage{
correct_waves(signal, measures,
              covariates = c("gc_probe", "gc_150kb", "gc_500kb",
                             "fragment_length", "fragment_gc"),
              df = 4L, trim = 2.5, iterations = 5L, block = NULL,
              BPPARAM = NULL, sink = NULL)

\method{summary}{brantoc_correction}(object, ...)
\method{coef}{brantoc_correction}(object, ...)
\method{as.matrix}{brantoc_correction}(x, ...)
\method{print}{brantoc_correction}(x, ...)
\method{summary}{DelayedArray}(object, ...)
\method{coef}{DelayedArray}(object, ...)
}
\arguments{
  \item{signal}{a numeric vector (one sample), a numeric matrix with
    probes in rows and samples in columns, or a numeric
    \code{DelayedMatrix} of that shape (an \code{HDF5Matrix}, say: see
    Large cohorts).  Its rows go with the rows of
    \code{measures}, in the same order.  \code{NA}, \code{NaN} and infinite
    values are missing.}
  \item{measures}{the measures of the probes: a \code{brantoc_measures}
    data frame from \code{\link{measure_probes}} or
    \code{\link{measure_genome}} (any data frame with columns \code{start},
    \code{end}, optionally \code{chrom}, and the measures named in
    \code{covariates}), or a GenomicRanges \code{GRanges} whose seqnames,
    start and end are the probes and whose metadata columns hold the
    measures.}
  \item{covariates}{the measures to fit on, any of \code{"gc_probe"},
    \code{"gc_150kb"}, \code{"gc_500kb"}, \code{"fragment_length"} and
    \code{"fragment_gc"}; all five by default.  \code{fragment_length} is
    used on a log scale.}
  \item{df}{degrees of freedom of the natural spline of each covariate:
    one whole number for all, or one per covariate.}
  \item{trim}{how far from the median residual, in robust standard
    deviations (1.4826 times the MAD), a probe's residual may lie and
    still count in the fit.  \code{Inf} gives a plain least-squares fit.}
  \item{iterations}{the largest number of rounds of trimming and
    refitting; 0 gives a plain least-squares fit.}
  \item{block}{how many samples are fitted together; by default about 32 MB
    of signal (4 samples of 1,000,000 probes, at most 32).  The result does
    not depend on it.  It is also the unit of work a back-end's worker gets
    and, for a \code{DelayedMatrix}, of reading and writing.}
  \item{BPPARAM}{\code{NULL} to correct in this R process, or a
    \pkg{BiocParallel} back-end (\code{MulticoreParam()},
    \code{SnowParam()}, \code{BatchtoolsParam()}, ...) whose workers
    correct the blocks of samples.  Every back-end gives the same numbers.}
  \item{sink}{for a \code{DelayedMatrix} \code{signal}: the path of the
    new HDF5 file the corrected signal is written to, by default a new file
    in \pkg{HDF5Array}'s dump directory
    (\code{HDF5Array::getHDF5DumpDir()}).  An existing file is never
    overwritten.}
  \item{object, x}{a \code{brantoc_correction}, the result of
    \code{correct_waves()} (for \code{summary} and \code{coef}, also
    its \code{DelayedMatrix} result).}
  \item{\dots}{passed on by \code{print} to the print method of the
    values; unused otherwise.}
}
\details{
  \subsection{The design}{
    The probes whose covariates are all finite (not \code{NA} or
    \code{NaN}, and a fragment length above 0) make up the design: an
    intercept and, for every covariate, the basis of a natural cubic spline
    (as \code{\link[splines]{ns}} builds it) with \code{df} columns,
    interior knots at quantiles of the covariate over those probes and
    boundary knots at its range.  A covariate that takes fewer distinct
    values gets fewer knots; one that takes a single value, such as the
    fragment length when no restriction sites were given, is left out (with
    a warning when \code{covariates} was given).  The design is built once
    and shared by all samples.
  }
  \subsection{The robust fit of one sample}{
    The fit starts with least squares on the design probes where the sample
    has a value.  Each round then takes the median \eqn{m} and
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
    a round costs one product of the design with the coefficients.
  }
  \subsection{The result}{
    For each probe of the fit, the corrected signal is the residual
    \eqn{y - \hat{y}}{y - fitted} plus the sample's centre: the mean signal
    of the probes the last fit kept (a trimmed mean).  Probes outside the
    design, probes where the sample has no value, samples that are all
    \code{NA}, and samples with fewer than twice as many values as the
    design has columns (with a warning) come back unchanged.  Every column
    is fitted on its own: a column of a matrix gets the same result as
    correcting that column alone, whatever \code{block} is.
  }
  \subsection{Large cohorts}{
    The signal matrix, one copy of it for the result and the design
    (8 bytes times probes times design columns) must fit in memory; a call
    adds at its peak about twice the size of the signal matrix (the result
    included) and takes 0.14 to 0.21 s
    per sample of 1,000,000 probes on one core.  For cohorts that do not
    fit, use a \code{DelayedMatrix}.

    The design and its products are made once, in the calling process, and
    the samples are corrected in blocks of \code{block} columns.

    A \code{DelayedMatrix} \code{signal} (\pkg{DelayedArray}; an
    \code{HDF5Matrix} of \pkg{HDF5Array} for a matrix on disk) is read a
    block of samples at a time, all probes of those samples, and its
    correction is written block by block to the HDF5 file \code{sink}
    (dataset \code{"corrected"}, uncompressed, one chunk per sample).  The
    result is an \code{HDF5Matrix} over that file with the dimnames of
    \code{signal} and the same \code{"waves"} attribute as for a matrix;
    \code{summary()} and \code{coef()} work on it as on a matrix result,
    and every value equals that of the matrix in memory.  Memory is the
    design plus the working set of one block (the block read, its
    correction and the fit's products), however many samples there are; a
    smaller \code{block} lowers it.  The file
    has a temporary name beside \code{sink} until the last block is in, so
    an interrupted call leaves no partial \code{sink}.  An input stored
    with one chunk per sample (\code{chunkdim = c(nrow, 1)} in
    \code{HDF5Array::writeHDF5Array()}) reads fastest.

    With \code{BPPARAM}, the blocks go to the back-end's workers; the
    design and the other arguments go once to each worker.  Workers read a
    \code{DelayedMatrix} themselves (a cluster needs the file on a shared
    file system) and send the corrected blocks back, which this process
    writes to \code{sink} as they come.  Workers that start a fresh R
    load brantoc from this process's library paths.  A block that fails on
    a worker stops the call with an error naming its samples.

    \code{BatchtoolsParam()} reaches a scheduler (SLURM, SGE, LSF, ...)
    through a \pkg{batchtools} template:
    \preformatted{
library(BiocParallel)
bp <- BatchtoolsParam(workers = 50, cluster = "slurm",
                      template = "~/slurm.tmpl",
                      resources = list(walltime = 3600, memory = 4096))
corrected <- correct_waves(HDF5Array::HDF5Array("cohort.h5", "lrr"),
                           measures, BPPARAM = bp,
                           sink = "cohort-corrected.h5")
    }
    Without a template argument, \code{batchtoolsTemplate(cluster)} looks
    for one in the usual places (see \code{?batchtools::makeClusterFunctionsSlurm}).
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
  \item{probes}{the probes in the fit: design probes with a value.}
  \item{kept}{the probes the last fit kept.}
  \item{rounds}{the rounds that changed the fit.}
  \item{converged}{whether the rounds stopped before \code{iterations}.}
  \item{centre}{the sample's centre, added back to the residuals.}
  \item{r_squared}{the share of the variance of the kept probes' signal
    that the wave explains.}
  \code{coef()} gives the coefficients, a matrix with one row per design
  column (named after the covariates) and one column per sample; the
  fitted wave of a sample is the design times its column.  Samples left
  unchanged have \code{NA}s.
}
\seealso{
  \code{\link{correct_wave_files}} for PennCNV signal files;
  \code{\link{wave_factor}} to measure waviness before and after;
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
wave_factor(cbind(before = signal[, "a"], after = corrected[, "a"]), m,
            window = 1e5)
}
\keyword{regression}
\keyword{robust}
