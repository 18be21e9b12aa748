# Covariate-adjusted win statistics: randomisation-based covariance
# adjustment (Koch, Tangen, Jung and Amara 1998; as for individually
# randomised trials in Weideman, Kowalewski and Koch 2024) carried over to
# cluster randomisation, from the same per-cluster sums as the unadjusted
# inference (R/inference.R).
#
# Cluster c of arm g in stratum s holds N_c subjects whose covariates sum to
# X_c (one column per covariate term). Its deviation from its arm's mean is
# e_c = X_c - N_c xbar_g. The pooled proportions p = (p_win, p_loss, p_tie)
# and the pooled difference of the arms' covariate means,
#   d = sum_s w_s (xbar_1s - xbar_0s),
# are, to first order, sums over the clusters of
#   u_c = w_s / n_g (placement sums of c, +e_c for treated, -e_c for control),
# so one covariance V of (p, d) comes from these rows exactly as the
# unadjusted one comes from the placement sums alone: the clustered factor
# m / (m - 1), or the bias-reduced leverage 1 / sqrt(1 - N_c / n_g) of each
# row. Randomisation makes E d = 0 whatever the covariates do to the
# outcome, so for each measure f on its analysis scale, with gradient g in p,
#   f_adj = f - b'd,      b = V_dd^{-1} V_dp g,
#   var(f_adj) = g'V_pp g - g'V_pd V_dd^{-1} V_dp g,
# which is the sum over clusters of the squared residual rows
# (g, -b)'u_c. b is estimated from
# the same clusters, which leaves the residuals smaller than the errors, as
# in a regression on k more columns, and b's own error reaches f_adj
# through d: the bias-reduced variance weighs each cluster's residual by its
# influence 1 - a_c (influence_factors()) and divides it by sqrt(1 - h_c)
# with h_c its whole leverage, in its arm's mean and in the covariates
# (leveraged_rows()), the HC2 variance of a regression coefficient, on
# Bell and McCaffrey's degrees of freedom for the whole design
# (adjusted_df()); the clustered variance is multiplied by
# (M - 2S) / (M - 2S - k) on M - 2S - k degrees of freedom (M clusters, S
# strata, k covariate terms). The estimand is the
# unadjusted one: d has mean 0, so f_adj and f estimate the same thing and
# the adjustment only removes the part of f's chance error that the
# covariates' chance imbalance predicts.
#
# Strata: the arms' mean differences are pooled with the stratum weights of
# the measures and the adjustment made once, on the pooled sums; one b for
# all strata spends k degrees of freedom where one per stratum would spend
# k S (Koch et al. 1998 combine the strata first for the same reason).

# ---- Reading the covariates ---------------------------------------------------

