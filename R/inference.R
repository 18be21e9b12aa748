# The inference behind every test of the package, from per-cluster sums.
#
# Each stratum's trial enters as its cluster sums (cluster_sums() from a
# win_tallies() result; the power studies build the same list straight from
# the per-cluster routine). From there one set of functions serves
# win_stats(), win_by_horizon(), win_power() and win_permutation_test():
#   stratum weights and pooling       stratum_weight(), pool_strata()
#   the measures and their scales     measure_estimates(), analysis_scale()
#   clustered variance, delta method  clustered_pooled_vcov(), delta_variances()
#   leave-one-cluster-out jackknife   leave_one_out(), jackknife_variances()
#   Wald tests of no effect           measure_variances(), wald_tests()
#   re-randomisation extremeness      count_as_extreme()
# so that a power study's p-values are win_stats()' to the last bit.

measure_names <- c("p_win", "p_loss", "p_tie", "win_ratio", "net_benefit", "win_odds")

# The rows of the estimates table that carry a test.
tested_rows <- c(FALSE, FALSE, FALSE, TRUE, TRUE, TRUE)

measure_labels <- c(p_win = "Win proportion", p_loss = "Loss proportion",
                    p_tie = "Tie proportion", win_ratio = "Win ratio",
                    net_benefit = "Net benefit", win_odds = "Win odds")

# The measures with a test of no effect, and the scale each is analysed on.
tested_measures <- c("win_ratio", "net_benefit", "win_odds")
measure_scales <- c(p_win = "logit", p_loss = "logit", p_tie = "logit",
                    win_ratio = "log", net_benefit = "atanh", win_odds = "log")

# ---- Cluster sums ----------------------------------------------------------

# Per stratum, per cluster: arm, size, and the pairs its subjects win and
# lose, seen from the treated arm (a treated cluster's wins over control
# subjects; a control cluster's losses to treated subjects count as wins).
# Counts are doubles throughout: n1 * n0 passes 2^31 at 46,341 per arm.
cluster_sums <- function(tallies) {
  # Plain lists: `$` on a data frame goes through `[[.data.frame`.
  cl <- unclass(tallies$clusters)
  arm <- as.integer(cl$treated)
  # Summed in one compiled pass over the subjects, each cluster's sum in
  # subject order from 0 as rowsum() forms it (src/records.cpp); counts are
  # whole numbers, so every sum below 2^53 is exact. The horizons' tallies
  # come summed so already.
  sums <- tallies$cluster_totals
  if (is.null(sums)) {
    s <- unclass(tallies$subjects)
    sums <- .Call(C_cluster_totals, match(s$cluster, cl$cluster), s$treated,
                  s$t_win, s$t_loss, s$c_twin, s$c_tloss, length(arm))
  }
  with_ties(list(ids = cl$cluster, arm = arm, arm_label = cl$arm, size = as.double(cl$size),
                 wins = sums$wins, losses = sums$losses,
                 n1 = as.double(tallies$n1), n0 = as.double(tallies$n0),
                 m1 = as.double(sum(arm == 1L)), m0 = as.double(sum(arm == 0L)),
                 W = as.double(tallies$W), L = as.double(tallies$L), T = as.double(tallies$T)))
}

# Each cluster's undecided pairs, counted rather than left over from
# 1 - p_win - p_loss: a trial with every pair decided then has ties, and their
# variance, of exactly 0. The tie total, when not given, is what is left of
# the n1 n0 pairs: every pair is a win, a loss or a tie, and the counts are
# exact whole numbers.
with_ties <- function(part) {
  part$ties <- part$size * c(part$n1, part$n0)[part$arm + 1L] - part$wins - part$losses
  if (is.null(part$T)) part$T <- part$n1 * part$n0 - part$W - part$L
  part
}

# One number of each stratum's cluster sums, as vapply() gives it (named by
# stratum when the strata are); an unnamed single stratum skips vapply().
part_field <- function(parts, name) {
  if (length(parts) == 1L && is.null(names(parts))) return(parts[[1L]][[name]])
  vapply(parts, `[[`, numeric(1), name)
}

