# Win statistics of the treated arm against control with cluster-robust
# inference. Each effect measure is tested and given its interval on one
# scale, so that the two always agree: the net benefit on the Fisher-z
# (atanh) scale, the win ratio and win odds on the log scale; the proportions
# have their intervals on the logit scale, inside (0, 1), and carry no test. Two variances: the clustered
# U-statistic variance (each subject's placement values summed within its
# cluster) and the leave-one-cluster-out jackknife. With `strata`, pairs are
# formed within a stratum only and the strata are combined with
# Mantel-Haenszel-type weights.

win_stats <- function(data, subject = "subject", cluster = "cluster", arm = "arm",
                      time = "time", status = "status", fatal = NULL, strict = FALSE,
                      treated = NULL, conf_level = 0.95, open_follow_up = FALSE,
                      horizon = NULL, score = NULL, margin = 0, higher_better = TRUE,
                      threads = default_threads(), strata = NULL,
                      variance = c("bias_reduced", "clustered", "jackknife"),
                      covariates = NULL, id) {
  call <- match.call()
  if (formula_call(call, environment()))
    formula_columns(win_stats, call, environment(), parent.frame())
  conf_level <- check_level(conf_level)
  variance <- check_choice(variance, "variance", variance_choices)
  if (is.null(strata)) {
    tallies <- treatment_tallies(data, subject = subject, cluster = cluster, arm = arm,
                                 time = time, status = status, fatal = fatal, strict = strict,
                                 treated = treated, open_follow_up = open_follow_up,
                                 horizon = horizon, score = score, margin = margin,
                                 higher_better = higher_better, threads = threads)
  } else {
    tallies <- stratum_tallies(data, strata, subject = subject, cluster = cluster, arm = arm,
                               time = time, status = status, fatal = fatal, strict = strict,
                               treated = treated, open_follow_up = open_follow_up,
                               horizon = horizon, score = score, margin = margin,
                               higher_better = higher_better, threads = threads)
  }
  wins_from_tallies(tallies, conf_level, variance, read_covariates(data, covariates, subject))
}

variance_choices <- c("bias_reduced", "clustered", "jackknife")

# The fewest clusters per arm in every stratum with which the Wald tests were
# seen to keep their level (validation/inference.md); below it a note says
# that no Wald inference can be trusted.
min_wald_clusters <- 3

# The two-sided t quantile of a confidence level on `df` degrees of freedom
# (one per measure), NA below one degree of freedom.
t_quantile <- function(conf_level, df) {
  q <- rep(NA_real_, length(df))
  ok <- !is.na(df) & df >= 1
  q[ok] <- qt(1 - (1 - conf_level) / 2, df[ok])
  q
}

