# Validation of the inference: trials simulated with simulate_crt() (clusters
# of 5 to 15 subjects) for 10, 20 and 50 clusters and a cluster frailty SD of
# 0, 0.5 and 1, in an unstratified design and a stratified one (clusters
# randomised within 4 strata that differ in their event rates; 2 strata at 10
# clusters, since a per-stratum variance needs two clusters of each arm in
# every stratum). For each setting:
#   - under no effect, the share of trials whose p-value falls below 0.05 for
#     the net benefit, win ratio and win odds with each variance, and for the
#     re-randomisation test (Monte Carlo, 999 draws; within strata when the
#     test supports them);
#   - the share of 95% intervals that contain the true value, under no
#     effect and under a hazard ratio of 0.6, for every measure and both
#     variances. True values come from one trial of 20,000 clusters per
#     setting of frailty and design.
#
#   Rscript validation/inference.R [part: null | effect | permutation] [trials] [permutation trials] [seed]
#
# The part "permutation" runs only the re-randomisation test under no effect
# (its trials are the permutation trials), so that its column can be measured
# again without the Wald tests. Writes validation/inference-<part>.rds;
# validation/tables.R joins the parts.
source("tools/setup.R")
install_missing("Rcpp")
invisible(install_pelmora("."))
suppressPackageStartupMessages(library(Pelmora))

args <- commandArgs(trailingOnly = TRUE)
part <- if (length(args) >= 1) args[1] else "null"
n_trials <- if (length(args) >= 2) as.integer(args[2]) else 1500L
n_perm_trials <- if (length(args) >= 3) as.integer(args[3]) else 500L
seed <- if (length(args) >= 4) as.integer(args[4]) else 20261216L
hazard_ratio <- if (part == "effect") 0.6 else 1

measures <- c("p_win", "p_loss", "p_tie", "win_ratio", "net_benefit", "win_odds")
tested <- c("win_ratio", "net_benefit", "win_odds")
stratum_rate <- c(0.5, 0.8, 1.25, 2)

# One trial; stratified: the clusters of each stratum randomised within it,
# 1:1 as far as possible, each stratum with its own event rates.
simulate_design <- function(n_clusters, frailty_sd, strata) {
  if (strata == 1) {
    d <- simulate_crt(n_clusters = n_clusters, frailty_sd = frailty_sd,
                      hazard_ratio = hazard_ratio)
    d$stratum <- 1L
    return(d)
  }
  per <- rep(n_clusters %/% strata, strata) + (seq_len(strata) <= n_clusters %% strata)
  parts <- vector("list", strata)
  subjects <- 0
  clusters <- 0
  for (s in seq_len(strata)) {
    d <- simulate_crt(n_clusters = per[s], frailty_sd = frailty_sd, hazard_ratio = hazard_ratio,
                      fatal_rate = 0.1 * stratum_rate[s], event_rate = c(0.5, 0.25) * stratum_rate[s])
    d$subject <- d$subject + subjects
    d$cluster <- d$cluster + clusters
    subjects <- max(d$subject)
    clusters <- clusters + per[s]
    d$stratum <- s
    parts[[s]] <- d
  }
  do.call(rbind, parts)
}

tallies_of <- function(d, strata) {
  if (strata == 1) win_tallies(d) else Pelmora:::stratum_tallies(
    d, "stratum", "subject", "cluster", "arm", "time", "status", NULL, FALSE, NULL)
}

# True values: one very large trial per frailty and design.
truth_of <- function(frailty_sd, strata) {
  d <- simulate_design(20000, frailty_sd, strata)
  w <- suppressWarnings(Pelmora:::wins_from_tallies(tallies_of(d, strata)))
  out <- coef(w)
  if (hazard_ratio == 1) {
    # No effect: wins and losses are exchangeable, only the ties are estimated.
    out[c("p_win", "p_loss")] <- (1 - out[["p_tie"]]) / 2
    out[c("win_ratio", "net_benefit", "win_odds")] <- c(1, 0, 1)
  }
  out
}

permutation_supports_strata <- "strata" %in% names(formals(win_permutation_test))

set.seed(seed)
settings <- expand.grid(n_clusters = c(10, 20, 50), frailty_sd = c(0, 0.5, 1),
                        design = c("unstratified", "stratified"), stringsAsFactors = FALSE)
started <- Sys.time()
truths <- list()
rows <- lapply(seq_len(nrow(settings)), function(i) {
  st <- settings[i, ]
  strata <- if (st$design == "unstratified") 1 else if (st$n_clusters < 16) 2 else 4
  key <- paste(st$frailty_sd, strata)
  only_permutation <- part == "permutation"
  if (!only_permutation && is.null(truths[[key]]))
    truths[[key]] <<- truth_of(st$frailty_sd, strata)
  truth <- truths[[key]]
  trials <- if (only_permutation) n_perm_trials else n_trials
  one <- vapply(seq_len(trials), function(t) {
    d <- simulate_design(st$n_clusters, st$frailty_sd, strata)
    out <- if (only_permutation) rep(NA_real_, 18) else numeric(0)
    if (!only_permutation) tallies <- tallies_of(d, strata)
    for (variance in if (only_permutation) character() else c("clustered", "jackknife")) {
      est <- suppressWarnings(Pelmora:::wins_from_tallies(tallies, 0.95, variance))$estimates
      covered <- !is.na(est$lower) & est$lower <= truth[est$measure] & est$upper >= truth[est$measure]
      rejected <- !is.na(est$p_value[est$measure %in% tested]) &
        est$p_value[est$measure %in% tested] < 0.05
      out <- c(out, covered, rejected)
    }
    perm <- NA
    if (hazard_ratio == 1 && t <= n_perm_trials) {
      test <- if (strata > 1 && permutation_supports_strata) {
        win_permutation_test(d, strata = "stratum", n_perm = 999)
      } else {
        win_permutation_test(d, n_perm = 999)
      }
      perm <- test$p_value < 0.05
    }
    c(out, perm)
  }, numeric(19))
  cat(sprintf("%s, %d clusters, frailty %.1f: %.1f min\n", st$design, st$n_clusters,
              st$frailty_sd, as.numeric(difftime(Sys.time(), started, units = "mins"))))
  r <- rowMeans(one, na.rm = TRUE)
  names(r) <- c(paste0("cl_cover_", measures), paste0("cl_reject_", tested),
                paste0("jk_cover_", measures), paste0("jk_reject_", tested), "perm_reject")
  cbind(st, strata = strata, as.list(r))
})
tab <- do.call(rbind, rows)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))
saveRDS(list(table = tab, n_trials = n_trials, n_perm_trials = n_perm_trials, seed = seed,
             hazard_ratio = hazard_ratio, minutes = elapsed, truths = truths,
             stratified_permutation = permutation_supports_strata),
        file.path("validation", sprintf("inference-%s.rds", part)))
cat(sprintf("done in %.1f minutes\n", elapsed))
