# The worked design of the main job, the README and the vignette, checked:
# its inputs from many large trials of the model rather than one, the
# analytic number of clusters per arm from them, and the simulated power at
# that number.
#
#   Rscript validation/design.R [large trials, default 40] [power trials, default 2000] [seed] [workers, default 2]
#
# The model of the next trial: clusters of 10 subjects on average (CV 0.3),
# a hazard ratio of 0.75 on every hazard and a cluster frailty of SD 0.5,
# the rest simulate_crt()'s defaults. One trial of 1,000 clusters puts the
# net benefit within about 0.02 and the rank ICC within about 0.02 of the
# model's: enough to move the planned number of clusters by a fifth. The
# inputs here are means over `large` trials of 4,000 clusters (the rank ICC,
# whose jackknife is slow at that size, over the first `icc_trials`), with
# their standard errors across trials. Writes validation/design.md.
source("tools/setup.R")
install_missing(c("Rcpp", "generics", "survival", "future", "future.apply", "progressr"))
invisible(install_pelmora("."))
suppressPackageStartupMessages(library(Pelmora))

# The arguments given replace the defaults in order.
given <- as.integer(commandArgs(trailingOnly = TRUE))
settings <- c(large = 40L, n_sim = 2000L, seed = 20261218L, workers = 2L)
settings[seq_along(given)] <- given
large <- settings[["large"]]
n_sim <- settings[["n_sim"]]
seed <- settings[["seed"]]
workers <- settings[["workers"]]
icc_trials <- min(large, 4L)
if (workers > 1) future::plan(future::multisession, workers = workers)
started <- proc.time()

model <- list(hazard_ratio = 0.75, frailty_sd = 0.5)
mean_size <- 10
size_cv <- 0.3

# ---- The inputs from large trials of the model ------------------------------
per_trial <- t(vapply(seq_len(large), function(i) {
  trial <- do.call(simulate_crt, c(list(n_clusters = 4000, mean_size = mean_size,
                                        size_cv = size_cv, seed = seed + i), model))
  est <- coef(win_stats(trial))
  icc <- if (i <= icc_trials) rank_icc(trial) else list(icc = NA, var_placement = NA)
  c(est[c("win_ratio", "net_benefit", "p_tie")], rank_icc = icc$icc,
    var_placement = icc$var_placement)
}, numeric(5)))
summarise <- function(x) {
  x <- x[!is.na(x)]
  c(mean = mean(x), se = stats::sd(x) / sqrt(length(x)), low = min(x), high = max(x),
    trials = length(x))
}
inputs <- as.data.frame(t(apply(per_trial, 2, summarise)))
cat(sprintf("Inputs from %d trials of 4,000 clusters (%.0f s)\n", large,
            (proc.time() - started)[["elapsed"]]))
print(inputs)
ref <- inputs$mean
names(ref) <- rownames(inputs)

# ---- The plan and its check -----------------------------------------------------
plan_at <- function(net_benefit, rank_icc)
  win_sample_size(net_benefit = net_benefit, p_tie = ref[["p_tie"]], rank_icc = rank_icc,
                  var_placement = ref[["var_placement"]], mean_size = mean_size,
                  size_cv = size_cv, power = 0.8)
needed_at <- function(net_benefit, rank_icc) {
  tab <- plan_at(net_benefit, rank_icc)$table
  tab$clusters_per_arm[tab$measure == "net_benefit"]
}
design <- plan_at(ref[["net_benefit"]], ref[["rank_icc"]])
print(design)
needed <- needed_at(ref[["net_benefit"]], ref[["rank_icc"]])
# How far two standard errors of the inputs move the plan, each way.
nb_se <- inputs["net_benefit", "se"]
icc_se <- inputs["rank_icc", "se"]
spread <- c(needed_at(ref[["net_benefit"]] + 2 * nb_se, ref[["rank_icc"]] - 2 * icc_se),
            needed_at(ref[["net_benefit"]] - 2 * nb_se, ref[["rank_icc"]] + 2 * icc_se))

grid <- sort(unique(c(needed, 68)))
analytic <- win_sample_size(net_benefit = ref[["net_benefit"]], p_tie = ref[["p_tie"]],
                            rank_icc = ref[["rank_icc"]],
                            var_placement = ref[["var_placement"]], mean_size = mean_size,
                            size_cv = size_cv, clusters_per_arm = grid)
simulated <- win_power(clusters_per_arm = grid, mean_size = mean_size, size_cv = size_cv,
                       model = model, n_sim = n_sim, tests = c("bias_reduced", "clustered"),
                       seed = seed)
print(simulated)
sim <- as.data.frame(simulated)
seconds <- proc.time() - started

# ---- The record --------------------------------------------------------------
pct <- function(x) sprintf("%.1f", 100 * x)
input_rows <- c("win_ratio", "net_benefit", "p_tie", "rank_icc", "var_placement")
check_rows <- unlist(lapply(grid, function(m) {
  a <- analytic$table
  unlist(lapply(c("win_ratio", "net_benefit"), function(measure) {
    an <- a$power[a$clusters_per_arm == m & a$measure == measure]
    vapply(c("bias_reduced", "clustered"), function(test) {
      s <- sim[sim$clusters_per_arm == m & sim$measure == measure & sim$test == test, ]
      sprintf("| %d | %s | %s | %s | %s (%s) | %+.1f |", m, measure, test, pct(an),
              pct(s$power), pct(s$mcse), 100 * (an - s$power))
    }, character(1))
  }))
}))
lines <- c(
  "# The worked design, checked by simulation",
  "",
  sprintf(paste("`Rscript validation/design.R %d %d %d %d`: %.1f minutes elapsed on %d",
                "workers of a shared machine."), large, n_sim, seed, workers,
          seconds[["elapsed"]] / 60, workers),
  "",
  sprintf(paste("The next trial of the main job, the README and the vignette: clusters of",
                "%g subjects on average (CV %g), a hazard ratio of %g on every hazard, a",
                "cluster frailty of SD %g and simulate_crt()'s defaults otherwise."),
          mean_size, size_cv, model$hazard_ratio, model$frailty_sd),
  "",
  sprintf(paste("Inputs: means over %d simulated trials of 4,000 clusters each (the rank ICC",
                "and placement variance over the first %d), standard error across trials",
                "and the range of the single trials:"), large, icc_trials),
  "",
  "| input | mean | SE | range over trials | trials |",
  "|:--|---:|---:|:--|---:|",
  sprintf("| %s | %.4f | %.4f | %.4f-%.4f | %d |", input_rows, inputs[input_rows, "mean"],
          inputs[input_rows, "se"], inputs[input_rows, "low"], inputs[input_rows, "high"],
          as.integer(inputs[input_rows, "trials"])),
  "",
  sprintf(paste("Plan for 80%% power (two-sided 5%% level, net benefit): %d clusters per",
                "arm; %d-%d when the net benefit and the rank ICC are moved two standard",
                "errors each, against each other."), needed, min(spread), max(spread)),
  "",
  sprintf(paste("Analytic (win_sample_size()) against simulated (win_power(), %d trials per",
                "design, seed %d) power; 68 clusters per arm is the plan that one trial of",
                "1,000 clusters gave:"), n_sim, seed),
  "",
  "| clusters/arm | measure | Wald test | analytic % | simulated % (MC SE) | difference |",
  "|---:|:--|:--|---:|---:|---:|",
  check_rows)
writeLines(lines, "validation/design.md")
writeLines(lines)
