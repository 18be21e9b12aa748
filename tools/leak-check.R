# Measures what failing and successful calls leave behind in the R process:
# rounds (three by default) of 10,000 failing calls (every message the
# routines can give, in turn, plus Rcpp's refusals and R's allocation
# refusal) and 10,000 successful small calls, with the resident size (VmRSS)
# read after a gc() before and after each loop. Then the absurd-argument
# calls, each with its time and the growth of the peak resident size (VmHWM)
# that it caused.
#
#     Rscript tools/leak-check.R [calls per loop] [rounds]
#
# Builds the package into a private library first, as the test command does
# (PELMORA_LIB names another, as in the sanitizer run). Linux only.
source("tools/setup.R")
install_missing(c("Rcpp", "generics", "survival", "future", "future.apply", "progressr"))
invisible(install_pelmora("."))
suppressPackageStartupMessages(library(Pelmora))

args <- commandArgs(trailingOnly = TRUE)
calls <- if (length(args) >= 1) as.integer(args[1]) else 10000L
rounds <- if (length(args) >= 2) as.integer(args[2]) else 3L

kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
resident_kb <- function() {
  invisible(gc())
  kb("VmRSS")
}

pooled <- function(subj, cluster, time, status, nsubj = 0L, K = 0L, strict = FALSE)
  .Call("_Pelmora_win_core_fast_cpp", subj, cluster, time, status, nsubj, K, strict,
        PACKAGE = "Pelmora")
tc <- function(subj, cluster, trt, time, status, nsubj = 0L, K = 0L, strict = FALSE)
  .Call("_Pelmora_win_core_tc_fast_cpp", subj, cluster, trt, time, status, nsubj, K, strict,
        PACKAGE = "Pelmora")

top <- .Machine$integer.max
failing <- list(
  quote(pooled(1:2, 1L, c(1, 2), c(1L, 1L))),
  quote(tc(1:2, 1:2, 0L, c(1, 2), c(1L, 1L))),
  quote(pooled(c(-1L, 0L), 1:2, c(1, 2), c(1L, 1L))),
  quote(pooled(1:2, 1:2, c(1, 2), c(0L, 0L))),
  quote(pooled(1:2, c(1L, NA), c(1, 2), c(1L, 1L))),
  quote(pooled(integer(), integer(), numeric(), integer(), 3L, 2L)),
  quote(pooled(c(1L, 4L), 1:2, c(1, 2), c(1L, 1L), nsubj = 3L)),
  quote(pooled(1:2, 1:2, c(1, NaN), c(1L, 1L))),
  quote(pooled(1:2, 1:2, c(1, 2), c(1L, 5L), K = 3L)),
  quote(pooled(c(1L, 1L), 2:3, c(1, 2), c(0L, 0L), K = 1L)),
  quote(pooled(c(1L, 1L), 1L, c(4, 4), c(0L, 0L), K = 1L)),
  quote(pooled(c(1L, 1L), 1L, c(7, 3), c(2L, 2L))),
  quote(pooled(c(1L, 3L), 1L, c(1, 2), c(1L, 1L), nsubj = 3L)),
  quote(pooled(c(1L, 1L, 2L), 1L, 1:3, c(0L, 2L, 0L))),
  quote(pooled(c(1L, 1L, 2L), 1L, c(5, 6, 1), c(2L, 1L, 0L), strict = TRUE)),
  quote(tc(1:2, 1:2, c(1L, 2L), c(1, 2), c(1L, 1L))),
  quote(tc(c(1L, 1L, 2L), c(1L, 1L, 2L), c(0L, 1L, 1L), 1:3, c(1L, 1L, 1L), K = 2L)),
  quote(tc(1:3, c(1L, 2L, 1L), c(1L, 0L, 0L), 1:3, c(1L, 1L, 1L))),
  quote(tc(1:3, 1:3, c(1L, 1L, 1L), 1:3, c(1L, 1L, 1L))),
  # Huge dimensions, refused in proportion to the records.
  quote(pooled(1:10, 1:10, 1:10, rep(1L, 10), nsubj = 2e9)),
  quote(tc(1:10, c(1:9, top), rep(1L, 10), 1:10, rep(1L, 10))),
  quote(pooled(1:10, c(1:9, top), 1:10, rep(1L, 10))),
  # Arguments that Rcpp refuses.
  quote(pooled(c("1", "2"), 1:2, c(1, 2), c(1L, 1L))),
  quote(pooled(1:2, 1:2, c(1, 2), c(1L, 1L), nsubj = integer(0))),
  quote(tc(1:2, 1:2, list(0L, 1L), c(1, 2), c(1L, 1L)))
)
messages <- vapply(failing, function(call) tryCatch({ eval(call); "no error" },
                                                     error = conditionMessage), "")
