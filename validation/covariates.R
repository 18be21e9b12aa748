# Size, coverage and efficiency of the covariate-adjusted win statistics
# (win_stats(covariates =)) in cluster-randomised trials, and a comparison
# with the randomisation-based adjustment of the winr package on
# individually randomised data. Trials come from a generator of this
# script's own (not simulate_crt()): lognormal cluster frailties on every
# hazard, cluster sizes from a gamma distribution with the given mean and
# coefficient of variation, recurrent non-fatal events and death (Weibull),
# staggered entry and one administrative close, times on a daily grid, and
# three baseline
# covariates:
#   x  subject level, prognostic: multiplies every hazard of its subject by
#      exp(0.7 x), x standard normal;
#   w  cluster level, correlated 0.8 with the cluster's log frailty;
#   v  subject level, useless: acts on nothing.
#
#   Rscript validation/covariates.R [trials] [effect trials] [seed] [workers]
#
# Under no effect, each trial is analysed unadjusted and adjusted for x; w;
# v; x and w; x, w and v (default bias-reduced variance): the share of
# two-sided 5% tests that reject, and the variance of the adjusted estimates
# relative to the unadjusted ones. Under a hazard ratio of 0.7 on every
# event, the share of 95% intervals that contain the unadjusted estimand,
# whose value comes from 40,000 independent subjects. winr is installed for
# the comparison only, into a library of this run's own (PELMORA_WINR_LIB
# names one to keep). Writes validation/covariates.md and
# validation/covariates.rds; with PELMORA_REUSE_SIMULATION=1 the trials of an
# earlier run's covariates.rds are summarised again and only the winr
# comparison is run anew.
source("tools/setup.R")
install_missing(c("Rcpp", "future", "future.apply"))
# PELMORA_INSTALLED may name a library that holds this very build already,
# saving the build on a busy machine.
installed <- Sys.getenv("PELMORA_INSTALLED")
if (nzchar(installed)) .libPaths(c(installed, .libPaths())) else invisible(install_pelmora("."))
suppressPackageStartupMessages(library(Pelmora))

# The four settings in order, each defaulting when not given.
given <- as.integer(commandArgs(trailingOnly = TRUE))
setting <- function(i, default) if (length(given) >= i) given[[i]] else default
n_trials <- setting(1, 1000L)
n_effect <- setting(2, 500L)
seed <- setting(3, 20261218L)
workers <- setting(4, 2L)
effect_hr <- 0.7
sets <- list(none = character(), x = "x", w = "w", v = "v", xw = c("x", "w"),
             xwv = c("x", "w", "v"))
measures <- c("win_ratio", "net_benefit")

# One trial of `m` clusters per arm in each of `strata` strata (the first m
# of each stratum treated); the strata differ in their baseline hazards,
# exp(0.5 (s - mean s)) times the common one.
generate_trial <- function(m, mean_size = 10, cv = 0, hr = 1, frailty_sd = 0.8, strata = 1L) {
  n_clusters <- 2 * m * strata
  treated <- rep(rep(c(1L, 0L), each = m), strata)
  stratum <- rep(seq_len(strata), each = 2 * m)
  size <- if (cv == 0) rep(mean_size, n_clusters) else
    pmax(2, round(rgamma(n_clusters, shape = 1 / cv^2, scale = mean_size * cv^2)))
  z <- rnorm(n_clusters)
  w <- 0.8 * z + 0.6 * rnorm(n_clusters)
  cl <- rep(seq_len(n_clusters), size)
  n <- length(cl)
  x <- rnorm(n)
  v <- rnorm(n)
  rate <- exp(frailty_sd * z[cl] + 0.7 * x + 0.5 * (stratum[cl] - (strata + 1) / 2)) *
    ifelse(treated[cl] == 1L, hr, 1)
  # Entry staggered over two years and the study closed at three: each
  # subject followed from entry to the close. Death from a Weibull hazard
  # rising with time (shape 1.3, scaled by the subject's rate).
  closed_at <- 3 - runif(n, 0, 2)
  death <- stats::rweibull(n, shape = 1.3, scale = (0.15 * rate)^(-1 / 1.3))
  exposure <- pmin(death, closed_at)
  dies <- death < closed_at
  on_day <- function(t) ceiling(t * 365) / 365
  end <- on_day(exposure)
  count <- rpois(n, 0.8 * rate * exposure)
  who <- rep(seq_len(n), count)
  records <- rbind(
    data.frame(subject = who, time = pmin(on_day(runif(length(who)) * exposure[who]), end[who]),
               status = rep(1L, length(who))),
    data.frame(subject = seq_len(n), time = end, status = ifelse(dies, 2L, 0L)))
  records$cluster <- cl[records$subject]
  records$arm <- treated[records$cluster]
  records$stratum <- stratum[records$cluster]
  records$x <- x[records$subject]
  records$w <- w[records$cluster]
  records$v <- v[records$subject]
  records
}