# Fewer than two clusters in an arm of some stratum: no variance.
too_few_clusters <- function(parts) part_field(parts, "m1") < 2 | part_field(parts, "m0") < 2

# t reference: all clusters less two per stratum.
wald_df <- function(parts) {
  sum(part_field(parts, "m1") + part_field(parts, "m0")) - 2 * length(parts)
}

# ---- Strata ----------------------------------------------------------------

# Mantel-Haenszel-type weight of a stratum with n1 treated and n0 control
# subjects; a stratum with subjects of one arm only (in a re-randomised draw)
# weighs nothing.
stratum_weight <- function(n1, n0) n1 * n0 / (n1 + n0)

# The weights scaled to sum to 1; with one stratum the weight is exactly 1
# and the pooled proportions are the stratum's own.
stratum_weights <- function(n1, n0) {
  w <- stratum_weight(n1, n0)
  w / sum(w)
}

pool_strata <- function(parts) {
  n1 <- part_field(parts, "n1")
  n0 <- part_field(parts, "n0")
  weight <- stratum_weights(n1, n0)
  p_win <- part_field(parts, "W") / (n1 * n0)
  p_loss <- part_field(parts, "L") / (n1 * n0)
  p_tie <- part_field(parts, "T") / (n1 * n0)
  list(weight = weight, stratum_p_win = p_win, stratum_p_loss = p_loss, stratum_p_tie = p_tie,
       p_win = sum(weight * p_win), p_loss = sum(weight * p_loss), p_tie = sum(weight * p_tie))
}

# ---- The measures and their analysis scales ----------------------------------

# The six measures from the pooled proportions.
measure_estimates <- function(pooled) {
  p_win <- pooled$p_win
  p_loss <- pooled$p_loss
  p_tie <- pooled$p_tie
  c(p_win, p_loss, p_tie, p_win / p_loss, p_win - p_loss,
    (p_win + p_tie / 2) / (p_loss + p_tie / 2))
}

# The six measures on their analysis scales, from the win and loss
# proportions (vectors: one value per leave-one-out set in the jackknife).
# No effect is 0 on every tested scale.
analysis_scale <- function(p_win, p_loss, p_tie) {
  nb <- p_win - p_loss
  cbind(p_win = stats::qlogis(p_win), p_loss = stats::qlogis(p_loss),
        p_tie = stats::qlogis(p_tie), win_ratio = log(p_win / p_loss), net_benefit = atanh(nb),
        win_odds = log((1 + nb) / (1 - nb)))
}

# The six measures on their analysis scales from the pooled proportions.
analysis_centre <- function(pooled) {
  unname(analysis_scale(pooled$p_win, pooled$p_loss, pooled$p_tie)[1, ])
}

from_scale <- function(x, scale) {
  switch(scale, logit = stats::plogis(x), log = exp(x), atanh = tanh(x))
}

to_scale <- function(x, scale) {
  switch(scale, logit = stats::qlogis(x), log = log(x), atanh = atanh(x))
}

# ---- Clustered variance and the delta method -----------------------------------

# One arm of one stratum: each cluster's placement deviations summed, one row
# per cluster and one column per proportion: W_c / n_other - N_c p_win for
# the wins, and likewise for the losses and the ties.
placement_sums <- function(p, arm, p_win, p_loss, p_tie) {
  keep <- p$arm == arm
  n_other <- if (arm == 1L) p$n0 else p$n1
  cbind(p$wins[keep] / n_other - p$size[keep] * p_win,
        p$losses[keep] / n_other - p$size[keep] * p_loss,
        p$ties[keep] / n_other - p$size[keep] * p_tie)
}

