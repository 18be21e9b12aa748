# The library's failures (src/messages.h): each text word for word, how each
# reaches R from the two shared objects, and how the R functions add the row,
# subject or cluster to the failures whose check met one.

catalogue <- c(
  record_lengths = "subj, cluster, time, status must have the same length.",
  record_lengths_arm = "subj, cluster, trt, time, status must have the same length.",
  too_many_records = "Too many records: at most 2147483647 records are supported.",
  nsubj_not_inferred = "Cannot infer nsubj: subj must be positive integers.",
  fatal_not_inferred =
    "Cannot infer K: no positive status found; fatal level must exist as max(status).",
  cluster_label = "cluster must be positive integers.",
  no_cluster_label = "cluster labels must be positive integers.",
  subject_range = "subj must be in 1..nsubj.",
  time_range = "time must be finite and >= 0.",
  status_range = "status must be in 0..K, where K is fatal=max(status).",
  subject_in_clusters = "A subject appears in multiple clusters (invalid).",
  censor_records = "A subject has multiple censor (0) records (invalid).",
  fatal_records = "A subject has multiple fatal (K) records (invalid).",
  subject_without_records = "Some subj indices in 1..nsubj have no records (invalid).",
  censor_and_fatal = "A subject has both censor(0) and fatal(K) records (invalid).",
  record_after_end = "Found a record after the subject's terminal time (strict=TRUE).",
  arm_coding = "trt must be coded 0/1.",
  arm_within_subject = "Treatment varies within subject (invalid).",
  unlabelled_subject = "Some subjects missing treatment label (invalid).",
  one_arm = "Need at least one treated and one control subject.",
  arm_within_cluster = "Treatment not constant within cluster (invalid CRT).",
  arm_record_lengths = "subject codes, cluster codes and arms differ in length.",
  score_type = "score must be a double vector (NA for none), or NULL.",
  score_length = "score must have one value per subject (%d), not %lld.",
  margin_range = "margin must be a number >= 0.",
  thread_count = "threads must be a whole number >= 1.",
  avx2_unavailable = "The AVX2 pair kernel is not available on this processor.",
  stored_levels = "Internal error: stored levels do not match the statuses.",
  subject_cluster_range = "Internal error: subj_cluster out of range.",
  no_memory = "cannot allocate vector of size %0.1f Gb",
  end_record_lengths = "subject codes and statuses differ in length.",
  subject_code_range = "subject code out of range.",
  late_record_lengths = "subject codes, times and statuses differ in length.",
  status_type = "statuses must be an integer or double vector.",
  subject_value_lengths = "subject codes and values differ in length.",
  subject_value_type = "values of subjects must be an integer or double vector.",
  missing_value_type =
    "missing values are looked for in logical, integer, double or character vectors only.",
  factor_code_type = "factor codes must be an integer vector.",
  tally_lengths = "subject tallies differ in length.",
  cluster_code_range = "cluster code out of range.",
  level_counts_malformed = "counts by level are malformed.",
  level_counts_without_score = "counts by level lack the score tier.",
  design_lengths = "sizes, scores and stratum must have one entry per cluster.",
  undecided_shape = "undecided must be an m x m matrix or empty.",
  stratum_range = "stratum must lie in 1..number of strata.",
  rank_range = "enumerated ranks beyond the number of assignments.",
  allocation_columns = "allocations: columns out of range.",
  allocation_values = "allocations must be 0 or 1.",
  treated_count_strata = "treated_count must have one entry per stratum.",
  treated_count_range = "treated_count must lie in 0..clusters of the stratum.",
  draw_range = "first and count must be whole numbers, 0 or more.",
  assignment_source = "source must be allocations, enumerate or random.",
  subjects_strata = "subjects must be split by the clusters and strata of the design.",
  adjusted_lengths = "sizes, stratum and arms must have one entry per cluster.",
  cluster_matrices_shape = "net scores and undecided pairs must be m x m, or one block per stratum.",
  covariate_sums_shape = "covariate sums must have one row per cluster and at least one column.",
  adjusted_statistic = "statistic must be net_benefit, win_ratio or win_odds."
)

failure_classes <- function(name) {
  c(paste0("pelmora_failure_", name), "pelmora_failure", "error", "condition")
}

caught <- function(expr) tryCatch(expr, error = function(e) e)

