# broom's conventions for the results: tidy() one row per measure, glance()
# one row per analysis, nobs() the number of subjects. The generics come from
# the light `generics` package, so broom::tidy() finds these methods when
# broom is loaded and nothing heavier is imported. They return plain data
# frames (broom's tibbles are data frames too), so that tibble stays out.

tidy.pelmora_wins <- function(x, conf.int = TRUE, conf.level = x$conf_level, ...) {
  conf.int <- check_flag(conf.int, "conf.int")
  conf.level <- check_level(conf.level, "conf.level")
  est <- x$estimates
  out <- data.frame(term = est$measure, estimate = est$estimate, std.error = est$se,
                    stringsAsFactors = FALSE)
  if (conf.int) {
    ci <- if (conf.level == x$conf_level) cbind(est$lower, est$upper) else
      confint(x, level = conf.level)
    out$conf.low <- unname(ci[, 1])
    out$conf.high <- unname(ci[, 2])
  }
  out$p.value <- est$p_value
  # The scale on which the standard error is given and the interval built.
  out$scale <- est$scale
  out$df <- est$df
  if (!is.null(x$adjusted)) out <- with_adjusted_rows(out, x, conf.int, conf.level)
  cbind(out, arms_and_notes(x), stringsAsFactors = FALSE)
}

# The columns every tidy() and glance() row carries: which arm is treated
# and which control, since a factor's level order decides it unless
# `treated =` does (an alphabetical "control", "treated" happens to be right,
# "new", "old" is not), and the result's notes with the word on how the
# treated arm was chosen.
arms_and_notes <- function(x) {
  notes <- c(x$notes, x$arm_note)
  data.frame(treated = format_ids(x$arm_labels[[2]]), control = format_ids(x$arm_labels[[1]]),
             notes = if (length(notes)) paste(notes, collapse = "; ") else NA_character_,
             stringsAsFactors = FALSE)
}

glance.pelmora_wins <- function(x, ...) {
  out <- data.frame(n = x$n1 + x$n0, n_treated = x$n1, n_control = x$n0,
                    clusters_treated = x$m1, clusters_control = x$m0,
                    pairs = x$W + x$L + x$T, W = x$W, L = x$L, T = x$T, df = x$df,
                    conf.level = x$conf_level, variance = x$variance,
                    stringsAsFactors = FALSE)
  if (!is.null(x$adjusted)) out$covariates <- paste(x$adjusted$covariates, collapse = ", ")
  cbind(out, settings_columns(x), arms_and_notes(x), stringsAsFactors = FALSE)
}

# The settings that shaped an analysis, one column each, NA when not used,
# so that rows of glance() bound from several analyses say how each one
# differed: the window of follow-up, the score tier and the strata.
settings_columns <- function(x) {
  tier <- x$score_tier
  data.frame(horizon = if (is.null(x$horizon)) NA_real_ else x$horizon,
             score = if (is.null(tier)) NA_character_ else tier$column,
             margin = if (is.null(tier)) NA_real_ else tier$margin,
             higher_better = if (is.null(tier)) NA else tier$higher_better,
             strata = if (is.null(x$strata_column)) NA_character_ else x$strata_column,
             n_strata = if (is.null(x$strata)) 1L else nrow(x$strata),
             stringsAsFactors = FALSE)
}

nobs.pelmora_wins <- function(object, ...) object$n1 + object$n0

tidy.pelmora_permutation <- function(x, ...) {
  out <- data.frame(term = x$statistic, estimate = x$observed, p.value = x$p_value,
                    method = x$method, n_perm = x$n_perm, smallest_p = x$smallest_p,
                    stringsAsFactors = FALSE)
  cbind(out, arms_and_notes(x), stringsAsFactors = FALSE)
}

# One row per test: the statistic, the p-value and how the assignments were
# had (exact enumeration, Monte Carlo draws or the allocations given, with
# their number and, drawn, the seed), with the analysis' settings.
glance.pelmora_permutation <- function(x, ...) {
  out <- data.frame(statistic = x$statistic, observed = x$observed, p.value = x$p_value,
                    method = x$method, n_assignments = x$n_assignments, n_perm = x$n_perm,
                    seed = if (is.null(x$seed)) NA_real_ else as.double(x$seed),
                    mc_se = x$mc_se, smallest_p = x$smallest_p,
                    clusters_treated = x$m1, clusters_control = x$m0,
                    stringsAsFactors = FALSE)
  cbind(out, settings_columns(x), arms_and_notes(x), stringsAsFactors = FALSE)
}
