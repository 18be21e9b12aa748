# Analytic against simulated power, and the size of every test under no
# effect. The default model of simulate_crt() (deaths 0.1 per year, two
# non-fatal levels at 0.5 and 0.25 per year, 3 years, drop-out 0.05 per year)
# with a cluster frailty calibrated to each target rank ICC and a hazard ratio
# found for each target win ratio.
#
#   Rscript validation/power.R [trials per setting, default 1000] [seed] [workers, default 2]
#
# For each setting the true win ratio, tie probability and placement variance
# come from one very large trial of the model (20,000 clusters of 2 subjects
# per arm, first events only, which decide every pair as the full records
# do). win_sample_size() gets the target rank ICC, the mean cluster size and
# CV and the tie probability; win_power() simulates the trials and tests them
# with the default (bias-reduced) and the clustered variance. Writes
# validation/power.md and validation/power.csv.
source("tools/setup.R")
install_missing(c("Rcpp", "future", "future.apply", "progressr"))
invisible(install_pelmora("."))
suppressPackageStartupMessages(library(Pelmora))
ns <- asNamespace("Pelmora")

args <- commandArgs(trailingOnly = TRUE)
n_sim <- if (length(args) >= 1) as.integer(args[1]) else 1000L
seed <- if (length(args) >= 2) as.integer(args[2]) else 20261216L
workers <- if (length(args) >= 3) as.integer(args[3]) else 2L
if (workers > 1) future::plan(future::multisession, workers = workers)
started <- proc.time()

base_model <- ns$crt_model()

# The win proportions of treated against control in one large population of
# the model: 20,000 clusters per arm, 2 subjects each, fixed draws.
large <- ns$reference_draws(base_model, 40000L, 2L)
true_effect <- function(frailty_sd, hazard_ratio) {
  n <- 80000L
  cluster <- rep(seq_len(40000L), each = 2L)
  treated <- cluster > 20000L
  u <- exp(frailty_sd * large$z)[cluster] * ifelse(treated, hazard_ratio, 1)
  death <- large$death / (base_model$fatal_rate * u)
  censor <- pmin(base_model$follow_up, large$dropout / base_model$dropout_rate)
  end <- pmin(death, censor)
  subj <- seq_len(n)
  rec_subj <- list(subj); rec_time <- list(end); rec_status <- list(ifelse(death <= censor, 3L, 0L))
  for (k in 1:2) {
    first <- large$first[, k] / (base_model$event_rate[k] * u)
    has <- first < end
    rec_subj[[k + 1]] <- subj[has]; rec_time[[k + 1]] <- first[has]
    rec_status[[k + 1]] <- rep(k, sum(has))
  }
  s <- unlist(rec_subj)
  out <- .Call("_Pelmora_win_core_tc_fast_cpp", s, cluster[s], as.integer(treated[s]),
               unlist(rec_time), as.integer(unlist(rec_status)), n, 3L, FALSE,
               PACKAGE = "Pelmora")
  pairs <- out$n1 * out$n0
  # The placement variance within the control arm (subjects 1..40,000),
  # as rank_icc() would estimate it from a pilot of the control condition.
  control <- s <= 40000L
  u <- ns$self_placements(list(subj = s[control], time = unlist(rec_time)[control],
                               status = as.integer(unlist(rec_status))[control]), 40000L, 3L)
  c(win_ratio = out$W / out$L, p_tie = out$T / pairs, var_placement = stats::var(u))
}
hazard_for <- function(frailty_sd, win_ratio) {
  stats::uniroot(function(h) true_effect(frailty_sd, h)[["win_ratio"]] - win_ratio,
                 c(0.2, 1), tol = 1e-4)$root
}

# The grid: a spread of settings over clusters per arm 10-50, mean size
# 10-100, CV 0-0.6, rank ICC 0.01-0.1, win ratio 1.2-1.5.
grid <- data.frame(
  clusters_per_arm = c(10, 20, 30, 50, 10, 20, 30, 50, 10, 20, 30, 50, 15, 25, 40, 50),
  mean_size        = c(10, 10, 10, 10, 30, 30, 30, 30, 100, 100, 100, 100, 20, 50, 20, 100),
  size_cv          = c(0, 0.3, 0.6, 0, 0.3, 0.6, 0, 0.3, 0.6, 0, 0.3, 0.6, 0, 0.6, 0.3, 0),
  rank_icc         = c(0.01, 0.05, 0.1, 0.1, 0.01, 0.05, 0.1, 0.01, 0.01, 0.05, 0.1, 0.05,
                       0.05, 0.01, 0.1, 0.1),
  win_ratio        = c(1.5, 1.5, 1.5, 1.2, 1.35, 1.35, 1.5, 1.2, 1.2, 1.35, 1.35, 1.2,
                       1.35, 1.2, 1.35, 1.5))
iccs <- sort(unique(grid$rank_icc))
frailty <- setNames(vapply(iccs, function(r) ns$frailty_for_rank_icc(r, base_model),
                           numeric(1)), iccs)
cat("Frailty SD for rank ICC", paste(iccs, round(frailty, 4), sep = ": ", collapse = "; "), "\n")

one_setting <- function(g, hazard_ratio, effect, tests, n_sim, seed) {
  p <- win_power(clusters_per_arm = g$clusters_per_arm, mean_size = g$mean_size,
                 size_cv = g$size_cv, n_sim = n_sim, tests = tests, n_perm = 199, seed = seed,
                 model = list(hazard_ratio = hazard_ratio,
                              frailty_sd = frailty[[as.character(g$rank_icc)]]))
  as.data.frame(p)
}