test_that("every failure of the catalogue becomes a condition of its class and text", {
  conditions <- harness()$harness_failure_conditions()
  expect_identical(names(conditions), names(catalogue))
  for (name in names(catalogue)) {
    e <- conditions[[name]]
    expect_identical(class(e), failure_classes(name), info = name)
    expect_identical(conditionMessage(e), catalogue[[name]], info = name)
    expect_identical(e$failure, name, info = name)
    expect_null(conditionCall(e))
  }
})

# Subjects 1 (two records), 2, 3 and 4 in clusters 1 (treated) and 2; fatal
# level 2.
base <- records(c(1, 1, 2, 3, 4), c(1, 1, 1, 2, 2), c(1, 3, 4, 2, 5), c(1, 2, 0, 2, 0),
                trt = c(1, 1, 1, 0, 0))
with_record <- function(trial, subj, cluster, time, status, trt) {
  Map(c, trial, list(subj = subj, cluster = cluster, time = time, status = status,
                     trt = trt))[names(trial)]
}
change <- function(trial, ...) utils::modifyList(trial, list(...))

# Both routines of the interface, and the library's, on the same records.
interface_call <- function(trial, nsubj = 0L, K = 0L, strict = FALSE, score = NULL,
                           margin = 0, threads = 1L) {
  if (is.null(trial$trt)) {
    .Call(Pelmora:::C_pooled_tallies, trial$subj, trial$cluster, trial$time, trial$status,
          nsubj, K, strict, score, margin, threads)
  } else {
    .Call(Pelmora:::C_tc_tallies, trial$subj, trial$cluster, trial$trt, trial$time,
          trial$status, nsubj, K, strict, score, margin, threads)
  }
}
library_call <- function(trial, nsubj = 0L, K = 0L, strict = FALSE) {
  if (is.null(trial$trt)) pooled(trial, nsubj, K, strict) else tc(trial, nsubj, K, strict)
}

