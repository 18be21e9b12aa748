# Win statistics of the treated arm against control with cluster-robust
# inference: a clustered U-statistic variance (each subject's placement
# values summed within its cluster), t intervals on m1 + m0 - 2 degrees of
# freedom, ratio and odds on the log scale.

win_stats <- function(data, subject = "subject", cluster = "cluster", arm = "arm",
                      time = "time", status = "status", fatal = NULL, strict = FALSE,
                      treated = NULL, conf_level = 0.95, open_follow_up = FALSE,
                      horizon = NULL) {
  conf_level <- check_level(conf_level)
  tallies <- win_tallies(data, subject = subject, cluster = cluster, arm = arm, time = time,
                         status = status, fatal = fatal, strict = strict, treated = treated,
                         open_follow_up = open_follow_up, horizon = horizon)
  wins_from_tallies(tallies, conf_level)
}

# Everything after the library call; kept apart so that one set of tallies can
# be summarised at several confidence levels.
wins_from_tallies <- function(tallies, conf_level = 0.95) {
  n1 <- tallies$n1
  n0 <- tallies$n0
  m1 <- tallies$m1
  m0 <- tallies$m0
  pairs <- n1 * n0
  p_win <- tallies$W / pairs
  p_loss <- tallies$L / pairs
  p_tie <- tallies$T / pairs

  notes <- character()
  vc <- clustered_vcov(tallies, p_win, p_loss)
  if (m1 < 2 || m0 < 2) {
    notes <- c(notes, sprintf(
      "fewer than two clusters in the %s arm: standard errors, intervals and p-values are not available",
      if (m1 < 2) "treated" else "control"))
  }
  v_win <- vc[1, 1]
  v_loss <- vc[2, 2]
  cov_wl <- vc[1, 2]
  nb <- p_win - p_loss
  v_nb <- v_win + v_loss - 2 * cov_wl
  v_log_wr <- v_win / p_win^2 + v_loss / p_loss^2 - 2 * cov_wl / (p_win * p_loss)
  v_log_wo <- 4 * v_nb / (1 - nb^2)^2
  if (tallies$W == 0 || tallies$L == 0) {
    notes <- c(notes, sprintf(
      "no %s (%s = 0): the win ratio's standard error and interval are undefined",
      if (tallies$W == 0) "wins" else "losses", if (tallies$W == 0) "W" else "L"))
    v_log_wr <- NA_real_
  }
  if (abs(nb) == 1) {
    notes <- c(notes, "every pair decided one way: the win odds' standard error and interval are undefined")
    v_log_wo <- NA_real_
  }

  df <- m1 + m0 - 2L
  q <- if (df >= 1) stats::qt(1 - (1 - conf_level) / 2, df) else NA_real_
  se_nb <- sqrt(v_nb)
  p_value <- NA_real_
  if (!is.na(se_nb)) {
    if (se_nb > 0) {
      p_value <- 2 * stats::pt(-abs(nb / se_nb), df)
    } else {
      notes <- c(notes, "the net benefit's standard error is 0: no p-value")
    }
  }

  estimate <- c(p_win, p_loss, p_tie, p_win / p_loss, nb,
                (p_win + p_tie / 2) / (p_loss + p_tie / 2))
  se <- sqrt(c(v_win, v_loss, v_win + v_loss + 2 * cov_wl, v_log_wr, v_nb, v_log_wo))
  log_scale <- c(FALSE, FALSE, FALSE, TRUE, FALSE, TRUE)
  centre <- estimate
  centre[log_scale] <- log(estimate[log_scale])
  lower <- centre - q * se
  upper <- centre + q * se
  lower[log_scale] <- exp(lower[log_scale])
  upper[log_scale] <- exp(upper[log_scale])
  estimates <- data.frame(
    measure = measure_names, estimate = estimate, se = se, lower = lower, upper = upper,
    p_value = c(NA, NA, NA, p_value, p_value, p_value),
    scale = ifelse(log_scale, "log", "natural"), stringsAsFactors = FALSE)

  for (note in notes) warning(note, call. = FALSE)
  structure(list(estimates = estimates,
                 W = tallies$W, L = tallies$L, T = tallies$T,
                 n1 = n1, n0 = n0, m1 = m1, m0 = m0, df = df, conf_level = conf_level,
                 vcov = vc, clusters = cluster_fractions(tallies),
                 arm_labels = tallies$arm_labels, notes = notes, tallies = tallies),
            class = "pelmora_wins")
}

measure_names <- c("p_win", "p_loss", "p_tie", "win_ratio", "net_benefit", "win_odds")

