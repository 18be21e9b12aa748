# Every message of the column checks and the subject table, and the order in
# which the checks run: each row is a set of records, the arguments, and the
# message that the first failing check must give, for both routines.

msg <- c(
  len = "subj, cluster, time, status must have the same length.",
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
  strict = "Found a record after the subject's terminal time (strict=TRUE)."
)

# subj, cluster, time, status as strings of comma-separated values.
case <- function(subj, cluster, time, status, expect, nsubj = 0L, K = 0L, strict = FALSE) {
  num <- function(x) if (x == "") numeric(0) else suppressWarnings(as.numeric(strsplit(x, ",")[[1]]))
  list(trial = records(num(subj), num(cluster), num(time), num(status)),
       nsubj = nsubj, K = K, strict = strict, expect = msg[[expect]])
}

cases <- list(
  # Column checks and dimensions.
  case("1,2", "1,1,1", "1,2", "1,1", "len"),
  case("1,2", "1,1", "1", "1,1", "len"),
  case("1,2", "1,1", "1,2", "1", "len"),
  case("", "", "", "", "nsubj"),
  case("", "", "", "", "K", nsubj = 3L),
  case("", "", "", "", "no_cluster", nsubj = 3L, K = 2L),
  case("NA,NA", "1,1", "1,2", "1,1", "nsubj", nsubj = -3L),
  case("-1,0", "1,1", "1,2", "1,1", "nsubj"),
  case("1,2", "1,1", "1,2", "0,0", "K"),
  case("1,2", "1,1", "1,2", "NA,-2", "K"),
  case("1,2", "1,0", "1,2", "1,1", "cluster"),
  case("1,2", "1,NA", "1,2", "1,1", "cluster"),
  case("1,2", "1,-4", "-1,2", "1,1", "cluster"),  # before an earlier record's bad time
  case("1,1", "1,2", "NaN,2", "1,1", "time"),      # the first failing record wins
  case("2,5,-1", "1,1,1", "1,2,3", "1,1,1", "subj"),
  # Record pass, in the order of the checks within one record.
  case("1,4", "1,1", "1,2", "1,1", "subj", nsubj = 3L),
  case("1,NA", "1,1", "1,2", "1,1", "subj"),
  case("1,3", "1,1", "1,-0.5", "1,1", "time"),
  case("1,3", "1,1", "1,NA", "1,1", "time"),
  case("1,3", "1,1", "1,Inf", "1,1", "time"),
  case("1,3", "1,1", "1,-Inf", "1,1", "time"),
  case("1,3", "1,1", "1,2", "1,5", "status", K = 3L),
  case("1,3", "1,1", "1,2", "1,-1", "status"),
  case("1,3", "1,1", "1,2", "1,NA", "status"),
  case("3,1", "1,1", "NaN,2", "9,1", "time", K = 2L),
  case("1,1", "2,3", "1,2", "0,0", "multi_cluster", K = 1L),  # also a second censoring
  case("1,1", "1,1", "4,4", "0,0", "censor", K = 1L),
  case("1,1", "1,1", "7,3", "2,2", "fatal"),
  case("1,1", "1,1", "7,3", "2,2", "fatal", K = 2L),
  # Subject pass: every record check first, then subjects in index order.
  case("1,3", "1,1", "1,2", "1,1", "coverage", nsubj = 3L),
  case("1,1,2,2", "1,1,1,1", "1,2,3,3", "0,2,0,0", "censor"),
  case("1,1,2", "1,1,1", "1,2,3", "0,2,0", "both"),
  case("2,2,3", "1,1,1", "1,2,3", "0,2,0", "coverage"),
  case("1,1,3", "1,1,1", "1,2,3", "0,2,0", "both"),
  # Strict pass comes last.
  case("1,1,2", "1,1,1", "5,6,1", "2,1,0", "strict", strict = TRUE),
  case("1,1,3", "1,1,1", "5,6,1", "2,1,0", "coverage", strict = TRUE),
  case("1,1,2,2", "1,1,1,1", "5,6,1,1", "2,1,0,0", "censor", strict = TRUE)
)

