# Measures the bundled E. coli K-12 genome around its bundled probes.
#
#   Rscript tools/example.R [output-directory]
#
# Installs brantoc from this repository into a private library, tools/.lib,
# whenever the package sources have changed since the last install; then
# writes ecoli-measures.csv and ecoli-measures.png into the output
# directory: the one given, or tools/out (inside tools/, which package
# builds leave out, so a later R CMD build of the repository stays clean).

script_path <- function() {
  arg <- grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)
  if (!length(arg)) {
    stop("run this file with Rscript: Rscript tools/example.R", call. = FALSE)
  }
  normalizePath(sub("^--file=", "", arg[1L]))
}

root <- dirname(dirname(script_path()))
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[1L] else file.path(root, "tools", "out")
lib <- file.path(root, "tools", ".lib")

# Everything that goes into the installed package; a change to any of it
# triggers a fresh install.
package_parts <- c("DESCRIPTION", "NAMESPACE", "R", "src", "inst", "man")
source_files <- list.files(file.path(root, package_parts[3:6]),
                           recursive = TRUE, full.names = TRUE)
source_files <- c(file.path(root, package_parts[1:2]),
                  grep("[.](o|so|dll)$", source_files, value = TRUE,
                       invert = TRUE))
fingerprint <- paste(sub(root, "", source_files, fixed = TRUE),
                     tools::md5sum(source_files), collapse = "\n")
stamp <- file.path(lib, "brantoc.sources")
installed <- file.exists(file.path(lib, "brantoc", "DESCRIPTION")) &&
  file.exists(stamp) &&
  identical(paste(readLines(stamp), collapse = "\n"), fingerprint)

if (!installed) {
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  message("Installing brantoc from ", root, " into ", lib, " ...")
  # Build from a copy, so that no object files are left in the work tree.
  staging <- file.path(tempfile("brantoc-src"), "brantoc")
  dir.create(staging, recursive = TRUE)
  file.copy(file.path(root, package_parts), staging, recursive = TRUE)
  unlink(list.files(file.path(staging, "src"), pattern = "[.](o|so|dll)$",
                    full.names = TRUE))
  log_file <- file.path(lib, "install.log")
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", paste0("--library=", shQuote(lib)),
                      shQuote(staging)),
                    stdout = log_file, stderr = log_file)
  unlink(dirname(staging), recursive = TRUE)
  if (!identical(status, 0L)) {
    cat(readLines(log_file), sep = "\n")
    stop("installing brantoc failed (log: ", log_file, ")", call. = FALSE)
  }
  writeLines(fingerprint, stamp)
}

library(brantoc, lib.loc = lib)

genome <- system.file("extdata", "ecoli-k12-mg1655.fa.gz", package = "brantoc")
probes <- utils::read.csv(system.file("extdata", "ecoli-probes.csv",
                                      package = "brantoc"))
sites <- c(HindIII = "A|AGCTT", EcoRI = "G|AATTC")

cat("Genome: ", genome, "\n", "Probes: ", nrow(probes), " (",
    unique(probes$chrom), ")\n", "Sites:  ",
    paste(names(sites), sites, collapse = ", "), "\n\n", sep = "")

measures <- measure_probes(genome, probes$start, probes$end, sites = sites)
print(utils::head(measures, 10L))

dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
csv_file <- file.path(out_dir, "ecoli-measures.csv")
png_file <- file.path(out_dir, "ecoli-measures.png")
utils::write.csv(measures, csv_file, row.names = FALSE)
grDevices::png(png_file, width = 1200, height = 600)
plot(measures, main = "E. coli K-12 MG1655: GC around probes")
invisible(grDevices::dev.off())

cat("\nWrote ", nrow(measures), " rows to ", normalizePath(csv_file),
    "\nWrote the plot to ", normalizePath(png_file), "\n", sep = "")
