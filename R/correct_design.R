# The design a correction fits every sample on: an intercept and a
# natural spline of each covariate over the probes whose covariates are
# all finite, the runs of neighbouring probes the trimming looks at, and
# the fitted wave evaluated on probes again.

# Probes in a run of neighbours whose mean residual can mark a segment.
run_probes <- 25L
segment_sd <- 4

# The natural cubic spline of one covariate: `df` columns, interior knots
# at quantiles, fewer where the covariate takes few distinct values; NULL
# when it takes one value only.  The basis is that of splines::ns()
# without intercept: cubic B-splines less the first, projected onto the
# functions with no curvature at the boundary knots.
spline_term <- function(name, x, df) {
  boundary <- range(x)
  if (boundary[1L] == boundary[2L]) return(NULL)
  knots <- stats::quantile(x, seq_len(df - 1L) / df, names = FALSE)
  knots <- unique(knots[knots > boundary[1L] & knots < boundary[2L]])
  all_knots <- sort(c(rep(boundary, 4L), knots))
  curvature <- splines::splineDesign(all_knots, boundary, ord = 4L,
                                     derivs = c(2L, 2L))[, -1L, drop = FALSE]
  null <- qr.Q(qr(t(curvature)), complete = TRUE)[, -(1:2), drop = FALSE]
  list(name = name, knots = knots, boundary = boundary,
       all_knots = all_knots, null = null)
}

# The basis of a term at `x`, all within the term's boundary knots: what
# splines::splineDesign(term$all_knots, x, ord = 4)[, -1] %*% term$null
# gives, computed row by row in the native library.
spline_basis <- function(x, term) {
  .Call(R_spline_basis, as.double(x), as.double(term$all_knots), term$null)
}

# The shared design over the probes whose covariates are all finite: the
# row indices, the matrix (intercept first) and the spline terms.  With
# `informs` (chromosomes x covariates, from level_covariates()), only the
# probes of the chromosomes that inform every covariate are fitted (`rows`
# and `x`); the others (`applied`: their rows and design) have the fitted
# wave taken off without being part of the fit, so that no covariate that
# is a mere function of position along a chromosome, nor another one
# standing in for it there, can take that chromosome's copy-number changes.
wave_design <- function(frame, covariates, df, informs = NULL) {
  values <- lapply(covariates, covariate_values, frame = frame)
  complete <- if (length(values)) {
    Reduce(`&`, lapply(values, Negate(is.na)))
  } else {
    rep(TRUE, nrow(frame))
  }
  rows <- which(complete)
  terms <- list()
  if (length(rows)) {
    for (i in seq_along(covariates)) {
      term <- spline_term(covariates[i], values[[i]][rows], df[i])
      if (!is.null(term)) terms[[length(terms) + 1L]] <- term
    }
  }
  used <- vapply(terms, `[[`, "", "name")
  widths <- vapply(terms, function(t) length(t$knots) + 1L, 1L)
  columns <- c("(Intercept)", unlist(lapply(seq_along(terms), function(i) {
    paste0(used[i], "_", seq_len(widths[i]))
  })))
  x <- design_matrix(values, covariates, terms, rows)
  # The spline columns are centred within chromosomes: the waves are then
  # told from the variation of the covariates along each chromosome, and
  # no covariate can take a chromosome's level, which the correction
  # leaves as it is.
  chrom <- design_chroms(frame, rows)
  centring <- list(chroms = chrom$names,
                   means = .Call(R_centre_design, x, chrom$code))
  applied <- NULL
  if (!is.null(informs) && length(used)) {
    fits <- rowSums(!informs[match(chrom$names, rownames(informs)), used,
                             drop = FALSE]) == 0
    fits[is.na(fits)] <- FALSE
    if (!all(fits[chrom$code])) {
      fitted <- fits[chrom$code]
      applied <- list(rows = rows[!fitted], x = x[!fitted, , drop = FALSE])
      x <- x[fitted, , drop = FALSE]
      rows <- rows[fitted]
    }
  }
  list(rows = rows, x = x, terms = terms, columns = columns,
       dropped = setdiff(covariates, used), runs = probe_runs(frame, rows),
       centring = centring, applied = applied)
}