measure_labels <- c(p_win = "Win proportion", p_loss = "Loss proportion",
                    p_tie = "Tie proportion", win_ratio = "Win ratio",
                    net_benefit = "Net benefit", win_odds = "Win odds")

# Covariance matrix of (p_win, p_loss): the placement values of each arm,
# centred and summed by cluster, with the small-sample factor m / (m - 1) of
# each arm. With one subject per cluster this is DeLong's estimator.
clustered_vcov <- function(tallies, p_win, p_loss) {
  s <- tallies$subjects
  key <- match(s$cluster, tallies$clusters$cluster)
  part <- function(arm, wins, losses, n_other, n_arm, m) {
    keep <- s$treated == arm
    w <- rowsum(wins[keep] / n_other - p_win, key[keep], reorder = FALSE)
    l <- rowsum(losses[keep] / n_other - p_loss, key[keep], reorder = FALSE)
    a <- cbind(w, l)
    if (m < 2) return(matrix(NA_real_, 2, 2))
    m / (m - 1) * crossprod(a) / n_arm^2
  }
  vc <- part(1L, s$t_win, s$t_loss, tallies$n0, tallies$n1, tallies$m1) +
    part(0L, s$c_twin, s$c_tloss, tallies$n1, tallies$n0, tallies$m0)
  dimnames(vc) <- list(c("p_win", "p_loss"), c("p_win", "p_loss"))
  vc
}

# Per cluster: its arm, its size and the mean placement of its subjects, seen
# from the treated arm throughout: for a treated subject the fraction of
# control subjects it beats (and loses to); for a control subject the
# fraction of treated subjects that beat it (and that it beats).
cluster_fractions <- function(tallies) {
  s <- tallies$subjects
  treated <- s$treated == 1L
  win <- ifelse(treated, s$t_win / tallies$n0, s$c_twin / tallies$n1)
  loss <- ifelse(treated, s$t_loss / tallies$n0, s$c_tloss / tallies$n1)
  cl <- tallies$clusters
  key <- match(s$cluster, cl$cluster)
  size <- tabulate(key, nrow(cl))
  data.frame(cluster = cl$cluster, arm = cl$arm, size = cl$size,
             win_fraction = as.vector(rowsum(win, key, reorder = TRUE)) / size,
             loss_fraction = as.vector(rowsum(loss, key, reorder = TRUE)) / size,
             stringsAsFactors = FALSE)
}

# ---- Methods -------------------------------------------------------------

print.pelmora_wins <- function(x, digits = 3, ...) {
  digits <- check_digits(digits)
  cat("Win statistics of the treated arm against control\n")
  cat(treated_arm(x), "\n", arm_sizes(x), "\n", sep = "")
  cat(sprintf("Pairs: %s, %s, %s\n", count_of(x$W, "win"), count_of(x$L, "loss", "losses"),
              count_of(x$T, "tie")))
  cat(follow_up_line(x$tallies$horizon), "\n", sep = "")
  print(format_estimates(x$estimates, x$conf_level, digits), row.names = FALSE, right = FALSE)
  cat(sprintf(paste0("\nClustered U-statistic standard errors; %s;\n",
                     "win ratio and win odds on the log scale; ",
                     "p-value of no effect (p_win = p_loss) from the net benefit.\n"),
              df_phrase(x$df)))
  for (note in x$notes) cat("Note: ", note, ".\n", sep = "")
  invisible(x)
}

format_estimates <- function(est, conf_level, digits) {
  f <- function(v) ifelse(is.na(v), "NA", formatC(v, digits = digits, format = "f"))
  ci <- ifelse(is.na(est$lower), "NA", paste0("(", f(est$lower), ", ", f(est$upper), ")"))
  p <- ifelse(est$measure %in% c("p_win", "p_loss", "p_tie"), "",
              ifelse(is.na(est$p_value), "NA",
                     ifelse(est$p_value < 0.001, "<0.001",
                            formatC(est$p_value, digits = 3, format = "f"))))
  se <- ifelse(est$scale == "log" & !is.na(est$se), paste0(f(est$se), " (log)"), f(est$se))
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
  log_scale <- est$scale == "log"
  centre <- est$estimate
  centre[log_scale] <- log(centre[log_scale])
  ci <- cbind(centre - q * est$se, centre + q * est$se)
  ci[log_scale, ] <- exp(ci[log_scale, ])
  a <- (1 - level) / 2
  dimnames(ci) <- list(est$measure, paste(format(100 * c(a, 1 - a), trim = TRUE,
                                                 scientific = FALSE, digits = 3), "%"))
  ci
}

as.data.frame.pelmora_wins <- function(x, row.names = NULL, optional = FALSE, ...) {
  out <- x$estimates
  if (!is.null(row.names)) rownames(out) <- row.names
  out
}