test_that("each bad input gives the message of its first failing check", {
  for (x in cases) {
    expect_error(pooled(x$trial, x$nsubj, x$K, x$strict), x$expect, fixed = TRUE,
                 info = paste(deparse(x[-5]), collapse = ""))
    with_trt <- c(x$trial, list(trt = rep(1L, length(x$trial$subj))))
    expect_error(tc(with_trt, x$nsubj, x$K, x$strict),
                 sub("subj, cluster, time", "subj, cluster, trt, time", x$expect),
                 fixed = TRUE, info = paste(deparse(x[-5]), collapse = ""))
  }
})

test_that("the treatment routine compares the length of trt last but names it third", {
  trial <- records(1:2, 1:2, 1:2, c(1, 1), trt = 0:1)
  trial$trt <- 0L
  expect_error(tc(trial), "subj, cluster, trt, time, status must have the same length.",
               fixed = TRUE)
})

test_that("an absurd nsubj costs memory in proportion to the records", {
  ten <- records(1:10, 1:10, 1:10, rep(1, 10))
  expect_error(pooled(ten, nsubj = 2e9), msg[["coverage"]], fixed = TRUE)
  stray <- records(c(1:9, 2e9), 1:10, 1:10, rep(1, 10))
  expect_error(pooled(stray), msg[["coverage"]], fixed = TRUE)
  # Record checks still run in order, and a conflict at a lower index than the
  # first missing subject still comes first.
  expect_error(pooled(records(c(1, 2e9, 2e9), 1, 1:3, c(1, 0, 0))), msg[["censor"]], fixed = TRUE)
  expect_error(pooled(records(c(1, 1, 2e9), 1, 1:3, c(0, 1, 1)), K = 1L), msg[["both"]], fixed = TRUE)
  expect_error(pooled(records(c(2, 2, 2e9), 1, 1:3, c(0, 1, 1)), K = 1L), msg[["coverage"]], fixed = TRUE)
})

# The call's outcome (its value or error message) and how far it raised the
# process's peak resident size, in MB.
with_peak_memory <- function(expr) {
  kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line))
  }
  gc()
  writeLines("5", "/proc/self/clear_refs")  # the peak starts again from here
  before <- kb("VmRSS")
  outcome <- tryCatch(expr, error = conditionMessage)
  list(outcome = outcome, peak_mb = (kb("VmHWM") - before) / 1024)
}

test_that("absurd dimensions and labels cost memory in proportion to the records", {
  skip_if_not(file.access("/proc/self/clear_refs", 2) == 0, "peak memory not measurable")
  top <- .Machine$integer.max
  ten <- records(1:10, 1:10, 1:10, rep(1:2, 5), trt = rep(0:1, 5))
  stray <- modifyList(ten, list(subj = c(1:9, 2e9)))
  top_label <- modifyList(ten, list(cluster = c(1:9, top)))
  one_arm <- modifyList(top_label, list(trt = rep(1L, 10)))
  mixed_top <- modifyList(ten, list(cluster = c(1:8, top, top)))
  levels <- pooled(ten, K = 3L)
  cases <- list(
    list(quote(pooled(ten, nsubj = 2e9)), msg[["coverage"]]),
    list(quote(pooled(stray)), msg[["coverage"]]),
    list(quote(tc(ten, nsubj = 2e9)), msg[["coverage"]]),
    list(quote(tc(stray)), msg[["coverage"]]),
    list(quote(pooled(ten, nsubj = top, K = top)), msg[["coverage"]]),
    list(quote(pooled(ten, K = 5e8)), modifyList(levels, list(K = 500000000L))),
    list(quote(tc(ten, K = 5e8)), modifyList(tc(ten, K = 3L), list(K = 500000000L))),
    # The design checks come before the per-cluster vectors of nclust entries.
    list(quote(tc(one_arm)), "Need at least one treated and one control subject."),
    list(quote(tc(mixed_top)), "Treatment not constant within cluster (invalid CRT)."),
    # The pooled matrices are refused before the cluster sizes are counted.
    list(quote(pooled(top_label)), "cannot allocate vector of size 68719476672.0 Gb")
  )
  for (i in seq_along(cases)) {
    run <- with_peak_memory(eval(cases[[i]][[1]]))
    expect_identical(run$outcome, cases[[i]][[2]], info = paste("case", i))
    expect_lt(run$peak_mb, 50, label = paste("peak growth (MB) of case", i))
  }
})