# The covariate columns as numbers per subject: a numeric or logical column
# as it is, a factor or character column as indicators of its levels after
# the first (treatment contrasts, unused levels dropped). Each value must be
# present and the same in every record of its subject; a term that takes one
# value only cannot adjust anything and is an error. Returns the subjects'
# identifiers (in order of first record), their values (one row per subject,
# one column per term), and the names of the columns and of the terms.
#
# Each term is carried divided by `scale`, the power of two at or above its
# largest magnitude: the adjusted measures do not depend on a term's unit,
# and a power of two changes no digit of it, but the sums of squares of
# values far from 1 (a covariate in units of 1e200 or 1e-200) would
# overflow or vanish. The arms' differences and the coefficients are
# reported in the term's own unit (adjusted_wins()).
read_covariates <- function(data, covariates, subject) {
  if (is.null(covariates)) return(NULL)
  covariates <- check_strings(covariates, "covariates")
  ids <- .subset2(data, subject)
  first <- match(ids, ids)
  own <- which(first == seq_along(ids))
  values <- list()
  # Per covariate: how many terms it makes, and whether it is text whose
  # every value reads as a number (a measurement read in as text).
  made <- integer(0)
  numbers_as_text <- logical(0)
  for (name in covariates) {
    check_column(data, name, "covariates")
    x <- .subset2(data, name)
    if (!(is.numeric(x) || is.factor(x) || is.character(x) || is.logical(x)))
      stop(sprintf("covariate '%s' must be numeric, logical, a factor or character; got %s.",
                   name, class(x)[1]), call. = FALSE)
    missing <- which(is.na(x) | (is.numeric(x) & !is.finite(x)))
    if (length(missing))
      stop(sprintf("covariate '%s' has a missing or infinite value in %s %s.", name,
                   if (length(missing) == 1) "row" else "rows", first_ids(missing)),
           call. = FALSE)
    varies <- which(x != x[first])
    if (length(varies)) {
      row <- varies[1]
      stop(sprintf(paste0("covariate '%s' must be constant within a subject (a baseline ",
                          "value); subject %s has %s (row %d) and %s (row %d)."), name,
                   format_ids(ids[row]), format(x[first[row]]), first[row], format(x[row]),
                   row), call. = FALSE)
    }
    x <- x[own]
    if (is.numeric(x) || is.logical(x)) {
      term <- matrix(as.double(x), ncol = 1, dimnames = list(NULL, name))
    } else {
      numbers_as_text[[name]] <- is.character(x) && !anyNA(suppressWarnings(as.numeric(x)))
      x <- factor(x)
      lv <- levels(x)
      term <- outer(as.integer(x), seq_along(lv)[-1], "==") + 0
      # (paste0() of a name and no levels would be the name alone.)
      if (length(lv) > 1) dimnames(term) <- list(NULL, paste0(name, lv[-1]))
    }
    if (!ncol(term) || all(term == term[1, 1]))
      stop(sprintf(paste0("covariate '%s' takes one value only (%s): it cannot adjust ",
                          "anything; drop it."), name, format(x[1])), call. = FALSE)
    values[[name]] <- term
    made[[name]] <- ncol(term)
  }
  values <- do.call(cbind, unname(values))
  scale <- 2^ceiling(log2(apply(abs(values), 2, max)))
  list(names = covariates, terms = colnames(values), ids = ids[own],
       values = values / rep(scale, each = nrow(values)), scale = scale, made = made,
       numbers_as_text = numbers_as_text)
}

# Each cluster's covariate sums, one row per cluster of one stratum's
# tallies (in their cluster order) and one column per term.
covariate_cluster_sums <- function(tallies, cov) {
  s <- unclass(tallies$subjects)
  x <- cov$values[match(s$subject, cov$ids), , drop = FALSE]
  cl <- match(s$cluster, tallies$clusters$cluster)
  sums <- matrix(0, length(tallies$clusters$cluster), ncol(x))
  sums[sort(unique(cl)), ] <- rowsum(x, cl, reorder = TRUE)
  sums
}

# ---- The adjusted measures -------------------------------------------------------

# Per stratum-arm g: the residual rows' ingredients, (placement sums,
# +-covariate deviations) scaled by w_s / n_g (`raw`) and also by the
# variance's small-sample correction (`rows`), each cluster's leverage in
# its arm's mean N_c / n_g, and g's own degrees of freedom. Each part must
# carry its clusters' covariate sums in `x`.
covariate_groups <- function(parts, pooled, variance) {
  groups <- stratum_arms(parts, pooled)
  rows_of <- function(g) {
    x <- parts[[g$stratum]]$x[g$keep, , drop = FALSE]
    e <- x - g$size %o% (colSums(x) / g$n_arm)
    cbind(g$placement, if (g$arm == 1L) e else -e) * (g$weight / g$n_arm)
  }
  raw <- lapply(groups, rows_of)
  rows <- Map(function(u, g) if (variance == "clustered")
    u * sqrt(length(g$size) / (length(g$size) - 1)) else u / sqrt(1 - g$size / g$n_arm),
    raw, groups)
  field <- function(name) lapply(groups, `[[`, name)
  list(rows = rows, raw = raw, lever = lapply(groups, function(g) g$size / g$n_arm),
       size = field("size"), scale = vapply(groups, function(g) g$weight / g$n_arm, 0),
       df = unlist(field("df")), share = unlist(field("share")))
}

