# Benchmark of the cluster re-randomisation test, run from the package root:
#
#     Rscript bench/permutation.R [--quick]
#
# Builds the package into a private library, then times win_permutation_test()
# on realistic trials (bench/trials.R): 9,999 draws with 1,000 clusters for
# each statistic on one and two threads, the pooled library call on its own
# (which every test pays once), a stratified (pair-matched) design, and the
# peak memory of a run with n_perm = 1e7 on 40 clusters, measured in a fresh R
# process, and 999 draws of each statistic on an individually randomised trial
# of 20,000 subjects (time and peak memory, each in a fresh process). Times
# are processor time (user + system) of the whole call.

source("tools/setup.R")
install_missing(c("Rcpp", "progressr"))
install_pelmora(".")
suppressPackageStartupMessages(library(Pelmora))
source("bench/trials.R")
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)

# Processor and elapsed seconds of evaluating `expr` in the caller's frame.
timed <- function(expr) {
  t <- system.time(expr)
  c(cpu = t[["user.self"]] + t[["sys.self"]], elapsed = t[["elapsed"]])
}

frame_of <- function(trial) {
  data.frame(subject = trial$subj, cluster = trial$cluster, arm = trial$trt,
             time = trial$time, status = trial$status)
}

cat("Machine:", Sys.info()[["nodename"]], "-", parallel::detectCores(), "cores; load",
    paste(format(utils::tail(scan("/proc/loadavg", quiet = TRUE, n = 3), 3)), collapse = " "),
    "\n")
rows <- list()
for (n in if (quick) 1e4 else c(1e4, 1e5)) {
  set.seed(1)
  frame <- frame_of(bench_trial(n, 3L, cluster_size = n / 1000))
  pooled <- timed(cluster_tallies(frame))[["cpu"]]
  for (statistic in c("net_benefit", "win_ratio", "win_odds")) {
    for (threads in 1:2) {
      seconds <- timed(pt <- win_permutation_test(frame, statistic = statistic,
                                                  n_perm = 9999, seed = 1, threads = threads))
      rows[[length(rows) + 1]] <- data.frame(
        subjects = n, clusters = 1000, design = "unstratified", statistic = statistic,
        threads = threads, draws = 9999, cpu_s = round(seconds[["cpu"]], 2),
        elapsed_s = round(seconds[["elapsed"]], 2), pooled_call_cpu_s = round(pooled, 2))
    }
  }
  # Pair-matched: 500 strata of one treated and one control cluster.
  arm_of <- tapply(frame$arm, frame$cluster, max)
  rank <- ave(seq_along(arm_of), arm_of, FUN = seq_along)
  frame$pair <- rank[match(frame$cluster, names(arm_of))]
  for (statistic in c("net_benefit", "win_ratio")) {
    seconds <- timed(pt <- win_permutation_test(frame, statistic = statistic, strata = "pair",
                                                n_perm = 9999, seed = 1, threads = 2))
    rows[[length(rows) + 1]] <- data.frame(
      subjects = n, clusters = 1000, design = "pair-matched", statistic = statistic,
      threads = 2, draws = 9999, cpu_s = round(seconds[["cpu"]], 2),
      elapsed_s = round(seconds[["elapsed"]], 2), pooled_call_cpu_s = round(pooled, 2))
  }
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE, width = 200)

# Runs `lines` in a fresh R process, after the package and the trial
# generator are loaded, with `args` as its arguments: its peak memory is then
# the test's own. `lines` end by timing the test into `s` and the result into
# `pt`; `report` is the sprintf() call that reports them, with the peak
# memory in `peak`.
in_fresh_process <- function(lines, report, args = character()) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(.libPaths()[1])),
    "suppressPackageStartupMessages(library(Pelmora))",
    "source('bench/trials.R')",
    lines,
    "peak <- trimws(sub('VmHWM:', '', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)))",
    sprintf("cat(%s)", report)), script)
  system2(file.path(R.home("bin"), "Rscript"), c(script, args))
}
frame_lines <- "d <- data.frame(subject = t$subj, cluster = t$cluster, arm = t$trt, time = t$time, status = t$status)"

# Peak memory of ten million draws on 40 clusters.
in_fresh_process(c(
  "set.seed(2)", "t <- bench_trial(2000, 3L)", frame_lines,
  sprintf("n_perm <- %s", if (quick) "1e6" else "1e7"),
  "s <- system.time(pt <- win_permutation_test(d, n_perm = n_perm, seed = 1))"),
  "sprintf('n_perm = %.0f on %d clusters: %.1f s processor time, peak resident memory %s, p = %.5f\\n', n_perm, pt$m1 + pt$m0, s[['user.self']] + s[['sys.self']], peak, pt$p_value)")

# An individually randomised trial: 20,000 singleton clusters, 999 draws of
# each statistic, each in a process of its own. The cluster-by-cluster
# matrices would take 6 GB; the test works from the subjects instead (the
# win ratio re-tallies every draw with the engine).
for (statistic in c("net_benefit", "win_ratio", "win_odds", "score"))
  in_fresh_process(c(
    "set.seed(1)", "t <- bench_trial(20000, 3L, cluster_size = 1)", frame_lines,
    "statistic <- commandArgs(trailingOnly = TRUE)[1]",
    "s <- system.time(pt <- win_permutation_test(d, statistic = statistic, n_perm = 999, seed = 1))"),
    "sprintf('20,000 singleton clusters, 999 draws, %s: %.1f s elapsed, %.1f s processor time, peak resident memory %s, p = %.4f\\n', statistic, s[['elapsed']], s[['user.self']] + s[['sys.self']], peak, pt$p_value)",
    statistic)