# Everything after the library call; kept apart so that one set of tallies
# can be summarised at several confidence levels, and cheap enough to run on
# many simulated trials: per-cluster sums and small vectors only. `tallies` is
# one win_tallies() result, or a named list of them, one per stratum;
# `covariates`, when given, read_covariates()' reading of the adjusting
# columns (R/covariates.R).
wins_from_tallies <- function(tallies, conf_level = 0.95, variance = "bias_reduced",
                              covariates = NULL) {
  stratified <- !inherits(tallies, "pelmora_tallies")
  strata <- if (stratified) tallies else list(tallies)
  labels <- if (stratified) names(strata) else NULL
  parts <- lapply(strata, cluster_sums)
  pooled <- pool_strata(parts)
  # Notes on the records, warned of already where the library read them.
  record_notes <- if (stratified) attr(tallies, "notes") else tallies$notes
  notes <- character()

  single <- too_few_clusters(parts)
  if (any(single)) {
    p <- parts[[which(single)[1]]]
    notes <- c(notes, sprintf(
      "fewer than two clusters in the %s arm%s: standard errors, intervals and p-values are not available",
      if (p$m1 < 2) "treated" else "control",
      if (stratified) sprintf(" of stratum %s", labels[which(single)[1]]) else ""))
  }
  few <- !single & (part_field(parts, "m1") < min_wald_clusters |
                      part_field(parts, "m0") < min_wald_clusters)
  if (any(few)) {
    p <- parts[[which(few)[1]]]
    notes <- c(notes, sprintf(paste(
      "only %d clusters in the %s arm%s: with fewer than %d clusters per arm in a stratum no",
      "Wald test keeps its level; win_permutation_test() gives a re-randomisation test and",
      "states the smallest p-value it can reach"),
      min(p$m1, p$m0), if (p$m1 < min_wald_clusters) "treated" else "control",
      if (stratified) sprintf(" of stratum %s", labels[which(few)[1]]) else "",
      min_wald_clusters))
  }
  if (pooled$p_win == 0 || pooled$p_loss == 0)
    notes <- c(notes, sprintf(
      "no %s (%s = 0): the win ratio's standard error and interval are undefined",
      if (pooled$p_win == 0) "wins" else "losses", if (pooled$p_win == 0) "W" else "L"))
  if (abs(pooled$p_win - pooled$p_loss) == 1)
    notes <- c(notes, paste("every pair decided one way: the net benefit's and win odds'",
                            "standard errors and intervals are undefined"))

  variances <- measure_variances(parts, pooled, variance)
  centre <- analysis_centre(pooled)
  if (variance == "jackknife" && !any(single))
    notes <- c(notes, jackknife_notes(variances, centre, parts))
  df <- variances$df
  estimates <- estimates_table(measure_estimates(pooled), centre, variances$variances,
                               t_quantile(conf_level, df), df)
  zero <- tested_rows & !is.na(estimates$se) & estimates$se == 0
  if (any(zero))
    notes <- c(notes, sprintf("the standard error of the %s is 0: no p-value",
                              paste(tolower(measure_labels[estimates$measure[zero]]),
                                    collapse = ", ")))

  adjusted <- if (!is.null(covariates)) {
    for (s in seq_along(parts)) parts[[s]]$x <- covariate_cluster_sums(strata[[s]], covariates)
    adjusted_wins(parts, pooled, variance, conf_level, covariates, estimates)
  }

  for (note in notes) warning(note, call. = FALSE)
  out <- list(estimates = estimates, W = sum(part_field(parts, "W")),
              L = sum(part_field(parts, "L")), T = sum(part_field(parts, "T")),
              n1 = sum(part_field(parts, "n1")), n0 = sum(part_field(parts, "n0")),
              m1 = sum(part_field(parts, "m1")), m0 = sum(part_field(parts, "m0")),
              df = df[5], conf_level = conf_level, variance = variance, vcov = variances$vcov,
              clusters = cluster_fractions(parts, labels),
              levels = if (!stratified) tallies$levels else strata_levels(strata),
              level_names = strata[[1]]$level_names, score_tier = strata[[1]]$score_tier,
              strata_column = attr(tallies, "column"),
              strata = if (stratified) strata_table(parts, pooled, labels),
              arm_labels = strata[[1]]$arm_labels, treated_rule = strata[[1]]$treated_rule,
              arm_note = strata[[1]]$arm_note, horizon = strata[[1]]$horizon,
              notes = c(record_notes, notes), tallies = tallies)
  # Only an adjusted analysis has the part: an unadjusted result is as it was.
  if (!is.null(adjusted)) out$adjusted <- adjusted
  class(out) <- "pelmora_wins"
  out
}

# The estimates table: estimates, standard errors on the analysis scale
# (wald_tests()), intervals mapped back from it and p-values on it:
# p < 1 - conf_level exactly when the interval leaves out no effect, since
# both compare |value on the scale / se| with one t quantile on one scale
# (the win odds' test is the net benefit's, on a scale twice as wide).
estimates_table <- function(estimate, centre, v, q, df) {
  tests <- wald_tests(centre, v, df)
  se <- tests$se
  # Each bound mapped back from its measure's scale, as from_scale() does:
  # rows 1-3 on the logit scale, 4 and 6 on the log scale, 5 on the atanh
  # scale.
  lower <- centre - q * se
  upper <- centre + q * se
  lower[1:3] <- stats::plogis(lower[1:3])
  upper[1:3] <- stats::plogis(upper[1:3])
  lower[c(4, 6)] <- exp(lower[c(4, 6)])
  upper[c(4, 6)] <- exp(upper[c(4, 6)])
  lower[5] <- tanh(lower[5])
  upper[5] <- tanh(upper[5])
  new_frame(list(measure = measure_names, estimate = estimate, se = se,
                 lower = lower, upper = upper, p_value = tests$p_value,
                 scale = unname(measure_scales), df = rep_len(df, 6)))
}

