# correct_waves(): GC-driven waves out of array or sequencing signal, and
# the methods of its result.
#
# The call checks its arguments (correct_inputs.R), makes the plan every
# block of samples is fitted on (correct_plan.R) and runs the blocks here or
# on BiocParallel workers (correct_workers.R), each through the fit of
# correct_fit.R; the correction of a DelayedMatrix goes to an HDF5 file
# (correct_sink.R).  Calls run one way, down that list: no file calls a
# file above it.

correct_waves <- function(signal, measures, covariates = NULL, df = 4L,
                          trim = 2.5, iterations = 5L, block = NULL,
                          extra = character(), BPPARAM = NULL, sink = NULL,
                          overwrite = FALSE) {
  frame <- as_measures_frame(measures)
  delayed <- is_delayed(signal)
  y <- if (delayed) {
    check_delayed_signal(signal, nrow(frame))
  } else {
    check_signal(signal, nrow(frame))
  }
  BPPARAM <- small_job_here(check_bpparam(BPPARAM), y)
  block <- if (delayed && is.null(block)) {
    delayed_block(nrow(frame))
  } else {
    check_block(block, nrow(frame), serial = is.null(BPPARAM))
  }
  # With workers, the collector's room for the blocks is made before the
  # plan: workers forked after it start with that room.
  if (!is.null(BPPARAM)) make_gc_room(block_room(min(block, ncol(y)), nrow(y)))
  plan <- wave_plan(frame, y, covariates, df, trim, iterations, extra)
  if (!delayed && !is.null(sink)) {
    stop_arg("'sink' is the HDF5 file for the result of a DelayedMatrix ",
             "'signal'; a matrix 'signal' gives a matrix")
  }
  if (!length(plan$rows) && length(y)) {
    warning("no probe has a finite value of every covariate; 'signal' ",
            "comes back unchanged", call. = FALSE)
  }
  if (delayed) {
    return(correct_delayed(y, plan, frame, block, BPPARAM, sink,
                           check_overwrite(overwrite)))
  }
  # `out` is the one copy of the signal: every block is written into it.
  out <- y
  read_into <- NULL
  if (!is.null(BPPARAM)) {
    # A block the workers leave in a file is read straight into the result,
    # a new matrix (made as the first block comes back, while the workers
    # go on) that the blocks fill column by column: every sample comes back
    # from the workers, or the call fails.
    fresh <- FALSE
    read_into <- function(cols, path) {
      on.exit(unlink(path))
      if (!fresh) {
        out <<- .Call(R_result_matrix, nrow(y), ncol(y))
        fresh <<- TRUE
      }
      .Call("R_spool_read", path, out, cols[1L], length(cols), PACKAGE = "brantoc")
    }
  }
  # (Workers that write the result themselves hand it back whole.)
  fits <- run_blocks(plan, y, block, BPPARAM,
                     write = function(cols, values) out[, cols] <<- values,
                     read_into = read_into,
                     adopt = function(values) out <<- values)
  # Its attributes are set in place.
  if (is.matrix(signal)) {
    attributes(out) <- list(dim = dim(signal), dimnames = dimnames(signal))
  } else {
    attributes(out) <- NULL
    names(out) <- names(signal)
  }
  attr(out, "waves") <- correction_waves(plan, frame, fits, colnames(y))
  class(out) <- "brantoc_correction"
  out
}

as.matrix.brantoc_correction <- function(x, ...) {
  values <- correction_values(x)
  if (is.matrix(values)) values else as.matrix(values)
}

print.brantoc_correction <- function(x, ...) {
  waves <- attr(x, "waves")
  s <- waves$summary
  cat("GC wave correction of ", nrow(s), " sample", if (nrow(s) != 1L) "s",
      " on ", paste(waves$covariates, collapse = ", "),
      "; summary() gives the fit of each\n", sep = "")
  print(correction_values(x), ...)
  invisible(x)
}

summary.brantoc_correction <- function(object, ...) {
  correction_summary(attr(object, "waves"))
}

print.summary.brantoc_correction <- function(x, ...) {
  selection <- attr(x, "selection")
  # A subset of the summary is a plain data frame of some of its rows.
  if (length(attr(x, "covariates"))) {
    cat("Covariates: ", paste(attr(x, "covariates"), collapse = ", "), "\n",
        sep = "")
  }
  note <- if ("qc_gc" %in% names(attributes(x))) qc_gc_note(attr(x, "qc_gc"))
  if (!is.null(note)) cat(note, "\n", sep = "")
  if (!is.null(selection)) {
    samples <- attr(selection, "samples")
    cat("Chosen by forward selection on ", samples, " sample",
        if (samples != 1L) "s", " and ", attr(selection, "probes"),
        " probes of ",
        if (isTRUE(attr(selection, "autosomes"))) "the autosomes" else
          "every chromosome (none is named by a number)",
        ": spread (median MAD) of what is left ",
        format(attr(selection, "start"), digits = 4L),
        " before, ", format(attr(selection, "floor"), digits = 4L),
        " on every candidate\n", sep = "")
    shown <- data.frame(step = seq_len(nrow(selection)),
                        column = selection$column,
                        flank = ifelse(is.na(selection$flank), "",
                                       flank_labels(selection$flank)),
                        spread = format(selection$spread, digits = 4L),
                        gain = sprintf("%.2f%%", 100 * selection$gain),
                        stringsAsFactors = FALSE)
    print(shown, row.names = FALSE)
  }
  cat("\n")
  plain <- x
  attr(plain, "covariates") <- attr(plain, "selection") <- NULL
  attr(plain, "qc_gc") <- NULL
  class(plain) <- "data.frame"
  print(plain, ...)
  invisible(x)
}

coef.brantoc_correction <- function(object, ...) {
  attr(object, "waves")$coefficients
}