# The bias-reduced residual rows: each cluster's row divided by
# sqrt(1 - h_c), where h_c is now its whole leverage, in its arm's mean
# (N_c / n_g) and in the covariates' coefficients,
# q_c = e_c' (sum over all clusters of e e')^{-1} e_c on the scaled
# deviations e. The q_c add up to k, so on average the variance grows as a
# regression's does with k more columns, but most where a cluster's
# covariates are extreme, whose residual the fit pulls towards 0 (the
# diagonal of Bell and McCaffrey's correction for the full design). A
# leverage is kept below 0.99, so no cluster's row is inflated more than
# tenfold. Each row is also weighed by its cluster's influence 1 - a_c
# (`influence`, influence_factors()).
leveraged_rows <- function(groups, k, influence) {
  d_cols <- 3L + seq_len(k)
  e_all <- do.call(rbind, lapply(groups$raw, function(r) r[, d_cols, drop = FALSE]))
  inverse <- solve(crossprod(e_all))
  Map(function(r, h, a) {
    e <- r[, d_cols, drop = FALSE]
    q <- rowSums((e %*% inverse) * e)
    r * (a / sqrt(pmax(1 - h - q, 0.01)))
  }, groups$raw, groups$lever, influence)
}

# Each cluster's share 1 - a_c of its residual in the adjusted estimate's
# error: f_adj - theta = sum_c (1 - a_c) eps_c, because b's own error,
# V_dd^{-1} sum_c e_c eps_c / (1 - h_c), meets the observed imbalance d,
# a_c = d' V_dd^{-1} e_c / (1 - h_c) (e_c the scaled deviation row, h_c
# the weight b is estimated with). Leaving it out treats b as known and
# misses the variance that b's chance error brings through d, largest where
# the arms are unbalanced in few clusters. One vector per stratum-arm.
influence_factors <- function(groups, k, v_dd_inverse, d) {
  d_cols <- 3L + seq_len(k)
  Map(function(r, h) 1 - drop(r[, d_cols, drop = FALSE] %*% (v_dd_inverse %*% d)) / (1 - h),
      groups$raw, groups$lever)
}

# Bell and McCaffrey's degrees of freedom of the bias-reduced adjusted
# variance, for the whole design at once (Pustejovsky and Tipton 2018):
# under the working model of independent subjects (cluster sums y_c of
# variance N_c), the variance is y'B y with B = L'DL, where L takes the
# cluster sums to the residual rows (each arm's mean removed, y_c - N_c
# ybar_g, scaled by w_s / n_g, then the covariates' fit removed with the
# weights 1 / (1 - h_c) that b is estimated with) and D holds each
# cluster's (1 - a_c)^2 / (1 - h_c - q_c) (influence_factors(),
# leveraged_rows()); its degrees of freedom are
# tr(B Omega)^2 / tr((B Omega)^2). Without covariates this is each arm's
# own bell_mccaffrey_df(); with them it sees how unevenly the clusters of
# unequal size, extreme covariates or large a_c carry the variance, which
# k fewer degrees of freedom on the arms' own values do not. Dense in the
# clusters (M^3 work): above `dense_limit` clusters, where the degrees of
# freedom are in the hundreds and the t quantile barely moves, the arms'
# values less k are kept.
adjusted_df <- function(groups, k, influence, dense_limit = 500L) {
  size <- unlist(groups$size)
  m <- length(size)
  if (m > dense_limit)
    return(max(satterthwaite_df(groups$share, groups$df) - k, 1))
  d_cols <- 3L + seq_len(k)
  raw <- groups$raw
  e <- do.call(rbind, lapply(raw, function(r) r[, d_cols, drop = FALSE]))
  h <- unlist(groups$lever)
  group <- rep(seq_along(raw), vapply(raw, nrow, 1L))
  scale <- groups$scale[group]
  # y_c - N_c ybar_g: row c takes N_c / n_g = h_c of each sum of its arm.
  centre <- diag(m) - h * outer(group, group, "==")
  weight <- 1 / (1 - h)
  fit <- e %*% solve(crossprod(e * weight, e), t(e * weight))
  q <- rowSums((e %*% solve(crossprod(e))) * e)
  lmap <- (diag(m) - fit) %*% (scale * centre)
  f <- (lmap * (unlist(influence) / sqrt(pmax(1 - h - q, 0.01)))) * rep(sqrt(size), each = m)
  g <- tcrossprod(f)
  sum(f^2)^2 / sum(g^2)
}

