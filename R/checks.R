# Argument checks shared by measure_probes() and measure_genome().
# Each check stops with a message that names the argument as the user wrote
# it, and returns the value in the form the native routine needs.

stop_arg <- function(...) {
  stop(..., call. = FALSE)
}

# One string naming an existing regular file; returns the expanded path.
check_sequence_file <- function(path, arg = "genome_file") {
  if (!is.character(path) || length(path) != 1L || is.na(path)) {
    stop_arg("'", arg, "' must be one file path (a character string)")
  }
  expanded <- path.expand(path)
  if (!nzchar(expanded) || !file.exists(expanded)) {
    if (nzchar(expanded)) check_regular_input(expanded, paste0("'", arg, "'"))
    stop_arg("'", arg, "' names no existing file: '", path, "'",
             if (expanded != path) paste0(" (expanded to '", expanded, "')"))
  }
  if (dir.exists(expanded)) {
    stop_arg("'", arg, "' names a directory, not a sequence file: '",
             path, "'")
  }
  check_regular_input(expanded, paste0("'", arg, "'"))
  expanded
}

# Whether `path` is a regular file (TRUE) or names nothing (FALSE); anything
# else is an error saying what is wrong with it, in words that start with
# `label`.  Asked of the system without opening the path, so that a FIFO
# cannot block the call and a device is never read.
check_regular_input <- function(path, label) {
  kind <- .Call(R_path_kind, path)
  switch(kind[[1L]],
         regular = TRUE,
         missing = FALSE,
         directory = stop_arg(label, " '", path, "' is a directory, not a ",
                              "sequence file"),
         other = stop_arg(label, " '", path, "' is not a regular file (a ",
                          "device, FIFO or socket); a sequence file is read ",
                          "more than once"),
         `broken link` = stop_arg(label, " '", path, "' is a broken symbolic ",
                                  "link (its target does not exist, or the ",
                                  "links form a loop)"),
         stop_arg(label, " '", path, "' cannot be looked at: ", kind[[4L]]))
}

# Whole numbers within the 32-bit signed integer range, no NA; returns an
# integer vector without attributes.
check_positions <- function(x, arg) {
  if (!is.numeric(x) || is.factor(x)) {
    stop_arg("'", arg, "' must be numeric (whole-number positions)")
  }
  if (anyNA(x)) {
    stop_arg("'", arg, "' holds missing values (NA or NaN), first at ",
             "element ", which(is.na(x))[1L])
  }
  if (is.double(x)) {
    bad <- !is.finite(x) | x != round(x) | abs(x) > .Machine$integer.max
    if (any(bad)) {
      stop_arg("'", arg, "' must hold whole numbers between ",
               -.Machine$integer.max, " and ", .Machine$integer.max,
               "; element ", which(bad)[1L], " is ", format(x[which(bad)[1L]]))
    }
  }
  as.vector(as.integer(x))
}

# Restriction sites are checked, and enzyme names looked up, by
# resolve_sites() in sites.R.

# A single whole number >= 1.
check_cores <- function(cores, arg = "cores") {
  if (!is.numeric(cores) || length(cores) != 1L || is.na(cores) ||
      cores < 1 || cores != round(cores) || cores > .Machine$integer.max) {
    stop_arg("'", arg, "' must be one whole number, 1 or more")
  }
  as.integer(cores)
}

# The native reader always discards the first piece of the file (the first
# line, or its first 1,023 bytes when it is longer) as a header.  Warn when
# that piece is not a FASTA header, or when a header is too long to be
# discarded whole.  Reads through gzfile() so that compressed files are
# looked at as the reader sees them.
check_header <- function(path) {
  head <- tryCatch({
    con <- gzfile(path, open = "rb")
    on.exit(close(con))
    readBin(con, what = "raw", n = 1024L)
  }, error = function(e) NULL, warning = function(w) NULL)
  if (is.null(head)) {
    stop_arg("cannot open sequence file '", path, "'")
  }
  if (length(head) == 0L) {
    warning("sequence file '", path, "' is empty", call. = FALSE)
    return(invisible(FALSE))
  }
  # A UTF-8 byte-order mark before the header is no part of it (the piece
  # discarded holds it all the same).
  first <- if (length(head) >= 4L &&
               identical(head[1:3], as.raw(c(0xef, 0xbb, 0xbf)))) 4L else 1L
  if (head[first] != as.raw(0x3e)) {  # ">"
    warning("the first line of '", path, "' does not start with '>'; ",
            "it is skipped as a header all the same", call. = FALSE)
  }
  newline <- match(as.raw(0x0a), head)
  if (length(head) > 1023L && (is.na(newline) || newline > 1023L)) {
    warning("the first line of '", path, "' is longer than 1,022 ",
            "characters; only its first 1,023 bytes are skipped as a ",
            "header and the rest is read as sequence", call. = FALSE)
  }
  invisible(TRUE)
}
