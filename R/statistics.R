# Win statistics of the treated arm against control with cluster-robust
# inference. Each effect measure is tested and given its interval on one
# scale, so that the two always agree: the net benefit on the Fisher-z
# (atanh) scale, the win ratio and win odds on the log scale; the proportions
# keep the natural scale and carry no test. Two variances: the clustered
# U-statistic variance (each subject's placement values summed within its
# cluster) and the leave-one-cluster-out jackknife. With `strata`, pairs are
# formed within a stratum only and the strata are combined with
# Mantel-Haenszel-type weights.

win_stats <- function(data, subject = "subject", cluster = "cluster", arm = "arm",
                      time = "time", status = "status", fatal = NULL, strict = FALSE,
                      treated = NULL, conf_level = 0.95, open_follow_up = FALSE,
                      horizon = NULL, score = NULL, margin = 0, higher_better = TRUE,
                      threads = default_threads(), strata = NULL,
                      variance = c("clustered", "jackknife"), id) {
  call <- match.call()
  if (formula_call(call, environment()))
    formula_columns(win_stats, call, environment(), parent.frame())
  conf_level <- check_level(conf_level)
  variance <- check_choice(variance, "variance", c("clustered", "jackknife"))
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
  wins_from_tallies(tallies, conf_level, variance)
}

# Everything after the library call; kept apart so that one set of tallies
# can be summarised at several confidence levels, and cheap enough to run on
# many simulated trials: per-cluster sums and small vectors only. `tallies` is
# one win_tallies() result, or a named list of them, one per stratum.
wins_from_tallies <- function(tallies, conf_level = 0.95, variance = "clustered") {
  stratified <- !inherits(tallies, "pelmora_tallies")
  strata <- if (stratified) tallies else list(tallies)
  labels <- if (stratified) names(strata) else NULL
  parts <- lapply(strata, cluster_sums)
  pooled <- pool_strata(parts)
  notes <- character()

  m1 <- part_field(parts, "m1")
  m0 <- part_field(parts, "m0")
  single <- m1 < 2 | m0 < 2
  if (any(single)) {
    p <- parts[[which(single)[1]]]
    notes <- c(notes, sprintf(
      "fewer than two clusters in the %s arm%s: standard errors, intervals and p-values are not available",
      if (p$m1 < 2) "treated" else "control",
      if (stratified) sprintf(" of stratum %s", labels[which(single)[1]]) else ""))
  }
  if (pooled$p_win == 0 || pooled$p_loss == 0)
    notes <- c(notes, sprintf(
      "no %s (%s = 0): the win ratio's standard error and interval are undefined",
      if (pooled$p_win == 0) "wins" else "losses", if (pooled$p_win == 0) "W" else "L"))
  if (abs(pooled$p_win - pooled$p_loss) == 1)
    notes <- c(notes, paste("every pair decided one way: the net benefit's and win odds'",
                            "standard errors and intervals are undefined"))

  if (any(single)) {
    vc <- matrix(NA_real_, 2, 2, dimnames = list(c("p_win", "p_loss"), c("p_win", "p_loss")))
    v <- stats::setNames(rep(NA_real_, 6), measure_names)
  } else if (variance == "jackknife") {
    jk <- jackknife_variances(parts, pooled, labels)
    vc <- jk$vcov
    v <- jk$variances
    notes <- c(notes, jk$notes)
  } else {
    vc <- clustered_pooled_vcov(parts, pooled)
    v <- delta_variances(vc, pooled$p_win, pooled$p_loss)
    vc <- vc[1:2, 1:2]
  }
  # Rounding can leave a variance a hair below 0 (every pair decided gives
  # the tie proportion a variance of about -1e-18): that is 0.
  v[!is.na(v) & v < 0] <- 0

  df <- sum(m1 + m0) - 2 * length(parts)
  q <- if (df >= 1) qt(1 - (1 - conf_level) / 2, df) else NA_real_
  estimates <- estimates_table(pooled$p_win, pooled$p_loss, pooled$p_tie, v, q, df)
  zero <- tested_rows & !is.na(estimates$se) & estimates$se == 0
  if (any(zero))
    notes <- c(notes, sprintf("the standard error of the %s is 0: no p-value",
                              paste(tolower(measure_labels[estimates$measure[zero]]),
                                    collapse = ", ")))

  for (note in notes) warning(note, call. = FALSE)
  out <- list(estimates = estimates, W = sum(part_field(parts, "W")),
              L = sum(part_field(parts, "L")), T = sum(part_field(parts, "T")),
              n1 = sum(part_field(parts, "n1")), n0 = sum(part_field(parts, "n0")),
              m1 = sum(m1), m0 = sum(m0),
              df = df, conf_level = conf_level, variance = variance, vcov = vc,
              clusters = cluster_fractions(parts, labels),
              levels = if (!stratified) tallies$levels,
              strata = if (stratified) strata_table(parts, pooled, labels),
              arm_labels = strata[[1]]$arm_labels, treated_rule = strata[[1]]$treated_rule,
              horizon = strata[[1]]$horizon, notes = notes, tallies = tallies)
  class(out) <- "pelmora_wins"
  out
}