# Each covariate set's win ratio and net benefit: estimate and standard
# error on the analysis scale, interval and p-value (one row per set and
# measure), all from one set of tallies per stratum and their cluster sums,
# through the functions win_stats() itself calls (the tests show
# win_stats() gives the same to the last bit), so that each set costs only
# its adjustment.
analyse <- function(d) {
  cov <- Pelmora:::read_covariates(d, c("x", "w", "v"), "subject")
  strata <- lapply(split(d, d$stratum), function(ds) {
    tallies <- suppressWarnings(win_tallies(ds, fatal = 2))
    all_x <- Pelmora:::covariate_cluster_sums(tallies, cov)
    colnames(all_x) <- cov$terms
    list(part = Pelmora:::cluster_sums(tallies), x = all_x)
  })
  parts <- lapply(strata, `[[`, "part")
  pooled <- Pelmora:::pool_strata(parts)
  centre <- Pelmora:::analysis_centre(pooled)
  out <- lapply(names(sets), function(s) {
    if (length(sets[[s]])) {
      with_x <- Map(function(part, st) {
        part$x <- st$x[, sets[[s]], drop = FALSE]
        part
      }, parts, strata)
      adj <- Pelmora:::adjust_measures(with_x, pooled, "bias_reduced")
      f <- adj$centre
      v <- adj$variances
      df <- adj$df
    } else {
      mv <- Pelmora:::measure_variances(parts, pooled, "bias_reduced")
      f <- centre
      v <- mv$variances
      df <- mv$df
    }
    rows <- match(measures, Pelmora:::measure_names)
    se <- sqrt(v[rows])
    half <- qt(0.975, df[rows]) * se
    cbind(centre = f[rows], se = se,
          lower = c(exp(f[rows[1]] - half[1]), tanh(f[rows[2]] - half[2])),
          upper = c(exp(f[rows[1]] + half[1]), tanh(f[rows[2]] + half[2])),
          p = 2 * pt(-abs(f[rows] / se), df[rows]))
  })
  do.call(rbind, out)
}

# Unstratified designs of 6-30 clusters per arm, then designs of 2 and 4
# strata with 3 and 5 clusters per arm in each, unequal sizes.
cells <- rbind(
  cbind(strata = 1L, expand.grid(m = c(6L, 10L, 15L, 30L), mean_size = c(10, 50),
                                 cv = c(0, 0.6))),
  cbind(strata = rep(c(2L, 4L), each = 4),
        expand.grid(m = c(3L, 5L), mean_size = c(10, 50), cv = 0.6)[c(1:4, 1:4), ]))
rownames(cells) <- NULL
# Coverage of the one estimand is measured without strata, whose baseline
# hazards would change it.
effect_cells <- cells$cv == 0.6 & cells$strata == 1L

truth <- function() {
  set.seed(seed)
  big <- generate_trial(20000L, 1, 0, effect_hr)
  t <- win_tallies(big, fatal = 2)
  p <- c(t$W, t$L) / (t$n1 * t$n0)
  c(win_ratio = p[1] / p[2], net_benefit = p[1] - p[2])
}

