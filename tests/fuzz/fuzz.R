# Random calls of the two registered routines: small trials spoilt in every
# way an R caller can spoil them (arguments of every R type, wrong lengths,
# NA, NaN, infinite and huge values, labels at the edges of the 32-bit range,
# duplicated and missing subjects, absurd dimensions). Every call must either
# return the list that the plain-R reference computes, keeping the invariants
# of its routine, or fail with exactly the message of the first failing check
# as the plain-R statement of the checks below predicts; arguments that Rcpp
# cannot convert must be refused by Rcpp.
#
# As a script, against the installed package (seeded; more calls on demand):
#
#     Rscript tests/fuzz/fuzz.R [calls] [seed]
#
# `calls` defaults to PELMORA_FUZZ_CALLS, else 2000; `seed` to 1. It prints a
# summary of the outcomes and exits non-zero when any call misbehaved. The
# test suite sources this file and runs a few hundred calls.

# Messages of the library that a caller can meet; "Internal error" ones and
# the record-count refusal are not among them.
fuzz_messages <- c(
  len = "subj, cluster, time, status must have the same length.",
  len_tc = "subj, cluster, trt, time, status must have the same length.",
  nsubj = "Cannot infer nsubj: subj must be positive integers.",
  K = "Cannot infer K: no positive status found; fatal level must exist as max(status).",
  cluster = "cluster must be positive integers.",
  no_cluster = "cluster labels must be positive integers.",
  subj = "subj must be in 1..nsubj.",
  time = "time must be finite and >= 0.",
  status = "status must be in 0..K, where K is fatal=max(status).",
  multi_cluster = "A subject appears in multiple clusters (invalid).",
  censor = "A subject has multiple censor (0) records (invalid).",
  fatal = "A subject has multiple fatal (K) records (invalid).",
  coverage = "Some subj indices in 1..nsubj have no records (invalid).",
  both = "A subject has both censor(0) and fatal(K) records (invalid).",
  strict = "Found a record after the subject's terminal time (strict=TRUE).",
  coding = "trt must be coded 0/1.",
  trt_subject = "Treatment varies within subject (invalid).",
  trt_cluster = "Treatment not constant within cluster (invalid CRT).",
  arms = "Need at least one treated and one control subject."
)

# Rcpp's refusal of an argument it cannot convert, and R's allocation failure.
fuzz_refusal <- "^(Not compatible with requested type|Expecting a single value)"
fuzz_no_memory <- "^cannot allocate vector of size"

# A label from here up makes the pooled matrices far larger than any memory;
# labels below it are kept small, so that no valid call is huge.
fuzz_huge_label <- 2^30

fuzz_columns <- function(routine) {
  if (routine == "tc") c("subj", "cluster", "trt", "time", "status")
  else c("subj", "cluster", "time", "status")
}

# --- What Rcpp makes of an argument -----------------------------------------

fuzz_convertible <- function(x) typeof(x) %in% c("logical", "integer", "double", "complex", "raw")

# The vector an argument becomes, or NULL when Rcpp refuses it.
fuzz_as_vector <- function(x, type) {
  if (!fuzz_convertible(x)) return(NULL)
  x <- unclass(x)
  attributes(x) <- NULL
  suppressWarnings(if (type == "double") as.double(x) else as.integer(x))
}

fuzz_as_scalar <- function(x, type) {
  if (!fuzz_convertible(x) || length(x) != 1) return(NULL)
  x <- unclass(x)
  if (type == "logical") {
    v <- suppressWarnings(as.logical(x))
    return(is.na(v) || v)  # NA is taken as true
  }
  suppressWarnings(as.integer(x))
}

# --- Plain-R statement of the checks -----------------------------------------

# Largest value, counting from 0: NA and non-positive values never win.
fuzz_largest <- function(x) max(0L, x[!is.na(x)])

# The converted arguments, or NULL when some argument cannot be converted.
fuzz_convert <- function(routine, args) {
  cols <- fuzz_columns(routine)
  out <- list()
  for (col in cols) {
    v <- fuzz_as_vector(args[[col]], if (col == "time") "double" else "integer")
    if (is.null(v)) return(NULL)
    out[[col]] <- v
  }
  out$nsubj <- fuzz_as_scalar(args$nsubj, "integer")
  out$K <- fuzz_as_scalar(args$K, "integer")
  out$strict <- fuzz_as_scalar(args$strict, "logical")
  if (is.null(out$nsubj) || is.null(out$K) || is.null(out$strict)) return(NULL)
  out
}

