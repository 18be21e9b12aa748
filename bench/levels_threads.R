# Costs of the counts by level and the score tier, and thread speed-ups, of
# the pair kernel and the direct loop, run from the package root:
#
#     Rscript bench/levels_threads.R [--n=20000] [--reps=7]
#
# Compiles the test harness to reach each engine by name, generates one
# realistic trial (bench/trials.R, K = 3, continuous times) with a score on a
# 0-10 grid (many ties, 10% missing), and times, on the same trial:
#   - each kernel version without and with counts by level and with the tier
#     (processor time, user + system, median of the runs);
#   - the kernel and the direct loop on 1 and 2 threads (wall time, median of
#     the runs: processor time cannot show a speed-up).
# Wall times measure a speed-up only on an otherwise idle machine: the load
# average before and after the runs is printed beside them; read the
# speed-ups only from a run whose load stayed below 0.5. Every result is
# checked identical to the one-thread result.

option <- function(name, default) {
  args <- commandArgs(trailingOnly = TRUE)
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) as.numeric(sub(".*=", "", hit[length(hit)])) else default
}
n <- option("n", 20000)
reps <- option("reps", 7)
stopifnot(file.exists("DESCRIPTION"), dir.exists("bench"))
source("bench/trials.R")

src <- normalizePath("src")
Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(src)))
h <- new.env()
Rcpp::sourceCpp("tests/harness/harness.cpp", env = h,
                cacheDir = file.path(tempdir(), "pelmora-harness"))

load_average <- function() {
  if (!file.exists("/proc/loadavg")) return(NA_real_)
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
}
processor <- function(f) {
  median(replicate(reps, { t <- system.time(f()); t[["user.self"]] + t[["sys.self"]] }))
}
wall <- function(f) median(replicate(reps, system.time(f())[["elapsed"]]))

set.seed(1)
K <- 3L
trial <- bench_trial(n, K)
subjects <- max(trial$subj)
score <- sample(0:10, subjects, TRUE)
score[stats::runif(subjects) < 0.1] <- NA
score <- as.double(score)

tc <- function(engine, levels, tier, threads = 1L) {
  if (!levels) return(h$harness_tc(engine, trial$subj, trial$cluster, trial$trt, trial$time,
                                   trial$status, 0L, K, FALSE))
  h$harness_tc_tallies(engine, trial$subj, trial$cluster, trial$trt, trial$time,
                       trial$status, 0L, K, FALSE, if (tier) score, 1, threads)
}
pooled <- function(engine, tier, threads = 1L) {
  h$harness_pooled_tallies(engine, trial$subj, trial$cluster, trial$time, trial$status, 0L,
                           K, FALSE, if (tier) score, 1, threads)
}

kernels <- c("kernel_portable", if (h$harness_kernel_avx2()) "kernel_avx2")
cat(sprintf("n = %d subjects, K = %d; load average %.2f\n\n", n, K, load_average()))
cat("Processor time (s), treatment routine: plain / with levels / with levels and tier\n")
for (e in kernels) {
  plain <- processor(function() tc(e, FALSE, FALSE))
  levels <- processor(function() tc(e, TRUE, FALSE))
  tier <- processor(function() tc(e, TRUE, TRUE))
  cat(sprintf("  %-16s %.3f / %.3f (%.2fx) / %.3f (%.2fx)\n", e, plain, levels,
              levels / plain, tier, tier / plain))
}
cat("Processor time (s), pooled routine: plain / with tier\n")
for (e in kernels) {
  plain <- processor(function() pooled(e, FALSE))
  tier <- processor(function() pooled(e, TRUE))
  cat(sprintf("  %-16s %.3f / %.3f (%.2fx)\n", e, plain, tier, tier / plain))
}

cat(sprintf("\nWall time (s) on 1 and 2 threads, with levels and tier; load average %.2f\n",
            load_average()))
runs <- list(
  list(name = "kernel, treatment", f = function(th) tc("kernel", TRUE, TRUE, th)),
  list(name = "kernel, pooled", f = function(th) pooled("kernel", TRUE, th)))
if (n <= 20000)
  runs <- c(runs, list(
    list(name = "direct, treatment", f = function(th) tc("direct", TRUE, TRUE, th))))
for (r in runs) {
  stopifnot(identical(r$f(1L), r$f(2L)))
  one <- wall(function() r$f(1L))
  two <- wall(function() r$f(2L))
  cat(sprintf("  %-18s %.3f / %.3f: %.2fx\n", r$name, one, two, one / two))
}
cat(sprintf("Load average after: %.2f\n", load_average()))