started <- Sys.time()
rds <- file.path("validation", "covariates.rds")
reuse <- Sys.getenv("PELMORA_REUSE_SIMULATION") == "1" && file.exists(rds)
if (reuse) {
  earlier <- readRDS(rds)
  table <- earlier$table
  true_values <- earlier$true_values
  n_trials <- earlier$n_trials
  n_effect <- earlier$n_effect
  seed <- earlier$seed
  simulation_minutes <- earlier$simulation_minutes
} else {
library(future.apply)
future::plan(future::multisession, workers = workers)
true_values <- truth()
row_of <- function(set, measure) (match(set, names(sets)) - 1) * 2 + match(measure, measures)
rows <- list()
for (i in seq_len(nrow(cells))) {
  cell <- cells[i, ]
  run <- function(hr, n) future_lapply(seq_len(n), function(k)
    analyse(generate_trial(cell$m, cell$mean_size, cell$cv, hr, strata = cell$strata)),
    future.seed = seed + i + if (hr == 1) 0L else 1000L, future.packages = "Pelmora")
  null <- simplify2array(run(1, n_trials))
  row <- cell
  for (s in names(sets)) for (k in measures) {
    j <- row_of(s, k)
    p <- null[j, "p", ]
    row[[paste("size", s, k, sep = ".")]] <- mean(p < 0.05, na.rm = TRUE)
    row[[paste("undefined", s, k, sep = ".")]] <- sum(is.na(p))
    if (s != "none") {
      j0 <- row_of("none", k)
      row[[paste("empirical", s, k, sep = ".")]] <- stats::var(null[j, "centre", ], na.rm = TRUE) /
        stats::var(null[j0, "centre", ], na.rm = TRUE)
      row[[paste("estimated", s, k, sep = ".")]] <- mean(null[j, "se", ]^2, na.rm = TRUE) /
        mean(null[j0, "se", ]^2, na.rm = TRUE)
    }
  }
  if (effect_cells[i]) {
    effect <- simplify2array(run(effect_hr, n_effect))
    for (s in names(sets)) for (k in measures) {
      j <- row_of(s, k)
      row[[paste("cover", s, k, sep = ".")]] <- mean(effect[j, "lower", ] <= true_values[[k]] &
                                                       true_values[[k]] <= effect[j, "upper", ],
                                                     na.rm = TRUE)
      row[[paste("bias", s, k, sep = ".")]] <- mean(effect[j, "centre", ], na.rm = TRUE) -
        if (k == "net_benefit") atanh(true_values[[k]]) else log(true_values[[k]])
    }
  }
  rows[[i]] <- row
  cat(sprintf("cell %d of %d done, %.1f minutes\n", i, nrow(cells),
              as.numeric(difftime(Sys.time(), started, units = "mins"))))
}
future::plan(future::sequential)
table <- do.call(rbind, lapply(rows, function(r) {
  r <- as.data.frame(r)
  missing <- setdiff(names(rows[[which(effect_cells)[1]]]), names(r))
  r[missing] <- NA_real_
  r
}))
simulation_minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))
saveRDS(list(table = table, true_values = true_values, n_trials = n_trials,
             n_effect = n_effect, seed = seed, simulation_minutes = simulation_minutes), rds)
}

# ---- winr on individually randomised data -----------------------------------

# One row per subject: an ordinal outcome of five levels (higher better) from
# a latent logistic variable shifted by the arm and two covariates. For
# Pelmora each subject is its own cluster with one censoring record, and
# the outcome is its score tier: every pair is decided by the outcome alone,
# as winr decides it.
ordinal_trial <- function(n) {
  arm <- rep(0:1, length.out = n)
  x <- round(rnorm(n), 2)
  sex <- rbinom(n, 1, 0.5)
  latent <- 0.4 * arm + 0.9 * x + 0.6 * sex + rlogis(n)
  y <- as.integer(cut(latent, c(-Inf, -1.5, -0.3, 0.6, 1.8, Inf)))
  data.frame(id = seq_len(n), arm = arm, x = x, sex = sex, y = y, cluster = seq_len(n),
             time = 1, status = 0L)
}