# A measure that is finite but whose jackknife variance is not: the first
# cluster without which the measure is not finite, named.
jackknife_notes <- function(variances, centre, parts) {
  undefined <- which(is.na(variances$variances) & is.finite(centre))
  if (!length(undefined)) return(character())
  id <- unlist(lapply(parts, function(p) short_ids(p$ids)))
  vapply(undefined, function(j) sprintf(
    "without cluster %s the %s is not finite: its jackknife standard error and interval are undefined",
    id[which(!is.finite(variances$theta[, j]))[1]], tolower(measure_labels[[j]])), "")
}

# Per cluster: its arm, its size and the mean placement of its subjects, seen
# from the treated arm throughout: for a treated subject the fraction of
# control subjects it beats (and loses to); for a control subject the
# fraction of treated subjects that beat it (and that it beats). Fractions
# are of the pairs in the cluster's own stratum.
cluster_fractions <- function(parts, labels) {
  other <- function(p) c(p$n1, p$n0)[p$arm + 1L]
  if (is.null(labels) && length(parts) == 1L) {
    p <- parts[[1]]
    return(new_frame(list(cluster = join_ids(list(p$ids)),
                          arm = unlist(list(p$arm_label), use.names = FALSE),
                          size = p$size, win_fraction = p$wins / (p$size * other(p)),
                          loss_fraction = p$losses / (p$size * other(p)))))
  }
  out <- list(cluster = join_ids(lapply(parts, `[[`, "ids")),
              arm = unlist(lapply(parts, `[[`, "arm_label"), use.names = FALSE),
              size = unlist(lapply(parts, `[[`, "size"), use.names = FALSE),
              win_fraction = unlist(lapply(parts, function(p) p$wins / (p$size * other(p)))),
              loss_fraction = unlist(lapply(parts, function(p) p$losses / (p$size * other(p)))))
  if (!is.null(labels)) {
    m <- vapply(parts, function(p) length(p$ids), integer(1))
    out <- c(list(stratum = rep(labels, m)), out)
  }
  new_frame(out)
}

strata_table <- function(parts, pooled, labels) {
  n1 <- vapply(parts, `[[`, numeric(1), "n1")
  n0 <- vapply(parts, `[[`, numeric(1), "n0")
  pw <- pooled$stratum_p_win
  pl <- pooled$stratum_p_loss
  data.frame(stratum = labels, n1 = n1, n0 = n0,
             m1 = vapply(parts, `[[`, numeric(1), "m1"),
             m0 = vapply(parts, `[[`, numeric(1), "m0"),
             W = vapply(parts, `[[`, numeric(1), "W"),
             L = vapply(parts, `[[`, numeric(1), "L"),
             T = vapply(parts, `[[`, numeric(1), "T"),
             weight = pooled$weight, p_win = pw, p_loss = pl, win_ratio = pw / pl,
             net_benefit = pw - pl, win_odds = (1 + pw - pl) / (1 - pw + pl),
             stringsAsFactors = FALSE, row.names = NULL)
}

# The strata's level tables as one, as one table of the whole trial reads:
# counts summed level by level (a level that no record of a stratum reaches
# is absent from its table, so counted 0 there), in the comparison's order
# (statuses from the fatal level down, the score tier, the undecided pairs),
# shares recomputed from the sums.
strata_levels <- function(strata) {
  all <- do.call(rbind, lapply(strata, `[[`, "levels"))
  key <- ifelse(is.na(all$status), all$level, all$status)
  rows <- which(!duplicated(key))
  rows <- rows[order(is.na(all$status[rows]), -all$status[rows],
                     all$level[rows] == "undecided")]
  group <- factor(key, levels = key[rows])
  total <- function(v) as.vector(tapply(v, group, sum))
  wins <- total(all$wins)
  losses <- total(all$losses)
  pairs <- total(all$pairs)
  new_frame(list(level = all$level[rows], status = all$status[rows], wins = wins,
                 losses = losses, pairs = pairs, win_share = wins / sum(pairs),
                 loss_share = losses / sum(pairs), share = pairs / sum(pairs)))
}

# ---- Strata --------------------------------------------------------------

# One win_tallies() result per randomisation stratum, named by stratum: pairs
# are formed within a stratum only. The records are checked as a whole first,
# so that an error names the row of the whole data.
stratum_tallies <- function(data, strata, subject, cluster, arm, time, status, fatal, strict,
                            treated, open_follow_up = FALSE, horizon = NULL, score = NULL,
                            margin = 0, higher_better = TRUE, threads = default_threads()) {
  prepared <- stratum_records(data, strata, subject, cluster, arm, time, status, fatal, strict,
                              treated, open_follow_up, horizon, score, margin, higher_better,
                              threads)
  strata_result(prepared, strict, function(s) {
    part <- prepared$part(s)
    tally_treatment(part$rec, part$data, score, margin, higher_better, strict, threads)
  })
}