test_that("each failure a call can meet arrives with its class, text and place", {
  pooled_base <- base[c("subj", "cluster", "time", "status")]
  # Records: the failure, the arguments of both routines, and where the check
  # failed (record, subject or cluster, from 1).
  intake <- list(
    list("record_lengths", list(change(pooled_base, time = 1:4))),
    list("record_lengths_arm", list(change(base, trt = c(1L, 1L, 0L)))),
    list("nsubj_not_inferred", list(change(base, subj = rep(0L, 5)))),
    list("fatal_not_inferred", list(change(base, status = rep(0L, 5)))),
    list("cluster_label", list(change(base, cluster = c(1L, 1L, 0L, 2L, 2L)))),
    list("no_cluster_label", list(records(integer(), integer(), numeric(), integer()),
                                  nsubj = 1L, K = 1L)),
    list("subject_range", list(base, nsubj = 3L)),
    list("time_range", list(change(base, time = c(1, 3, -1, 2, 5))), record = 3L),
    list("status_range", list(base, K = 1L)),
    list("subject_in_clusters", list(change(base, cluster = c(1L, 2L, 1L, 2L, 2L))),
         record = 2L),
    list("censor_records", list(with_record(base, 2L, 1L, 5, 0L, 1L)), record = 6L),
    list("fatal_records", list(with_record(base, 1L, 1L, 6, 2L, 1L)), record = 6L),
    list("subject_without_records", list(change(base, subj = c(1L, 1L, 2L, 5L, 4L)))),
    list("censor_and_fatal", list(with_record(base, 3L, 2L, 9, 0L, 0L)), subject = 3L),
    list("record_after_end", list(with_record(base, 2L, 1L, 7, 1L, 1L), strict = TRUE),
         record = 6L),
    list("arm_coding", list(change(base, trt = c(2L, 1L, 1L, 0L, 0L)))),
    list("arm_within_subject", list(change(base, trt = c(1L, 0L, 1L, 0L, 0L))), record = 2L),
    list("one_arm", list(change(base, trt = rep(1L, 5)))),
    list("arm_within_cluster", list(change(base, trt = c(1L, 1L, 0L, 0L, 0L))), cluster = 1L)
  )
  for (x in intake) {
    name <- x[[1]]
    e <- caught(do.call(interface_call, x[[2]]))
    expect_identical(class(e), failure_classes(name), info = name)
    expect_identical(conditionMessage(e), catalogue[[name]], info = name)
    expect_identical(e[c("record", "subject", "cluster")],
                     list(record = x$record, subject = x$subject, cluster = x$cluster),
                     info = name)
    # The library's routine: the same text, as a plain error.
    plain <- caught(do.call(library_call, x[[2]]))
    expect_identical(conditionMessage(plain), catalogue[[name]], info = name)
    expect_false(inherits(plain, "pelmora_failure"), info = name)
  }

  # The routines' own arguments and the work behind the R functions. No
  # place is named by any of them.
  design <- list(c(2, 2, 2), c(1, -1, 0), numeric(), c(1L, 1L, 1L), 1L, integer(),
                 "enumerate", 0, 3, 1L)
  rerandomise <- function(...) {
    args <- design
    changes <- list(...)
    args[as.integer(names(changes))] <- changes
    do.call(.Call, c(list(Pelmora:::C_rerandomise), args))
  }
  adjusted_design <- list(c(2, 2, 2), numeric(9), numeric(9), c(1, 2, 3), c(1L, 1L, 1L),
                          c(1L, 0L, 0L), integer(), "enumerate", 0, 3, "net_benefit", 1L)
  adjusted <- function(...) {
    args <- adjusted_design
    changes <- list(...)
    args[as.integer(names(changes))] <- changes
    do.call(.Call, c(list(Pelmora:::C_adjusted_rerandomise), args))
  }
  W <- c(`2` = 1, x = 0)
  others <- list(
    list("unlabelled_subject", quote(.Call(Pelmora:::C_cluster_arms, c(1L, 3L), 1:2, 1:0))),
    list("arm_record_lengths", quote(.Call(Pelmora:::C_cluster_arms, 1:2, 1:2, 1L))),
    list("score_type", quote(interface_call(base, score = 1:4))),
    list("score_length", quote(interface_call(base, score = c(1, 2))),
         "score must have one value per subject (4), not 2."),
    list("margin_range", quote(interface_call(base, score = as.double(1:4), margin = -1))),
    list("thread_count", quote(interface_call(base, threads = 0L))),
    list("no_memory", quote(interface_call(change(pooled_base, cluster = rep(2L^30L, 5)))),
         "cannot allocate vector of size 17179869184.0 Gb"),
    list("end_record_lengths", quote(.Call(Pelmora:::C_end_records, 1:3, 3L, 1:2, 2))),
    list("subject_code_range", quote(.Call(Pelmora:::C_end_records, c(1L, 5L), 3L, c(0L, 0L), 2))),
    list("late_record_lengths", quote(.Call(Pelmora:::C_late_records, 1:2, 2L, 1, 0:1, 1L))),
    list("subject_code_range", quote(.Call(Pelmora:::C_late_records, 3L, 2L, 1, 0L, 1L))),
    list("status_type", quote(.Call(Pelmora:::C_highest_below, "1", 2))),
    list("subject_value_type", quote(.Call(Pelmora:::C_subject_values, 1:2, 2L, c("a", "b")))),
    list("subject_value_lengths", quote(.Call(Pelmora:::C_subject_values, 1:2, 2L, 1))),
    list("subject_code_range", quote(.Call(Pelmora:::C_subject_values, c(1L, 3L), 2L, c(1, 1)))),
    list("missing_value_type", quote(.Call(Pelmora:::C_first_missing, list(1)))),
    list("factor_code_type", quote(.Call(Pelmora:::C_codes_from_zero, c(1, 2)))),
    list("tally_lengths", quote(.Call(Pelmora:::C_cluster_totals, 1:2, 1:2, 1, 1, 1, 1, 2L))),
    list("cluster_code_range", quote(.Call(Pelmora:::C_cluster_totals, c(1L, 3L), 1:0,
                                           c(1, 1), c(0, 0), c(0, 0), c(0, 0), 2L))),
    list("level_counts_malformed", quote(.Call(Pelmora:::C_levels_table, numeric(), numeric(),
                                               2L, 0, 0, 0, FALSE))),
    list("level_counts_without_score", quote(.Call(Pelmora:::C_levels_table, W, W, 2L, 1, 0, 0,
                                                   TRUE))),
    list("design_lengths", quote(rerandomise(`2` = c(1, -1)))),
    list("undecided_shape", quote(rerandomise(`3` = c(1, 2)))),
    list("stratum_range", quote(rerandomise(`4` = c(1L, 2L, 1L)))),
    list("rank_range", quote(rerandomise(`9` = 4))),
    list("allocation_columns", quote(rerandomise(`7` = "allocations"))),
    list("allocation_values", quote(rerandomise(`6` = c(1L, 2L, 0L), `7` = "allocations",
                                                `9` = 1))),
    list("treated_count_strata", quote(rerandomise(`5` = integer()))),
    list("treated_count_range", quote(rerandomise(`5` = 4L))),
    list("draw_range", quote(rerandomise(`9` = -1))),
    list("assignment_source", quote(rerandomise(`7` = "other"))),
    list("subjects_strata", quote(rerandomise(`3` = .Call(
      Pelmora:::C_rerandomisation_subjects, 1:3, 1:3, c(1, 2, 3), c(1L, 0L, 1L), 0L, 0L, FALSE,
      NULL, 0, c(1L, 2L, 2L), 2L, 1L)$subjects))),
    list("adjusted_lengths", quote(adjusted(`6` = c(1L, 0L)))),
    list("cluster_matrices_shape", quote(adjusted(`3` = numeric(3)))),
    list("covariate_sums_shape", quote(adjusted(`4` = c(1, 2)))),
    list("adjusted_statistic", quote(adjusted(`11` = "score"))),
    list("stratum_range", quote(adjusted(`5` = c(1L, 5L, 1L)))),
    list("allocation_values", quote(adjusted(`6` = c(1L, 2L, 0L)))),
    list("assignment_source", quote(adjusted(`8` = "other")))
  )
  for (x in others) {
    name <- x[[1]]
    e <- caught(eval(x[[2]]))
    expect_identical(class(e), failure_classes(name), info = name)
    expected <- if (length(x) > 2) x[[3]] else catalogue[[name]]
    expect_identical(conditionMessage(e), expected, info = name)
    expect_identical(e[c("record", "subject", "cluster")],
                     list(record = NULL, subject = NULL, cluster = NULL), info = name)
  }

  # What no call reaches: the record limit (tested through the harness in
  # test-entry.R), the AVX2 refusal (only where a test forces that engine on
  # a processor without it) and the internal errors.
  met <- vapply(c(intake, others), `[[`, "", 1)
  expect_identical(setdiff(names(catalogue), met),
                   c("too_many_records", "avx2_unavailable", "stored_levels",
                     "subject_cluster_range"))
})

