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
  cbind(out, arms_and_notes(x), stringsAsFactors = FALSE)
}

nobs.pelmora_wins <- function(object, ...) object$n1 + object$n0

tidy.pelmora_permutation <- function(x, ...) {
  out <- data.frame(term = x$statistic, estimate = x$observed, p.value = x$p_value,
                    method = x$method, n_perm = x$n_perm, smallest_p = x$smallest_p,
                    stringsAsFactors = FALSE)
  cbind(out, arms_and_notes(x), stringsAsFactors = FALSE)
}