# The chromosome of each of the probes `rows` of `frame`, as codes into
# the names of the chromosomes present.
design_chroms <- function(frame, rows) {
  chrom <- if ("chrom" %in% names(frame)) frame$chrom[rows] else
    rep("", length(rows))
  names <- unique(chrom)
  code <- match(chrom, names)
  list(names = as.character(names), code = code)
}

# Runs of `size` neighbouring design rows along each chromosome, in
# position order: the order of the design rows (NULL when they are in
# order already) and the first and last place of every run in that order.
probe_runs <- function(frame, rows, size = run_probes) {
  mid <- as.double(frame$start[rows]) + as.double(frame$end[rows])
  chrom <- if ("chrom" %in% names(frame)) {
    as.character(frame$chrom[rows])
  } else {
    rep("", length(rows))
  }
  code <- match(chrom, unique(chrom))
  ord <- order(code, mid)
  code <- code[ord]
  # Place of each row within its chromosome, counted from 0.
  first <- c(TRUE, code[-1L] != code[-length(code)])
  offset <- seq_along(code) - rep(which(first), diff(c(which(first),
                                                         length(code) + 1L)))
  starts <- which(first | offset %% size == 0L)
  ends <- c(starts[-1L] - 1L, length(code))
  if (!length(rows)) starts <- ends <- integer()
  sorted <- !is.unsorted(ord)
  list(order = if (!sorted) ord, place = if (!sorted) order(ord),
       starts = starts, ends = ends)
}

# Evaluates the fitted wave of coefficients `beta` (less `centre`) on the
# probes of `frame`, whose columns `covariates` the fit used; NA where the
# fit left a probe out for a missing covariate.  With a matrix `beta` (one
# sample a column, `centre` one value each), a matrix of waves, one a column;
# `basis` (wave_basis()) may be made once for several calls.
wave_values <- function(frame, covariates, terms, beta, centre,
                        basis = wave_basis(frame, covariates, terms)) {
  samples <- if (is.matrix(beta)) ncol(beta) else 1L
  beta <- matrix(beta, ncol = samples)
  wave <- matrix(NA_real_, nrow(frame), samples)
  wave[basis$rows, ] <- basis$x %*% beta -
    rep(centre, each = length(basis$rows))
  if (samples == 1L) drop(wave) else wave
}

# The design of a fit on the probes of `frame`: the rows whose covariates
# are all finite, and the intercept and each term's basis there, its
# spline columns centred within chromosomes by the fit's `centring`.
wave_basis <- function(frame, covariates, terms, centring = NULL) {
  values <- lapply(covariates, covariate_values, frame = frame)
  rows <- if (length(values)) {
    which(Reduce(`&`, lapply(values, Negate(is.na))))
  } else {
    seq_len(nrow(frame))
  }
  x <- design_matrix(values, covariates, terms, rows)
  if (!is.null(centring) && ncol(x) > 1L) {
    chrom <- design_chroms(frame, rows)
    at <- match(chrom$names[chrom$code], centring$chroms)
    x[, -1L] <- x[, -1L, drop = FALSE] - centring$means[at, , drop = FALSE]
  }
  list(rows = rows, x = x)
}

# The intercept and each term's spline_basis() on the design rows `rows`
# of the covariates' `values`, written in place.
design_matrix <- function(values, covariates, terms, rows) {
  used <- vapply(terms, `[[`, "", "name")
  .Call(R_design_matrix,
        lapply(used, function(name) values[[match(name, covariates)]][rows]),
        lapply(terms, `[[`, "all_knots"), lapply(terms, `[[`, "null"),
        length(rows))
}
