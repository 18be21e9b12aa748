# Simulation-based power of the win-statistics tests for a grid of
# cluster-randomised designs. Each simulated trial goes from its records
# (already coded 1..n and 1..m) straight to the library and to per-cluster
# sums, without the checks meant for user data. Replicates run through
# future.apply in fixed chunks, each chunk with its own parallel-safe
# random-number stream, so the user's future::plan() decides where they run
# and a seed gives the same numbers under any plan and number of workers.

win_power <- function(clusters_per_arm = c(10, 20, 30), cluster_size = NULL,
                      mean_size = NULL, size_cv = 0, strata = 1, model = list(),
                      generate = NULL, fatal = NULL, n_sim = 1000, alpha = 0.05,
                      tests = c("bias_reduced", "clustered", "jackknife", "rerandomisation"),
                      n_perm = 199, seed = NULL, chunk_size = 50, covariates = NULL) {
  designs <- power_designs(clusters_per_arm, cluster_size, mean_size, size_cv, strata)
  check_whole(n_sim, "n_sim", lowest = 1)
  check_whole(chunk_size, "chunk_size", lowest = 1)
  check_whole(n_perm, "n_perm", lowest = 1)
  check_level(alpha, "alpha")
  tests <- check_choices(tests, "tests", c(variance_choices, "rerandomisation"))
  # Covariates named among the columns of `generate`'s trials add the
  # adjusted Wald test (bias-reduced variance) to the tests.
  if (!is.null(covariates)) {
    covariates <- check_strings(covariates, "covariates")
    if (is.null(generate))
      stop("`covariates` names columns of the trials that `generate` returns: give `generate`.",
           call. = FALSE)
    tests <- c(tests, "adjusted")
  }
  check_seed(seed)
  check_number(fatal, "fatal", lower = 1, whole = TRUE, null_ok = TRUE)
  if ("rerandomisation" %in% tests)
    check_rerandomisation_size(2 * max(designs$clusters_per_arm), n_perm)

  if (is.null(generate)) {
    check_named_list(model, "model", c("hazard_ratio", "frailty_sd", "rank_icc", "fatal_rate",
                                       "event_rate", "follow_up", "dropout_rate",
                                       "max_records"),
                     "simulate_crt() model arguments")
    # Checked (and the frailty settled from a rank ICC) once, for every design.
    base <- do.call(crt_model, c(list(n_clusters = 2, frailty_given = !is.null(model$frailty_sd)),
                                 model))
    base$rank_icc <- NULL
  } else {
    check_function(generate, "generate")
    check_not_both(c("`model`" = length(model) > 0, "`generate`" = TRUE))
    base <- NULL
  }

  chunks <- ceiling(n_sim / chunk_size)
  tasks <- lapply(seq_len(nrow(designs) * chunks), function(i) {
    d <- (i - 1L) %/% chunks + 1L
    k <- (i - 1L) %% chunks + 1L
    list(design = d, reps = min(chunk_size, n_sim - (k - 1) * chunk_size))
  })
  settings <- list(tests = tests, n_perm = n_perm, fatal = fatal, covariates = covariates)
  design_models <- lapply(seq_len(nrow(designs)), function(d)
    if (is.null(base)) NULL else design_model(base, designs[d, ]))
  design_lists <- lapply(seq_len(nrow(designs)), function(d) as.list(designs[d, ]))

  restore <- keep_random_state()
  on.exit(restore())
  progress <- progressr::progressor(steps = length(tasks))
  started <- proc.time()
  chunk_results <- future.apply::future_lapply(tasks, function(task) {
    out <- power_chunk(task$reps, design_models[[task$design]],
                       design_lists[[task$design]], generate, settings)
    progress()
    out
  }, future.seed = if (is.null(seed)) TRUE else as.integer(seed),
  future.packages = "Pelmora", future.globals = list(
    design_models = design_models, design_lists = design_lists, generate = generate,
    settings = settings, progress = progress, power_chunk = power_chunk))
  elapsed <- proc.time() - started

  per_design <- split(chunk_results, vapply(tasks, `[[`, numeric(1), "design"))
  draws <- lapply(per_design, function(x) do.call(cbind, x))
  summarise_power(designs, draws, tests, alpha, n_sim, seed, n_perm, model, generate,
                  elapsed)
}

