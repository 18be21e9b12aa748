# Analytic number of clusters per arm (or power for given numbers) of the
# Wald tests of the win ratio, net benefit and win odds in a two-arm
# cluster-randomised trial, from the variance of the net benefit under no
# effect inflated by the design effect of unequal clusters. The derivation is
# in the help page (man/win_sample_size.Rd).

win_sample_size <- function(win_ratio = NULL, net_benefit = NULL, win_odds = NULL,
                            p_tie = NULL, rank_icc = NULL, mean_size, size_cv = 0,
                            power = 0.8, alpha = 0.05, clusters_per_arm = NULL,
                            var_placement = NULL, strata = 1, max_clusters = 1e5) {
  if (inherits(rank_icc, "pelmora_rank_icc")) {
    pilot <- rank_icc
    rank_icc <- pilot$icc
    if (is.null(p_tie)) p_tie <- pilot$p_tie
    if (is.null(var_placement)) var_placement <- pilot$var_placement
  }
  given <- c(win_ratio = !is.null(win_ratio), net_benefit = !is.null(net_benefit),
             win_odds = !is.null(win_odds))
  if (sum(given) != 1)
    stop("give one target effect: `win_ratio`, `net_benefit` or `win_odds`.", call. = FALSE)
  unit <- function(x, name, low_open = TRUE) {
    if (!is.numeric(x) || length(x) != 1 || is.na(x) || x < 0 || x >= 1 ||
        (low_open && x == 0))
      stop(sprintf("`%s` must be one number in %s0, 1).", name, if (low_open) "(" else "["),
           call. = FALSE)
  }
  if (is.null(p_tie)) stop("`p_tie` (the probability that a pair is tied) is needed.",
                           call. = FALSE)
  unit(p_tie, "p_tie", low_open = FALSE)
  if (is.null(rank_icc)) stop("`rank_icc` is needed (a number, or a rank_icc() estimate).",
                              call. = FALSE)
  if (!is.numeric(rank_icc) || length(rank_icc) != 1 || is.na(rank_icc) || rank_icc < 0 ||
      rank_icc >= 1)
    stop("`rank_icc` must be one number in [0, 1).", call. = FALSE)
  check_rate(mean_size, "mean_size", zero = FALSE)
  if (mean_size < 1) stop("`mean_size` must be 1 or more.", call. = FALSE)
  check_rate(size_cv, "size_cv")
  unit(power, "power")
  unit(alpha, "alpha")
  check_whole(strata, "strata", lowest = 1)
  if (!is.null(var_placement)) {
    if (!is.numeric(var_placement) || length(var_placement) != 1 || is.na(var_placement) ||
        var_placement <= 0 || var_placement > 1 / 12)
      stop("`var_placement` must be one number in (0, 1/12].", call. = FALSE)
  }

  # The effect on every scale, from the one given and the tie probability.
  decided <- 1 - p_tie
  nb <- if (given[["win_ratio"]]) {
    check_rate(win_ratio, "win_ratio", zero = FALSE)
    decided * (win_ratio - 1) / (win_ratio + 1)
  } else if (given[["net_benefit"]]) {
    net_benefit
  } else {
    check_rate(win_odds, "win_odds", zero = FALSE)
    (win_odds - 1) / (win_odds + 1)
  }
  if (!is.numeric(nb) || length(nb) != 1 || is.na(nb) || abs(nb) >= decided || nb == 0)
    stop(sprintf("the net benefit must be non-zero and below the share of decided pairs (%s) in size.",
                 format(decided)), call. = FALSE)
  p_win <- (decided + nb) / 2
  p_loss <- (decided - nb) / 2
  effect <- c(win_ratio = p_win / p_loss, net_benefit = nb, win_odds = (1 + nb) / (1 - nb))

  var_u <- if (is.null(var_placement)) (1 - p_tie^1.5) / 12 else var_placement
  design_effect <- 1 + ((1 + size_cv^2) * mean_size - 1) * rank_icc
  # Standard error of the net benefit under no effect with m clusters per
  # arm, and each test's non-centrality on its analysis scale.
  se_nb <- function(m) sqrt(8 * var_u * design_effect / (m * mean_size))
  shift <- c(win_ratio = log(effect[["win_ratio"]]) * decided / 2,
             net_benefit = atanh(nb), win_odds = log(effect[["win_odds"]]) / 2)
  power_at <- function(m, measure) {
    df <- 2 * m - 2 * strata
    if (df < 1) return(NA_real_)
    ncp <- shift[[measure]] / se_nb(m)
    crit <- stats::qt(1 - alpha / 2, df)
    stats::pt(-crit, df, ncp) + stats::pt(crit, df, ncp, lower.tail = FALSE)
  }
  measures <- names(shift)
  if (is.null(clusters_per_arm)) {
    needed <- vapply(measures, function(measure) {
      # Normal approximation first, then upward one cluster at a time.
      z <- stats::qnorm(1 - alpha / 2) + stats::qnorm(power)
      m <- max(strata + 1, floor((z * se_nb(1) / shift[[measure]])^2))
      while (m <= max_clusters && power_at(m, measure) < power) m <- m + 1
      if (m > max_clusters) NA_real_ else m
    }, numeric(1))
    if (anyNA(needed))
      stop(sprintf("more than `max_clusters` = %s clusters per arm would be needed.",
                   format(max_clusters)), call. = FALSE)
    table <- data.frame(measure = measures, clusters_per_arm = needed,
                        subjects_per_arm = needed * mean_size,
                        power = mapply(power_at, needed, measures), row.names = NULL)
  } else {
    if (!is.numeric(clusters_per_arm) || anyNA(clusters_per_arm) ||
        any(clusters_per_arm != round(clusters_per_arm)) || any(clusters_per_arm < 1))
      stop("`clusters_per_arm` must hold whole numbers, 1 or more.", call. = FALSE)
    grid <- expand.grid(clusters_per_arm = clusters_per_arm, measure = measures,
                        stringsAsFactors = FALSE)
    table <- data.frame(measure = grid$measure, clusters_per_arm = grid$clusters_per_arm,
                        subjects_per_arm = grid$clusters_per_arm * mean_size,
                        power = mapply(power_at, grid$clusters_per_arm, grid$measure),
                        row.names = NULL)
  }
  structure(list(table = table, effect = effect, p_win = p_win, p_loss = p_loss,
                 p_tie = p_tie, rank_icc = rank_icc, mean_size = mean_size, size_cv = size_cv,
                 design_effect = design_effect, var_placement = var_u,
                 var_from = if (is.null(var_placement)) "p_tie" else "given",
                 alpha = alpha, target_power = if (is.null(clusters_per_arm)) power,
                 strata = strata),
            class = "pelmora_sample_size")
}

print.pelmora_sample_size <- function(x, digits = 3, ...) {
  digits <- check_digits(digits)
  cat(sprintf("Win statistics for a cluster-randomised trial: %s\n",
              if (is.null(x$target_power))
                "analytic power" else sprintf("clusters per arm for power %g", x$target_power)))
  cat(sprintf("Effect: win ratio %.3f, net benefit %.3f, win odds %.3f (tie probability %.3f)\n",
              x$effect[["win_ratio"]], x$effect[["net_benefit"]], x$effect[["win_odds"]],
              x$p_tie))
  cat(sprintf("Rank ICC %g, mean cluster size %g, CV %g: design effect %.3f; placement variance %.4f\n",
              x$rank_icc, x$mean_size, x$size_cv, x$design_effect, x$var_placement))
  tab <- x$table
  tab$power <- formatC(tab$power, digits = digits, format = "f")
  print(tab, row.names = FALSE)
  cat(sprintf("Two-sided Wald tests at level %g, t reference on 2m - %d df, variance under no effect.\n",
              x$alpha, 2 * x$strata))
  invisible(x)
}

as.data.frame.pelmora_sample_size <- function(x, row.names = NULL, optional = FALSE, ...) {
  result_table(x$table, row.names, optional)
}
