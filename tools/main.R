# The main job: analyses the bundled example trial, crt_example, end to end:
# tallies, win statistics with clustered intervals, the cluster
# re-randomisation test, statistics by horizon, and plots as PNGs. The plots go to the
# directory given as the first argument, by default the working directory.
source("tools/setup.R")
install_missing(c("Rcpp", "generics", "survival", "future", "future.apply", "progressr"))
invisible(install_pelmora("."))
suppressPackageStartupMessages(library(Pelmora))

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[1] else "."
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

trial <- crt_example
cat("Example trial crt_example:", nrow(trial), "records,", length(unique(trial$subject)),
    "subjects,", length(unique(trial$cluster)), "clusters\n\n")

tallies <- win_tallies(trial)
print(tallies)
pooled <- cluster_tallies(trial)
cat("\n")
print(pooled)

cat("\n")
wins <- win_stats(trial)
print(summary(wins))

cat("\n")
test <- win_permutation_test(trial, statistic = "net_benefit", n_perm = 9999, seed = 2024)
print(test)

cat("\n")
horizons <- win_by_horizon(trial)
print(horizons)

files <- file.path(out_dir, c("crt_example_wins.png", "crt_example_permutation.png"))
grDevices::png(files[1], width = 1000, height = 560, res = 110)
plot(wins)
invisible(grDevices::dev.off())
grDevices::png(files[2], width = 900, height = 560, res = 110)
plot(test)
invisible(grDevices::dev.off())
files <- c(files, file.path(out_dir, "crt_example_horizon.png"))
grDevices::png(files[length(files)], width = 1200, height = 480, res = 110)
plot(horizons)
invisible(grDevices::dev.off())
files <- c(files, file.path(out_dir, "crt_example_levels.png"))
grDevices::png(files[length(files)], width = 900, height = 560, res = 110)
plot(wins, which = "levels")
invisible(grDevices::dev.off())
cat("\nPlots written:\n", paste0("  ", normalizePath(files), "\n"), sep = "")

# ---- Designing the next trial ------------------------------------------------
# A new trial of the same kind: clusters of 10 subjects on average (CV 0.3),
# the effect planned as a hazard ratio of 0.75 on every hazard and the
# clustering of crt_example (frailty SD 0.5). crt_example as a pilot gives
# the rank ICC only roughly, and so would one large simulated trial of the
# model: the analytic formula takes the model's inputs as means over 40
# simulated trials of 4,000 clusters, made and recorded with their standard
# errors by validation/design.R (validation/design.md). win_power() then
# checks the plan by simulation.
next_trial <- list(hazard_ratio = 0.75, frailty_sd = 0.5, mean_size = 10, size_cv = 0.3)
design_inputs <- data.frame(
  mean = c(net_benefit = 0.1179, p_tie = 0.0761, rank_icc = 0.1454, var_placement = 0.0748),
  se = c(0.0012, 0.0003, 0.0019, 0.0001))
cat("\nDesigning the next trial\n\n")
cat("Rank ICC of crt_example, as a pilot:\n")
print(rank_icc(trial))
cat("\nInputs of the model (means over 40 simulated trials of 4,000 clusters, validation/design.md):\n")
print(design_inputs)
cat("\n")
plan <- function(...)
  win_sample_size(net_benefit = design_inputs["net_benefit", "mean"],
                  p_tie = design_inputs["p_tie", "mean"],
                  rank_icc = design_inputs["rank_icc", "mean"],
                  var_placement = design_inputs["var_placement", "mean"],
                  mean_size = next_trial$mean_size, size_cv = next_trial$size_cv, ...)
design <- plan(power = 0.8)
print(design)
needed <- design$table$clusters_per_arm[design$table$measure == "net_benefit"]
grid <- sort(unique(c(40, 60, needed, 100)))
analytic <- plan(clusters_per_arm = grid)
cat("\n")
simulated <- win_power(clusters_per_arm = grid, mean_size = next_trial$mean_size,
                       size_cv = next_trial$size_cv,
                       model = next_trial[c("hazard_ratio", "frailty_sd")], n_sim = 1000,
                       tests = c("bias_reduced", "clustered"), seed = 2024)
print(simulated)
sim_nb <- as.data.frame(simulated)
sim_nb <- sim_nb[sim_nb$measure == "net_benefit", ]
an_nb <- analytic$table[analytic$table$measure == "net_benefit", ]
cat("\nNet benefit: analytic against simulated power of the Wald tests\n")
print(data.frame(clusters_per_arm = grid, analytic = round(an_nb$power, 3),
                 bias_reduced = sim_nb$power[sim_nb$test == "bias_reduced"],
                 clustered = sim_nb$power[sim_nb$test == "clustered"],
                 mc_se = round(sim_nb$mcse[sim_nb$test == "bias_reduced"], 3)), row.names = FALSE)
files <- c(files, file.path(out_dir, "design_power.png"))
grDevices::png(files[length(files)], width = 900, height = 560, res = 110)
plot(simulated, measure = "net_benefit")
graphics::lines(an_nb$clusters_per_arm, an_nb$power, lty = 2, col = "grey30")
graphics::legend("topleft", legend = "analytic (win_sample_size)", lty = 2, col = "grey30",
                 bty = "n", cex = 0.8)
invisible(grDevices::dev.off())
cat("\nDesign plot written:", normalizePath(files[length(files)]), "\n")