# The default analysis's Wald test, whose degrees of freedom the formula
# plans on, and the clustered one of the earlier default.
wald_tests <- c("bias_reduced", "clustered")
rows <- list()
for (i in seq_len(nrow(grid))) {
  g <- grid[i, ]
  fsd <- frailty[[as.character(g$rank_icc)]]
  hr <- hazard_for(fsd, g$win_ratio)
  eff <- true_effect(fsd, hr)
  analytic <- win_sample_size(win_ratio = eff[["win_ratio"]], p_tie = eff[["p_tie"]],
                              rank_icc = g$rank_icc, mean_size = g$mean_size,
                              size_cv = g$size_cv, clusters_per_arm = g$clusters_per_arm,
                              var_placement = eff[["var_placement"]])
  # The same with the placement variance from the tie probability alone.
  from_ties <- win_sample_size(win_ratio = eff[["win_ratio"]], p_tie = eff[["p_tie"]],
                               rank_icc = g$rank_icc, mean_size = g$mean_size,
                               size_cv = g$size_cv, clusters_per_arm = g$clusters_per_arm)
  sim <- one_setting(g, hr, eff, wald_tests, n_sim, seed + i)
  for (test in wald_tests) for (measure in c("win_ratio", "net_benefit")) {
    s <- sim[sim$test == test & sim$measure == measure, ]
    a <- analytic$table$power[analytic$table$measure == measure]
    a_ties <- from_ties$table$power[from_ties$table$measure == measure]
    rows[[length(rows) + 1]] <- data.frame(g, hazard_ratio = round(hr, 4),
                                           true_win_ratio = round(eff[["win_ratio"]], 3),
                                           p_tie = round(eff[["p_tie"]], 3),
                                           design_effect = round(analytic$design_effect, 2),
                                           var_placement = round(eff[["var_placement"]], 4),
                                           test = test, measure = measure,
                                           analytic = round(a, 3),
                                           analytic_from_ties = round(a_ties, 3),
                                           simulated = s$power, mcse = round(s$mcse, 3),
                                           difference = round(a - s$power, 3))
  }
  cat(sprintf("setting %d done (%.0f s)\n", i, (proc.time() - started)[["elapsed"]]))
}
power_table <- do.call(rbind, rows)

# Size under no effect: every test, a spread of designs.
null_grid <- grid[c(1, 3, 6, 9, 11, 13), ]
null_rows <- lapply(seq_len(nrow(null_grid)), function(i) {
  g <- null_grid[i, ]
  sim <- one_setting(g, 1, NULL, c(wald_tests, "jackknife", "rerandomisation"), n_sim,
                     seed + 100 + i)
  data.frame(g[rep(1, nrow(sim)), c("clusters_per_arm", "mean_size", "size_cv", "rank_icc")],
             row.names = NULL, test = sim$test, measure = sim$measure, size = sim$power, mcse = round(sim$mcse, 4))
})
size_table <- do.call(rbind, null_rows)
seconds <- (proc.time() - started)
cpu <- seconds[["user.self"]] + seconds[["sys.self"]]

utils::write.csv(power_table, "validation/power.csv", row.names = FALSE)
utils::write.csv(size_table, "validation/power_size.csv", row.names = FALSE)

pct <- function(x) sprintf("%.1f", 100 * x)
lines <- c(
  sprintf("Analytic (win_sample_size) against simulated (win_power, Wald tests with the bias-reduced and the clustered variance) power at two-sided level 0.05, %d trials per setting (seed %d), %.1f minutes elapsed on %d workers.", n_sim, seed, seconds[["elapsed"]] / 60, future::nbrOfWorkers()),
  "The analytic power takes the placement variance of the control condition (as rank_icc() estimates it from a pilot); the last column takes it from the tie probability alone (the default).",
  "",
  "| clusters/arm | mean size | CV | rank ICC | true WR | tie prob. | design effect | test | measure | analytic % | simulated % (MC SE) | difference | analytic %, variance from ties |",
  "|---:|---:|---:|---:|---:|---:|---:|:--|:--|---:|---:|---:|---:|",
  with(power_table, sprintf("| %d | %d | %.1f | %.2f | %.3f | %.3f | %.2f | %s | %s | %s | %s (%s) | %+.1f | %s |",
                            clusters_per_arm, mean_size, size_cv, rank_icc,
                            true_win_ratio, p_tie, design_effect, test, measure, pct(analytic),
                            pct(simulated), pct(mcse), 100 * difference,
                            pct(analytic_from_ties))),
  "",
  vapply(wald_tests, function(test) {
    d <- power_table$difference[power_table$test == test]
    sprintf("%s: largest absolute difference %.1f points; mean difference %+.1f points.",
            test, 100 * max(abs(d)), 100 * mean(d))
  }, character(1)),
  "",
  sprintf("Size under no effect (hazard ratio 1), %d trials per design, re-randomisation test with 199 draws:", n_sim),
  "",
  "| clusters/arm | mean size | CV | rank ICC | test | measure | rejections % (MC SE) |",
  "|---:|---:|---:|---:|:--|:--|---:|",
  with(size_table, sprintf("| %d | %d | %.1f | %.2f | %s | %s | %s (%s) |", clusters_per_arm,
                           mean_size, size_cv, rank_icc, test, measure, pct(size), pct(mcse))))
writeLines(lines, "validation/power.md")
writeLines(lines)
