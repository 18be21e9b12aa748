# Size and coverage of the Wald inference of win_stats() in the designs
# cluster trials run: few clusters, unequal cluster sizes, strata. Trials come
# from a generator of this script's own (not simulate_crt()): gamma or
# lognormal cluster frailties acting on every hazard, cluster sizes from a
# gamma distribution with the given mean and coefficient of variation,
# recurrent non-fatal events of two levels, death, staggered administrative
# censoring, and every time rounded up to a whole day, so that ties occur.
#
#   Rscript validation/inference.R [trials] [effect trials] [seed] [workers]
#
# For each cell, under no effect, the share of two-sided 5% tests that
# reject (win ratio, net benefit, win odds) with the default variance
# ("bias_reduced"), the former default ("clustered") and the jackknife; and,
# under a hazard ratio of 0.7 on every event, the share of 95% intervals that
# contain the true value, whose truth comes from 40,000 independent subjects
# per design (1.6e9 pairs). Writes validation/inference.rds and
# validation/inference.md. Trials run on `workers` processes (future).
source(file.path("validation", "setup.R"))
start_validation()
list2env(script_arguments(list(n_trials = 2000L, n_effect = 1000L, seed = 20261217L,
                               workers = 2L)), globalenv())
effect_hr <- 0.7
variances <- c("bias_reduced", "clustered", "jackknife")
tested <- c("win_ratio", "net_benefit", "win_odds")

# One trial: `m` clusters per arm in each of `strata` strata (the first m of
# each stratum treated), each stratum with its own event rates.
generate_trial <- function(m, strata = 1, mean_size = 10, cv = 0, frailty = "gamma",
                           frailty_sd = 1, hr = 1) {
  stratum_rate <- c(0.6, 1, 1.4, 2)
  n_clusters <- 2 * m * strata
  stratum <- rep(seq_len(strata), each = 2 * m)
  treated <- rep(rep(c(1L, 0L), each = m), strata)
  size <- if (cv == 0) rep(mean_size, n_clusters) else
    pmax(2, round(rgamma(n_clusters, shape = 1 / cv^2, scale = mean_size * cv^2)))
  z <- if (frailty == "gamma") {
    rgamma(n_clusters, shape = 1 / frailty_sd^2, scale = frailty_sd^2)
  } else {
    s2 <- log(1 + frailty_sd^2)
    exp(rnorm(n_clusters, -s2 / 2, sqrt(s2)))
  }
  cl <- rep(seq_len(n_clusters), size)
  n <- length(cl)
  rate <- z[cl] * stratum_rate[stratum[cl]] * ifelse(treated[cl] == 1L, hr, 1)
  follow_up <- runif(n, 1, 3)
  death <- rexp(n, 0.15 * rate)
  on_day <- function(t) ceiling(t * 365) / 365
  dies <- death <= follow_up
  exposure <- pmin(death, follow_up)
  end <- on_day(exposure)
  # Recurrent events of each level: Poisson counts over the exposure, their
  # times uniform over it.
  events <- lapply(1:2, function(level) {
    count <- rpois(n, c(0.8, 0.4)[level] * rate * exposure)
    who <- rep(seq_len(n), count)
    data.frame(subject = who, time = pmin(on_day(runif(length(who)) * exposure[who]), end[who]),
               status = rep(level, length(who)))
  })
  records <- rbind(events[[1]], events[[2]],
                   data.frame(subject = seq_len(n), time = end, status = ifelse(dies, 3L, 0L)))
  records$cluster <- cl[records$subject]
  records$arm <- treated[records$cluster]
  records$stratum <- stratum[records$cluster]
  records
}

cells <- rbind(
  expand.grid(strata = 1L, m = c(6L, 8L, 10L, 15L, 30L), mean_size = c(10, 50), cv = c(0, 0.6),
              frailty = c("gamma", "lognormal"), frailty_sd = 1, stringsAsFactors = FALSE),
  expand.grid(strata = c(2L, 4L), m = c(3L, 5L), mean_size = c(10, 50), cv = c(0, 0.6),
              frailty = c("gamma", "lognormal"), frailty_sd = 1, stringsAsFactors = FALSE))

