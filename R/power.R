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
                      tests = c("clustered", "jackknife", "rerandomisation"),
                      n_perm = 199, seed = NULL, chunk_size = 50) {
  designs <- power_designs(clusters_per_arm, cluster_size, mean_size, size_cv, strata)
  check_whole(n_sim, "n_sim", lowest = 1)
  check_whole(chunk_size, "chunk_size", lowest = 1)
  check_whole(n_perm, "n_perm", lowest = 1)
  check_level(alpha, "alpha")
  if (!is.character(tests) || length(tests) < 1 ||
      !all(tests %in% c("clustered", "jackknife", "rerandomisation")))
    stop("`tests` must name some of \"clustered\", \"jackknife\", \"rerandomisation\".",
         call. = FALSE)
  tests <- unique(tests)
  if (!is.null(seed)) check_seed(seed)
  if (!is.null(fatal)) check_whole(fatal, "fatal", lowest = 1)

  if (is.null(generate)) {
    if (!is.list(model) || (length(model) && is.null(names(model))))
      stop("`model` must be a named list of simulate_crt() arguments.", call. = FALSE)
    allowed <- c("hazard_ratio", "frailty_sd", "rank_icc", "fatal_rate", "event_rate",
                 "follow_up", "dropout_rate", "max_records")
    unknown <- setdiff(names(model), allowed)
    if (length(unknown))
      stop(sprintf("`model` has '%s', which is not a model argument of simulate_crt() (%s).",
                   unknown[1], paste(allowed, collapse = ", ")), call. = FALSE)
    # Checked (and the frailty settled from a rank ICC) once, for every design.
    base <- do.call(crt_model, c(list(n_clusters = 2, frailty_given = !is.null(model$frailty_sd)),
                                 model))
    base$rank_icc <- NULL
  } else {
    if (!is.function(generate)) stop("`generate` must be a function.", call. = FALSE)
    if (length(model)) stop("give either `model` or `generate`, not both.", call. = FALSE)
    base <- NULL
  }

  chunks <- ceiling(n_sim / chunk_size)
  tasks <- lapply(seq_len(nrow(designs) * chunks), function(i) {
    d <- (i - 1L) %/% chunks + 1L
    k <- (i - 1L) %% chunks + 1L
    list(design = d, reps = min(chunk_size, n_sim - (k - 1) * chunk_size))
  })
  settings <- list(tests = tests, n_perm = n_perm, fatal = fatal)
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
  if (!is.numeric(clusters_per_arm) || length(clusters_per_arm) < 1 ||
      anyNA(clusters_per_arm) || any(!is.finite(clusters_per_arm)) ||
      any(clusters_per_arm != round(clusters_per_arm)) || any(clusters_per_arm < 1))
    stop("`clusters_per_arm` must hold whole numbers, 1 or more.", call. = FALSE)
  if (!is.numeric(strata) || anyNA(strata) || any(strata != round(strata)) || any(strata < 1))
    stop("`strata` must hold whole numbers, 1 or more.", call. = FALSE)
  if (!is.null(cluster_size) && !is.null(mean_size))
    stop("give either `cluster_size` (ranges) or `mean_size` (with `size_cv`), not both.",
         call. = FALSE)
  if (is.null(mean_size)) {
    if (is.null(cluster_size)) cluster_size <- list(c(5, 15))
    if (is.numeric(cluster_size)) cluster_size <- list(cluster_size)
    if (!is.list(cluster_size))
      stop("`cluster_size` must be a range c(smallest, largest) or a list of ranges.",
           call. = FALSE)
    sizes <- data.frame(size_low = vapply(cluster_size, function(r) r[1], numeric(1)),
                        size_high = vapply(cluster_size, function(r) r[2], numeric(1)),
                        mean_size = NA_real_, size_cv = NA_real_)
  } else {
    if (!is.numeric(size_cv) || anyNA(size_cv))
      stop("`size_cv` must hold coefficients of variation, 0 or more.", call. = FALSE)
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
    stop(sprintf("design %d has %s clusters per arm in %s strata: each stratum needs a cluster in each arm.",
                 bad[1], format(designs$clusters_per_arm[bad[1]]), format(designs$strata[bad[1]])),
         call. = FALSE)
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

# The statistics of `reps` trials, one column each (rows: power_rows).
power_chunk <- function(reps, model, design, generate, settings) {
  out <- matrix(NA_real_, length(power_rows), reps)
  for (r in seq_len(reps)) {
    trial <- if (is.null(generate)) draw_trial(model) else
      generated_trial(generate, design, settings$fatal)
    out[, r] <- analyse_trial(trial, settings)
  }
  out
}

power_rows <- c("est_win_ratio", "est_net_benefit", "est_win_odds",
                "clustered_win_ratio", "clustered_net_benefit", "clustered_win_odds",
                "jackknife_win_ratio", "jackknife_net_benefit", "jackknife_win_odds",
                "rerandomisation_win_ratio", "rerandomisation_net_benefit",
                "rerandomisation_win_odds")

# A user's records, checked as any user data is, in the form draw_trial() gives.
generated_trial <- function(generate, design, fatal) {
  data <- generate(design)
  rec <- read_records(data, "subject", "cluster", "time", "status", fatal, arm = "arm")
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
       cluster_stratum = stratum)
}

# The p-values of the requested tests for one trial, with the three estimates.
analyse_trial <- function(trial, settings) {
  res <- rep(NA_real_, length(power_rows))
  strata <- max(trial$cluster_stratum)
  parts <- lapply(seq_len(strata), function(s) stratum_sums(trial, s, strata))
  wald <- wald_tests(parts, settings$tests)
  res[1:9] <- wald
  if ("rerandomisation" %in% settings$tests)
    res[10:12] <- rerandomisation_tests(trial, settings$n_perm)
  res
}

# Per-cluster sums of one stratum's treated-versus-control tallies (every
# pair within the stratum), in the form the Wald statistics take.
stratum_sums <- function(trial, s, strata) {
  if (strata == 1L) {
    rec <- trial
  } else {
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
  .Call(C_tc_cluster_sums, rec$subj, rec$cluster, rec$trt, rec$time, rec$status,
        as.integer(rec$n), as.integer(trial$fatal))
}

# Wald tests of no effect for the three measures on their analysis scales
# (win ratio and win odds: log; net benefit: atanh), with the clustered
# U-statistic variance and the leave-one-cluster-out jackknife, t reference on
# m - 2 x strata degrees of freedom. Strata are combined with weights
# n1 n0 / (n1 + n0). Returns the three estimates and six p-values.
wald_tests <- function(parts, tests) {
  if (length(parts) == 1L) {
    # One stratum (the usual case, kept free of per-stratum loops).
    p <- parts[[1L]]
    n1 <- p$n1
    n0 <- p$n0
    w_raw <- w <- 1
    pw_s <- p_win <- p$W / (n1 * n0)
    pl_s <- p_loss <- p$L / (n1 * n0)
    df <- length(p$arm) - 2
    few <- min(p$m1, p$m0) < 2
  } else {
    n1 <- vapply(parts, `[[`, numeric(1), "n1")
    n0 <- vapply(parts, `[[`, numeric(1), "n0")
    w_raw <- n1 * n0 / (n1 + n0)
    w <- w_raw / sum(w_raw)
    pw_s <- vapply(parts, `[[`, numeric(1), "W") / (n1 * n0)
    pl_s <- vapply(parts, `[[`, numeric(1), "L") / (n1 * n0)
    p_win <- sum(w * pw_s)
    p_loss <- sum(w * pl_s)
    df <- sum(vapply(parts, function(p) length(p$arm), numeric(1))) - 2 * length(parts)
    few <- any(vapply(parts, function(p) min(p$m1, p$m0) < 2, logical(1)))
  }
  theta <- scale_measures(p_win, p_loss)
  nb <- p_win - p_loss
  est <- c(p_win / p_loss, nb, (1 + nb) / (1 - nb))
  p_of <- function(v) {
    if (few) return(rep(NA_real_, 3))
    se <- sqrt(pmax(v, 0))
    z <- theta / se
    z[!is.finite(z) | se == 0] <- NA_real_
    2 * stats::pt(-abs(z), df)
  }
  clustered <- jackknife <- rep(NA_real_, 3)
  if ("clustered" %in% tests && !few) {
    vc <- 0
    for (s in seq_along(parts)) vc <- vc + w[s]^2 * cluster_vcov(parts[[s]], pw_s[s], pl_s[s])
    grad <- rbind(c(1 / p_win, -1 / p_loss), c(1, -1) / (1 - nb^2), c(2, -2) / (1 - nb^2))
    clustered <- p_of(rowSums((grad %*% vc) * grad))
  }
  if ("jackknife" %in% tests && !few) jackknife <- p_of(jackknife_scale(parts, w_raw, pw_s, pl_s))
  c(est, clustered, jackknife)
}

# The three measures on their analysis scales: log win ratio, atanh net
# benefit, log win odds (= 2 atanh net benefit).
scale_measures <- function(p_win, p_loss) {
  nb <- p_win - p_loss
  cbind(log(p_win / p_loss), atanh(nb), 2 * atanh(nb))
}

cluster_vcov <- function(p, p_win, p_loss) {
  part <- function(arm, n_other, n_arm, m) {
    k <- p$arm == arm
    a <- cbind(p$wins[k] / n_other - p$size[k] * p_win,
               p$losses[k] / n_other - p$size[k] * p_loss)
    m / (m - 1) * crossprod(a) / n_arm^2
  }
  part(1L, p$n0, p$n1, p$m1) + part(0L, p$n1, p$n0, p$m0)
}

# Leave-one-cluster-out jackknife on each measure's analysis scale (the
# proportions without each cluster from leave_one_out(), as in win_stats()).
# Arm by arm within each stratum, (m_g - 1) / m_g times the sum of squared
# deviations.
jackknife_scale <- function(parts, w_raw, pw_s, pl_s) {
  left_out <- leave_one_out(parts, w_raw, pw_s, pl_s)
  v <- c(0, 0, 0)
  for (s in seq_along(parts)) {
    th <- scale_measures(left_out[[s]]$p_win, left_out[[s]]$p_loss)
    for (g in 0:1) {
      k <- parts[[s]]$arm == g
      mg <- sum(k)
      dev <- sweep(th[k, , drop = FALSE], 2, colMeans(th[k, , drop = FALSE]))
      v <- v + (mg - 1) / mg * colSums(dev^2)
    }
  }
  v
}

# Re-randomisation tests from one pooled call: the clusters' arms are drawn
# again n_perm times (within strata), and the net benefit and win ratio of
# each draw follow from the cluster-by-cluster tallies. Monte Carlo p-value
# (1 + number as far from no effect or farther) / (n_perm + 1); the win odds
# is a monotone function of the net benefit, so its test is the same.
rerandomisation_tests <- function(trial, n_perm) {
  m <- length(trial$cluster_stratum)
  stratum <- trial$cluster_stratum
  arm <- trial$cluster_arm
  if (is.null(arm)) {
    arm <- integer(m)
    arm[trial$cluster] <- trial$trt
  }
  # Each column a random order of the clusters within strata; the observed
  # arms of the clusters (grouped by stratum) are dealt out in that order.
  by_stratum <- order(stratum)
  key <- rep(seq_len(n_perm), each = m) * (max(stratum) + 1) + stratum[rep(by_stratum, n_perm)] +
    stats::runif(m * n_perm)
  slots <- matrix(rep(by_stratum, n_perm)[order(key)], m)
  z <- matrix(0, m, n_perm)
  z[cbind(as.vector(slots), rep(seq_len(n_perm), each = m))] <- arm[by_stratum]
  props <- rerandomised_proportions(trial, cbind(arm, z))
  p_win <- props$p_win
  p_loss <- props$p_loss
  d_nb <- abs(p_win - p_loss)
  d_wr <- abs(log(p_win / p_loss))
  p_of <- function(d) {
    if (is.na(d[1])) return(NA_real_)
    tol <- 1e-9 * max(1, abs(d[1]))
    rest <- d[-1]
    (1 + sum(is.na(rest) | rest >= d[1] - tol)) / (length(rest) + 1)
  }
  p_nb <- p_of(d_nb)
  c(p_of(d_wr), p_nb, p_nb)
}

# The pooled win and loss proportions (strata combined with weights
# n1 n0 / (n1 + n0)) of each assignment of the clusters to the arms, one
# column of z (1 treated, 0 control) per assignment, from one pooled call.
rerandomised_proportions <- function(trial, z) {
  out <- .Call("_Pelmora_win_core_fast_cpp", trial$subj, trial$cluster, trial$time,
               trial$status, as.integer(trial$n), as.integer(trial$fatal), FALSE)
  N <- as.double(out$N_clust)
  pairs <- outer(N, N)
  win_mat <- (pairs - out$Tmat + out$Umat) / 2
  loss_mat <- (pairs - out$Tmat - out$Umat) / 2
  stratum <- trial$cluster_stratum
  p_win <- p_loss <- wsum <- 0
  for (s in seq_len(max(stratum))) {
    k <- stratum == s
    zs <- z[k, , drop = FALSE]
    W <- colSums(zs * (win_mat[k, k, drop = FALSE] %*% (1 - zs)))
    L <- colSums(zs * (loss_mat[k, k, drop = FALSE] %*% (1 - zs)))
    n1 <- colSums(zs * N[k])
    n0 <- sum(N[k]) - n1
    ws <- n1 * n0 / (n1 + n0)
    p_win <- p_win + ws * W / (n1 * n0)
    p_loss <- p_loss + ws * L / (n1 * n0)
    wsum <- wsum + ws
  }
  list(p_win = p_win / wsum, p_loss = p_loss / wsum)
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
        p <- x[paste(test, measures[j], sep = "_") == power_rows, ]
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

test_labels <- c(clustered = "Wald, clustered variance", jackknife = "Wald, jackknife variance",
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
    name <- paste0(c(clustered = "wald", jackknife = "jack", rerandomisation = "rerand")[[test]],
                   "_", c(win_ratio = "wr", net_benefit = "nb", win_odds = "wo")[[measure]])
    wide[[name]] <- formatC(r$power[k], digits = digits, format = "f")
  }
  print(wide, row.names = FALSE)
  cat(sprintf("Monte Carlo SE at most %.3f. Columns: test (wald = Wald, clustered variance; jack = Wald,\n",
              max(r$mcse)))
  cat("jackknife variance; rerand = re-randomisation) and measure (wr, nb, wo); the\n",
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