# ---- The grid of designs ---------------------------------------------------------

power_designs <- function(clusters_per_arm, cluster_size, mean_size, size_cv, strata) {
  check_numbers(clusters_per_arm, "clusters_per_arm", lower = 1, whole = TRUE)
  check_numbers(strata, "strata", lower = 1, whole = TRUE)
  check_not_both(c("`cluster_size` (ranges)" = !is.null(cluster_size),
                   "`mean_size` (with `size_cv`)" = !is.null(mean_size)))
  if (is.null(mean_size)) {
    if (is.null(cluster_size)) cluster_size <- list(c(5, 15))
    if (is.numeric(cluster_size)) cluster_size <- list(cluster_size)
    if (!is.list(cluster_size))
      stop_argument("cluster_size", "a range c(smallest, largest) or a list of ranges",
                    cluster_size)
    sizes <- data.frame(size_low = vapply(cluster_size, function(r) r[1], numeric(1)),
                        size_high = vapply(cluster_size, function(r) r[2], numeric(1)),
                        mean_size = NA_real_, size_cv = NA_real_)
  } else {
    check_numbers(size_cv, "size_cv", lower = 0)
    grid <- expand.grid(size_cv = size_cv, mean_size = mean_size)
    sizes <- data.frame(size_low = NA_real_, size_high = NA_real_,
                        mean_size = grid$mean_size, size_cv = grid$size_cv)
  }
  idx <- expand.grid(c = seq_along(clusters_per_arm), s = seq_len(nrow(sizes)),
                     k = seq_along(strata))
  designs <- data.frame(clusters_per_arm = clusters_per_arm[idx$c], sizes[idx$s, ],
                        strata = strata[idx$k], row.names = NULL)
  bad <- which(designs$clusters_per_arm < designs$strata)
  if (length(bad))
    stop_argument("clusters_per_arm", sprintf(
      "at least `strata` in every design: each stratum needs a cluster in each arm (design %d has %s strata)",
      bad[1], format(designs$strata[bad[1]])), designs$clusters_per_arm[bad[1]])
  designs
}

# The checked model of one design (sizes and clusters checked as simulate_crt
# checks them).
design_model <- function(base, design) {
  args <- list(n_clusters = 2 * design$clusters_per_arm, strata = design$strata,
               hazard_ratio = base$hazard_ratio, frailty_sd = base$frailty_sd,
               fatal_rate = base$fatal_rate, event_rate = base$event_rate,
               follow_up = base$follow_up, dropout_rate = base$dropout_rate,
               max_records = base$max_records)
  if (is.na(design$mean_size)) {
    args$cluster_size <- c(design$size_low, design$size_high)
  } else {
    args$mean_size <- design$mean_size
    args$size_cv <- design$size_cv
  }
  do.call(crt_model, args)
}

# ---- One chunk of replicates --------------------------------------------------

# The statistics of `reps` trials, one column each (rows: draw_rows()).
power_chunk <- function(reps, model, design, generate, settings) {
  out <- matrix(NA_real_, length(draw_rows(settings$tests)), reps)
  for (r in seq_len(reps)) {
    trial <- if (is.null(generate)) draw_trial(model) else
      generated_trial(generate, design, settings$fatal, settings$covariates)
    out[, r] <- analyse_trial(trial, settings)
  }
  out
}

power_rows <- c("est_win_ratio", "est_net_benefit", "est_win_odds",
                "clustered_win_ratio", "clustered_net_benefit", "clustered_win_odds",
                "jackknife_win_ratio", "jackknife_net_benefit", "jackknife_win_odds",
                "rerandomisation_win_ratio", "rerandomisation_net_benefit",
                "rerandomisation_win_odds",
                "bias_reduced_win_ratio", "bias_reduced_net_benefit", "bias_reduced_win_odds")

# The rows of each trial's statistics: the adjusted tests' after the others,
# only when there are covariates.
draw_rows <- function(tests) {
  if ("adjusted" %in% tests) c(power_rows, paste("adjusted", tested_measures, sep = "_")) else
    power_rows
}

