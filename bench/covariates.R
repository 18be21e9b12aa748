# Benchmark of the covariate adjustment, run from the package root:
#
#     Rscript bench/covariates.R
#
# Builds the package into a private library (PELMORA_INSTALLED may name a
# library that holds this build already) and times, on trials of 20, 100
# and 1,000 clusters of 20 subjects with two covariates: win_stats() without
# and with the adjustment, and the re-randomisation test of the net benefit
# (9,999 draws, on one thread) without and with it. Times are processor time
# (user + system) of the whole call, the median of three runs.

source("tools/setup.R")
installed <- Sys.getenv("PELMORA_INSTALLED")
if (nzchar(installed)) .libPaths(c(installed, .libPaths())) else install_pelmora(".")
suppressPackageStartupMessages(library(Pelmora))

timed <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  median(replicate(3, {
    t <- system.time(eval(expr, env))
    t[["user.self"]] + t[["sys.self"]]
  }))
}

set.seed(1)
rows <- list()
for (m in c(20, 100, 1000)) {
  d <- simulate_crt(n_clusters = m, cluster_size = c(20, 20), hazard_ratio = 0.8)
  subjects <- unique(d$subject)
  d$age <- rnorm(length(subjects))[match(d$subject, subjects)]
  d$site <- rnorm(m)[match(d$cluster, unique(d$cluster))]
  covariates <- c("age", "site")
  quiet <- function(expr) suppressWarnings(expr)
  rows[[length(rows) + 1]] <- data.frame(
    clusters = m, subjects = length(subjects),
    win_stats = timed(quiet(win_stats(d, fatal = 3))),
    win_stats_adjusted = timed(quiet(win_stats(d, fatal = 3, covariates = covariates))),
    test = timed(quiet(win_permutation_test(d, fatal = 3, n_perm = 9999, seed = 1,
                                            max_exact = 0, threads = 1))),
    test_adjusted = timed(quiet(win_permutation_test(d, fatal = 3, n_perm = 9999, seed = 1,
                                                     max_exact = 0, threads = 1,
                                                     covariates = covariates))))
}
print(do.call(rbind, rows), row.names = FALSE)