compare <- tryCatch({
winr_lib <- Sys.getenv("PELMORA_WINR_LIB", file.path(tempdir(), "winr-lib"))
dir.create(winr_lib, showWarnings = FALSE, recursive = TRUE)
if (!requireNamespace("winr", lib.loc = c(winr_lib, .libPaths()), quietly = TRUE))
  utils::install.packages("winr", lib = winr_lib, quiet = TRUE)
.libPaths(c(winr_lib, .libPaths()))
set.seed(seed)
compare <- do.call(rbind, lapply(c(100, 200, 400, 1000), function(n) {
  d <- ordinal_trial(n)
  ours <- suppressWarnings(win_stats(d, subject = "id", fatal = 1, score = "y",
                                     variance = "clustered", covariates = c("x", "sex")))
  theirs <- winr::adj_winratio(d, pid = "id", outcome = "y", covars = c("x", "sex"),
                               arm = "arm", method = "small")
  theirs_odds <- winr::adj_winodds(d, pid = "id", outcome = "y", covars = c("x", "sex"),
                                   arm = "arm", method = "small")
  a <- ours$adjusted$estimates
  data.frame(n = n,
             unadjusted_log_wr = log(ours$estimates$estimate[4]),
             pelmora_log_wr = log(a$estimate[4]), winr_log_wr = theirs$logWR[1],
             pelmora_se_wr = a$se[4], winr_se_wr = theirs$SE_logWR[1],
             pelmora_log_wo = log(a$estimate[6]), winr_log_wo = theirs_odds[[1]][1],
             pelmora_se_wo = a$se[6], winr_se_wo = theirs_odds[[2]][1])
}))
}, error = function(e) {
  message("winr comparison failed: ", conditionMessage(e))
  NULL
})
minutes <- simulation_minutes
saveRDS(list(table = table, compare = compare, true_values = true_values, n_trials = n_trials,
             n_effect = n_effect, seed = seed, simulation_minutes = simulation_minutes), rds)

# ---- Tables ----
pct <- function(x) ifelse(is.na(x), "-", sprintf("%.1f", 100 * x))
flag <- function(x, low, high) ifelse(!is.na(x) & (x < low | x > high),
                                      paste0("**", pct(x), "**"), pct(x))
cell_text <- function(t) sprintf("| %d | %d | %g | %.1f", t$strata, t$m, t$mean_size, t$cv)
cols <- function(t, prefix, set_names, f) {
  out <- lapply(set_names, function(s) vapply(measures, function(k)
    f(t[[paste(prefix, s, k, sep = ".")]]), character(nrow(t))))
  apply(do.call(cbind, out), 1, paste, collapse = " | ")
}
size_sets <- c("none", "x", "xw", "xwv")
mc_size <- 100 * sqrt(0.05 * 0.95 / n_trials)
mc_cover <- 100 * sqrt(0.05 * 0.95 / n_effect)
size_table <- c(
  "| strata | clusters per arm (per stratum) | mean size | CV of size | WR | NB | WR | NB | WR | NB | WR | NB |",
  "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  paste(cell_text(table), "|", cols(table, "size", size_sets,
                                    function(x) flag(x, 0, 0.065)), "|"))
ratio <- function(x) ifelse(is.na(x), "-", sprintf("%.3f", x))
ratio_table <- c(
  "| strata | clusters per arm (per stratum) | mean size | CV of size | x: empirical | x: estimated | w: empirical | w: estimated | v: empirical | v: estimated |",
  "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  paste(cell_text(table), "|", vapply(seq_len(nrow(table)), function(i)
    paste(vapply(c("x", "w", "v"), function(s) paste(
      ratio(table[[paste("empirical", s, "net_benefit", sep = ".")]][i]),
      ratio(table[[paste("estimated", s, "net_benefit", sep = ".")]][i]), sep = " | "), ""),
      collapse = " | "), ""), "|"))
eff <- table[effect_cells, ]
cover_table <- c(
  "| strata | clusters per arm (per stratum) | mean size | CV of size | WR | NB | WR | NB | WR | NB | WR | NB | WR | NB | WR | NB |",
  "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  paste(cell_text(eff), "|", cols(eff, "cover", names(sets),
                                  function(x) flag(x, 0.935, 0.965)), "|"))