# The key of the message the first failing check gives, or "valid" together
# with the dimensions in force.
fuzz_predict <- function(routine, x) {
  fail <- function(key) list(outcome = key)
  n <- length(x$subj)
  lengths <- vapply(x[setdiff(fuzz_columns(routine), "subj")], length, 0L)
  if (any(lengths != n)) return(fail(if (routine == "tc") "len_tc" else "len"))

  nsubj <- if (!is.na(x$nsubj) && x$nsubj >= 1) x$nsubj else fuzz_largest(x$subj)
  if (nsubj < 1) return(fail("nsubj"))
  K <- if (!is.na(x$K) && x$K >= 1) x$K else fuzz_largest(x$status)
  if (K < 1) return(fail("K"))
  if (any(is.na(x$cluster) | x$cluster < 1)) return(fail("cluster"))
  if (n == 0) return(fail("no_cluster"))
  nclust <- max(x$cluster)

  # Record pass, records in input order; state for the subjects that occur.
  key <- function(s) as.character(s)
  first_cluster <- censor <- fatal <- list()
  for (i in seq_len(n)) {
    s <- x$subj[i]; t <- x$time[i]; k <- x$status[i]; cl <- x$cluster[i]
    if (is.na(s) || s < 1 || s > nsubj) return(fail("subj"))
    if (!is.finite(t) || t < 0) return(fail("time"))
    if (is.na(k) || k < 0 || k > K) return(fail("status"))
    if (!is.null(first_cluster[[key(s)]])) {
      if (first_cluster[[key(s)]] != cl) return(fail("multi_cluster"))
    } else {
      first_cluster[[key(s)]] <- cl
    }
    if (k == 0) {
      if (!is.null(censor[[key(s)]])) return(fail("censor"))
      censor[[key(s)]] <- t
    } else if (k == K) {
      if (!is.null(fatal[[key(s)]])) return(fail("fatal"))
      fatal[[key(s)]] <- t
    }
  }

  # Subject pass, in index order: the first subject without records or with
  # both terminal records decides.
  present <- sort(unique(x$subj))
  first_missing <- if (length(present) < nsubj) {
    gaps <- which(present != seq_along(present))
    if (length(gaps)) gaps[1] else length(present) + 1
  } else Inf
  both <- intersect(names(censor), names(fatal))
  first_both <- if (length(both)) min(as.numeric(both)) else Inf
  if (first_missing < first_both) return(fail("coverage"))
  if (is.finite(first_both)) return(fail("both"))

  if (x$strict) {
    terminal <- function(s) {
      if (!is.null(censor[[key(s)]])) censor[[key(s)]]
      else if (!is.null(fatal[[key(s)]])) fatal[[key(s)]]
      else Inf
    }
    for (i in seq_len(n))
      if (x$time[i] > terminal(x$subj[i])) return(fail("strict"))
  }

  if (routine == "tc") {
    arm <- rep(NA_integer_, nsubj)
    for (i in seq_len(n)) {
      tr <- x$trt[i]
      if (is.na(tr) || !(tr %in% 0:1)) return(fail("coding"))
      s <- x$subj[i]
      if (!is.na(arm[s]) && arm[s] != tr) return(fail("trt_subject"))
      arm[s] <- tr
    }
    subj_cluster <- vapply(seq_len(nsubj), function(s) first_cluster[[key(s)]], 0L)
    arms_per_cluster <- tapply(arm, subj_cluster, function(a) length(unique(a)))
    if (any(arms_per_cluster > 1)) return(fail("trt_cluster"))
    if (length(unique(arm)) < 2) return(fail("arms"))
  }
  list(outcome = "valid", nsubj = nsubj, K = K, nclust = nclust)
}

# --- Invariants of the two result lists ---------------------------------------

