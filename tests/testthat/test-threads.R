# Measuring on threads of the native library: a gzip file decoded beside the
# measuring, a bgzip file's members decoded on several threads, a plain file
# with an index walked in runs. Every number, message and error is that of
# cores = 1, whichever backend decodes.

# BGZF, as bgzip writes it: members of at most `chunk` bytes of text, each
# saying its own size in a "BC" extra field, then the empty end member.
bgzf_write <- function(bytes, path, chunk = 60000L) {
  starts <- seq(1L, length(bytes), by = chunk)
  members <- lapply(starts, function(from) {
    piece <- tempfile(fileext = ".gz")
    on.exit(unlink(piece))
    con <- gzfile(piece, "wb")
    writeBin(bytes[from:min(length(bytes), from + chunk - 1L)], con)
    close(con)
    gz <- readBin(piece, "raw", file.size(piece))
    size <- length(gz) + 8L - 1L
    c(gz[1:3], as.raw(4L), gz[5:10], as.raw(c(6L, 0L, 66L, 67L, 2L, 0L, size %% 256L, size %/% 256L)),
      gz[-(1:10)])
  })
  eof <- as.raw(c(0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 6, 0, 0x42, 0x43, 2, 0, 0x1b, 0,
                  3, 0, 0, 0, 0, 0, 0, 0, 0, 0))
  writeBin(c(unlist(members), eof), path)
  path
}

gzip_write <- function(bytes, path) {
  con <- gzfile(path, "wb")
  writeBin(bytes, con)
  close(con)
  path
}

# Every way of the file: plain, gzip and bgzip, in files of their own.
threads_sources <- function(bytes, .local_envir = parent.frame()) {
  paths <- vapply(c(plain = ".fa", gzip = ".fa.gz", bgzip = ".fa.gz"), function(ext) {
    withr::local_tempfile(fileext = ext, .local_envir = .local_envir)
  }, "")
  writeBin(bytes, paths[["plain"]])
  gzip_write(bytes, paths[["gzip"]])
  bgzf_write(bytes, paths[["bgzip"]])
  paths
}

test_that("with cores = 4 every source gives the numbers of cores = 1, under both backends", {
  lengths <- c(chr1 = 1.2e6, chrUn = 3000, chr2 = 7e5, chr3 = 4e5)
  texts <- vapply(names(lengths), function(n) fasta_text(random_seq(lengths[[n]]), paste0(">", n)), "")
  paths <- threads_sources(charToRaw(paste(texts, collapse = "")))
  one <- threads_sources(charToRaw(texts[["chr1"]]))
  n <- 4000L
  probes <- data.frame(chrom = sample(names(lengths)[-2], n, TRUE), start = sample.int(4e5, n, TRUE))
  probes$end <- probes$start + sample.int(3000L, n, TRUE)
  sites <- c("A|AGCTT", "|GATC", "GC|GGCCGC")
  indexed <- withr::local_tempfile(fileext = ".fa")
  file.copy(paths[["plain"]], indexed)
  offsets <- cumsum(c(0, nchar(texts, type = "bytes")))[seq_along(texts)] + nchar(names(texts)) + 2
  writeLines(sprintf("%s\t%.0f\t%.0f\t60\t61", names(lengths), lengths, offsets),
             paste0(indexed, ".fai"))
  for (zlib in c("0", "1")) {
    withr::local_envvar(BRANTOC_ZLIB = zlib)
    want <- suppressMessages(measure_genome(paths[["plain"]], probes, sites))
    for (path in c(paths, indexed = indexed)) {
      expect_identical(suppressMessages(measure_genome(path, probes, sites, cores = 4)), want,
                       label = paste(path, zlib))
    }
    start <- sample.int(1.2e6, n, TRUE)
    want <- measure_probes(one[["plain"]], start, start + 100L, sites)
    for (path in one) {
      expect_identical(measure_probes(path, start, start + 100L, sites, cores = 4), want,
                       label = paste(path, zlib))
      expect_identical(measure_probes(paths[[names(which(one == path))]], start, start + 100L,
                                      sites, chrom = "chr1", cores = 4),
                       want, label = paste(path, "chrom", zlib))
    }
  }
})

test_that("with cores = 4 a damaged gzip or bgzip file is the error it is with cores = 1", {
  good <- paste0(fasta_text(random_seq(5e5), ">a"), fasta_text(random_seq(3e5), ">b"))
  hollow <- paste0(fasta_text(random_seq(5e5), ">a"), ">hollow\n", fasta_text(random_seq(3e5), ">b"))
  probes <- data.frame(chrom = c("a", "b"), start = c(10, 20), end = c(5000, 9000))
  files <- list()
  for (kind in c("gzip", "bgzip")) {
    write <- if (kind == "gzip") gzip_write else bgzf_write
    whole <- readBin(write(charToRaw(good), tempfile(fileext = ".gz")), "raw", 1e8)
    n <- length(whole)
    damaged_crc <- whole
    damaged_crc[n - 28L - 6L] <- xor(damaged_crc[n - 28L - 6L], as.raw(1L))
    files[[paste(kind, "cut in the middle")]] <- whole[seq_len(n %/% 2)]
    files[[paste(kind, "cut before its end")]] <- whole[seq_len(n - 30L)]
    files[[paste(kind, "damaged checksum")]] <- damaged_crc
    files[[paste(kind, "text after its end")]] <- c(whole, charToRaw(">more\nACGT\n"))
    files[[paste(kind, "bytes in the middle")]] <- c(whole[1:5000], as.raw(1:200), whole[-(1:5000)])
    files[[paste(kind, "a record without lines")]] <-
      readBin(write(charToRaw(hollow), tempfile(fileext = ".gz")), "raw", 1e8)
  }
  for (what in names(files)) {
    path <- withr::local_tempfile(fileext = ".fa.gz")
    writeBin(files[[what]], path)
    said <- lapply(c(1, 4), function(cores) {
      c(genome = tryCatch(suppressWarnings(measure_genome(path, probes, cores = cores)),
                          error = conditionMessage),
        probes = tryCatch(suppressWarnings(measure_probes(path, 10, 20, chrom = "b", cores = cores)),
                          error = conditionMessage))
    })
    expect_type(said[[1]], "character")
    expect_identical(said[[2]], said[[1]], label = what)
  }
})

test_that("measure_probes() checks 'cores'", {
  path <- local_fixture(fasta_text(random_seq(1000)))
  for (bad in list(0, -1, 1.5, NA, "2", c(1, 2))) {
    expect_error(measure_probes(path, 1, cores = bad), "'cores' must be one whole number",
                 label = deparse(bad))
  }
})