# The checks of the whole records, and part(s), which reads stratum s's
# records (with its rows of the data) with the whole data's arm coding and
# fatal level: what stratum_tallies() tallies, stratum by stratum.
stratum_records <- function(data, strata, subject, cluster, arm, time, status, fatal, strict,
                            treated, open_follow_up = FALSE, horizon = NULL, score = NULL,
                            margin = 0, higher_better = TRUE, threads = default_threads()) {
  rec <- read_records(data, subject, cluster, time, status, fatal, arm = arm,
                      treated = treated, strata = strata, open_follow_up = open_follow_up,
                      horizon = horizon)
  scored <- read_score(rec, data, score, margin, higher_better)
  # A subject in two clusters, or an arm that varies within a cluster, may
  # straddle two strata, where no single stratum would see it: the whole
  # records go through the library's checks first when that can happen.
  first <- match(rec$cluster, rec$cluster)
  moved <- rec$cluster != rec$cluster[match(rec$subj, rec$subj)] | rec$trt != rec$trt[first]
  if (any(moved))
    win_tallies(data, subject = subject, cluster = cluster, arm = arm, time = time,
                status = status, fatal = fatal, strict = strict, treated = treated,
                open_follow_up = open_follow_up, horizon = horizon, score = score,
                margin = margin, higher_better = higher_better, threads = threads)

  labels <- format_ids(rec$strata_ids)
  record_stratum <- rec$cluster_stratum[rec$cluster]
  arms <- table(factor(record_stratum, seq_along(labels)), factor(rec$trt, 0:1))
  one_arm <- labels[arms[, 1] == 0 | arms[, 2] == 0]
  if (length(one_arm))
    stop(sprintf("every stratum needs both arms; %s %s %s one arm only.",
                 if (length(one_arm) == 1) "stratum" else "strata",
                 paste(short_ids(one_arm), collapse = ", "),
                 if (length(one_arm) == 1) "has" else "have"),
         call. = FALSE)
  # The arm as coded for the whole data, so that every stratum agrees on
  # which arm is treated.
  work <- data
  work[[arm]] <- rec$trt
  # The fatal level of the whole data: a stratum without deaths would
  # otherwise take its largest status for death. A failure about it still
  # says that it was taken from the data, and a failing record is named by
  # its row of the whole data.
  fatal <- rec$fatal_level
  part <- function(s) {
    rows <- which(record_stratum == s)
    part <- data_rows(work, rows)
    stratum_rec <- read_records(part, subject, cluster, time, status, fatal, arm = arm,
                                open_follow_up = open_follow_up, horizon = horizon)
    stratum_rec$fatal_inferred <- rec$fatal_inferred
    stratum_rec$row <- rows
    stratum_rec$given_row_names <- rec$given_row_names
    list(rec = stratum_rec, data = part)
  }
  list(rec = rec, labels = labels, part = part, column = strata,
       score_note = scored$score_note)
}

# The tallies of the strata, named by stratum, from tally(s), the
# win_tallies() result of stratum s, with the notes on the whole records.
strata_result <- function(prepared, strict, tally) {
  rec <- prepared$rec
  out <- lapply(seq_along(prepared$labels), function(s) {
    # Records after an end of follow-up are counted once for the whole data.
    wt <- muffle_records(tally(s))
    wt$arm_labels <- rec$arm_labels
    wt$treated_rule <- rec$treated_rule
    wt$arm_note <- rec$arm_note
    wt$clusters$arm <- rec$arm_labels[wt$clusters$treated + 1L]
    if (!is.null(wt$subjects)) wt$subjects$arm <- rec$arm_labels[wt$subjects$treated + 1L]
    wt
  })
  names(out) <- prepared$labels
  notes <- if (!isTRUE(strict)) late_records_note(records_in_window(rec), rec$fatal_level) else character()
  warn_records(notes)
  structure(out, notes = c(notes, prepared$score_note), column = prepared$column)
}

# ---- Methods -------------------------------------------------------------