num <- function(x, d = 4) formatC(x, digits = d, format = "f")
compare_table <- if (is.null(compare)) "winr could not be installed or run here: no comparison." else c(
  "| subjects | log WR unadjusted | log WR adjusted: Pelmora | winr | SE: Pelmora | winr | log WO adjusted: Pelmora | winr | SE: Pelmora | winr |",
  "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  with(compare, paste("|", n, "|", num(unadjusted_log_wr), "|", num(pelmora_log_wr), "|",
                      num(winr_log_wr), "|", num(pelmora_se_wr), "|", num(winr_se_wr), "|",
                      num(pelmora_log_wo), "|", num(winr_log_wo), "|", num(pelmora_se_wo), "|",
                      num(winr_se_wo), "|")))
size_range <- function(s) {
  x <- unlist(table[paste("size", s, measures, sep = ".")])
  sprintf("%.1f-%.1f%%", 100 * min(x, na.rm = TRUE), 100 * max(x, na.rm = TRUE))
}
lines <- c(
  "# Covariate-adjusted win statistics: size, coverage, efficiency",
  "",
  sprintf(paste("Made by `Rscript validation/covariates.R %d %d %d %d` in %.0f minutes. Trials",
                "come from the script's own generator (not `simulate_crt()`): lognormal cluster",
                "frailties (SD 0.8 on the log scale) on every hazard, strata (where there are",
                "any) with baseline hazards apart by a factor exp(0.5) from one to the next,",
                "cluster sizes from a gamma",
                "distribution (CV 0: all equal), recurrent non-fatal events and death (Weibull),",
                "staggered entry and one administrative close, times on a daily grid; covariates x (subject level,",
                "hazards times exp(0.7 x)), w (cluster level, correlation 0.8 with the log",
                "frailty) and v (subject level, acting on nothing). Default bias-reduced",
                "variance throughout; the win odds' test is the net benefit's."),
          n_trials, n_effect, seed, workers, minutes),
  "",
  sprintf(paste("**Size**: share (%%) of two-sided 5%% tests that reject under no effect, %d",
                "trials a row (Monte Carlo SE %.1f points): unadjusted, then adjusted for x;",
                "x and w; x, w and v. Bold: above 6.5%%."), n_trials, mc_size),
  "",
  size_table,
  "",
  sprintf(paste("Ranges over all rows: unadjusted %s; adjusted for x %s; w %s; v %s; x and w",
                "%s; x, w and v %s."), size_range("none"), size_range("x"), size_range("w"),
          size_range("v"), size_range("xw"), size_range("xwv")),
  "",
  paste("**Variance ratio** of the net benefit (atanh scale), adjusted / unadjusted, under no",
        "effect: empirical (variance of the adjusted estimates over that of the unadjusted",
        "ones, same trials) and estimated (mean squared standard errors), for the",
        "prognostic subject-level x, the prognostic cluster-level w and the useless v."),
  "",
  ratio_table,
  "",
  sprintf(paste("**Coverage** of the unadjusted estimand (win ratio %.4f, net benefit %.4f,",
                "from 40,000 independent subjects) by 95%% intervals under a hazard ratio of",
                "%g, %d trials a row (Monte Carlo SE %.1f points): unadjusted, then adjusted",
                "for x; w; v; x and w; x, w and v. Bold: outside 93.5-96.5%%."),
          true_values[["win_ratio"]], true_values[["net_benefit"]], effect_hr, n_effect,
          mc_cover),
  "",
  cover_table,
  "",
  paste("**winr** (randomisation-based covariance adjustment for individually randomised",
        "trials, `adj_winratio()` and `adj_winodds()`, method \"small\") against",
        "`win_stats(covariates = c(\"x\", \"sex\"), variance = \"clustered\")` with each",
        "subject its own cluster, on one ordinal outcome of five levels decided by the score",
        "tier, adjusted for a continuous and a binary covariate:"),
  "",
  compare_table)
writeLines(lines, file.path("validation", "covariates.md"))
writeLines(lines)
