# The designs of validation/covariates.R where some test rejected more than
# 6.5% under no effect, run again with twice the trials and a seed of their
# own, to tell a miss of the design from Monte Carlo error (SE 0.34 points
# with 4,000 trials).
#
#   Rscript validation/covariates_recheck.R [trials] [seed] [workers]
#
# Reads the generator, the analysis and the designs from
# validation/covariates.R itself, and the designs to run from its last table
# (validation/covariates.rds); writes validation/covariates_recheck.md.
source(file.path("validation", "setup.R"))
start_validation()
invisible(list2env(script_arguments(list(n_trials = 4000L, seed = 20261220L, workers = 2L)),
                     globalenv()))

# The definitions this study shares with validation/covariates.R.
shared <- c("sets", "measures", "generate_trial", "analyse", "cells")
for (e in parse(file.path("validation", "covariates.R"))) {
  if (is.call(e) && identical(e[[1]], as.name("<-")) && is.name(e[[2]]) &&
      as.character(e[[2]]) %in% shared)
    eval(e, globalenv())
}

last <- readRDS(file.path("validation", "covariates.rds"))$table
size_columns <- outer(names(sets), measures, function(s, k) paste("size", s, k, sep = "."))
over <- which(apply(as.matrix(last[as.vector(size_columns)]), 1, function(x) any(x > 0.065)))

library(future.apply)
future::plan(future::multisession, workers = workers)
started <- Sys.time()
rows <- lapply(over, function(i) {
  cell <- cells[i, ]
  p <- simplify2array(future_lapply(seq_len(n_trials), function(k)
    analyse(generate_trial(cell$m, cell$mean_size, cell$cv, 1, strata = cell$strata)),
    future.seed = seed + i, future.packages = "Pelmora"))[, "p", ]
  size <- rowMeans(p < 0.05, na.rm = TRUE)
  before <- unlist(last[i, as.vector(t(size_columns))])
  data.frame(cell, set = rep(names(sets), each = length(measures)),
             measure = rep(measures, length(sets)), before = before, again = size,
             row.names = NULL)
})
future::plan(future::sequential)
minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))
table <- do.call(rbind, rows)
label <- c(none = "unadjusted", x = "x", w = "w", v = "v", xw = "x and w", xwv = "x, w and v")
lines <- c(
  "# Covariate adjustment: designs above 6.5% run again",
  "",
  sprintf(paste("Made by `Rscript validation/covariates_recheck.R %d %d %d` in %.1f minutes:",
                "each design of `covariates.md` where some test rejected more than 6.5%% under",
                "no effect, %s trials again with a seed of its own (Monte Carlo SE %.2f points),",
                "every covariate set and measure."), n_trials, seed, workers, minutes,
          format(n_trials, big.mark = ","), 100 * sqrt(0.05 * 0.95 / n_trials)),
  "",
  "| strata | clusters per arm (per stratum) | mean size | CV of size | adjusted for | measure | size before (%) | size again (%) |",
  "|---:|---:|---:|---:|---|---|---:|---:|",
  if (nrow(table)) with(table, sprintf("| %d | %d | %g | %.1f | %s | %s | %.1f | %.2f |", strata, m,
                                       mean_size, cv, label[set], measure, 100 * before,
                                       100 * again))
  else "| no design was above 6.5% | | | | | | | |")
writeLines(lines, file.path("validation", "covariates_recheck.md"))
writeLines(lines)