print.pelmora_wins <- function(x, digits = 3, ...) {
  digits <- check_digits(digits)
  cat("Win statistics of the treated arm against control\n")
  cat(treated_arm(x), "\n", arm_sizes(x), "\n", sep = "")
  if (!is.null(x$strata))
    cat(sprintf("Stratified: %d strata, pairs formed within a stratum, weights n1 n0 / (n1 + n0)\n",
                nrow(x$strata)))
  cat(sprintf("Pairs: %s, %s, %s\n", count_of(x$W, "win"), count_of(x$L, "loss", "losses"),
              count_of(x$T, "tie")))
  cat(score_line(x$score_tier))
  cat(follow_up_line(x$horizon), "\n", sep = "")
  print(format_estimates(x$estimates, x$conf_level, digits), row.names = FALSE, right = FALSE)
  cat(sprintf(paste0("\n%s standard errors; %s.\n",
                     "Net benefit on the atanh scale, win ratio and win odds on the log scale,\n",
                     "each with its p-value of no effect on the same scale; proportions on the\n",
                     "logit scale.\n"),
              variance_label[[x$variance]], df_phrase(x$estimates$df)))
  if (!is.null(x$adjusted)) print_adjusted(x, digits)
  if (!is.null(x$strata)) {
    cat("\nStrata:\n")
    print(format_strata(x$strata, digits), row.names = FALSE)
  }
  for (note in x$notes) cat("Note: ", note, ".\n", sep = "")
  if (!is.null(x$levels)) print_levels(x$levels, digits)
  invisible(x)
}

variance_label <- c(bias_reduced = "Bias-reduced (CR2) clustered U-statistic",
                    clustered = "Clustered U-statistic",
                    jackknife = "Leave-one-cluster-out jackknife")

format_strata <- function(st, digits) {
  for (col in c("weight", "p_win", "p_loss", "win_ratio", "net_benefit", "win_odds"))
    st[[col]] <- round(st[[col]], digits)
  st
}

format_estimates <- function(est, conf_level, digits) {
  f <- function(v) ifelse(is.na(v), "NA", formatC(v, digits = digits, format = "f"))
  ci <- ifelse(is.na(est$lower), "NA", paste0("(", f(est$lower), ", ", f(est$upper), ")"))
  p <- ifelse(est$measure %in% c("p_win", "p_loss", "p_tie"), "",
              ifelse(is.na(est$p_value), "NA",
                     ifelse(est$p_value < 0.001, "<0.001",
                            formatC(est$p_value, digits = 3, format = "f"))))
  se <- ifelse(!is.na(est$se), paste0(f(est$se), " (", est$scale, ")"), f(est$se))
  out <- data.frame(measure_labels[est$measure], f(est$estimate), ci, se, p,
                    stringsAsFactors = FALSE)
  names(out) <- c("Measure", "Estimate", sprintf("%g%% CI", 100 * conf_level), "SE",
                  "p-value")
  out
}

summary.pelmora_wins <- function(object, ...) {
  structure(list(wins = object, clusters = object$clusters), class = "summary.pelmora_wins")
}

print.summary.pelmora_wins <- function(x, digits = 3, ...) {
  digits <- check_digits(digits)
  print(x$wins, digits = digits)
  cat("\nClusters (fractions of pairs won and lost by the treated subject):\n")
  cl <- printable_ids(x$clusters)
  cl$win_fraction <- round(cl$win_fraction, digits)
  cl$loss_fraction <- round(cl$loss_fraction, digits)
  print(cl, row.names = FALSE)
  invisible(x)
}

coef.pelmora_wins <- function(object, ...) {
  stats::setNames(object$estimates$estimate, object$estimates$measure)
}

vcov.pelmora_wins <- function(object, ...) object$vcov

confint.pelmora_wins <- function(object, parm, level = object$conf_level, ...) {
  level <- check_level(level, "level")
  est <- object$estimates
  parm <- if (missing(parm)) est$measure else check_parm(parm, est$measure)
  est <- est[match(parm, est$measure), , drop = FALSE]
  q <- t_quantile(level, est$df)
  p <- coef(object)
  centre <- analysis_scale(p[["p_win"]], p[["p_loss"]], p[["p_tie"]])[1, est$measure]
  ci <- cbind(centre - q * est$se, centre + q * est$se)
  for (k in seq_len(nrow(ci))) ci[k, ] <- from_scale(ci[k, ], est$scale[k])
  a <- (1 - level) / 2
  dimnames(ci) <- list(est$measure, paste(format(100 * c(a, 1 - a), trim = TRUE,
                                                 scientific = FALSE, digits = 3), "%"))
  ci
}

as.data.frame.pelmora_wins <- function(x, row.names = NULL, optional = FALSE, ...) {
  result_table(x$estimates, row.names, optional)
}