# Covariance matrix of one stratum's (p_win, p_loss, p_tie): the placement
# sums' cross-products with the small-sample factor m / (m - 1) of each arm.
# With one subject per cluster this is DeLong's estimator.
clustered_vcov <- function(p, p_win, p_loss, p_tie) {
  part <- function(arm, n_arm, m) {
    if (m < 2) return(matrix(NA_real_, 3, 3))
    m / (m - 1) * crossprod(placement_sums(p, arm, p_win, p_loss, p_tie)) / n_arm^2
  }
  vc <- part(1L, p$n1, p$m1) + part(0L, p$n0, p$m0)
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
# measure's analysis scale. A proportion of 0 or 1 has no variance on the
# logit scale (NA): its interval is undefined rather than a point.
delta_variances <- function(vc, p_win, p_loss, p_tie) {
  grad <- measure_gradient(p_win, p_loss, p_tie)
  v <- rowSums((grad %*% vc) * grad)
  v[!is.finite(v)] <- NA_real_
  names(v) <- measure_names
  v
}

# The gradient of the six measures on their analysis scales in (p_win,
# p_loss, p_tie), one row per measure.
measure_gradient <- function(p_win, p_loss, p_tie) {
  nb <- p_win - p_loss
  rbind(c(1 / (p_win * (1 - p_win)), 0, 0), c(0, 1 / (p_loss * (1 - p_loss)), 0),
        c(0, 0, 1 / (p_tie * (1 - p_tie))), c(1 / p_win, -1 / p_loss, 0),
        c(1, -1, 0) / (1 - nb^2), c(2, -2, 0) / (1 - nb^2))
}

# ---- Bias-reduced clustered variance ------------------------------------------

# The default variance, for few and unequal clusters. An arm's proportion is
# the size-weighted mean of its clusters' mean placements, a regression on an
# intercept with clustered errors, so the bias-reduced (CR2) correction of
# Bell and McCaffrey (2002) applies to its cluster sums: cluster c of an arm
# of N subjects has leverage h_c = N_c / N, and its placement sum is divided
# by sqrt(1 - h_c) before the cross-products are summed. With equal cluster
# sizes 1 / (1 - h_c) is m / (m - 1), the clustered variance's own factor;
# with unequal sizes the large clusters, whose sums the mean pulls towards
# 0, are corrected more.
#
# Degrees of freedom: each arm of each stratum gets Bell and McCaffrey's
# nu_g = (tr M)^2 / tr(M^2) under a working model of independent subjects
# of one variance, where M = diag(a) - b b' / N with a_c = N_c / (1 - h_c)
# and b_c = N_c / sqrt(1 - h_c): tr M = N and
#   tr(M^2) = sum a_c^2 - 2 sum a_c b_c^2 / N + (sum b_c^2)^2 / N^2,
# which is m - 1 for equal sizes and less for unequal ones. A measure's
# variance is a sum of the groups' contributions (strata and arms are
# independent), and its degrees of freedom are Satterthwaite's (1946) for
# that sum, (sum l_g)^2 / sum (l_g^2 / nu_g), as in Welch's two-sample test,
# with each group's share l_g taken from the design rather than from the
# data, as Bell and McCaffrey's own degrees of freedom are (Imbens and
# Kolesar 2016): l_g = w_s^2 sum_c N_c^2 / N^2, the group's contribution when
# every cluster's placement sum varies as its size squared (subjects of a
# cluster alike, the limit that cluster trials approach). The contributions
# seen in the data would do as weights only with many clusters: with three
# a group, their noise biases the degrees of freedom downwards and the
# intervals of stratified designs covered up to 98%. All six measures share
# the one value, so the win odds and net benefit share their test.
#
# Per stratum-arm g, a list of each one's covariance of (p_win, p_loss,
# p_tie), stratum weight included, its nu_g and its share l_g.
bias_reduced_groups <- function(parts, pooled) {
  groups <- stratum_arms(parts, pooled)
  list(vcov = lapply(groups, function(g)
         g$weight^2 * crossprod(g$placement / sqrt(1 - g$size / g$n_arm)) / g$n_arm^2),
       df = vapply(groups, `[[`, 0, "df"), share = vapply(groups, `[[`, 0, "share"))
}

# Every stratum-arm g of the design, strata in turn and the treated arm
# first: its stratum s and arm, the clusters it holds (`keep`, within the
# stratum's part), its subjects n_g and its clusters' sizes, its stratum's
# weight w_s, its clusters' placement sums, its nu_g and its share l_g (see
# above). The variances sum over these groups.
stratum_arms <- function(parts, pooled) {
  groups <- list()
  for (s in seq_along(parts)) {
    p <- parts[[s]]
    for (arm in c(1L, 0L)) {
      keep <- p$arm == arm
      n_arm <- if (arm == 1L) p$n1 else p$n0
      size <- p$size[keep]
      weight <- pooled$weight[s]
      groups[[length(groups) + 1L]] <- list(
        stratum = s, arm = arm, keep = keep, n_arm = n_arm, size = size, weight = weight,
        placement = placement_sums(p, arm, pooled$stratum_p_win[s],
                                   pooled$stratum_p_loss[s], pooled$stratum_p_tie[s]),
        df = bell_mccaffrey_df(size), share = weight^2 * sum(size^2) / n_arm^2)
    }
  }
  groups
}

# nu_g of one arm (see above) from its cluster sizes.
bell_mccaffrey_df <- function(size) {
  n_arm <- sum(size)
  h <- size / n_arm
  lever <- size / (1 - h)
  b2 <- size^2 / (1 - h)
  n_arm^2 / (sum(lever^2) - 2 * sum(lever * b2) / n_arm + sum(b2)^2 / n_arm^2)
}

# Satterthwaite degrees of freedom of a sum of independent parts whose
# shares are `share` and whose own degrees of freedom are `df`.
satterthwaite_df <- function(share, df) sum(share)^2 / sum(share^2 / df)

# ---- Leave-one-cluster-out jackknife ---------------------------------------------

# The pooled win, loss and (when `p_tie` is given) tie proportions without
# each cluster in turn: a list with one entry per stratum, each a vector per
# proportion with one value per cluster of that stratum. Removing cluster c
# removes exactly the pairs its subjects are in (W_(-c) = W - W_c, n1_(-c) =
# n1 - N_c for a treated cluster), so no pair is compared again; the other
# strata keep their weights. `weight` is each stratum's stratum_weight(),
# `p_win` (and so on) each stratum's own proportions.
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
    w_c <- stratum_weight(n1_c, n0_c)
    rest <- total - weight[s]
    pool <- function(sum_all, own, count, in_cluster)
      (sum_all - weight[s] * own[s] + w_c * ((count - in_cluster) / pairs)) / (rest + w_c)
    list(p_win = pool(sum_win, p_win, p$W, p$wins),
         p_loss = pool(sum_loss, p_loss, p$L, p$losses),
         p_tie = if (!is.null(p_tie)) pool(sum_tie, p_tie, p$T, p$ties))
  })
}