test_that("the R functions name the row and subject, or the cluster, of a located failure", {
  frame <- data.frame(subject = c("a", "a", "b", "c", "d"), cluster = c(10, 10, 10, 20, 20),
                      arm = c(1, 1, 1, 0, 0), time = c(1, 3, 4, 2, 5),
                      status = c(1, 2, 0, 2, 0))
  coded <- function(data, ...) {
    Pelmora:::read_records(data, "subject", "cluster", "time", "status", NULL, arm = "arm",
                           with_arm = TRUE, ...)
  }
  add <- function(...) rbind(frame, data.frame(...))
  # Each located failure of the library, from the records R has coded, with
  # the message the caller sees.
  cases <- list(
    list(within(coded(frame), time[4] <- -1), FALSE,
         "time must be finite and >= 0. Subject c (row 4)."),
    list(coded(transform(frame, cluster = c(10, 20, 10, 20, 20))), FALSE,
         "A subject appears in multiple clusters (invalid). Subject a (row 2)."),
    list(coded(add(subject = "b", cluster = 10, arm = 1, time = 6, status = 0)), FALSE,
         "A subject has multiple censor (0) records (invalid). Subject b (row 6)."),
    list(coded(add(subject = "a", cluster = 10, arm = 1, time = 6, status = 2)), FALSE,
         paste("A subject has multiple fatal (K) records (invalid). Subject a (row 6).",
               "The fatal level was taken as 2, the largest status present; if status 2 is",
               "not death, give the fatal level with `fatal =`.")),
    list(coded(add(subject = "c", cluster = 20, arm = 0, time = 9, status = 0)), FALSE,
         paste("A subject has both censor(0) and fatal(K) records (invalid). Subject c.",
               "The fatal level was taken as 2, the largest status present; if status 2 is",
               "not death, give the fatal level with `fatal =`.")),
    list(coded(add(subject = "b", cluster = 10, arm = 1, time = 7, status = 1)), TRUE,
         "Found a record after the subject's terminal time (strict=TRUE). Subject b (row 6)."),
    list(coded(transform(frame, arm = c(1, 0, 1, 0, 0))), FALSE,
         "Treatment varies within subject (invalid). Subject a (row 2)."),
    list(coded(transform(frame, arm = c(1, 1, 0, 0, 0))), FALSE,
         "Treatment not constant within cluster (invalid CRT). Cluster 10."),
    # Records cut at a horizon: the row is the data's, not the cut records'.
    list(coded(add(subject = c("e", "e", "b"), cluster = c(20, 20, 10), arm = c(0, 0, 1),
                   time = c(30, 6, 6), status = c(1, 0, 0)), horizon = 20), FALSE,
         "A subject has multiple censor (0) records (invalid). Subject b (row 8).")
  )
  for (x in cases) {
    expect_error(Pelmora:::call_library(x[[1]], x[[2]], treatment = TRUE), x[[3]],
                 fixed = TRUE, info = x[[3]])
  }
  # The re-randomisation test learns the arms from the library before its
  # pooled call, and reports their failures in the same words.
  for (x in cases[7:8]) {
    expect_error(Pelmora:::cluster_arms(x[[1]]), x[[3]], fixed = TRUE, info = x[[3]])
  }
  expect_identical(Pelmora:::cluster_arms(coded(frame)), c(1L, 0L))
})

