# Corrections on SLURM jobs, through BiocParallel's batchtools back-end and
# the job template the package ships, against this process.  The cluster is
# the one-node cluster that tools/test.sh starts on this machine where it can
# (tools/slurm.sh); it sets BRANTOC_TEST_SLURM once `srun` answers.  Without
# it these tests are skipped.

skip_without_slurm <- function() {
  skip_on_cran()
  if (!nzchar(Sys.getenv("BRANTOC_TEST_SLURM"))) {
    skip(paste("no SLURM cluster (BRANTOC_TEST_SLURM is unset): tools/test.sh",
               "starts one where apt-get and root are at hand"))
  }
  if (!nzchar(Sys.which("sbatch"))) skip("no SLURM cluster: sbatch is not on the PATH")
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("batchtools")
}

# Two workers on the cluster through the shipped template; batchtools'
# registry is kept after the call, next to `registry`, so that its jobs can
# be looked at.
slurm_param <- function(registry, resources = list()) {
  conf <- tempfile(fileext = ".R")
  # Jobs are polled every 0.2 s instead of batchtools' default of 5 s.
  writeLines("sleep <- 0.2", conf)
  BiocParallel::BatchtoolsParam(
    workers = 2L, cluster = "slurm",
    template = system.file("templates", "slurm.tmpl", package = "brantoc"),
    resources = utils::modifyList(list(walltime = 600, memory = 1024), resources),
    saveregistry = TRUE,
    registryargs = BiocParallel::batchtoolsRegistryargs(file.dir = registry,
                                                        conf.file = conf))
}

# The SLURM job ids of the jobs of the registry kept for `registry`.
slurm_jobs <- function(registry) {
  dir <- Sys.glob(paste0(registry, "-*"))
  if (length(dir) != 1L) return(character())
  reg <- suppressMessages(batchtools::loadRegistry(dir, writeable = FALSE))
  as.character(reg$status$batch.id)
}

cm <- cohort_measures()
cy <- cohort_signal(cm)

test_that("the shipped template turns resources into sbatch options, and leaves out those not given", {
  skip_if_not_installed("batchtools")
  template <- system.file("templates", "slurm.tmpl", package = "brantoc")
  expect_true(nzchar(template))
  # The job script batchtools would submit for a job of a registry.
  reg <- suppressMessages(batchtools::makeRegistry(file.dir = NA, make.default = FALSE))
  suppressMessages(batchtools::batchMap(identity, 1, reg = reg))
  text <- batchtools::cfReadBrewTemplate(template)
  cases <- list(
    list(list(), "--cpus-per-task=1"),
    list(list(walltime = 61, memory = 1024.5, ncpus = 2L, partition = "short",
              account = "lab"),
         c("--cpus-per-task=2", "--time=2", "--mem-per-cpu=1025",
           "--partition=short", "--account=lab")),
    # Under a minute is a minute; NA and NULL are not given.
    list(list(walltime = 5, memory = NA, partition = NULL), c("--cpus-per-task=1", "--time=1")))
  for (case in cases) {
    jc <- batchtools::makeJobCollection(1L, resources = case[[1]], reg = reg)
    lines <- readLines(batchtools::cfBrewTemplate(reg, text, jc))
    label <- deparse(case[[1]])
    expect_identical(lines[1L], "#!/bin/sh")
    expect_identical(sub("^#SBATCH ", "", grep("^#SBATCH", lines, value = TRUE)),
                     c(paste0("--job-name=", jc$job.name), paste0("--output=", jc$log.file),
                       paste0("--error=", jc$log.file), "--ntasks=1", case[[2]]),
                     label = label)
    expect_identical(tail(lines, 1L),
                     sprintf("Rscript -e 'batchtools::doJobCollection(\"%s\")'", jc$uri),
                     label = label)
  }
})