fuzz_pooled_problems <- function(r, d) {
  m <- d$nclust
  names_ok <- identical(names(r), c("S", "N_clust", "Tmat", "Umat", "subj_cluster", "K"))
  if (!names_ok) return("names of the pooled result")
  shapes <- c(
    S = is.double(r$S) && length(r$S) == m,
    N_clust = is.integer(r$N_clust) && length(r$N_clust) == m,
    Tmat = is.double(r$Tmat) && identical(dim(r$Tmat), c(m, m)),
    Umat = is.double(r$Umat) && identical(dim(r$Umat), c(m, m)),
    subj_cluster = is.integer(r$subj_cluster) && length(r$subj_cluster) == d$nsubj,
    K = identical(r$K, d$K))
  if (!all(shapes)) return(paste("type or shape of", names(shapes)[!shapes]))
  N <- r$N_clust
  # Between clusters a and b: pairs = undecided + won by a + lost by a, and
  # Umat = won - lost.
  decided <- outer(as.numeric(N), as.numeric(N)) - r$Tmat
  won <- (decided + r$Umat) / 2
  diag(decided) <- diag(won) <- 0
  checks <- c(
    "N_clust counts subj_cluster" = identical(N, tabulate(r$subj_cluster, m)),
    "sum(N_clust) = nsubj" = sum(N) == d$nsubj,
    "Tmat symmetric, zero diagonal" = identical(r$Tmat, t(r$Tmat)) && all(diag(r$Tmat) == 0),
    "Umat antisymmetric, zero diagonal" = identical(r$Umat, -t(r$Umat)) && all(diag(r$Umat) == 0),
    "S = rowSums(Umat)" = identical(r$S, rowSums(r$Umat)),
    "sum(S) = 0" = sum(r$S) == 0,
    "Tmat + decided = N_a N_b" = all(r$Tmat >= 0 & decided >= 0 & won >= 0 &
                                     won <= decided & won == round(won)))
  if (!all(checks)) return(names(checks)[!checks])
  character()
}

fuzz_tc_problems <- function(r, d) {
  if (!identical(names(r), c("t_win", "t_loss", "c_twin", "c_tloss", "W", "L", "T", "n1",
                             "n0", "subj_cluster", "subj_trt", "N_clust", "A_clust", "K")))
    return("names of the treatment result")
  doubles <- vapply(r[c("t_win", "t_loss", "c_twin", "c_tloss")],
                    function(v) is.double(v) && length(v) == d$nsubj, TRUE)
  integers <- vapply(r[c("subj_cluster", "subj_trt")],
                     function(v) is.integer(v) && length(v) == d$nsubj, TRUE)
  per_cluster <- vapply(r[c("N_clust", "A_clust")],
                        function(v) is.integer(v) && length(v) == d$nclust, TRUE)
  scalars <- vapply(r[c("W", "L", "T")], function(v) is.double(v) && length(v) == 1, TRUE)
  if (!all(doubles, integers, per_cluster, scalars) || !identical(r$K, d$K) ||
      !is.integer(r$n1) || !is.integer(r$n0))
    return("types or lengths of the treatment result")
  treated <- r$subj_trt == 1L
  used <- r$N_clust > 0
  checks <- c(
    "W + L + T = n1 n0" = r$W + r$L + r$T == as.numeric(r$n1) * r$n0,
    "group sizes" = r$n1 == sum(treated) && r$n0 == sum(!treated) && all(r$subj_trt %in% 0:1),
    "sums of per-subject tallies" = sum(r$t_win) == r$W && sum(r$c_twin) == r$W &&
      sum(r$t_loss) == r$L && sum(r$c_tloss) == r$L,
    "zeros on the other arm" = all(r$t_win[!treated] == 0, r$t_loss[!treated] == 0,
                                   r$c_twin[treated] == 0, r$c_tloss[treated] == 0),
    "per-subject pairs bounded" = all((r$t_win + r$t_loss)[treated] <= r$n0,
                                      (r$c_twin + r$c_tloss)[!treated] <= r$n1),
    "N_clust counts subj_cluster" = identical(r$N_clust, tabulate(r$subj_cluster, d$nclust)),
    "A_clust is the arm of each cluster" =
      all(r$A_clust[!used] == 0L) && identical(r$A_clust[r$subj_cluster], r$subj_trt))
  if (!all(checks)) return(names(checks)[!checks])
  character()
}

# --- Spoiling a trial -------------------------------------------------------