# A bit64::integer64 vector made by hand, as bit64 stores one: the bits of
# each 64-bit integer in a double, given as its unsigned high and low halves.
as_integer64_bits <- function(high, low) {
  # The half 0x80000000 is -2^31, R's NA_integer_, whose bits writeBin()
  # writes as they are.
  signed <- function(u) suppressWarnings(as.integer(ifelse(u >= 2^31, u - 2^32, u)))
  bytes <- unlist(lapply(seq_along(high), function(i)
    c(writeBin(signed(low[i]), raw(), endian = "little"),
      writeBin(signed(high[i]), raw(), endian = "little"))))
  structure(readBin(bytes, "double", n = length(high), endian = "little"), class = "integer64")
}

# The decimal text of high * 2^32 + low read as a signed 64-bit integer, by
# schoolbook arithmetic on digit vectors (least significant digit first).
ref_integer64_text <- function(high, low) {
  digits <- function(x) as.integer(rev(strsplit(sprintf("%.0f", x), "")[[1]]))
  add <- function(a, b) {
    n <- max(length(a), length(b))
    a <- c(a, integer(n - length(a))); b <- c(b, integer(n - length(b)))
    out <- integer(n + 1); carry <- 0L
    for (i in seq_len(n)) { s <- a[i] + b[i] + carry; out[i] <- s %% 10L; carry <- s %/% 10L }
    out[n + 1] <- carry
    out
  }
  times <- function(a, k) { out <- 0L; for (i in seq_len(k)) out <- add(out, a); out }
  shift32 <- function(a) { for (i in 1:32) a <- add(a, a); a }
  text <- function(d) {
    d <- rev(d)
    d <- d[cumsum(d != 0) > 0]
    if (!length(d)) "0" else paste(d, collapse = "")
  }
  negative <- high >= 2^31
  if (negative && high == 2^31 && low == 0) return(NA_character_)
  if (!negative) return(text(add(shift32(digits(high)), digits(low))))
  # The magnitude 2^64 - v: the complement of v's bits, plus one.
  paste0("-", text(add(add(shift32(digits(2^32 - 1 - high)), digits(2^32 - 1 - low)), 1L)))
}

test_that("64-bit integer identifiers are shown as the integers they hold", {
  cases <- rbind(c(0, 0), c(0, 1), c(2^32 - 1, 2^32 - 1), c(2^31 - 1, 2^32 - 1),
                 c(2^31, 1), c(2^31, 0), c(0x200000, 1), c(0x112210F4, 0x7DE98115),
                 c(2^31, 2^31), c(0, 2^31))
  set.seed(64)
  cases <- rbind(cases, cbind(floor(stats::runif(40) * 2^32), floor(stats::runif(40) * 2^32)),
                 cbind(floor(stats::runif(10) * 2^21), floor(stats::runif(10) * 2^32)))
  x <- as_integer64_bits(cases[, 1], cases[, 2])
  want <- vapply(seq_len(nrow(cases)), function(i) ref_integer64_text(cases[i, 1], cases[i, 2]), "")
  expect_identical(Pelmora:::format_ids(x), want)
  expect_identical(want[c(2, 3, 4, 8)], c("1", "-1", "9223372036854775807", "1234567890123456789"))
  if (requireNamespace("bit64", quietly = TRUE))
    expect_identical(Pelmora:::format_ids(x), as.character(x))
})