# The pooled difference of the arms' covariate means, d.
covariate_difference <- function(parts, pooled) {
  d <- 0
  for (s in seq_along(parts)) {
    p <- parts[[s]]
    treated <- p$arm == 1L
    d <- d + pooled$weight[s] * (colSums(p$x[treated, , drop = FALSE]) / p$n1 -
                                   colSums(p$x[!treated, , drop = FALSE]) / p$n0)
  }
  d
}

# The adjusted measures on their analysis scales, their variances and
# degrees of freedom (NA where the unadjusted measure is not finite), and
# the pieces they came from. `parts` carry covariate sums; `k` terms. NULL
# when the covariates' covariance is singular (a term constant within every
# arm, or a combination of the others), which only a re-randomised draw can
# meet: win_stats() refuses such data first (check_covariate_rank()).
adjust_measures <- function(parts, pooled, variance) {
  groups <- covariate_groups(parts, pooled, variance)
  k <- ncol(parts[[1]]$x)
  vc <- Reduce(`+`, lapply(groups$rows, crossprod))
  p_rows <- 1:3
  d_rows <- 3L + seq_len(k)
  v_dd <- vc[d_rows, d_rows, drop = FALSE]
  inverse <- tryCatch(solve(v_dd), error = function(e) NULL)
  if (is.null(inverse)) return(NULL)
  grad <- measure_gradient(pooled$p_win, pooled$p_loss, pooled$p_tie)
  grad[!is.finite(grad)] <- NA_real_
  b <- grad %*% vc[p_rows, d_rows, drop = FALSE] %*% inverse
  d <- covariate_difference(parts, pooled)
  centre <- analysis_centre(pooled) - drop(b %*% d)
  residual <- cbind(grad, -b)
  clusters <- sum(part_field(parts, "m1") + part_field(parts, "m0"))
  kept <- clusters - 2 * length(parts)
  shrink <- (kept - k) / kept
  influence <- if (variance != "clustered") influence_factors(groups, k, inverse, d)
  rows <- if (variance == "clustered") groups$rows else leveraged_rows(groups, k, influence)
  u <- vapply(rows, function(r) colSums((r %*% t(residual))^2), numeric(6))
  df <- rep(if (variance == "clustered") kept - k else max(adjusted_df(groups, k, influence), 1),
            6)
  # The clustered variance makes up for the k coefficients on average; the
  # bias-reduced one has done so cluster by cluster (leveraged_rows()).
  v <- rowSums(u) / if (variance == "clustered") shrink else 1
  v[!is.na(v) & v < 0] <- 0
  list(centre = centre, variances = v, df = unname(df), difference = d, b = b,
       vcov = vc)
}

# The adjusted result that win_stats() keeps beside the unadjusted one:
# the estimates table (as the unadjusted one, every measure mapped back from
# its own adjusted analysis scale), the covariates and their terms, the
# arms' pooled mean differences, each measure's adjustment coefficients and
# its variance relative to the unadjusted one.
adjusted_wins <- function(parts, pooled, variance, conf_level, cov, unadjusted) {
  if (variance == "jackknife")
    stop(paste("covariate adjustment takes the \"bias_reduced\" or the \"clustered\" variance,",
               "whose cluster sums it shares; the jackknife would need every pair again",
               "without each cluster."), call. = FALSE)
  check_covariate_room(parts, cov)
  check_covariate_rank(parts, pooled, cov)
  adj <- adjust_measures(parts, pooled, variance)
  estimate <- vapply(1:6, function(j) from_scale(adj$centre[j], measure_scales[[j]]), 0)
  estimates <- estimates_table(estimate, adj$centre, adj$variances,
                               t_quantile(conf_level, adj$df), adj$df)
  b <- adj$b / rep(cov$scale, each = nrow(adj$b))
  dimnames(b) <- list(measure_names, cov$terms)
  list(covariates = cov$names, terms = cov$terms, estimates = estimates,
       difference = stats::setNames(adj$difference * cov$scale, cov$terms), coefficients = b,
       variance_ratio = stats::setNames(estimates$se^2 / unadjusted$se^2, measure_names))
}