fuzz_pick <- function(pool) pool[[sample.int(length(pool), 1)]]

fuzz_retype <- function(x) {
  switch(fuzz_pick(c("NULL", "logical", "integer", "double", "character", "complex", "raw",
                     "list", "factor")),
         NULL = NULL,
         logical = as.logical(x),
         integer = suppressWarnings(as.integer(x)),
         double = as.double(x),
         character = as.character(x),
         complex = as.complex(x),
         raw = suppressWarnings(as.raw(x)),
         list = as.list(x),
         factor = if (is.numeric(x) || is.logical(x)) factor(x)
                  else factor(as.character(unlist(x))))
}

# Sets element i of a column to `value`, as R's assignment would.
fuzz_set <- function(x, value) {
  if (length(x) == 0) return(x)
  i <- sample.int(length(x), 1)
  if (is.list(x)) x[i] <- list(value)
  else if (is.raw(x)) x[i] <- suppressWarnings(as.raw(value))
  else if (is.factor(x)) x <- suppressWarnings(`[<-`(x, i, value = value))
  else x[i] <- value
  x
}

fuzz_scalar_pool <- function(n) list(
  0L, -1L, NA_integer_, NA_real_, NA, NaN, 1L, 2L, as.integer(n), as.integer(n) + 1L,
  as.integer(2e9), .Machine$integer.max, -.Machine$integer.max, 5e8, 5.9, Inf, -Inf, 1e10,
  integer(0), c(2L, 2L), "3", NULL, list(3L), 3 + 0i, as.raw(3), TRUE, factor("7"))

fuzz_strict_pool <- list(TRUE, FALSE, NA, 0, 1L, 2.5, "TRUE", NULL, logical(0),
                         c(TRUE, FALSE), list(TRUE), as.raw(0), 0 + 0i)

# Record-level defects: apply to every column of one or more records.
fuzz_spoil_records <- function(trial, what) {
  n <- length(trial$subj)
  if (n == 0) return(trial)
  take <- function(rows) lapply(trial, function(col) col[rows])
  i <- sample.int(n, 1)
  switch(what,
    duplicate = take(c(seq_len(n), i)),
    drop_subject = take(trial$subj != trial$subj[i]),
    shift_subjects = { trial$subj <- suppressWarnings(trial$subj + 1L); trial },
    stray_subject = { trial$subj[i] <- fuzz_pick(list(as.integer(2e9), .Machine$integer.max)); trial },
    move_cluster = { trial$cluster[i] <- suppressWarnings(trial$cluster[i] + 1L); trial },
    edge_cluster = {
      rows <- if (runif(1) < 0.5) i else trial$subj == trial$subj[i]
      trial$cluster[rows] <- fuzz_pick(list(.Machine$integer.max, .Machine$integer.max - 1L,
                                            as.integer(fuzz_huge_label)))
      trial
    },
    flip_trt = { trial$trt[i] <- 1L - trial$trt[i]; trial },
    flip_subject_trt = {
      rows <- trial$subj == trial$subj[i]
      trial$trt[rows] <- 1L - trial$trt[rows]
      trial
    },
    one_arm = { trial$trt[] <- trial$trt[i]; trial },
    trial)
}

# Value-level defects of one element of one column.
fuzz_spoil_value <- function(args, routine, K) {
  big <- .Machine$integer.max
  col <- fuzz_pick(fuzz_columns(routine))
  value <- switch(col,
    time = fuzz_pick(list(NA_real_, NaN, Inf, -Inf, -1, -0, 1e308, .Machine$double.xmax,
                          5e-324, 2^53 + 1, NA)),
    status = fuzz_pick(list(K + 1L, K + 7L, -1L, -big, big, NA_integer_, NaN, 0L, K)),
    subj = fuzz_pick(list(0L, -1L, -big, big, NA_integer_, NaN, 1.5)),
    cluster = fuzz_pick(list(0L, -1L, -big, NA_integer_, NaN, Inf)),
    trt = fuzz_pick(list(2L, -1L, NA_integer_, NaN, 0.5, big)))
  args[[col]] <- fuzz_set(args[[col]], value)
  args
}

