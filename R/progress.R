# Progress of a call that measures many chromosomes or records.
#
# Up to `per_record_max` chromosomes with probes are reported one message
# each, as each is finished.  Beyond that one message per record would cost
# more than the measuring, so a progress bar takes over: the cli package's
# when it is installed (it shows itself only for calls longer than
# options(cli.progress_show_after)), otherwise a line at most every
# `line_every` seconds.  Nothing at all is said when `progress` is FALSE, the
# default outside interactive sessions.

per_record_max <- 100L
line_every <- 5

# TRUE or FALSE; stops naming the argument otherwise.
check_progress <- function(progress, arg = "progress") {
  if (!is.logical(progress) || length(progress) != 1L || is.na(progress)) {
    stop_arg("'", arg, "' must be TRUE or FALSE")
  }
  progress
}

# A reporter for `labels` (one per chromosome with probes, in the order
# measured; only evaluated for the messages) whose counts of probes are
# `probes`.  Its functions:
#   note(...)    a message about the call;
#   done(i)      chromosome i is finished: its message, or the bar moves on;
#   measured(k)  k chromosomes are finished (the bar only);
#   all_done()   every chromosome is finished: done(i) for each, at once;
#   finish()     the bar closes (or, without cli, a closing line).
# `envir` is the frame of the call the bar belongs to: the bar is closed
# when that call ends, however it ends.
progress_reporter <- function(labels, probes, progress, envir = parent.frame()) {
  n <- length(probes)
  per_record <- n <= per_record_max
  count <- 0
  bar <- NULL
  last_line <- Sys.time()
  if (progress && !per_record && requireNamespace("cli", quietly = TRUE)) {
    bar <- cli::cli_progress_bar("Measuring records", total = n, .envir = envir,
                                 clear = FALSE)
  }
  record_message <- function(i) {
    message(sprintf("%s: %d probe%s measured", labels[i], probes[i],
                    if (probes[i] == 1L) "" else "s"))
  }
  measured <- function(k) {
    if (!progress || per_record) return(invisible())
    count <<- k
    if (!is.null(bar)) {
      cli::cli_progress_update(id = bar, set = k, .envir = envir)
    } else if (k < n && difftime(Sys.time(), last_line, units = "secs") >= line_every) {
      last_line <<- Sys.time()
      message(sprintf("%s of %s records measured", format_count(k), format_count(n)))
    }
    invisible()
  }
  list(
    bar = progress && !per_record,
    note = function(...) if (progress) message(...),
    done = function(i) {
      if (progress && per_record) record_message(i) else measured(count + 1)
    },
    measured = measured,
    all_done = function() {
      if (progress && per_record) for (i in seq_len(n)) record_message(i) else measured(n)
    },
    finish = function() {
      if (!progress || per_record) return(invisible())
      if (!is.null(bar)) {
        cli::cli_progress_done(id = bar, .envir = envir)
      } else {
        message(sprintf("%s records measured (%s probes)", format_count(n),
                        format_count(sum(probes))))
      }
      invisible()
    }
  )
}

format_count <- function(x) formatC(x, format = "d", big.mark = ",")

# A check point of the package's R loops (files, blocks, workers' results,
# records): the native progress check, where an interrupt lands and where the
# tests' hook may abandon the call at a chosen check (see host_entry.cpp).
check_point <- function() invisible(.Call(R_progress_check))

# What an interrupt does where it lands, for the hook: the interrupt
# condition, signalled to the handlers in place; with none taking it, back to
# the top level.
signal_interrupt <- function() {
  signalCondition(structure(list(), class = c("interrupt", "condition")))
  invokeRestart("abort")
}