# One number of each stratum's cluster sums, as vapply() gives it (named by
# stratum when the strata are); an unnamed single stratum skips vapply().
part_field <- function(parts, name) {
  if (length(parts) == 1L && is.null(names(parts))) return(parts[[1L]][[name]])
  vapply(parts, `[[`, numeric(1), name)
}

measure_names <- c("p_win", "p_loss", "p_tie", "win_ratio", "net_benefit", "win_odds")

# The rows of the estimates table that carry a test.
tested_rows <- c(FALSE, FALSE, FALSE, TRUE, TRUE, TRUE)

measure_labels <- c(p_win = "Win proportion", p_loss = "Loss proportion",
                    p_tie = "Tie proportion", win_ratio = "Win ratio",
                    net_benefit = "Net benefit", win_odds = "Win odds")

# The measures with a test of no effect, and the scale each is analysed on.
tested_measures <- c("win_ratio", "net_benefit", "win_odds")
measure_scales <- c(p_win = "natural", p_loss = "natural", p_tie = "natural",
                    win_ratio = "log", net_benefit = "atanh", win_odds = "log")

# The six measures on their analysis scales, from the win and loss
# proportions (vectors: one value per leave-one-out set in the jackknife).
# No effect is 0 on every tested scale.
analysis_scale <- function(p_win, p_loss, p_tie) {
  nb <- p_win - p_loss
  cbind(p_win = p_win, p_loss = p_loss, p_tie = p_tie,
        win_ratio = log(p_win / p_loss), net_benefit = atanh(nb),
        win_odds = log((1 + nb) / (1 - nb)))
}

from_scale <- function(x, scale) {
  switch(scale, natural = x, log = exp(x), atanh = tanh(x))
}

# Estimates, standard errors on the analysis scale, intervals mapped back
# from it and p-values on it: p < 1 - conf_level exactly when the interval
# leaves out no effect, since both compare |estimate / se| with one t
# quantile on one scale.
estimates_table <- function(p_win, p_loss, p_tie, v, q, df) {
  estimate <- c(p_win, p_loss, p_tie, p_win / p_loss, p_win - p_loss,
                (p_win + p_tie / 2) / (p_loss + p_tie / 2))
  # As analysis_scale() gives them, without its matrix.
  nb <- p_win - p_loss
  centre <- c(p_win, p_loss, p_tie, log(p_win / p_loss), atanh(nb), log((1 + nb) / (1 - nb)))
  se <- unname(sqrt(v))
  se[!is.finite(centre)] <- NA_real_
  # Each bound mapped back from its measure's scale, as from_scale() does:
  # rows 4 and 6 on the log scale, row 5 on the atanh scale.
  lower <- centre - q * se
  upper <- centre + q * se
  lower[c(4, 6)] <- exp(lower[c(4, 6)])
  upper[c(4, 6)] <- exp(upper[c(4, 6)])
  lower[5] <- tanh(lower[5])
  upper[5] <- tanh(upper[5])
  p_value <- rep(NA_real_, 6)
  tested <- tested_rows & !is.na(se) & se > 0
  p_value[tested] <- 2 * pt(-abs(centre[tested] / se[tested]), df)
  new_frame(list(measure = measure_names, estimate = estimate, se = se,
                 lower = lower, upper = upper, p_value = p_value,
                 scale = unname(measure_scales)))
}