# All clusters less two per stratum must exceed the covariate terms: each
# term's coefficient is estimated from the clusters' sums.
check_covariate_room <- function(parts, cov) {
  k <- length(cov$terms)
  kept <- sum(part_field(parts, "m1") + part_field(parts, "m0")) - 2 * length(parts)
  if (kept - k < 1)
    stop(sprintf(paste("%d covariate term%s need more clusters: the clusters less two per",
                       "stratum (%d) must exceed the terms.%s"), k, if (k == 1) "" else "s",
                 kept, most_terms(cov)), call. = FALSE)
}

# The covariate that makes the most terms, when it is a categorical one of
# several: text holding numbers (read from a file with a stray entry, say)
# is taken as categories, one term for each value but the first.
most_terms <- function(cov) {
  made <- cov$made
  if (is.null(made) || max(made) < 2) return("")
  name <- names(made)[which.max(made)]
  as_text <- isTRUE(cov$numbers_as_text[name])
  sprintf(" Covariate '%s' alone makes %d, one for each of its values but the first%s.", name,
          max(made), if (as_text) paste0(": its values are numbers held as text; if it is a ",
                                         "measurement, give it with as.numeric()") else "")
}

# A term that is constant within every arm of every stratum, or a linear
# combination of other terms there, leaves the covariates' covariance
# singular: it is named.
check_covariate_rank <- function(parts, pooled, cov) {
  groups <- covariate_groups(parts, pooled, "clustered")
  d_cols <- 3L + seq_along(cov$terms)
  e <- do.call(rbind, lapply(groups$rows, function(r) r[, d_cols, drop = FALSE]))
  q <- qr(e, tol = 1e-9)
  if (q$rank < length(cov$terms)) {
    aliased <- cov$terms[q$pivot[(q$rank + 1L):length(cov$terms)]]
    stop(sprintf(paste0("covariate term%s %s %s constant within every arm%s or a linear ",
                        "combination of the other terms: %s cannot adjust; drop %s."),
                 if (length(aliased) == 1) "" else "s", name_list(aliased),
                 if (length(aliased) == 1) "is" else "are",
                 if (length(parts) > 1) " of every stratum" else "",
                 if (length(aliased) == 1) "it" else "they",
                 if (length(aliased) == 1) "it" else "them"), call. = FALSE)
  }
}

# ---- Re-randomisation of the adjusted statistic -------------------------------

# The adjusted statistic of any assignment of the arms to the clusters, with
# the covariates fixed. The pooled call's cluster matrices give every
# cluster's pairs against any set of clusters: for an assignment z (0/1 by
# cluster), cluster a's net score against the clusters of the other arm of
# its stratum is sum_b Umat[a, b] [z_b != z_a], and likewise its undecided
# pairs from Tmat. From these per-cluster sums and the clusters' covariate
# sums, each assignment's adjusted statistic is computed as adjust_measures()
# computes it for win_stats() with its default variance: the same rows u_c,
# their cross-products summed into V, and V_dd^{-1} and the gradient per
# assignment. The compiled routine does all of it for a block of
# assignments, which it also makes (src/adjusted_rerandomisation.cpp).
# `out`: the pooled call, or the subjects' reading with `blocks`, each
# stratum's blocks of the matrices (within_stratum_blocks()); `rec`: the
# records read; `code`: each cluster's stratum; `cluster_arm`: the observed
# arms. Returns the function of a block (`source`, `allocations`, `first`,
# `count` as tally_block() takes them).
adjusted_assignments <- function(out, rec, cov, code, cluster_arm, statistic, threads,
                                 blocks = NULL) {
  x <- cov$values[match(rec$subject_ids, cov$ids), , drop = FALSE]
  subject_cluster <- integer(length(rec$subject_ids))
  subject_cluster[rec$subj] <- rec$cluster
  sums <- rowsum(x, subject_cluster, reorder = TRUE)
  size <- as.double(out$N_clust)
  net <- if (is.null(blocks)) out$Umat else lapply(blocks, `[[`, "net")
  undecided <- if (is.null(blocks)) out$Tmat else lapply(blocks, `[[`, "undecided")
  function(source, allocations, first, count) {
    .Call(C_adjusted_rerandomise, size, net, undecided, sums, code, cluster_arm,
          if (is.null(allocations)) integer() else allocations, source, as.double(first),
          as.double(count), statistic, threads)
  }
}

