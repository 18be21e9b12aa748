# The main job: analyses the bundled example trial, crt_example, end to end:
# tallies, win statistics with clustered intervals, the cluster
# re-randomisation test, statistics by horizon, and plots as PNGs. The plots go to the
# directory given as the first argument, by default the working directory.
source("tools/setup.R")
install_missing(c("Rcpp", "generics", "survival"))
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
cat("\nPlots written:\n", paste0("  ", normalizePath(files), "\n"), sep = "")