# Exact from the per-cluster sums (see leave_one_out()). Each measure is
# jackknifed on its own analysis scale, arm by arm within each stratum: sum
# over stratum-arms g of (m_g - 1) / m_g sum_c (theta_(-c) - mean_g theta)^2.
# `theta` holds the leave-one-out values, one row per cluster (strata in
# turn); a variance that is not finite is NA.
jackknife_variances <- function(parts, pooled) {
  left_out <- leave_one_out(parts, stratum_weight(part_field(parts, "n1"),
                                                  part_field(parts, "n0")),
                            pooled$stratum_p_win, pooled$stratum_p_loss, pooled$stratum_p_tie)
  theta <- do.call(rbind, lapply(left_out, function(x)
    analysis_scale(x$p_win, x$p_loss, x$p_tie)))
  # Each stratum-arm's values less their mean, times sqrt((m - 1) / m).
  centre_groups <- function(x) {
    first <- 0L
    for (p in parts) {
      rows <- first + seq_along(p$arm)
      for (arm in unique(p$arm)) {
        k <- rows[p$arm == arm]
        m <- length(k)
        group <- x[k, , drop = FALSE]
        x[k, ] <- (group - rep(colMeans(group), each = m)) * sqrt((m - 1) / m)
      }
      first <- first + length(p$arm)
    }
    x
  }
  v <- colSums(centre_groups(theta)^2)
  v[!is.finite(v)] <- NA_real_
  # The covariance of (p_win, p_loss) on their natural scale, as the other
  # variances give it.
  natural <- do.call(rbind, lapply(left_out, function(x) cbind(x$p_win, x$p_loss)))
  vc <- crossprod(centre_groups(natural))
  dimnames(vc) <- list(c("p_win", "p_loss"), c("p_win", "p_loss"))
  list(variances = stats::setNames(v, measure_names), vcov = vc, theta = theta)
}