# True pooled proportions under the effect: every subject its own cluster
# (independent frailties), each stratum weighted equally as the design does
# in expectation.
truth <- function(cell) {
  set.seed(seed)
  big <- generate_trial(20000L %/% cell$strata, cell$strata, 1, 0, cell$frailty,
                        cell$frailty_sd, effect_hr)
  p <- sapply(split(big, big$stratum), function(d) {
    t <- win_tallies(d, fatal = 3)
    c(t$W, t$L, t$T) / (t$n1 * t$n0)
  })
  p <- rowMeans(p)
  c(p_win = p[1], p_loss = p[2], p_tie = p[3], win_ratio = p[1] / p[2],
    net_benefit = p[1] - p[2], win_odds = (p[1] + p[3] / 2) / (p[2] + p[3] / 2))
}

# The estimates of one trial by each variance, from one set of tallies.
analyse <- function(d, cell) {
  ws <- suppressWarnings(win_stats(d, fatal = 3, strata = if (cell$strata > 1) "stratum",
                                   variance = variances[1]))
  out <- list(ws$estimates)
  for (v in variances[-1])
    out[[v]] <- suppressWarnings(Pelmora:::wins_from_tallies(ws$tallies, ws$conf_level, v))$estimates
  names(out) <- variances
  out
}

truth_cache <- list()
library(future.apply)
future::plan(future::multisession, workers = workers)
started <- Sys.time()
# Finished cells are kept as the run goes, so that a run stopped part way
# resumes where it stopped (each cell's trials depend only on the seed and
# the cell's position, so the rows are the same either way).
partial <- file.path("validation", "inference-partial.rds")
settings <- list(n_trials = n_trials, n_effect = n_effect, seed = seed)
rows <- list()
if (file.exists(partial)) {
  kept <- readRDS(partial)
  if (identical(kept$settings, settings)) rows <- kept$rows
}
for (i in seq_len(nrow(cells))) {
  if (i <= length(rows) && !is.null(rows[[i]])) next
  cell <- cells[i, ]
  key <- paste(cell$strata, cell$frailty, cell$frailty_sd)
  if (is.null(truth_cache[[key]])) truth_cache[[key]] <- truth(cell)
  true_values <- truth_cache[[key]]
  run <- function(hr, n = n_trials) future_lapply(seq_len(n), function(k) {
    analyse(generate_trial(cell$m, cell$strata, cell$mean_size, cell$cv, cell$frailty,
                           cell$frailty_sd, hr), cell)
  }, future.seed = seed + i, future.packages = "Pelmora")
  null <- run(1)
  effect <- run(effect_hr, n_effect)
  row <- cell
  for (v in variances) {
    p <- sapply(null, function(r) r[[v]]$p_value[match(tested, r[[v]]$measure)])
    for (k in seq_along(tested)) row[[paste("size", v, tested[k], sep = ".")]] <- mean(p[k, ] < 0.05, na.rm = TRUE)
    covered <- sapply(effect, function(r) {
      e <- r[[v]]
      e$lower <= true_values[e$measure] & true_values[e$measure] <= e$upper
    })
    for (k in seq_len(nrow(covered))) row[[paste("cover", v, names(true_values)[k], sep = ".")]] <- mean(covered[k, ], na.rm = TRUE)
  }
  rows[[i]] <- row
  saveRDS(list(settings = settings, rows = rows), partial)
  cat(sprintf("cell %d of %d done, %.1f minutes\n", i, nrow(cells),
              as.numeric(difftime(Sys.time(), started, units = "mins"))))
}
minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))
table <- do.call(rbind, rows)
unlink(partial)
saveRDS(list(table = table, n_trials = n_trials, n_effect = n_effect, seed = seed,
             minutes = minutes, effect_hr = effect_hr), file.path("validation", "inference.rds"))