# A user's records, checked as any user data is, in the form draw_trial() gives.
generated_trial <- function(generate, design, fatal, covariates = NULL) {
  data <- generate(design)
  rec <- read_records(data, "subject", "cluster", "time", "status", fatal, arm = "arm")
  cov <- read_covariates(data, covariates, "subject")
  m <- max(rec$cluster)
  stratum <- rep.int(1L, m)
  if (design$strata > 1) {
    if (!"stratum" %in% names(data))
      stop("`generate` must return a `stratum` column when the design has strata.",
           call. = FALSE)
    st <- dense_codes(data$stratum)$code
    stratum[rec$cluster] <- st
    if (any(stratum[rec$cluster] != st))
      stop("the `stratum` column returned by `generate` must be constant within a cluster.",
           call. = FALSE)
  }
  list(subj = rec$subj, cluster = rec$cluster, trt = rec$trt, time = rec$time,
       status = rec$status, n = max(rec$subj),
       fatal = if (is.null(fatal)) max(rec$status) else as.integer(fatal),
       cluster_stratum = stratum,
       x = if (!is.null(cov)) cov$values[match(rec$subject_ids, cov$ids), , drop = FALSE])
}

# The three estimates and the p-values of the requested tests for one trial,
# each as win_stats() and win_permutation_test() would give it.
analyse_trial <- function(trial, settings) {
  rows <- draw_rows(settings$tests)
  res <- rep(NA_real_, length(rows))
  parts <- simulated_parts(trial)
  pooled <- pool_strata(parts)
  res[1:3] <- measure_estimates(pooled)[4:6]
  centre <- analysis_centre(pooled)
  for (variance in intersect(variance_choices, settings$tests)) {
    v <- measure_variances(parts, pooled, variance)
    res[match(paste(variance, tested_measures, sep = "_"), power_rows)] <-
      wald_tests(centre, v$variances, v$df)$p_value[4:6]
  }
  if ("rerandomisation" %in% settings$tests)
    res[10:12] <- rerandomisation_tests(trial, settings$n_perm)
  if ("adjusted" %in% settings$tests)
    res[match(paste("adjusted", tested_measures, sep = "_"), rows)] <-
      adjusted_trial_tests(trial, parts, pooled)
  res
}

# Each stratum's cluster sums (every pair within the stratum), straight from
# the per-cluster routine: a simulated trial's records are coded already, and
# a stratum's subjects and clusters are coded again 1..n and 1..m in order.
simulated_parts <- function(trial) {
  strata <- max(trial$cluster_stratum)
  lapply(seq_len(strata), function(s) {
    rec <- trial
    if (strata > 1L) {
      keep_cluster <- trial$cluster_stratum == s
      keep <- keep_cluster[trial$cluster]
      subj_code <- integer(trial$n)
      present <- unique(trial$subj[keep])
      subj_code[sort(present)] <- seq_along(present)
      cl_code <- cumsum(keep_cluster)
      rec <- list(subj = subj_code[trial$subj[keep]], cluster = cl_code[trial$cluster[keep]],
                  trt = trial$trt[keep], time = trial$time[keep], status = trial$status[keep],
                  n = length(present))
    }
    with_ties(.Call(C_tc_cluster_sums, rec$subj, rec$cluster, rec$trt, rec$time, rec$status,
                    as.integer(rec$n), as.integer(trial$fatal)))
  })
}

# Re-randomisation tests from one pooled call: the clusters' arms are dealt
# again n_perm times within strata, and every assignment is tallied and
# counted as win_permutation_test() tallies and counts it. Monte Carlo
# p-value (1 + number as far from no effect or farther) / (n_perm + 1); the
# win odds is a monotone function of the net benefit, so its test is the
# same.
rerandomisation_tests <- function(trial, n_perm) {
  values <- rerandomised_statistics(trial, rerandomised_arms(trial, n_perm))
  p_of <- function(statistic) {
    x <- values[[statistic]]
    if (is.na(x[1])) return(NA_real_)
    (1 + count_as_extreme(x[-1], x[1], statistic)) / (n_perm + 1)
  }
  p_nb <- p_of("net_benefit")
  c(p_of("win_ratio"), p_nb, p_nb)
}

