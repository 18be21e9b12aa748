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
# clustering of crt_example (frailty SD 0.5). One large simulated trial of
# that model gives the win ratio, tie probability, rank ICC and placement
# variance the analytic formula needs; win_power() then checks it by
# simulation.
cat("\nDesigning the next trial\n\n")
cat("Rank ICC of crt_example, as a pilot:\n")
print(rank_icc(trial))
large <- simulate_crt(n_clusters = 1000, mean_size = 10, size_cv = 0.3, hazard_ratio = 0.75,
                      frailty_sd = 0.5, seed = 1)
truth <- coef(win_stats(large))
model_icc <- rank_icc(large)
cat(sprintf("\nThe model in one trial of 1000 clusters: win ratio %.3f, tie probability %.3f, rank ICC %.3f (SE %.3f)\n\n",
            truth[["win_ratio"]], truth[["p_tie"]], model_icc$icc, model_icc$se))
design <- win_sample_size(win_ratio = truth[["win_ratio"]], p_tie = truth[["p_tie"]],
                          rank_icc = model_icc$icc, var_placement = model_icc$var_placement,
                          mean_size = 10, size_cv = 0.3, power = 0.8)
print(design)
needed <- design$table$clusters_per_arm[design$table$measure == "net_benefit"]
grid <- sort(unique(c(10, 20, needed, 40)))
analytic <- win_sample_size(win_ratio = truth[["win_ratio"]], p_tie = truth[["p_tie"]],
                            rank_icc = model_icc$icc, var_placement = model_icc$var_placement,
                            mean_size = 10, size_cv = 0.3, clusters_per_arm = grid)
cat("\n")
simulated <- win_power(clusters_per_arm = grid, mean_size = 10, size_cv = 0.3,
                       model = list(hazard_ratio = 0.75, frailty_sd = 0.5), n_sim = 500,
                       tests = c("clustered", "jackknife"), seed = 2024)
print(simulated)
sim_nb <- as.data.frame(simulated)
sim_nb <- sim_nb[sim_nb$test == "clustered" & sim_nb$measure == "net_benefit", ]
an_nb <- analytic$table[analytic$table$measure == "net_benefit", ]
cat("\nNet benefit, Wald test with the clustered variance: analytic against simulated power\n")
print(data.frame(clusters_per_arm = grid, analytic = round(an_nb$power, 3),
                 simulated = sim_nb$power, mc_se = round(sim_nb$mcse, 3)), row.names = FALSE)
files <- c(files, file.path(out_dir, "design_power.png"))
grDevices::png(files[length(files)], width = 900, height = 560, res = 110)
plot(simulated, measure = "net_benefit")
graphics::lines(an_nb$clusters_per_arm, an_nb$power, lty = 2, col = "grey30")
graphics::legend("topleft", legend = "analytic (win_sample_size)", lty = 2, col = "grey30",
                 bty = "n", cex = 0.8)
invisible(grDevices::dev.off())
cat("\nDesign plot written:", normalizePath(files[length(files)]), "\n")