if (any(messages == "no error")) stop("a call meant to fail succeeded", call. = FALSE)

set.seed(1)
small <- lapply(1:50, function(i) {
  n <- sample(2:12, 1)
  list(subj = seq_len(n), cluster = sample(1:4, n, TRUE), trt = rep_len(0:1, n),
       time = round(runif(n, 0, 10), 1), status = sample(0:3, n, TRUE))
})
succeed <- function(i) {
  x <- small[[i %% length(small) + 1]]
  if (i %% 2) pooled(x$subj, x$cluster, x$time, x$status)
  else tc(x$subj, x$cluster, x$trt, x$time, x$status)
}
# A subject with statuses drawn at random may fail; keep the ones that pass.
small <- small[vapply(seq_along(small), function(i) {
  x <- small[[i]]
  ok <- function(expr) !inherits(tryCatch(expr, error = identity), "error")
  ok(pooled(x$subj, x$cluster, x$time, x$status)) &&
    ok(tc(x$subj, x$cluster, x$trt, x$time, x$status))
}, TRUE)]

fail_loop <- function(calls) {
  for (i in seq_len(calls)) try(eval(failing[[i %% length(failing) + 1]]), silent = TRUE)
}
success_loop <- function(calls) for (i in seq_len(calls)) succeed(i)

# Rounds of both loops. The first round also brings R's own heap to its
# working size (the same happens with calls of a plain R function that
# fails), so a leak shows as growth in the later rounds.
report <- function(label, before, after) {
  cat(sprintf("%-40s VmRSS %7.0f kB -> %7.0f kB  (%+.0f kB)\n", label, before, after,
              after - before))
}
cat(sprintf("%d distinct failures, %d successful inputs\n", length(failing), length(small)))
for (round in seq_len(rounds)) {
  start <- resident_kb()
  fail_loop(calls)
  after_failing <- resident_kb()
  success_loop(calls)
  after_success <- resident_kb()
  report(sprintf("round %d: %d failing calls", round, calls), start, after_failing)
  report(sprintf("round %d: %d successful calls", round, calls), after_failing, after_success)
}

# Absurd arguments: time and growth of the peak resident size per call.
absurd <- list(
  "nsubj 2e9 given (pooled)" = quote(pooled(1:10, 1:10, 1:10, rep(1L, 10), nsubj = 2e9)),
  "nsubj 2e9 inferred (pooled)" = quote(pooled(c(1:9, 2e9), 1:10, 1:10, rep(1L, 10))),
  "nsubj 2e9 given (tc)" = quote(tc(1:10, 1:10, rep(0:1, 5), 1:10, rep(1L, 10), nsubj = 2e9)),
  "nsubj 2e9 inferred (tc)" = quote(tc(c(1:9, 2e9), 1:10, rep(0:1, 5), 1:10, rep(1L, 10))),
  "K 5e8 (pooled)" = quote(pooled(1:10, 1:10, 1:10, rep(1:2, 5), K = 5e8)),
  "K 5e8 (tc)" = quote(tc(1:10, 1:10, rep(0:1, 5), 1:10, rep(1:2, 5), K = 5e8)),
  "label 2^31-1, one arm (tc)" = quote(tc(1:10, c(1:9, top), rep(1L, 10), 1:10, rep(1L, 10))),
  "label 2^31-1, mixed cluster (tc)" =
    quote(tc(1:10, c(1:8, top, top), rep(0:1, 5), 1:10, rep(1L, 10))),
  "label 2^31-1, valid (pooled)" = quote(pooled(1:10, c(1:9, top), 1:10, rep(1L, 10)))
)
for (label in names(absurd)) {
  invisible(gc())
  writeLines("5", "/proc/self/clear_refs")  # the peak starts again from here
  before <- kb("VmRSS")
  seconds <- system.time(outcome <- tryCatch({ eval(absurd[[label]]); "result" },
                                              error = conditionMessage))[["elapsed"]]
  cat(sprintf("%-34s %6.3f s  peak %+7.1f MB  %s\n", label, seconds,
              (kb("VmHWM") - before) / 1024, outcome))
}
