# Processor time of win_by_horizon() on a large trial: the records checked
# and coded once, then per horizon one cut of the coded records, one call of
# the treatment routine and the statistics. Beside it, one win_stats() of the
# whole trial and the time of the 20 library calls alone.
#
#   Rscript bench/horizon.R [clusters]     # default 2000 clusters of 40-60
#
# Run from the package root; builds the package into a private library.

source("tools/setup.R")
invisible(install_pelmora("."))
suppressPackageStartupMessages(library(Pelmora))

args <- commandArgs(trailingOnly = TRUE)
n_clusters <- if (length(args)) as.integer(args[1]) else 2000L
d <- simulate_crt(n_clusters = n_clusters, cluster_size = c(40, 60), seed = 1)
cpu <- function(expr) {
  t <- system.time(expr)
  t[["user.self"]] + t[["sys.self"]]
}
reps <- 3
one <- median(replicate(reps, cpu(win_stats(d))))
grid <- median(replicate(reps, cpu(win_by_horizon(d))))
horizons <- max(d$time) * (1:20) / 20
library_only <- median(replicate(reps, cpu({
  ns <- asNamespace("Pelmora")
  rec <- ns$read_records(d, "subject", "cluster", "time", "status", NULL, arm = "arm",
                         with_arm = TRUE)
  for (tau in horizons) {
    rec$horizon <- tau
    ns$call_library(rec, FALSE, treatment = TRUE)
  }
})))
cat(sprintf(paste0("%d subjects, %d records, %d clusters; processor seconds, median of %d:\n",
                   "  win_stats():                 %.2f\n",
                   "  win_by_horizon(), 20 horizons: %.2f\n",
                   "  of which checks, cuts and library calls: %.2f\n"),
            length(unique(d$subject)), nrow(d), n_clusters, reps, one, grid, library_only))
