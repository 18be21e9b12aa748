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
