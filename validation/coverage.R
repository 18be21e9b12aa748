# Coverage study of the clustered intervals: trials simulated under no
# treatment effect, for several numbers of clusters and strengths of
# clustering; for each setting, the share of trials whose 95% interval
# contains the no-effect value, for the clustered analysis and for one that
# ignores clustering (every subject its own cluster).
#
#   Rscript validation/coverage.R [trials per setting, default 2000] [seed]
#
# Prints a Markdown table and writes it to validation/coverage.md.
source("tools/setup.R")
install_missing("Rcpp")
invisible(install_pelmora("."))
suppressPackageStartupMessages(library(Pelmora))

args <- commandArgs(trailingOnly = TRUE)
n_trials <- if (length(args) >= 1) as.integer(args[1]) else 2000L
seed <- if (length(args) >= 2) as.integer(args[2]) else 20240517L

settings <- expand.grid(frailty_sd = c(0, 0.5, 1), n_clusters = c(10, 20, 30, 50))
covers <- function(est, measure, value) {
  e <- est[est$measure == measure, ]
  !is.na(e$lower) && e$lower <= value && e$upper >= value
}

set.seed(seed)
started <- Sys.time()
rows <- lapply(seq_len(nrow(settings)), function(s) {
  st <- settings[s, ]
  hits <- vapply(seq_len(n_trials), function(i) {
    d <- simulate_crt(n_clusters = st$n_clusters, cluster_size = c(5, 15),
                      frailty_sd = st$frailty_sd, hazard_ratio = 1)
    clustered <- suppressWarnings(win_stats(d))$estimates
    naive <- suppressWarnings(win_stats(d, cluster = "subject"))$estimates
    c(covers(clustered, "net_benefit", 0), covers(clustered, "win_ratio", 1),
      covers(clustered, "win_odds", 1), covers(naive, "net_benefit", 0))
  }, logical(4))
  data.frame(clusters = st$n_clusters, frailty_sd = st$frailty_sd,
             nb = mean(hits[1, ]), wr = mean(hits[2, ]), wo = mean(hits[3, ]),
             naive_nb = mean(hits[4, ]))
})
tab <- do.call(rbind, rows)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))

pct <- function(x) sprintf("%.1f%%", 100 * x)
lines <- c(
  sprintf("Coverage of 95%% intervals under no effect, %d trials per row (seed %d), clusters of 5 to 15 subjects, %.1f minutes:",
          n_trials, seed, elapsed),
  "",
  "| clusters | frailty SD | net benefit | win ratio | win odds | net benefit, clustering ignored |",
  "|---:|---:|---:|---:|---:|---:|",
  sprintf("| %d | %.1f | %s | %s | %s | %s |", tab$clusters, tab$frailty_sd, pct(tab$nb),
          pct(tab$wr), pct(tab$wo), pct(tab$naive_nb)))
writeLines(lines)
writeLines(lines, file.path("validation", "coverage.md"))
