# The designs of validation/inference.R whose default intervals fell outside
# 93.5-96.5% there, run again with four times the trials under the effect
# and a seed of their own, to tell a miss of the design from Monte Carlo
# error (SE 0.34 points with 4,000 trials).
#
#   Rscript validation/coverage_recheck.R [trials] [seed] [workers]
#
# Reads the generator, the designs and the true values' recipe from
# validation/inference.R itself, and the cells to run from its last table
# (validation/inference.rds); writes validation/coverage_recheck.md.
source(file.path("validation", "setup.R"))
start_validation()
list2env(script_arguments(list(n_effect = 4000L, seed = 20261219L, workers = 2L)), globalenv())

# The definitions this study shares with validation/inference.R.
shared <- c("effect_hr", "generate_trial", "cells", "truth")
for (e in parse(file.path("validation", "inference.R"))) {
  if (is.call(e) && identical(e[[1]], as.name("<-")) && as.character(e[[2]]) %in% shared)
    eval(e, globalenv())
}

last <- readRDS(file.path("validation", "inference.rds"))$table
tested <- c("win_ratio", "net_benefit", "win_odds")
cover <- as.matrix(last[paste("cover.bias_reduced", tested, sep = ".")])
missed <- which(apply(cover, 1, function(x) any(x < 0.935 | x > 0.965)))

library(future.apply)
future::plan(future::multisession, workers = workers)
started <- Sys.time()
rows <- lapply(missed, function(i) {
  cell <- cells[i, ]
  true_values <- truth(cell)
  covered <- future_sapply(seq_len(n_effect), function(k) {
    d <- generate_trial(cell$m, cell$strata, cell$mean_size, cell$cv, cell$frailty,
                        cell$frailty_sd, effect_hr)
    e <- suppressWarnings(win_stats(d, fatal = 3, strata = if (cell$strata > 1) "stratum"))$estimates
    e <- e[match(tested, e$measure), ]
    e$lower <= true_values[tested] & true_values[tested] <= e$upper
  }, future.seed = seed + i, future.packages = "Pelmora")
  data.frame(cell[c("strata", "m", "mean_size", "cv", "frailty")],
             before = I(list(cover[i, ])), again = I(list(rowMeans(covered, na.rm = TRUE))))
})
minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))

pct <- function(x) paste(sprintf("%.1f", 100 * x), collapse = " / ")
design <- function(r) if (r$strata == 1) "unstratified" else sprintf("%d strata", r$strata)
lines <- c(
  "# Coverage of the default intervals, the designs outside 93.5-96.5% rechecked",
  "",
  sprintf(paste("Made by `Rscript validation/coverage_recheck.R %d %d %d` in %.0f minutes: the",
                "designs of `inference.md` whose bias-reduced intervals of the win ratio, net",
                "benefit or win odds covered outside 93.5-96.5%% there (1,000 trials), each run",
                "again with %s trials under a hazard ratio of %g and a seed of its own (Monte",
                "Carlo SE %.2f points)."),
          n_effect, seed, workers, minutes, format(n_effect, big.mark = ","), effect_hr,
          100 * sqrt(0.05 * 0.95 / n_effect)),
  "",
  "| design | clusters per arm (per stratum) | mean size | CV of size | frailty | coverage in inference.md (WR / NB / WO) | coverage again |",
  "|---|---:|---:|---:|---|---|---|",
  vapply(rows, function(r) sprintf("| %s | %d | %g | %.1f | %s | %s | %s |", design(r), r$m,
                                   r$mean_size, r$cv, r$frailty, pct(r$before[[1]]),
                                   pct(r$again[[1]])), ""))
writeLines(lines, file.path("validation", "coverage_recheck.md"))
writeLines(lines)