# Each stratum's blocks of the cluster matrices, `net` (Umat) and
# `undecided` (Tmat), its clusters in code order: one pooled call on the
# records of each stratum's clusters, whose matrices take the sum of the
# strata's m_s^2 cells where the whole ones take m^2. The records have been
# read and checked already, by the same intake.
within_stratum_blocks <- function(rec, strict, code, threads) {
  strict <- check_flag(strict, "strict")
  window <- records_in_window(rec)
  margin <- if (is.null(rec$margin)) 0 else rec$margin
  record_stratum <- code[window$cluster]
  lapply(seq_len(max(code)), function(s) {
    keep <- which(record_stratum == s)
    subjects <- sort(unique(window$subj[keep]))
    out <- .Call(C_pooled_tallies, match(window$subj[keep], subjects),
                 match(window$cluster[keep], which(code == s)), window$time[keep],
                 window$status[keep], 0L, window$K, strict,
                 if (!is.null(window$score)) window$score[subjects], margin, threads)
    list(net = out$Umat, undecided = out$Tmat)
  })
}

# Draws per block of the adjusted test. A random draw's assignment depends on
# its place in its block (the keys that deal the arms, as win_power() deals
# them, count the draws from 1 in each block), so this fixes which
# assignments a seeded test draws: it is not a tuning knob. A block of a
# thousand is a few milliseconds of work on 20 clusters and about a second
# on 1,000.
adjusted_block <- 1000

# The adjusted test has no score statistic. It reads each assignment's
# cluster sums off the within-stratum blocks of the cluster matrices, which
# must fit: the whole matrices, from one pooled call, up to 4,096 clusters;
# beyond, each stratum's blocks from a pooled call of its own, up to 2^24
# cells in all (256 MB for the two), as in 4,096 clusters in one stratum.
check_adjusted_test <- function(statistic, code) {
  if (statistic == "score")
    stop(paste("the score statistic has no covariate adjustment: test the adjusted net",
               "benefit, win ratio or win odds."), call. = FALSE)
  m <- length(code)
  if (use_cluster_matrices(m)) return(invisible())
  per_stratum <- tabulate(code)
  if (length(per_stratum) == 1)
    stop(sprintf(paste("the adjusted re-randomisation test reads every assignment's cluster",
                       "sums off two %s x %s cluster matrices, more than 256 MB: at most",
                       "4,096 clusters."), format(m, big.mark = ","),
                 format(m, big.mark = ",")), call. = FALSE)
  cells <- sum(as.double(per_stratum)^2)
  if (!use_cluster_matrices(sqrt(cells)))
    stop(sprintf(paste("the adjusted re-randomisation test reads every assignment's cluster",
                       "sums off each stratum's blocks of the two cluster matrices, %s cells",
                       "in each, more than 256 MB: at most 16,777,216 cells (as in 4,096",
                       "clusters in one stratum)."),
                 format(cells, big.mark = ",", scientific = FALSE)),
         call. = FALSE)
}

# ---- Showing the adjusted result ---------------------------------------------------

