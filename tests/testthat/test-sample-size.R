# Analytic sample size and the rank ICC estimator.

test_that("the analytic power follows its formula and the sample size is the smallest that reaches the target", {
  cases <- data.frame(wr = c(1.2, 1.5, 1.35), p_tie = c(0, 0.3, 0.1), icc = c(0, 0.05, 0.1),
                      size = c(1, 20, 50), cv = c(0, 0.4, 0.6))
  for (i in seq_len(nrow(cases))) {
    k <- cases[i, ]
    ss <- win_sample_size(win_ratio = k$wr, p_tie = k$p_tie, rank_icc = k$icc,
                          mean_size = k$size, size_cv = k$cv)
    de <- 1 + ((1 + k$cv^2) * k$size - 1) * k$icc
    expect_equal(ss$design_effect, de)
    nb <- (1 - k$p_tie) * (k$wr - 1) / (k$wr + 1)
    expect_equal(ss$effect[["net_benefit"]], nb)
    expect_equal(ss$effect[["win_odds"]], (1 + nb) / (1 - nb))
    expect_equal(ss$effect[["win_ratio"]], k$wr)
    for (j in seq_len(3)) {
      row <- ss$table[j, ]
      m <- row$clusters_per_arm
      se <- sqrt(8 * (1 - k$p_tie^1.5) / 12 * de / (m * k$size))
      shift <- c(log(k$wr) * (1 - k$p_tie) / 2, atanh(nb), log((1 + nb) / (1 - nb)) / 2)[j]
      df <- if (k$cv == 0) 2 * m - 2 else 2 * bell_mccaffrey_by_hand(
        stats::qgamma(stats::ppoints(m), shape = 1 / k$cv^2, scale = k$size * k$cv^2))
      crit <- stats::qt(0.975, df)
      by_hand <- function(ncp) stats::pt(-crit, df, ncp) + 1 - stats::pt(crit, df, ncp)
      expect_equal(row$power, by_hand(shift / se), tolerance = 1e-10)
      expect_gte(row$power, 0.8)
      below <- win_sample_size(win_ratio = k$wr, p_tie = k$p_tie, rank_icc = k$icc,
                               mean_size = k$size, size_cv = k$cv, clusters_per_arm = m - 1)
      expect_lt(below$table$power[j], 0.8)
    }
  }
})

test_that("the three ways of giving the effect agree, and a pilot estimate supplies the inputs", {
  a <- win_sample_size(win_ratio = 1.4, p_tie = 0.2, rank_icc = 0.03, mean_size = 15)
  b <- win_sample_size(net_benefit = a$effect[["net_benefit"]], p_tie = 0.2, rank_icc = 0.03,
                       mean_size = 15)
  c3 <- win_sample_size(win_odds = a$effect[["win_odds"]], p_tie = 0.2, rank_icc = 0.03,
                        mean_size = 15)
  expect_equal(a$table, b$table)
  expect_equal(a$table, c3$table)
  pilot <- rank_icc(crt_example)
  from_pilot <- win_sample_size(win_ratio = 1.4, rank_icc = pilot, mean_size = 15)
  expect_identical(from_pilot$rank_icc, pilot$icc)
  expect_identical(from_pilot$p_tie, pilot$p_tie)
  expect_identical(from_pilot$var_placement, pilot$var_placement)
})

test_that("bad inputs to win_sample_size() get clear errors", {
  ok <- list(win_ratio = 1.3, p_tie = 0.1, rank_icc = 0.05, mean_size = 10)
  cases <- list(
    list(list(win_ratio = NULL),
         "give one target effect: `win_ratio`, `net_benefit` or `win_odds`."),
    list(list(net_benefit = 0.1), "give one target effect"),
    list(list(p_tie = NULL), "`p_tie` (the probability that a pair is tied) is needed."),
    list(list(p_tie = 1), "`p_tie` must be one number in [0, 1); got 1."),
    list(list(rank_icc = -0.1), "`rank_icc` must be one number in [0, 1); got -0.1."),
    list(list(mean_size = 0.5), "`mean_size` must be one number, 1 or more; got 0.5."),
    list(list(power = 1), "`power` must be one number between 0 and 1 (exclusive); got 1."),
    list(list(win_ratio = 1), "the net benefit must be non-zero"),
    list(list(win_ratio = NULL, net_benefit = "0.1"), "`net_benefit` must be one number; got \"0.1\"."),
    list(list(var_placement = 0.5), "`var_placement` must be one number in (0, 0.08333333]; got 0.5."),
    list(list(max_clusters = 0), "`max_clusters` must be one number, 1 or more; got 0."),
    list(list(clusters_per_arm = c(4, 2.5)),
         "`clusters_per_arm` must be whole numbers, 1 or more; got 2.5."))
  for (case in cases)
    expect_error(do.call(win_sample_size, utils::modifyList(ok, case[[1]])), case[[2]],
                 fixed = TRUE)
})

# Placements by brute force: each subject against every subject of its arm
# in other clusters, by the plain-R comparison rule.
ref_placements <- function(d, K) {
  subj <- as.integer(factor(d$subject))
  n <- max(subj)
  tab <- ref_subject_table(subj, d$cluster, d$time, d$status, n, K)
  arm <- tapply(as.character(d$arm), subj, `[`, 1)
  cl <- tab$subj_cluster
  vapply(seq_len(n), function(i) {
    others <- which(arm == arm[i] & cl != cl[i])
    s <- vapply(others, function(j) ref_compare(tab, i, j), numeric(1))
    (sum(s == 1) + sum(s == 0) / 2) / length(others)
  }, numeric(1))
}