# Per stratum, per cluster: arm, size, and the pairs its subjects win and
# lose, seen from the treated arm (a treated cluster's wins over control
# subjects; a control cluster's losses to treated subjects count as wins).
# Counts are doubles throughout: n1 * n0 passes 2^31 at 46,341 per arm.
cluster_sums <- function(tallies) {
  # Plain lists: `$` on a data frame goes through `[[.data.frame`.
  s <- unclass(tallies$subjects)
  cl <- unclass(tallies$clusters)
  arm <- as.integer(cl$treated)
  n1 <- as.double(tallies$n1)
  n0 <- as.double(tallies$n0)
  size <- as.double(cl$size)
  # Summed in one compiled pass over the subjects, each cluster's sum in
  # subject order from 0 as rowsum() forms it (src/records.cpp); counts are
  # whole numbers, so every sum below 2^53 is exact.
  sums <- .Call(C_cluster_totals, match(s$cluster, cl$cluster), s$treated,
                s$t_win, s$t_loss, s$c_twin, s$c_tloss, length(arm))
  # Undecided pairs counted, not left over from 1 - p_win - p_loss: a trial
  # with every pair decided then has ties, and their variance, of exactly 0.
  ties <- size * c(n1, n0)[arm + 1L] - sums$wins - sums$losses
  list(ids = cl$cluster, arm = arm, arm_label = cl$arm, size = size,
       wins = sums$wins, losses = sums$losses, ties = ties,
       n1 = n1, n0 = n0,
       m1 = as.double(sum(arm == 1L)), m0 = as.double(sum(arm == 0L)),
       W = as.double(tallies$W), L = as.double(tallies$L), T = as.double(tallies$T))
}

# Mantel-Haenszel-type weights n1 n0 / (n1 + n0), scaled to sum to 1; with
# one stratum the weight is exactly 1 and the pooled proportions are the
# stratum's own.
stratum_weights <- function(n1, n0) {
  w <- n1 * n0 / (n1 + n0)
  w / sum(w)
}

pool_strata <- function(parts) {
  n1 <- part_field(parts, "n1")
  n0 <- part_field(parts, "n0")
  W <- part_field(parts, "W")
  L <- part_field(parts, "L")
  T <- part_field(parts, "T")
  weight <- stratum_weights(n1, n0)
  p_win <- W / (n1 * n0)
  p_loss <- L / (n1 * n0)
  p_tie <- T / (n1 * n0)
  list(weight = weight, stratum_p_win = p_win, stratum_p_loss = p_loss, stratum_p_tie = p_tie,
       p_win = sum(weight * p_win), p_loss = sum(weight * p_loss), p_tie = sum(weight * p_tie))
}

# Covariance matrix of one stratum's (p_win, p_loss, p_tie): each cluster's
# placement deviations summed (W_c / n_other - N_c p), with the small-sample
# factor m / (m - 1) of each arm. With one subject per cluster this is
# DeLong's estimator.
clustered_vcov <- function(p, p_win, p_loss, p_tie) {
  part <- function(arm, n_other, n_arm, m) {
    keep <- p$arm == arm
    a <- cbind(p$wins[keep] / n_other - p$size[keep] * p_win,
               p$losses[keep] / n_other - p$size[keep] * p_loss,
               p$ties[keep] / n_other - p$size[keep] * p_tie)
    if (m < 2) return(matrix(NA_real_, 3, 3))
    m / (m - 1) * crossprod(a) / n_arm^2
  }
  vc <- part(1L, p$n0, p$n1, p$m1) + part(0L, p$n1, p$n0, p$m0)
  dimnames(vc) <- list(measure_names[1:3], measure_names[1:3])
  vc
}

# Strata are independent: the pooled covariance is the weighted sum of each
# stratum's own.
clustered_pooled_vcov <- function(parts, pooled) {
  vc <- 0
  for (s in seq_along(parts))
    vc <- vc + pooled$weight[s]^2 *
      clustered_vcov(parts[[s]], pooled$stratum_p_win[s], pooled$stratum_p_loss[s],
                     pooled$stratum_p_tie[s])
  vc
}