# tidy()'s rows of the adjusted measures below the unadjusted ones, told
# apart by the column `adjusted`; intervals at another level from each
# measure's own scale, as confint() builds them.
with_adjusted_rows <- function(out, x, conf.int, conf.level) {
  est <- x$adjusted$estimates
  rows <- data.frame(term = est$measure, estimate = est$estimate, std.error = est$se,
                     stringsAsFactors = FALSE)
  if (conf.int) {
    ci <- if (conf.level == x$conf_level) cbind(est$lower, est$upper) else
      adjusted_interval(est, conf.level)
    rows$conf.low <- ci[, 1]
    rows$conf.high <- ci[, 2]
  }
  rows$p.value <- est$p_value
  rows$scale <- est$scale
  rows$df <- est$df
  out$adjusted <- FALSE
  rows$adjusted <- TRUE
  out <- rbind(out, rows)
  out$covariates <- paste(x$adjusted$covariates, collapse = ", ")
  out
}

adjusted_interval <- function(est, level) {
  q <- t_quantile(level, est$df)
  centre <- mapply(to_scale, est$estimate, est$scale)
  ci <- cbind(centre - q * est$se, centre + q * est$se)
  for (k in seq_len(nrow(ci))) ci[k, ] <- from_scale(ci[k, ], est$scale[k])
  unname(ci)
}

# The printed comparison: each tested measure unadjusted and adjusted, the
# adjusted interval and p-value, and the adjusted variance relative to the
# unadjusted one.
print_adjusted <- function(x, digits) {
  a <- x$adjusted
  f <- function(v) ifelse(is.na(v), "NA", formatC(v, digits = digits, format = "f"))
  rows <- which(tested_rows)
  est <- a$estimates[rows, ]
  table <- data.frame(measure_labels[est$measure], f(x$estimates$estimate[rows]), f(est$estimate),
                      ifelse(is.na(est$lower), "NA",
                             paste0("(", f(est$lower), ", ", f(est$upper), ")")),
                      ifelse(is.na(est$p_value), "NA",
                             ifelse(est$p_value < 0.001, "<0.001",
                                    formatC(est$p_value, digits = 3, format = "f"))),
                      f(a$variance_ratio[rows]), stringsAsFactors = FALSE)
  names(table) <- c("Measure", "Unadjusted", "Adjusted", sprintf("%g%% CI", 100 * x$conf_level),
                    "p-value", "Variance ratio")
  cat(sprintf("\nAdjusted for %s (%s): randomisation-based covariance adjustment,\n",
              paste(a$covariates, collapse = ", "), count_of(length(a$terms), "term")))
  cat("the same estimand as unadjusted; variance ratio adjusted / unadjusted.\n")
  print(table, row.names = FALSE, right = FALSE)
}

# ---- Planning an adjusted analysis ----------------------------------------------

# What the adjusted analysis charges for k covariate terms with m clusters
# per arm in `strata` strata (adjust_measures()), on average over the
# clusters: its variance is multiplied by this (and its degrees of freedom
# lose k); NA when the terms leave no room.
adjusted_variance_factor <- function(m, strata, terms) {
  kept <- 2 * m - 2 * strata
  if (terms == 0) return(1)
  ifelse(kept - terms >= 1, kept / (kept - terms), NA_real_)
}

# The adjusted Wald tests' p-values of one simulated trial (win_power()),
# each as win_stats() gives it; NA where the trial's covariates cannot
# adjust (too few clusters for the terms, or a term constant in every arm).
# The trial's `x`: the covariates by subject code.
adjusted_trial_tests <- function(trial, parts, pooled) {
  subject_cluster <- integer(trial$n)
  subject_cluster[trial$subj] <- trial$cluster
  sums <- rowsum(trial$x, subject_cluster, reorder = TRUE)
  for (s in seq_along(parts))
    parts[[s]]$x <- sums[trial$cluster_stratum == s, , drop = FALSE]
  kept <- sum(part_field(parts, "m1") + part_field(parts, "m0")) - 2 * length(parts)
  adj <- if (kept > ncol(trial$x) && !any(too_few_clusters(parts)))
    adjust_measures(parts, pooled, "bias_reduced")
  if (is.null(adj)) return(rep(NA_real_, 3))
  wald_tests(adj$centre, adj$variances, adj$df)$p_value[4:6]
}