# One call: a small valid trial, then a few defects.
fuzz_case <- function(routine) {
  n <- sample(c(0L, 1:8), 1, prob = c(0.02, rep(0.98 / 8, 8)))
  K <- sample(1:3, 1)
  strict_trial <- runif(1) < 0.5
  trial <- if (n == 0) {
    records(integer(), integer(), numeric(), integer(), trt = integer())
  } else {
    random_trial(n, K, n_clusters = sample(2:3, 1), grid = fuzz_pick(c(0, 1)),
                 strict = strict_trial)
  }
  if (routine == "pooled") trial$trt <- NULL
  K_arg <- if (runif(1) < 0.7) 0L else K

  record_defects <- c("duplicate", "drop_subject", "shift_subjects", "stray_subject",
                      "move_cluster", "edge_cluster")
  if (routine == "tc") record_defects <- c(record_defects, "flip_trt", "flip_subject_trt", "one_arm")
  defects <- sample(0:4, 1, prob = c(0.25, 0.35, 0.2, 0.12, 0.08))
  kinds <- sample(c("record", "value", "length", "type", "nsubj", "K", "strict"),
                  defects, replace = TRUE,
                  prob = c(0.25, 0.25, 0.08, 0.12, 0.1, 0.1, 0.1))

  for (what in kinds[kinds == "record"])
    trial <- fuzz_spoil_records(trial, fuzz_pick(record_defects))
  args <- c(trial[fuzz_columns(routine)],
            list(nsubj = 0L, K = K_arg, strict = strict_trial && runif(1) < 0.8))
  for (what in kinds[kinds != "record"]) {
    if (what == "value") args <- fuzz_spoil_value(args, routine, K)
    if (what == "length") {
      col <- fuzz_pick(fuzz_columns(routine))
      x <- args[[col]]
      args[col] <- list(if (length(x) && runif(1) < 0.5) x[-length(x)] else c(x, x[1]))
    }
    if (what == "type") {
      col <- fuzz_pick(fuzz_columns(routine))
      args[col] <- list(fuzz_retype(args[[col]]))
    }
    if (what == "nsubj") args["nsubj"] <- list(fuzz_pick(fuzz_scalar_pool(n)))
    if (what == "K") args["K"] <- list(fuzz_pick(fuzz_scalar_pool(K)))
    if (what == "strict") args["strict"] <- list(fuzz_pick(fuzz_strict_pool))
  }
  args
}

# The library's routine, or (interface = TRUE) the R interface's routine of
# the same records, with no score tier and one thread.
fuzz_call <- function(routine, args, interface = FALSE) {
  entry <- if (interface) {
    if (routine == "tc") Pelmora:::C_tc_tallies else Pelmora:::C_pooled_tallies
  } else {
    getNativeSymbolInfo(if (routine == "tc") "_Pelmora_win_core_tc_fast_cpp"
                        else "_Pelmora_win_core_fast_cpp", "Pelmora")
  }
  ordered <- unname(args[c(fuzz_columns(routine), "nsubj", "K", "strict")])
  if (interface) ordered <- c(ordered, list(NULL, 0, 1L))
  tryCatch(suppressWarnings(do.call(.Call, c(list(entry), ordered))),
           error = function(e) e)
}

# The interface's routine must fail with the library's message, or return
# the library's tallies among its own.
fuzz_interface_problems <- function(result, interface_result) {
  if (inherits(result, "error")) {
    got <- if (inherits(interface_result, "error")) conditionMessage(interface_result)
           else "a result"
    if (identical(got, conditionMessage(result))) return(character())
    return(paste("interface routine: expected", sQuote(conditionMessage(result)), "got",
                 sQuote(got)))
  }
  if (inherits(interface_result, "error"))
    return(paste("interface routine: valid input, got", sQuote(conditionMessage(interface_result))))
  if (identical(interface_result[names(result)], result)) return(character())
  "interface routine: tallies differ from the library's"
}

