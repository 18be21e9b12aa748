# Processor time of win_by_horizon() on a large trial, and of the score tier,
# each as a ratio measured in the same run: 20 horizons against one
# win_stats() of the whole trial (the records are checked, consolidated and
# ranked once, cut at the last horizon; one sweep over time counts them all),
# and win_stats() with a score tier (a 0-10 score on a grid of 0.1, one per
# subject) against the same call without it. Beside them, the time of the 20
# library calls one per horizon that win_by_horizon() used to make.
#
#   Rscript bench/horizon.R [clusters] [size]   # default 2000 clusters of 40-60;
#                                               # size s: clusters of 0.9 s to 1.1 s
#
# Run from the package root; builds the package into a private library.

source("tools/setup.R")
invisible(install_pelmora("."))
suppressPackageStartupMessages(library(Pelmora))

args <- commandArgs(trailingOnly = TRUE)
n_clusters <- if (length(args)) as.integer(args[1]) else 2000L
size <- if (length(args) > 1) as.numeric(args[2]) else 50
d <- simulate_crt(n_clusters = n_clusters, cluster_size = round(c(0.9, 1.1) * size), seed = 1)
set.seed(2)
d$score <- (sample(0:100, max(d$subject), TRUE) / 10)[d$subject]
cpu <- function(expr) {
  t <- system.time(expr)
  t[["user.self"]] + t[["sys.self"]]
}
reps <- 3
# Two threads, as the engines would use on a two-core machine.
threads <- 2L
one <- median(replicate(reps, cpu(win_stats(d, threads = threads))))
grid <- median(replicate(reps, cpu(win_by_horizon(d, threads = threads))))
scored <- median(replicate(reps, cpu(win_stats(d, score = "score", threads = threads))))
horizons <- max(d$time) * (1:20) / 20
library_only <- median(replicate(reps, cpu({
  ns <- asNamespace("Pelmora")
  rec <- ns$read_records(d, "subject", "cluster", "time", "status", NULL, arm = "arm",
                         with_arm = TRUE)
  for (tau in horizons) {
    rec$horizon <- tau
    ns$call_library(rec, FALSE, treatment = TRUE, threads = threads)
  }
})))
cat(sprintf(paste0("%d subjects, %d records, %d clusters; processor seconds, median of %d:\n",
                   "  win_stats():                   %.2f\n",
                   "  win_by_horizon(), 20 horizons: %.2f  (%.1f x win_stats())\n",
                   "  win_stats() with a score tier: %.2f  (%.2f x without)\n",
                   "  checks, cuts and library calls one per horizon: %.2f\n"),
            length(unique(d$subject)), nrow(d), n_clusters, reps, one, grid, grid / one,
            scored, scored / one, library_only))