# Delta method from the covariance of (p_win, p_loss, p_tie) to each
# measure's analysis scale.
delta_variances <- function(vc, p_win, p_loss) {
  nb <- p_win - p_loss
  grad <- rbind(c(1, 0, 0), c(0, 1, 0), c(0, 0, 1), c(1 / p_win, -1 / p_loss, 0),
                c(1, -1, 0) / (1 - nb^2), c(2, -2, 0) / (1 - nb^2))
  v <- rowSums((grad %*% vc) * grad)
  v[!is.finite(v)] <- NA_real_
  names(v) <- measure_names
  v
}

# Leave-one-cluster-out jackknife, exact from the per-cluster sums (see
# leave_one_out()). Each measure is jackknifed on its own analysis scale, arm
# by arm within each stratum: sum over stratum-arms g of (m_g - 1) / m_g
# sum_c (theta_(-c) - mean_g theta)^2.
jackknife_variances <- function(parts, pooled, labels) {
  notes <- character()
  n1 <- vapply(parts, `[[`, numeric(1), "n1")
  n0 <- vapply(parts, `[[`, numeric(1), "n0")
  left_out <- leave_one_out(parts, n1 * n0 / (n1 + n0), pooled$stratum_p_win,
                            pooled$stratum_p_loss, pooled$stratum_p_tie)
  thetas <- lapply(left_out, function(x) analysis_scale(x$p_win, x$p_loss, x$p_tie))
  groups <- lapply(seq_along(parts), function(s) paste(s, parts[[s]]$arm))
  ids <- lapply(parts, `[[`, "ids")
  theta <- do.call(rbind, thetas)
  group <- unlist(groups)
  id <- unlist(lapply(ids, format_ids))
  centred <- theta
  for (g in unique(group)) {
    k <- group == g
    centred[k, ] <- sweep(theta[k, , drop = FALSE], 2, colMeans(theta[k, , drop = FALSE]))
    m <- sum(k)
    centred[k, ] <- centred[k, ] * sqrt((m - 1) / m)
  }
  v <- colSums(centred^2)
  bad <- !is.finite(v)
  for (j in which(bad & is.finite(analysis_scale(pooled$p_win, pooled$p_loss, pooled$p_tie)[1, ]))) {
    c1 <- which(!is.finite(theta[, j]))[1]
    notes <- c(notes, sprintf(
      "without cluster %s the %s is not finite: its jackknife standard error and interval are undefined",
      id[c1], tolower(measure_labels[[j]])))
  }
  v[bad] <- NA_real_
  vc <- crossprod(centred[, 1:2])
  dimnames(vc) <- list(c("p_win", "p_loss"), c("p_win", "p_loss"))
  list(variances = stats::setNames(v, measure_names), vcov = vc, notes = notes)
}

# The pooled win, loss and (when `p_tie` is given) tie proportions without
# each cluster in turn: a list with one entry per stratum, each a vector per
# proportion with one value per cluster of that stratum. Removing cluster c
# removes exactly the pairs its subjects are in (W_(-c) = W - W_c, n1_(-c) =
# n1 - N_c for a treated cluster), so no pair is compared again; the other
# strata keep their weights. `weight` is each stratum's n1 n0 / (n1 + n0),
# `p_win` (and so on) each stratum's own proportions. Shared by win_stats()
# and the power studies, which must agree to the last digit.
leave_one_out <- function(parts, weight, p_win, p_loss, p_tie = NULL) {
  total <- sum(weight)
  sum_win <- sum(weight * p_win)
  sum_loss <- sum(weight * p_loss)
  sum_tie <- if (!is.null(p_tie)) sum(weight * p_tie)
  lapply(seq_along(parts), function(s) {
    p <- parts[[s]]
    treated <- p$arm == 1L
    n1_c <- p$n1 - p$size * treated
    n0_c <- p$n0 - p$size * !treated
    pairs <- n1_c * n0_c
    w_c <- pairs / (n1_c + n0_c)
    rest <- total - weight[s]
    pool <- function(sum_all, own, count, in_cluster)
      (sum_all - weight[s] * own[s] + w_c * ((count - in_cluster) / pairs)) / (rest + w_c)
    list(p_win = pool(sum_win, p_win, p$W, p$wins),
         p_loss = pool(sum_loss, p_loss, p$L, p$losses),
         p_tie = if (!is.null(p_tie)) pool(sum_tie, p_tie, p$T, p$ties))
  })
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
    return(new_frame(list(cluster = unlist(list(p$ids), use.names = FALSE),
                          arm = unlist(list(p$arm_label), use.names = FALSE),
                          size = p$size, win_fraction = p$wins / (p$size * other(p)),
                          loss_fraction = p$losses / (p$size * other(p)))))
  }
  out <- data.frame(cluster = unlist(lapply(parts, `[[`, "ids"), use.names = FALSE),
                    arm = unlist(lapply(parts, `[[`, "arm_label"), use.names = FALSE),
                    size = unlist(lapply(parts, `[[`, "size"), use.names = FALSE),
                    win_fraction = unlist(lapply(parts, function(p) p$wins / (p$size * other(p)))),
                    loss_fraction = unlist(lapply(parts, function(p) p$losses / (p$size * other(p)))),
                    stringsAsFactors = FALSE)
  if (!is.null(labels)) {
    m <- vapply(parts, function(p) length(p$ids), integer(1))
    out <- cbind(stratum = rep(labels, m), out, stringsAsFactors = FALSE)
  }
  out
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