# What went wrong with one call, if anything: a character vector of problems.
fuzz_judge <- function(routine, args, result, reference = TRUE) {
  failed <- inherits(result, "error")
  message <- if (failed) conditionMessage(result) else NULL
  x <- fuzz_convert(routine, args)
  if (is.null(x)) {
    if (failed && grepl(fuzz_refusal, message)) return(character())
    return(paste("expected a refused conversion, got",
                 if (failed) sQuote(message) else "a result"))
  }
  predicted <- fuzz_predict(routine, x)
  if (predicted$outcome != "valid") {
    expected <- fuzz_messages[[predicted$outcome]]
    if (failed && identical(message, expected)) return(character())
    return(paste("expected", sQuote(expected), "got",
                 if (failed) sQuote(message) else "a result"))
  }
  if (failed) {
    # Only the pooled matrices of a huge label may be refused, by R's rule.
    huge <- routine == "pooled" && predicted$nclust >= fuzz_huge_label
    if (huge && grepl(fuzz_no_memory, message)) return(character())
    return(paste("valid input, got", sQuote(message)))
  }
  problems <- if (routine == "tc") fuzz_tc_problems(result, predicted)
              else fuzz_pooled_problems(result, predicted)
  if (length(problems) || !reference) return(problems)

  # Levels that no record reaches never decide: the reference, which stores
  # all K levels, gets the statuses that occur renumbered 1, 2, ... in order,
  # and a K with the same meaning (fatal when some record is fatal).
  trial <- x[fuzz_columns(routine)]
  levels <- sort(unique(trial$status[trial$status > 0]))
  trial$status[trial$status > 0] <- match(trial$status[trial$status > 0], levels)
  K_ref <- length(levels) + !(predicted$K %in% levels)
  expected <- if (routine == "tc") ref_tc(trial, predicted$nsubj, K_ref)
              else ref_pooled(trial, predicted$nsubj, K_ref)
  drop_K <- function(r) r[names(r) != "K"]
  if (!identical(drop_K(result), drop_K(expected))) return("differs from the plain-R reference")
  character()
}

# Runs `calls` seeded calls, alternating the routines. Returns the outcome of
# every call ("result" or the error message) and the problems found, each
# with the arguments that produced it.
fuzz_entry_points <- function(calls, seed = 1L, reference = TRUE) {
  set.seed(seed)
  outcomes <- character(calls)
  problems <- list()
  for (i in seq_len(calls)) {
    routine <- if (i %% 2 == 1) "pooled" else "tc"
    args <- fuzz_case(routine)
    # A valid treatment call with a huge label legitimately returns vectors of
    # that length: keep such calls out by leaving one arm only.
    x <- fuzz_convert(routine, args)
    if (routine == "tc" && !is.null(x)) {
      predicted <- fuzz_predict(routine, x)
      if (predicted$outcome == "valid" && predicted$nclust >= fuzz_huge_label)
        args$trt <- rep(1L, length(args$trt))
    }
    result <- fuzz_call(routine, args)
    outcomes[i] <- if (inherits(result, "error")) conditionMessage(result) else "result"
    found <- c(fuzz_judge(routine, args, result, reference),
               fuzz_interface_problems(result, fuzz_call(routine, args, interface = TRUE)))
    if (length(found))
      problems[[length(problems) + 1]] <- list(call = i, routine = routine, args = args,
                                               problems = found)
  }
  list(outcomes = outcomes, problems = problems)
}

fuzz_report <- function(problem) {
  paste0("call ", problem$call, " (", problem$routine, "): ",
         paste(problem$problems, collapse = "; "), "\n",
         paste(deparse(problem$args), collapse = "\n"))
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  calls <- if (length(args) >= 1) as.integer(args[1])
           else as.integer(Sys.getenv("PELMORA_FUZZ_CALLS", "2000"))
  seed <- if (length(args) >= 2) as.integer(args[2]) else 1L
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  helpers <- file.path(dirname(file), "..", "testthat")
  source(file.path(helpers, "helper-trials.R"))
  source(file.path(helpers, "helper-reference.R"))
  suppressPackageStartupMessages(library(Pelmora))

  run <- fuzz_entry_points(calls, seed)
  counts <- sort(table(run$outcomes), decreasing = TRUE)
  cat(sprintf("%6d  %s\n", as.integer(counts), names(counts)), sep = "")
  for (p in run$problems) cat(fuzz_report(p), "\n\n", sep = "")
  cat(sprintf("fuzz: %d calls (seed %d), %d misbehaved\n", calls, seed, length(run$problems)))
  if (length(run$problems)) quit(status = 1)
}