# What the re-randomisation test of one simulated trial of m clusters holds at
# once: its draws, some 40 bytes per cluster and draw while they are dealt
# (keys, their order, the slots, the arms and their flags), and the pooled
# call's two m x m matrices. Every worker holds that much for each trial, so
# beyond 2 GB the study is refused before any trial is drawn.
check_rerandomisation_size <- function(m, n_perm) {
  bytes <- 40 * m * (n_perm + 1) + 16 * m^2
  if (bytes > 2^31)
    stop(sprintf(paste(
      "the re-randomisation test of a trial of %s clusters with `n_perm` = %s would hold",
      "%.1f GB at once in each worker: use fewer draws (`n_perm`) or fewer clusters, or leave",
      "\"rerandomisation\" out of `tests`."), format(m, big.mark = ","),
      format(n_perm, big.mark = ",", scientific = FALSE), bytes / 2^30), call. = FALSE)
}

# The observed arms of the clusters (0/1) and n_perm assignments drawn within
# strata, one column each, the observed first. The draws are made here
# rather than by the compiled routine, so that a seed gives the assignments
# it always gave: each column a random order of the clusters within strata,
# in which the observed arms of the clusters (grouped by stratum) are dealt
# out.
rerandomised_arms <- function(trial, n_perm) {
  stratum <- trial$cluster_stratum
  m <- length(stratum)
  arm <- trial$cluster_arm
  if (is.null(arm)) {
    arm <- integer(m)
    arm[trial$cluster] <- trial$trt
  }
  by_stratum <- order(stratum)
  key <- rep(seq_len(n_perm), each = m) * (max(stratum) + 1) + stratum[rep(by_stratum, n_perm)] +
    stats::runif(m * n_perm)
  slots <- matrix(rep(by_stratum, n_perm)[order(key)], m)
  z <- matrix(0L, m, n_perm + 1L)
  z[, 1L] <- arm
  z[cbind(as.vector(slots), rep(seq_len(n_perm) + 1L, each = m))] <- arm[by_stratum]
  z
}

# The win ratio and the net benefit of each assignment (a column of `z`),
# stratified as win_permutation_test() stratifies them, from one pooled call.
rerandomised_statistics <- function(trial, z) {
  out <- .Call(C_pooled_tallies, trial$subj, trial$cluster, trial$time, trial$status,
               as.integer(trial$n), as.integer(trial$fatal), FALSE, NULL, 0, 1L)
  stratum <- trial$cluster_stratum
  design <- rerandomisation_design(out, stratum, max(stratum), z[, 1L], threads = 1L)
  tallies <- tally_block(design, out$Tmat, "allocations", allocations = z, first = 0,
                         count = ncol(z))
  list(win_ratio = statistic_of(tallies, design, "win_ratio"),
       net_benefit = statistic_of(tallies, design, "net_benefit"))
}

# ---- Results ---------------------------------------------------------------------

summarise_power <- function(designs, draws, tests, alpha, n_sim, seed, n_perm, model,
                            generate, elapsed) {
  measures <- c("win_ratio", "net_benefit", "win_odds")
  rows <- list()
  estimates <- list()
  for (d in seq_len(nrow(designs))) {
    x <- draws[[d]]
    estimates[[d]] <- data.frame(designs[d, ], measure = measures,
                                 mean_estimate = rowMeans(x[1:3, , drop = FALSE], na.rm = TRUE),
                                 median_estimate = apply(x[1:3, , drop = FALSE], 1,
                                                         stats::median, na.rm = TRUE),
                                 row.names = NULL)
    for (test in tests) {
      for (j in seq_along(measures)) {
        p <- x[paste(test, measures[j], sep = "_") == draw_rows(tests), ]
        defined <- sum(!is.na(p))
        power <- sum(p < alpha, na.rm = TRUE) / n_sim
        rows[[length(rows) + 1L]] <- data.frame(
          designs[d, ], test = test, measure = measures[j], power = power,
          mcse = sqrt(power * (1 - power) / n_sim), undefined = n_sim - defined,
          n_sim = n_sim, row.names = NULL)
      }
    }
  }
  results <- do.call(rbind, rows)
  size_cols <- if (all(is.na(designs$mean_size))) c("size_low", "size_high") else
    c("mean_size", "size_cv")
  keep <- c("clusters_per_arm", size_cols, "strata", "test", "measure", "power", "mcse",
            "undefined", "n_sim")
  structure(list(results = results[, keep], estimates = do.call(rbind, estimates),
                 designs = designs, alpha = alpha, n_sim = n_sim, seed = seed,
                 n_perm = n_perm, tests = tests,
                 model = if (is.null(generate)) model else "user function",
                 seconds = unname(elapsed[["elapsed"]]), draws = draws),
            class = "pelmora_power")
}