# ---- Tables ----
pct <- function(x) ifelse(is.na(x), "-", sprintf("%.1f", 100 * x))
flag <- function(x, low, high) ifelse(!is.na(x) & (x < low | x > high), paste0("**", pct(x), "**"), pct(x))
design <- function(t) ifelse(t$strata == 1, "unstratified", sprintf("%d strata", t$strata))
cell_text <- function(t) sprintf("| %s | %d | %g | %.1f | %s", design(t), t$m, t$mean_size, t$cv, t$frailty)
size_cols <- function(t, v) vapply(tested, function(k) flag(t[[paste("size", v, k, sep = ".")]], 0, 0.065), character(nrow(t)))
jack_max <- apply(sapply(tested, function(k) table[[paste("size.jackknife", k, sep = ".")]]), 1, max)
mc_size <- 100 * sqrt(0.05 * 0.95 / n_trials)
mc_cover <- 100 * sqrt(0.05 * 0.95 / n_effect)
size_table <- c(
  "| design | clusters per arm (per stratum) | mean size | CV of size | frailty | WR | NB | WO | WR | NB | WO | jackknife, largest |",
  "|---|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|",
  paste(cell_text(table), "|", apply(size_cols(table, "bias_reduced"), 1, paste, collapse = " | "), "|",
        apply(size_cols(table, "clustered"), 1, paste, collapse = " | "), "|", flag(jack_max, 0, 0.065), "|"))
cover_cols <- function(t, v, measures) vapply(measures, function(k)
  flag(t[[paste("cover", v, k, sep = ".")]], 0.935, 0.965), character(nrow(t)))
all_measures <- c("p_win", "p_loss", "p_tie", tested)
cover_table <- c(
  "| design | clusters per arm (per stratum) | mean size | CV of size | frailty | win | loss | tie | WR | NB | WO | WR | NB | WO |",
  "|---|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  paste(cell_text(table), "|", apply(cover_cols(table, "bias_reduced", all_measures), 1, paste, collapse = " | "), "|",
        apply(cover_cols(table, "clustered", tested), 1, paste, collapse = " | "), "|"))
range_of <- function(prefix, v, k = tested) {
  x <- unlist(table[paste(prefix, v, k, sep = ".")])
  sprintf("%.1f-%.1f%%", 100 * min(x, na.rm = TRUE), 100 * max(x, na.rm = TRUE))
}
lines <- c(
  "# Size and coverage of the Wald inference",
  "",
  sprintf(paste("Made by `Rscript validation/inference.R %d %d %d %d` in %.0f minutes. Trials come from",
                "the script's own generator (not `simulate_crt()`): gamma or lognormal cluster",
                "frailties of SD %g on every hazard, cluster sizes from a gamma distribution",
                "(CV 0: all equal), two levels of recurrent non-fatal events and death, staggered",
                "administrative censoring, times on a daily grid. Stratified designs randomise",
                "the clusters within each stratum, whose event rates differ."),
          n_trials, n_effect, seed, workers, minutes, unique(table$frailty_sd)),
  "",
  sprintf(paste("**Size**: share (%%) of two-sided tests at the 5%% level that reject under no",
                "effect, %d trials a row (Monte Carlo SE %.1f points). Bias-reduced (the",
                "default) first, then the clustered variance with t on all clusters less",
                "two per stratum (the former default), then the largest of the three",
                "jackknife tests. Bold: above 6.5%%."), n_trials, mc_size),
  "",
  size_table,
  "",
  sprintf(paste("**Coverage**: share (%%) of 95%% intervals that contain the true value under a",
                "hazard ratio of %g on every event, %d trials a row (Monte Carlo SE %.1f",
                "points); true values from 40,000 independent subjects a design, strata",
                "weighted equally. Bias-reduced (all six measures), then the clustered",
                "variance (the tested three). Bold: outside 93.5-96.5%%."),
          effect_hr, n_effect, mc_cover),
  "",
  cover_table,
  "",
  sprintf(paste("Ranges over all rows: size of the bias-reduced tests %s (clustered %s,",
                "jackknife %s); coverage of the bias-reduced intervals of the tested",
                "measures %s (clustered %s)."),
          range_of("size", "bias_reduced"), range_of("size", "clustered"),
          range_of("size", "jackknife"), range_of("cover", "bias_reduced"),
          range_of("cover", "clustered")))
writeLines(lines, file.path("validation", "inference.md"))
writeLines(lines)
