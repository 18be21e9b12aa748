# Throughput of win_power() and its speed-up on two workers, run from the
# package root:
#
#     Rscript bench/power.R [--n-sim=2000] [--reps=3]
#
# One design: 30 clusters (15 per arm) of 10 subjects, the default model of
# simulate_crt() with a hazard ratio of 0.8, the Wald test with the clustered
# variance. Throughput is trials per second of processor time (user + system)
# of one R process under plan(sequential), simulation included. The speed-up
# is elapsed time under plan(sequential) over elapsed time under
# plan(multisession, workers = 2), workers started (with TCP_NODELAY on their
# sockets) and warmed up beforehand, so it measures the study and not R's
# start-up; elapsed times on a shared
# machine depend on its load, which is printed beside them.
source("tools/setup.R")
install_missing(c("Rcpp", "future", "future.apply", "progressr"))
invisible(install_pelmora("."))
suppressPackageStartupMessages(library(Pelmora))

option <- function(name, default) {
  args <- commandArgs(trailingOnly = TRUE)
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) as.numeric(sub(".*=", "", hit[length(hit)])) else default
}
n_sim <- option("n-sim", 2000)
reps <- option("reps", 3)
load <- function() tryCatch(scan("/proc/loadavg", n = 1, quiet = TRUE), error = function(e) NA)

study <- function(seed) win_power(clusters_per_arm = 15, cluster_size = c(10, 10),
                                  model = list(hazard_ratio = 0.8), n_sim = n_sim,
                                  tests = "clustered", seed = seed)
cpu <- function(t) t[["user.self"]] + t[["sys.self"]]

future::plan(future::sequential)
invisible(study(1))
seq_runs <- lapply(seq_len(reps), function(r) {
  l <- load()
  t <- system.time(study(r))
  c(cpu = cpu(t), elapsed = t[["elapsed"]], load = l)
})
seq_runs <- do.call(rbind, seq_runs)

# The same trials drawn and analysed in a plain loop: what the future layer costs.
ns <- asNamespace("Pelmora")
model <- ns$design_model(ns$crt_model(hazard_ratio = 0.8),
                         data.frame(clusters_per_arm = 15, size_low = 10, size_high = 10,
                                    mean_size = NA, size_cv = NA, strata = 1))
set.seed(1)
loop <- system.time(for (i in seq_len(n_sim))
  ns$analyse_trial(ns$draw_trial(model), list(tests = "clustered")))

# The workers' sockets without Nagle's algorithm, as the help of win_power()
# advises for multisession work: otherwise every future waits about 40 ms
# for a delayed acknowledgement.
options(socketOptions = "no-delay")
future::plan(future::multisession, workers = 2)
invisible(study(1))
par_runs <- lapply(seq_len(reps), function(r) {
  l <- load()
  t <- system.time(study(r))
  c(elapsed = t[["elapsed"]], load = l)
})
par_runs <- do.call(rbind, par_runs)
future::plan(future::sequential)

cat(sprintf("win_power(), %d trials of 30 clusters x 10 subjects, Wald clustered:\n", n_sim))
cat(sprintf("  one process: %.0f trials per CPU second (median of %d runs; CPU %s s)\n",
            n_sim / stats::median(seq_runs[, "cpu"]), reps,
            paste(format(seq_runs[, "cpu"], digits = 3), collapse = ", ")))
cat(sprintf("  plain loop without future: %.0f trials per CPU second\n", n_sim / cpu(loop)))
cat(sprintf("  elapsed, sequential: %s s (load %s)\n",
            paste(format(seq_runs[, "elapsed"], digits = 3), collapse = ", "),
            paste(format(seq_runs[, "load"], digits = 3), collapse = ", ")))
cat(sprintf("  elapsed, 2 workers:  %s s (load %s)\n",
            paste(format(par_runs[, "elapsed"], digits = 3), collapse = ", "),
            paste(format(par_runs[, "load"], digits = 3), collapse = ", ")))
cat(sprintf("  speed-up of two workers (median elapsed): %.2fx\n",
            stats::median(seq_runs[, "elapsed"]) / stats::median(par_runs[, "elapsed"])))
