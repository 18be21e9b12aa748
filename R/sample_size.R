# Analytic number of clusters per arm (or power for given numbers) of the
# Wald tests of the win ratio, net benefit and win odds in a two-arm
# cluster-randomised trial, from the variance of the net benefit under no
# effect inflated by the design effect of unequal clusters. The derivation is
# in the help page (man/win_sample_size.Rd).

win_sample_size <- function(win_ratio = NULL, net_benefit = NULL, win_odds = NULL,
                            p_tie = NULL, rank_icc = NULL, mean_size, size_cv = 0,
                            power = 0.8, alpha = 0.05, clusters_per_arm = NULL,
                            var_placement = NULL, strata = 1, max_clusters = 1e5,
                            r_squared = 0, covariate_terms = 0) {
  if (inherits(rank_icc, "pelmora_rank_icc")) {
    pilot <- rank_icc
    rank_icc <- pilot$icc
    if (is.null(p_tie)) p_tie <- pilot$p_tie
    if (is.null(var_placement)) var_placement <- pilot$var_placement
  }
  given <- c(win_ratio = !is.null(win_ratio), net_benefit = !is.null(net_benefit),
             win_odds = !is.null(win_odds))
  check_one_given(stats::setNames(given, sprintf("`%s`", names(given))), "target effect")
  check_given(p_tie, "p_tie", "the probability that a pair is tied")
  check_number(p_tie, "p_tie", 0, 1, upper_open = TRUE)
  check_given(rank_icc, "rank_icc", "a number, or a rank_icc() estimate")
  check_number(rank_icc, "rank_icc", 0, 1, upper_open = TRUE)
  check_number(mean_size, "mean_size", lower = 1)
  check_rate(size_cv, "size_cv")
  check_level(power, "power")
  check_level(alpha, "alpha")
  check_whole(strata, "strata", lowest = 1)
  check_number(var_placement, "var_placement", 0, 1 / 12, lower_open = TRUE, null_ok = TRUE)
  check_number(max_clusters, "max_clusters", lower = 1, finite = FALSE)
  r_squared <- check_number(r_squared, "r_squared", 0, 1, upper_open = TRUE)
  covariate_terms <- check_whole(covariate_terms, "covariate_terms", lowest = 0)

  # The effect on every scale, from the one given and the tie probability.
  decided <- 1 - p_tie
  nb <- if (given[["win_ratio"]]) {
    check_rate(win_ratio, "win_ratio", zero = FALSE)
    decided * (win_ratio - 1) / (win_ratio + 1)
  } else if (given[["net_benefit"]]) {
    check_number(net_benefit, "net_benefit")
  } else {
    check_rate(win_odds, "win_odds", zero = FALSE)
    (win_odds - 1) / (win_odds + 1)
  }
  if (abs(nb) >= decided || nb == 0)
    stop(sprintf("the net benefit must be non-zero and below the share of decided pairs (%s) in size.",
                 format(decided)), call. = FALSE)
  p_win <- (decided + nb) / 2
  p_loss <- (decided - nb) / 2
  effect <- c(win_ratio = p_win / p_loss, net_benefit = nb, win_odds = (1 + nb) / (1 - nb))

  var_u <- if (is.null(var_placement)) (1 - p_tie^1.5) / 12 else var_placement
  design_effect <- 1 + ((1 + size_cv^2) * mean_size - 1) * rank_icc
  # Standard error of the net benefit under no effect with m clusters per
  # arm, and each test's non-centrality on its analysis scale.
  # A planned covariate adjustment keeps 1 - r_squared of the variance, and
  # its terms cost what the adjusted analysis charges for them
  # (adjusted_variance_factor()).
  se_nb <- function(m, terms = covariate_terms)
    sqrt(8 * var_u * design_effect * (1 - r_squared) *
           adjusted_variance_factor(m, strata, terms) / (m * mean_size))
  shift <- c(win_ratio = log(effect[["win_ratio"]]) * decided / 2,
             net_benefit = atanh(nb), win_odds = log(effect[["win_odds"]]) / 2)
  power_at <- function(m, measure) {
    df <- planned_df(m, strata, mean_size, size_cv) - covariate_terms
    if (is.na(df) || df < 1) return(NA_real_)
    ncp <- shift[[measure]] / se_nb(m)
    crit <- stats::qt(1 - alpha / 2, df)
    stats::pt(-crit, df, ncp) + stats::pt(crit, df, ncp, lower.tail = FALSE)
  }
  measures <- names(shift)
  if (is.null(clusters_per_arm)) {
    needed <- vapply(measures, function(measure) {
      # Normal approximation first, then upward one cluster at a time.
      z <- stats::qnorm(1 - alpha / 2) + stats::qnorm(power)
      m <- max(strata + 1, floor((z * se_nb(1, 0) / shift[[measure]])^2))
      while (m <= max_clusters && !isTRUE(power_at(m, measure) >= power)) m <- m + 1
      if (m > max_clusters) NA_real_ else m
    }, numeric(1))
    if (anyNA(needed))
      stop(sprintf("more than `max_clusters` = %s clusters per arm would be needed.",
                   format(max_clusters)), call. = FALSE)
    table <- data.frame(measure = measures, clusters_per_arm = needed,
                        subjects_per_arm = needed * mean_size,
                        power = mapply(power_at, needed, measures), row.names = NULL)
  } else {
    check_numbers(clusters_per_arm, "clusters_per_arm", lower = 1, whole = TRUE)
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
                 strata = strata, r_squared = r_squared, covariate_terms = covariate_terms),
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
  if (x$r_squared > 0 || x$covariate_terms > 0)
    cat(sprintf(paste("Covariate-adjusted analysis: %s explaining R-squared %g of the net",
                      "benefit's variance\n"), count_of(x$covariate_terms, "term"), x$r_squared))
  tab <- x$table
  tab$power <- formatC(tab$power, digits = digits, format = "f")
  print(tab, row.names = FALSE)
  cat(sprintf(paste0("Two-sided Wald tests at level %g, variance under no effect, t reference on\n",
                     "the default analysis's degrees of freedom (2m - %d with equal cluster sizes).\n"),
              x$alpha, 2 * x$strata))
  invisible(x)
}

as.data.frame.pelmora_sample_size <- function(x, row.names = NULL, optional = FALSE, ...) {
  result_table(x$table, row.names, optional)
}

# The degrees of freedom the default analysis will refer its tests to: each
# arm of each stratum has Bell and McCaffrey's degrees of freedom for its
# cluster sizes (here the expected order statistics of a gamma distribution
# with the planned mean and CV, all equal when the CV is 0), and the arms,
# contributing alike, add theirs up as Satterthwaite's formula then gives.
# With equal sizes this is 2m less two per stratum.
planned_df <- function(m, strata, mean_size, size_cv) {
  per_stratum <- round(m / strata)
  if (per_stratum < 2) return(NA_real_)
  size <- if (size_cv == 0) rep(mean_size, per_stratum) else
    stats::qgamma(stats::ppoints(per_stratum), shape = 1 / size_cv^2,
                  scale = mean_size * size_cv^2)
  2 * strata * bell_mccaffrey_df(size)
}