test_labels <- c(bias_reduced = "Wald, bias-reduced variance",
                 adjusted = "Wald, bias-reduced variance, covariate-adjusted",
                 clustered = "Wald, clustered variance", jackknife = "Wald, jackknife variance",
                 rerandomisation = "Re-randomisation")

print.pelmora_power <- function(x, digits = 3, ...) {
  digits <- check_digits(digits)
  cat(sprintf("Simulated power at two-sided level %g: %d trials per design%s\n", x$alpha,
              x$n_sim, if (is.null(x$seed)) "" else sprintf(" (seed %s)", format(x$seed))))
  r <- x$results
  wide <- r[r$measure == r$measure[1] & r$test == r$test[1], setdiff(names(r),
            c("test", "measure", "power", "mcse", "undefined", "n_sim"))]
  for (test in x$tests) for (measure in c("win_ratio", "net_benefit", "win_odds")) {
    k <- r$test == test & r$measure == measure
    if (test == "rerandomisation" && measure == "win_odds") next
    name <- paste0(c(bias_reduced = "wald", clustered = "clus", jackknife = "jack",
                     rerandomisation = "rerand", adjusted = "adj")[[test]],
                   "_", c(win_ratio = "wr", net_benefit = "nb", win_odds = "wo")[[measure]])
    wide[[name]] <- formatC(r$power[k], digits = digits, format = "f")
  }
  print(wide, row.names = FALSE)
  cat(sprintf("Monte Carlo SE at most %.3f. Columns: test (wald = Wald, bias-reduced variance;\n",
              max(r$mcse)))
  cat("clus = Wald, clustered variance; jack = Wald, jackknife variance; rerand =\n",
      "re-randomisation", if ("adjusted" %in% x$tests)
        "; adj = Wald, bias-reduced variance, covariate-adjusted", ") and measure (wr, nb, wo); the\n",
      "re-randomisation test of the win odds is that of the net benefit.\n", sep = "")
  if (any(r$undefined > 0))
    cat(sprintf("Undefined p-values (counted as no rejection): %d in all.\n", sum(r$undefined)))
  invisible(x)
}

as.data.frame.pelmora_power <- function(x, row.names = NULL, optional = FALSE, ...) {
  result_table(x$results, row.names, optional)
}

plot.pelmora_power <- function(x, measure = "net_benefit", ...) {
  measure <- check_choice(measure, "measure", c("win_ratio", "net_benefit", "win_odds"))
  r <- x$results[x$results$measure == measure, ]
  setting <- interaction(r[, intersect(c("size_low", "size_high", "mean_size", "size_cv",
                                         "strata"), names(r))], drop = TRUE)
  curves <- interaction(r$test, setting, drop = TRUE)
  tests <- unique(r$test)
  settings <- levels(setting)
  args <- list(...)
  defaults <- list(x = range(r$clusters_per_arm), y = c(0, 1), type = "n",
                   xlab = "Clusters per arm", ylab = "Power",
                   main = sprintf("Power: %s", measure_labels[[measure]]))
  do.call(graphics::plot, utils::modifyList(defaults, args))
  graphics::abline(h = c(x$alpha, 0.8), lty = 3, col = "grey50")
  for (cv in levels(curves)) {
    k <- curves == cv
    o <- order(r$clusters_per_arm[k])
    col <- match(r$test[k][1], tests)
    lty <- match(as.character(setting[k][1]), settings)
    graphics::lines(r$clusters_per_arm[k][o], r$power[k][o], col = col, lty = lty, type = "b",
                    pch = 19, cex = 0.6)
    graphics::segments(r$clusters_per_arm[k][o], (r$power - 2 * r$mcse)[k][o],
                       r$clusters_per_arm[k][o], (r$power + 2 * r$mcse)[k][o], col = col)
  }
  legend_text <- test_labels[tests]
  if (length(settings) > 1) legend_text <- c(legend_text, paste("sizes/strata", settings))
  graphics::legend("bottomright", legend = legend_text,
                   col = c(seq_along(tests), rep(1, if (length(settings) > 1) length(settings) else 0)),
                   lty = c(rep(1, length(tests)), if (length(settings) > 1) seq_along(settings)),
                   bty = "n", cex = 0.8)
  invisible(x)
}