# ---- Wald tests --------------------------------------------------------------------

# The variances of the six measures on their analysis scales, the
# covariance of (p_win, p_loss) and each measure's degrees of freedom, by the
# bias-reduced or the clustered U-statistic variance or the jackknife; the
# variances all NA with fewer than two clusters in an arm of some stratum.
# The clustered variance and the jackknife refer every measure to t on all
# clusters less two per stratum. Rounding can leave a variance a hair below 0
# (every pair decided gives the tie proportion a variance of about -1e-18):
# that is 0.
measure_variances <- function(parts, pooled, variance) {
  df <- rep(wald_df(parts), 6)
  if (any(too_few_clusters(parts))) {
    out <- list(variances = stats::setNames(rep(NA_real_, 6), measure_names),
                vcov = matrix(NA_real_, 2, 2,
                              dimnames = list(c("p_win", "p_loss"), c("p_win", "p_loss"))))
  } else if (variance == "jackknife") {
    out <- jackknife_variances(parts, pooled)
  } else if (variance == "clustered") {
    vc <- clustered_pooled_vcov(parts, pooled)
    out <- list(variances = delta_variances(vc, pooled$p_win, pooled$p_loss, pooled$p_tie),
                vcov = vc[1:2, 1:2])
  } else {
    groups <- bias_reduced_groups(parts, pooled)
    vc <- Reduce(`+`, groups$vcov)
    dimnames(vc) <- list(measure_names[1:3], measure_names[1:3])
    out <- list(variances = delta_variances(vc, pooled$p_win, pooled$p_loss, pooled$p_tie),
                vcov = vc[1:2, 1:2])
    df <- rep(satterthwaite_df(groups$share, groups$df), 6)
  }
  v <- out$variances
  v[!is.na(v) & v < 0] <- 0
  out$variances <- v
  out$df <- unname(df)
  out
}

# Standard errors on the analysis scales and p-values of no effect, two-sided
# against t on `df` degrees of freedom (one for all, or one per measure): a
# measure whose value on its scale is not finite has no standard error, one
# whose standard error is 0 no p-value.
# The log win odds is twice the atanh net benefit, so the two are one test
# and the win odds take the net benefit's p-value.
wald_tests <- function(centre, v, df) {
  se <- unname(sqrt(v))
  se[!is.finite(centre)] <- NA_real_
  p_value <- rep(NA_real_, 6)
  tested <- c(FALSE, FALSE, FALSE, TRUE, TRUE, FALSE) & !is.na(se) & se > 0
  p_value[tested] <- 2 * stats::pt(-abs(centre[tested] / se[tested]), rep_len(df, 6)[tested])
  p_value[6] <- p_value[5]
  list(se = se, p_value = p_value)
}

# ---- Re-randomisation -----------------------------------------------------------------

# Two-sided: as far from no effect or farther, the distance being |x| for the
# net benefit and the score, |log x| for the ratio and the odds. A draw whose
# statistic is undefined counts as extreme; the tolerance absorbs rounding
# between assignments whose values are equal in exact arithmetic.
count_as_extreme <- function(values, observed, statistic) {
  d_obs <- extremeness(observed, statistic)
  d <- extremeness(values, statistic)
  sum(is.na(d) | d >= extreme_threshold(d_obs))
}

extremeness <- function(x, statistic) {
  if (statistic %in% c("win_ratio", "win_odds")) abs(log(x)) else abs(x)
}

extreme_threshold <- function(d) if (is.finite(d)) d - 1e-9 * max(1, d) else d

# The draws as extreme as the most extreme seen so far, kept block by block
# (`top`: their distances; `undefined`: draws whose statistic is undefined,
# extreme whatever is observed): at the end, their count over the number of
# assignments is the smallest p-value the enumeration can give.
most_extreme <- function(seen, values, statistic) {
  d <- extremeness(values, statistic)
  seen$undefined <- seen$undefined + sum(is.na(d))
  top <- c(seen$top, d[!is.na(d)])
  if (length(top)) top <- top[top >= extreme_threshold(max(top))]
  seen$top <- top
  seen
}