# ---- Strata --------------------------------------------------------------

# One win_tallies() result per randomisation stratum, named by stratum: pairs
# are formed within a stratum only. The records are checked as a whole first,
# so that an error names the row of the whole data.
stratum_tallies <- function(data, strata, subject, cluster, arm, time, status, fatal, strict,
                            treated, open_follow_up = FALSE, horizon = NULL, score = NULL,
                            margin = 0, higher_better = TRUE, threads = default_threads()) {
  rec <- read_records(data, subject, cluster, time, status, fatal, arm = arm,
                      treated = treated, strata = strata, open_follow_up = open_follow_up,
                      horizon = horizon)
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
                 paste(one_arm, collapse = ", "), if (length(one_arm) == 1) "has" else "have"),
         call. = FALSE)
  # The arm as coded for the whole data, so that every stratum agrees on
  # which arm is treated.
  work <- data
  work[[arm]] <- rec$trt
  # The fatal level of the whole data: a stratum without deaths would
  # otherwise take its largest status for death.
  if (is.null(fatal)) fatal <- max(rec$status)
  out <- lapply(seq_along(labels), function(s) {
    rows <- which(record_stratum == s)
    wt <- win_tallies(work[rows, , drop = FALSE], subject = subject, cluster = cluster,
                      arm = arm, time = time, status = status, fatal = fatal, strict = strict,
                      open_follow_up = open_follow_up, horizon = horizon, score = score,
                      margin = margin, higher_better = higher_better, threads = threads)
    wt$arm_labels <- rec$arm_labels
    wt$clusters$arm <- rec$arm_labels[wt$clusters$treated + 1L]
    wt$subjects$arm <- rec$arm_labels[wt$subjects$treated + 1L]
    wt
  })
  names(out) <- labels
  out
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
  cat(follow_up_line(x$horizon), "\n", sep = "")
  print(format_estimates(x$estimates, x$conf_level, digits), row.names = FALSE, right = FALSE)
  cat(sprintf(paste0("\n%s standard errors; %s.\n",
                     "Net benefit on the atanh scale, win ratio and win odds on the log scale,\n",
                     "each with its p-value of no effect on the same scale.\n"),
              variance_label[[x$variance]], df_phrase(x$df)))
  if (!is.null(x$strata)) {
    cat("\nStrata:\n")
    print(format_strata(x$strata, digits), row.names = FALSE)
  }
  for (note in x$notes) cat("Note: ", note, ".\n", sep = "")
  if (!is.null(x$levels)) print_levels(x$levels, digits)
  invisible(x)
}

variance_label <- c(clustered = "Clustered U-statistic",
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
  se <- ifelse(est$scale != "natural" & !is.na(est$se),
               paste0(f(est$se), " (", est$scale, ")"), f(est$se))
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
  cl <- x$clusters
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
  q <- if (object$df >= 1) stats::qt(1 - (1 - level) / 2, object$df) else NA_real_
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