test_that("integer64 subjects and clusters are analysed and shown as integers", {
  set.seed(65)
  trial <- random_trial(30, 3, n_clusters = 6, grid = 1, strict = TRUE, p_censor = 0.7)
  d <- trial_frame(trial)
  # Large and negative labels, in the order of their values.
  big <- function(v) as_integer64_bits(ifelse(v < 0, 2^32 - 1, 0x112210F4),
                                       ifelse(v < 0, 2^32 + v, v))
  wide <- d
  wide$subject <- big(d$subject * 1000)
  wide$cluster <- big(-d$cluster)
  plain <- win_tallies(d)
  got <- win_tallies(wide)
  expect_identical(got$subjects[c("t_win", "t_loss", "treated")],
                   plain$subjects[c("t_win", "t_loss", "treated")])
  expect_identical(Pelmora:::format_ids(got$clusters$cluster),
                   ref_cluster <- vapply(rev(sort(unique(d$cluster))), function(v)
                     ref_integer64_text(2^32 - 1, 2^32 - v), ""))
  expect_identical(class(got$subjects$subject), "integer64")
  printed <- capture.output(print(cluster_tallies(wide)))
  expect_true(all(vapply(ref_cluster, function(id) any(grepl(id, printed, fixed = TRUE)), NA)))
  expect_false(any(grepl("e[-+][0-9]", printed)))
  summary_printed <- capture.output(print(summary(suppressWarnings(win_stats(wide)))))
  expect_true(any(grepl(ref_cluster[1], summary_printed, fixed = TRUE)))
  # A message names the subject as an integer.
  bad <- wide
  bad$time[1] <- -1
  expect_error(win_tallies(bad), sprintf("row 1 (subject %s) has -1",
                                        ref_integer64_text(0x112210F4, d$subject[1] * 1000)),
               fixed = TRUE)
})

test_that("messages cut long identifiers and name rows as the data frame names them", {
  long <- strrep("0123456789", 1000)
  # The long identifier is subject b's, of rows 2 and 3.
  frame <- data.frame(subject = c("a", long, long, "c", "d"), cluster = c(10, 10, 10, 20, 20),
                      arm = c(1, 1, 1, 0, 0), time = c(3, 1, 4, 2, 5), status = c(2, 1, 0, 2, 0))
  shown <- "01234567890123456..."
  rows <- list(automatic = frame,
               named = `rownames<-`(frame, c("r1", "r2", "r3", "r4", "r5")),
               subset = rbind(frame[1, ], frame)[-1, ])
  where <- c(automatic = "row 3", named = "row 'r3'", subset = "row 4")
  for (kind in names(rows)) {
    d <- rows[[kind]]
    cases <- list(
      list(within(d, time[3] <- -2),
           sprintf("%s (subject %s) has -2.", where[[kind]], shown)),
      list(within(d, status[3] <- 1.5),
           sprintf("%s (subject %s) has 1.5.", where[[kind]], shown)),
      list(within(d, cluster[3] <- NA),
           sprintf("missing value in %s (subject %s).", where[[kind]], shown)),
      list(within(d, cluster[3] <- 20),
           sprintf("Subject %s (%s).", shown, where[[kind]])),
      list(within(d, arm[3] <- 0),
           sprintf("Subject %s (%s).", shown, where[[kind]])))
    for (x in cases) {
      err <- tryCatch(win_tallies(x[[1]]), error = conditionMessage)
      expect_true(grepl(x[[2]], err, fixed = TRUE), info = paste(kind, x[[2]], err))
      expect_lt(nchar(err), 600)
    }
  }
  # Identifiers listed in a message are cut too.
  open <- frame[frame$subject != long | frame$status != 0, ]
  expect_error(win_tallies(open), sprintf("subject %s.", shown), fixed = TRUE)
})