test_that("correct_waves() on SLURM jobs gives the numbers of this process, in memory and on HDF5", {
  skip_without_slurm()
  skip_if_not_installed("HDF5Array")
  ref <- quietly(correct_waves(cy, cm, block = 2L))
  inputs <- list(memory = cy, hdf5 = as_hdf5(cy))
  for (name in names(inputs)) {
    registry <- tempfile("registry")
    sink <- if (name == "hdf5") file.path(new_dir(), "corrected.h5")
    got <- quietly(correct_waves(inputs[[name]], cm, block = 2L, sink = sink,
                                 BPPARAM = slurm_param(registry)))
    expect_identical(as.matrix(got), as.matrix(ref), label = name)
    expect_identical(coef(got), coef(ref), label = name)
    expect_identical(summary(got), summary(ref), label = name)
    expect_identical(attr(got, "waves"), attr(ref, "waves"), label = name)
    # Three blocks, in two jobs (one per worker) that SLURM ran.
    jobs <- slurm_jobs(registry)
    expect_length(jobs, 3L)
    expect_match(jobs, "^[0-9]+$", label = name)
    expect_length(unique(jobs), 2L)
  }
})

test_that("correct_wave_files() on SLURM jobs writes the files and status of this process", {
  skip_without_slurm()
  inputs <- new_dir()
  files <- c(write_lines(signal_lines(cy, "S1", cm), file.path(inputs, "S1.txt")),
             write_lines(signal_lines(cy, "S3", cm), file.path(inputs, "S3.txt.gz")),
             write_lines(c("Name\tChr", "rs1\t1"), file.path(inputs, "nolrr.txt")),
             write_lines(signal_lines(cy, "S4", cm), file.path(inputs, "S4.txt"),
                         eol = "\r\n", bom = TRUE))
  serial_out <- new_dir()
  serial <- correct_wave_files(files, cm, serial_out)
  registry <- tempfile("registry")
  slurm_out <- new_dir()
  remote <- correct_wave_files(files, cm, slurm_out, BPPARAM = slurm_param(registry))
  expect_identical(remote[names(remote) != "output"], serial[names(serial) != "output"])
  expect_match(remote$status[3], "no column ending in 'Log R Ratio'")
  expect_identical(is.na(remote$output), is.na(serial$output))
  ok <- !is.na(serial$output)
  expect_identical(lapply(remote$output[ok], inflated), lapply(serial$output[ok], inflated))
  expect_identical(list.files(slurm_out), list.files(serial_out))
  expect_match(slurm_jobs(registry), "^[0-9]+$")
})

test_that("a block that fails on a SLURM job is named in the error, as in this process", {
  skip_without_slurm()
  skip_if_not_installed("HDF5Array")
  h <- damaged_hdf5(cy)
  serial <- tryCatch(quietly(correct_waves(h, cm, block = 2L)), error = identity)
  expect_s3_class(serial, "error")
  expect_match(conditionMessage(serial), "correcting samples S[0-9], S[0-9] of 'signal' failed")
  out <- new_dir()
  remote <- tryCatch(quietly(correct_waves(h, cm, block = 2L,
                                           sink = file.path(out, "corrected.h5"),
                                           BPPARAM = slurm_param(tempfile("registry")))),
                     error = identity)
  expect_s3_class(remote, "error")
  # The same samples and the same reason, said to come from a worker.
  expect_identical(sub(" of 'signal' on a worker failed", " of 'signal' failed",
                       conditionMessage(remote), fixed = TRUE),
                   conditionMessage(serial))
  expect_length(list.files(out, all.files = TRUE, no.. = TRUE), 0L)
  expect_length(list.files(tempdir(), "^brantoc-blocks"), 0L)
})

test_that("a job SLURM refuses is an error that names BPPARAM, and leaves no output", {
  skip_without_slurm()
  skip_if_not_installed("HDF5Array")
  # More memory than the node has: sbatch refuses the job.
  bp <- slurm_param(tempfile("registry"), list(memory = 1e6))
  out <- new_dir()
  expect_error(quietly(correct_waves(as_hdf5(cy), cm, block = 2L,
                                     sink = file.path(out, "corrected.h5"),
                                     BPPARAM = bp)),
               "correcting 'signal' on the workers of 'BPPARAM' failed")
  expect_length(list.files(out, all.files = TRUE, no.. = TRUE), 0L)
  expect_length(list.files(tempdir(), "^brantoc-blocks"), 0L)
  # The session goes on: the next call on the cluster succeeds.
  got <- quietly(correct_waves(cy[, 1:2], cm, BPPARAM = slurm_param(tempfile("registry"))))
  expect_identical(unclass(got), unclass(quietly(correct_waves(cy[, 1:2], cm))))
})