# The ANOVA ICC written out for clusters nested in arms.
ref_anova_icc <- function(u, cluster, arm) {
  g <- interaction(arm, cluster, drop = TRUE)
  k <- nlevels(g)
  a <- length(unique(arm))
  N <- length(u)
  arm_mean <- ave(u, arm)
  cl_mean <- ave(u, g)
  msb <- sum((cl_mean - arm_mean)^2) / (k - a)
  msw <- sum((u - cl_mean)^2) / (N - k)
  sizes <- table(g)
  arm_of <- tapply(as.character(arm), g, `[`, 1)
  n0 <- (N - sum(tapply(as.vector(sizes)^2, arm_of[names(sizes)], sum) /
                 tapply(as.vector(sizes), arm_of[names(sizes)], sum))) / (k - a)
  (msb - msw) / (msb + (n0 - 1) * msw)
}

test_that("rank_icc() is the ANOVA ICC of brute-force placements, with a cluster jackknife SE", {
  for (seed in 1:3) {
    d <- simulate_crt(n_clusters = 8, cluster_size = c(2, 5), frailty_sd = 1, seed = seed)
    est <- rank_icc(d, fatal = 3)
    u <- ref_placements(d, 3)
    first <- !duplicated(d$subject)
    expect_equal(est$placements, u, tolerance = 1e-12)
    expect_equal(est$icc, ref_anova_icc(u, d$cluster[first], d$arm[first]), tolerance = 1e-12)
    cl <- unique(d$cluster)
    jack <- vapply(cl, function(c) {
      keep <- d$cluster[first] != c
      ref_anova_icc(u[keep], d$cluster[first][keep], d$arm[first][keep])
    }, numeric(1))
    expect_equal(est$se, sqrt((length(cl) - 1) / length(cl) * sum((jack - mean(jack))^2)),
                 tolerance = 1e-10)
  }
  expect_output(print(est), "Rank intracluster correlation")
})

test_that("rank_icc() within strata: placements of each stratum, the ANOVA pooled over strata", {
  cases <- data.frame(seed = 1:4, n_clusters = c(12, 16, 18, 12), strata = c(2, 2, 3, 1))
  for (i in seq_len(nrow(cases))) {
    d <- simulate_crt(n_clusters = cases$n_clusters[i], cluster_size = c(2, 6),
                      frailty_sd = 1, strata = cases$strata[i], seed = cases$seed[i])
    if (cases$strata[i] == 1) d$stratum <- "all"
    info <- sprintf("case %d", i)
    est <- rank_icc(d, fatal = 3, strata = "stratum")
    first <- !duplicated(d$subject)
    subjects <- sort(unique(d$subject))
    # Placements by brute force within each stratum on its own.
    u <- numeric(length(subjects))
    for (s in unique(d$stratum)) {
      part <- d[d$stratum == s, ]
      u[match(sort(unique(part$subject)), subjects)] <- ref_placements(part, 3)
    }
    expect_equal(est$placements, u, tolerance = 1e-12, info = info)
    by <- match(subjects, d$subject)
    group <- paste(d$stratum[by], d$arm[by])
    cl <- d$cluster[by]
    expect_equal(est$icc, ref_anova_icc(u, cl, group), tolerance = 1e-12, info = info)
    jack <- vapply(unique(cl), function(c) ref_anova_icc(u[cl != c], cl[cl != c], group[cl != c]),
                   numeric(1))
    k <- length(jack)
    expect_equal(est$se, sqrt((k - 1) / k * sum((jack - mean(jack))^2)), tolerance = 1e-10,
                 info = info)
    expect_identical(est$strata, length(unique(d$stratum)), info = info)
    # One stratum is the unstratified estimate.
    if (cases$strata[i] == 1)
      expect_identical(est[setdiff(names(est), "strata")], unclass(rank_icc(d, fatal = 3)))
  }
  expect_output(print(est), "Placements within 1 stratum:", fixed = TRUE)

  # A lone cluster of an arm in its stratum leaves its subjects nobody to be
  # placed against: an error naming the stratum (and the arm).
  pairs <- simulate_crt(n_clusters = 8, cluster_size = c(4, 4), strata = 4, seed = 5)
  pairs$own <- pairs$cluster + 100
  cases <- list(
    list(list(strata = "stratum"), "stratum 1 has one cluster of arm control."),
    list(list(strata = "own", arm = NULL), "stratum 101 has one."))
  for (x in cases)
    expect_error(do.call(rank_icc, c(list(pairs), x[[1]])),
                 paste("rank_icc() needs at least two clusters of each arm in each stratum;",
                       x[[2]]),
                 fixed = TRUE)
  expect_error(rank_icc(pairs, strata = "region"), "column 'region'", fixed = TRUE)

  # One subject in every cluster (an individually randomised trial): no
  # within-cluster variation, so no correlation, said instead of NaN.
  single <- transform(crt_example, cluster = subject)
  for (x in list(list(), list(strata = "stratum")))
    expect_error(do.call(rank_icc, c(list(transform(single, stratum = cluster %% 2)), x)),
                 "rank_icc() needs clusters of two or more subjects: every cluster has one subject",
                 fixed = TRUE)

  # The jackknife reports one progress step per cluster, to whoever listens.
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  steps <- 0
  withCallingHandlers(rank_icc(d, strata = "stratum"),
                      progression = function(p) if (identical(p$type, "update"))
                        steps <<- steps + p$amount)
  expect_identical(steps, as.numeric(length(unique(d$cluster))))
})
