# Where the writers put their files: write_gc_file(), correct_wave_files()
# and the HDF5 `sink` of correct_waves() follow one rule.
#
# - A path that names nothing gets a new file, written under a temporary
#   name beside it and moved into place once complete, so that a failed or
#   interrupted call leaves no file under either name.
# - An existing regular file is an error unless `overwrite = TRUE`; then it
#   is replaced the same way, whole or not at all.  A read-only file (no
#   write permission bit) is never replaced.  Through a symbolic link, the
#   file the link names is replaced and the link stays.
# - A device, FIFO or socket is never renamed over.  Text files are written
#   to it directly, every write checked (a full device is "No space left on
#   device"; a FIFO that no process reads is an error, not a wait); an HDF5
#   file cannot be, and is refused.
# - A directory, a broken symbolic link and a directory that does not exist
#   are errors.

descriptor_paths <- paste0("^/(dev/(stdout|stderr|fd/[0-9]+)|",
                           "proc/(self|thread-self|[0-9]+)/fd/[0-9]+)$")

# `overwrite` as TRUE or FALSE.
check_overwrite <- function(overwrite) {
  if (!is.logical(overwrite) || length(overwrite) != 1L || is.na(overwrite)) {
    stop_arg("'overwrite' must be TRUE or FALSE")
  }
  overwrite
}

# The target of a writer: list(path, direct).  `path` is where the complete
# file goes (the file itself when `direct`, which writes it in place; else
# the name the temporary file is renamed to).  `label` names the target in
# errors as the user wrote it ("'file' 'gc.txt'"); `stream` is whether the
# writer can write to a device or FIFO.
output_target <- function(path, label, overwrite, stream = TRUE) {
  kind <- .Call(R_path_kind, path)
  switch(kind[[1L]],
    missing = {
      if (!dir.exists(dirname(path))) {
        stop_arg(label, " is in a directory that does not exist: '",
                 dirname(path), "'")
      }
      list(path = path, direct = FALSE)
    },
    regular = {
      # /dev/stdout and the like open a descriptor of this process anew: a
      # regular file behind one is never truncated or renamed over.
      if (grepl(descriptor_paths, path)) {
        stop_arg(label, " is a descriptor of this process open on a regular ",
                 "file; name that file itself")
      }
      if (!overwrite) {
        stop_arg(label, " exists; 'overwrite = TRUE' replaces it")
      }
      if (kind[[2L]]) {
        stop_arg(label, " is a read-only file and is not replaced")
      }
      list(path = if (kind[[3L]]) normalizePath(path) else path,
           direct = FALSE)
    },
    other = {
      if (!stream) {
        stop_arg(label, " exists and is not a regular file (a device, FIFO ",
                 "or socket); it is neither replaced nor written to")
      }
      list(path = path, direct = TRUE)
    },
    directory = stop_arg(label, " names a directory"),
    `broken link` = stop_arg(label, " is a broken symbolic link (its target ",
                             "does not exist, or the links form a loop)"),
    stop_arg("cannot write ", label, ": ", kind[[4L]]))
}

# The system's reason when a file of `bytes` bytes cannot be written in the
# directory of `path`, else `otherwise`.
write_failure <- function(path, bytes, otherwise) {
  probe <- file.path(dirname(path), paste0(".", basename(path), ".probe",
                                           Sys.getpid()))
  reason <- .Call(R_probe_output, probe, as.double(bytes))
  if (is.null(reason)) otherwise else reason
}

# A system's reason for a failed open of a writer's direct target.
direct_failure <- function(reason) {
  if (grepl("No such device or address", reason, fixed = TRUE)) {
    paste0(reason, " (a FIFO that no process reads)")
  } else {
    reason
  }
}

# Moves the complete temporary file `part` to the target `path`; with
# `overwrite = FALSE` a file that appeared there meanwhile is kept.
move_output <- function(part, path, label, overwrite) {
  if (!overwrite && file.exists(path)) {
    stop_arg(label, " appeared while it was written; not overwritten")
  }
  if (!file.rename(part, path)) {
    stop_arg("cannot write ", label, ": ",
             write_failure(path, 0, "the file cannot be moved into place"))
  }
  invisible(path)
}
