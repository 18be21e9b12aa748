# Covariate-adjusted win statistics against a plain-R statement of the
# adjustment, built subject by subject from the reference comparison rule.

# Treated-by-control outcome of every pair (+1 win, -1 loss, 0 tie) from the
# reference rule (pair_matrices()), with each subject's arm and cluster.
ref_pairs <- function(trial) {
  pm <- pair_matrices(trial)
  list(r = pm$win - pm$loss, treated = pm$treated, control = pm$control, cluster = pm$cluster)
}

# Bell and McCaffrey's degrees of freedom of one arm, from its definition:
# (tr M)^2 / tr(M^2) with M = diag(N_c / (1 - h_c)) - b b' / N.
ref_bm_df <- function(size) {
  n <- sum(size)
  h <- size / n
  m <- diag(size / (1 - h), length(size)) - tcrossprod(size / sqrt(1 - h)) / n
  sum(diag(m))^2 / sum(diag(m %*% m))
}

# One stratum's placement and covariate rows per cluster, as written out:
# treated cluster c: (sum over its subjects of (placement - p), sum of
# (x - treated mean)) / n1; control: (..., -(sum of (x - control mean))) / n0.
ref_stratum_rows <- function(trial, x, weight) {
  pp <- ref_pairs(trial)
  p <- c(mean(pp$r == 1), mean(pp$r == -1), mean(pp$r == 0))
  n1 <- length(pp$treated)
  n0 <- length(pp$control)
  rows <- list()
  for (arm in 1:0) {
    who <- if (arm == 1) pp$treated else pp$control
    own <- if (arm == 1) 1 else 2
    placement <- cbind(apply(pp$r == 1, own, mean), apply(pp$r == -1, own, mean),
                       apply(pp$r == 0, own, mean))
    dev_x <- sweep(x[who, , drop = FALSE], 2, colMeans(x[who, , drop = FALSE]))
    clusters <- pp$cluster[who]
    for (c in unique(clusters)) {
      k <- clusters == c
      row <- c(colSums(sweep(placement[k, , drop = FALSE], 2, p)),
               (if (arm == 1) 1 else -1) * colSums(dev_x[k, , drop = FALSE]))
      rows[[length(rows) + 1]] <- list(row = weight * row / length(who), arm = arm,
                                       size = sum(k), n_arm = length(who),
                                       scale = weight / length(who))
    }
  }
  d <- colMeans(x[pp$treated, , drop = FALSE]) - colMeans(x[pp$control, , drop = FALSE])
  list(p = p, n1 = n1, n0 = n0, rows = rows, d = weight * d)
}

# The adjusted measures on their analysis scales with their variances and
# degrees of freedom. `strata`: a list of trials (one per stratum) and `xs`
# their covariate matrices (rows by subject code).
ref_adjusted <- function(strata, xs, variance) {
  raw <- vapply(strata, function(t) {
    pp <- ref_pairs(t)
    length(pp$treated) * length(pp$control) / (length(pp$treated) + length(pp$control))
  }, 0)
  w <- raw / sum(raw)
  parts <- Map(ref_stratum_rows, strata, xs, w)
  p <- Reduce(`+`, Map(function(part, wi) wi * part$p, parts, w))
  d <- Reduce(`+`, lapply(parts, `[[`, "d"))
  k <- length(d)
  # One group per stratum and arm, in that order.
  groups <- list()
  for (part in parts) for (arm in 1:0) {
    rs <- Filter(function(r) r$arm == arm, part$rows)
    m <- length(rs)
    groups[[length(groups) + 1]] <- Reduce(`+`, lapply(rs, function(r) {
      scale <- if (variance == "clustered") m / (m - 1) else 1 / (1 - r$size / r$n_arm)
      scale * tcrossprod(r$row)
    }))
  }
  v <- Reduce(`+`, groups)
  nb <- p[1] - p[2]
  grad <- rbind(c(1 / p[1], -1 / p[2], 0), c(1, -1, 0) / (1 - nb^2))
  f <- c(log(p[1] / p[2]), atanh(nb))
  pd <- 3 + seq_len(k)
  b <- grad %*% v[1:3, pd, drop = FALSE] %*% solve(v[pd, pd, drop = FALSE])
  kept <- sum(vapply(parts, function(part) length(part$rows), 0)) - 2 * length(parts)
  if (variance == "clustered") {
    variance_adj <- (diag(grad %*% v[1:3, 1:3] %*% t(grad)) -
                       diag(grad %*% v[1:3, pd, drop = FALSE] %*% solve(v[pd, pd, drop = FALSE]) %*%
                              v[pd, 1:3, drop = FALSE] %*% t(grad))) * kept / (kept - k)
    df <- rep(kept - k, 2)
  } else {
    # Each cluster's residual (g, -b)'u_c times (1 - a_c) over
    # sqrt(1 - N_c / n_g - q_c): q_c its leverage in the covariates,
    # e_c' (sum of e e')^{-1} e_c, and a_c = d' V_dd^{-1} e_c / (1 - N_c / n_g)
    # its part in b's error met by the imbalance d.
    all_rows <- unlist(lapply(parts, `[[`, "rows"), recursive = FALSE)
    e <- t(vapply(all_rows, function(r) r$row[pd], numeric(k)))
    if (k == 1) e <- t(e)
    inverse <- solve(crossprod(e))
    h <- vapply(all_rows, function(r) r$size / r$n_arm, 0)
    q <- vapply(seq_along(all_rows), function(i) drop(e[i, ] %*% inverse %*% e[i, ]), 0)
    a <- drop(e %*% solve(v[pd, pd, drop = FALSE], d)) / (1 - h)
    correction <- (1 - a)^2 / pmax(1 - h - q, 0.01)
    r2 <- vapply(seq_along(all_rows), function(i)
      drop(cbind(grad, -b) %*% all_rows[[i]]$row)^2 * correction[i], numeric(2))
    variance_adj <- rowSums(r2)
    # Bell and McCaffrey's degrees of freedom of this variance as a
    # quadratic form in the clusters' sums y (independent subjects: y_c has
    # variance N_c): the map L from y to the residuals, column by column.
    group <- unlist(lapply(seq_along(parts), function(s)
      2 * (s - 1) + ifelse(vapply(parts[[s]]$rows, `[[`, 0, "arm") == 1, 1, 2)))
    size <- vapply(all_rows, `[[`, 0, "size")
    scale <- vapply(all_rows, `[[`, 0, "scale")
    residuals_of <- function(y) {
      arm_mean <- vapply(seq_along(y), function(i) sum(y[group == group[i]]) /
                           sum(size[group == group[i]]), 0)
      z <- scale * (y - size * arm_mean)
      beta <- solve(crossprod(e / (1 - h), e), crossprod(e / (1 - h), z))
      drop(z - e %*% beta)
    }
    l_map <- sapply(seq_along(size), function(j) residuals_of(as.numeric(seq_along(size) == j)))
    quad <- diag(sqrt(size)) %*% t(l_map) %*% diag(correction) %*% l_map %*% diag(sqrt(size))
    lambda <- eigen(quad, symmetric = TRUE, only.values = TRUE)$values
    df <- rep(max(sum(lambda)^2 / sum(lambda^2), 1), 2)
  }
  list(centre = drop(f - b %*% d), variance = variance_adj, df = df)
}

# A subject-level covariate, a cluster-level one and a factor of three
# levels for a trial, one row per subject code.
random_covariates <- function(trial) {
  n <- max(trial$subj)
  cluster <- integer(n)
  cluster[trial$subj] <- trial$cluster
  site <- stats::setNames(stats::rnorm(length(unique(cluster))), sort(unique(cluster)))
  data.frame(age = round(stats::rnorm(n, 60, 10)), site_score = site[as.character(cluster)],
             group = sample(c("a", "b", "c"), n, TRUE), stringsAsFactors = FALSE)
}

with_covariates <- function(frame, cov) cbind(frame, cov[frame$subject, , drop = FALSE])

design_matrix <- function(cov, terms) {
  x <- cbind(age = cov$age, site_score = cov$site_score,
             groupb = (cov$group == "b") + 0, groupc = (cov$group == "c") + 0)
  x[, terms, drop = FALSE]
}

adjusted_rows <- function(ws) ws$adjusted$estimates[c(4, 5), ]

test_that("the adjusted measures, variances and degrees of freedom are the reference's", {
  set.seed(2024)
  sets <- list(c("age"), c("age", "site_score"), c("age", "group"))
  terms <- list("age", c("age", "site_score"), c("age", "groupb", "groupc"))
  for (i in 1:12) {
    trial <- random_trial(sample(30:60, 1), sample(2:3, 1), n_clusters = sample(10:14, 1),
                          grid = 1)
    cov <- random_covariates(trial)
    frame <- with_covariates(trial_frame(trial), cov)
    j <- (i - 1) %% 3 + 1
    variance <- c("bias_reduced", "clustered")[(i - 1) %% 2 + 1]
    ws <- suppressWarnings(win_stats(frame, open_follow_up = TRUE, variance = variance,
                                     covariates = sets[[j]]))
    ref <- ref_adjusted(list(trial), list(design_matrix(cov, terms[[j]])), variance)
    got <- adjusted_rows(ws)
    info <- paste("trial", i, variance)
    expect_equal(c(log(got$estimate[1]), atanh(got$estimate[2])), ref$centre,
                 tolerance = 1e-12, info = info)
    expect_equal(got$se^2, ref$variance, tolerance = 1e-12, info = info)
    expect_equal(got$df, ref$df, tolerance = 1e-12, info = info)
    expect_identical(ws$adjusted$terms, terms[[j]])
  }
})

test_that("strata are adjusted once, on the weighted differences of their arms' means", {
  set.seed(77)
  for (i in 1:5) {
    frame <- random_stratified(2, per_arm = 3)
    n <- max(frame$subject)
    x <- round(stats::rnorm(n), 1)
    frame$x <- x[frame$subject]
    ws <- suppressWarnings(win_stats(frame, open_follow_up = TRUE, strata = "stratum",
                                     covariates = "x"))
    # Each stratum as a trial of its own, subjects and clusters coded afresh.
    by_stratum <- split(frame, frame$stratum)
    trials <- lapply(by_stratum, function(f) records(match(f$subject, unique(f$subject)),
                                                     match(f$cluster, unique(f$cluster)),
                                                     f$time, f$status, f$arm))
    xs <- lapply(by_stratum, function(f) cbind(x = x[unique(f$subject)]))
    ref <- ref_adjusted(trials, xs, "bias_reduced")
    got <- adjusted_rows(ws)
    expect_equal(c(log(got$estimate[1]), atanh(got$estimate[2])), ref$centre,
                 tolerance = 1e-12, info = paste("trial", i))
    expect_equal(got$se^2, ref$variance, tolerance = 1e-12, info = paste("trial", i))
  }
})

test_that("balanced covariates leave the estimates; rescaled ones change nothing", {
  set.seed(5)
  for (i in 1:6) {
    trial <- random_trial(sample(30:60, 1), 3, n_clusters = sample(8:12, 1), grid = 1)
    frame <- trial_frame(trial)
    # Whole numbers whose arm means are equal exactly: each arm's values sum
    # to 0 over its own subjects.
    n <- max(trial$subj)
    arm <- integer(n)
    arm[trial$subj] <- trial$trt
    x <- numeric(n)
    for (a in 0:1) {
      who <- which(arm == a)
      half <- length(who) %/% 2
      x[who[seq_len(half)]] <- sample(1:5, half, TRUE)
      x[who[half + seq_len(half)]] <- -x[who[seq_len(half)]]
    }
    frame$x <- x[frame$subject]
    frame$y <- round(stats::rnorm(n), 2)[frame$subject]
    frame$y_scaled <- 3 * frame$y - 7
    ws <- suppressWarnings(win_stats(frame, open_follow_up = TRUE, covariates = "x"))
    expect_identical(ws$adjusted$difference, c(x = 0))
    expect_equal(ws$adjusted$estimates$estimate, ws$estimates$estimate, tolerance = 1e-14)
    a <- suppressWarnings(win_stats(frame, open_follow_up = TRUE, covariates = "y"))
    b <- suppressWarnings(win_stats(frame, open_follow_up = TRUE, covariates = "y_scaled"))
    expect_equal(b$adjusted$estimates, a$adjusted$estimates, tolerance = 1e-10)
    # Units far from 1, whose squares would overflow or vanish: the same
    # estimates, the differences and coefficients in the covariate's unit.
    for (unit in c(1e-250, 1e250)) {
      frame$y_far <- frame$y * unit
      far <- suppressWarnings(win_stats(frame, open_follow_up = TRUE, covariates = "y_far"))
      expect_equal(far$adjusted$estimates, a$adjusted$estimates, tolerance = 1e-10)
      expect_equal(far$adjusted$difference / unit, c(y_far = a$adjusted$difference[[1]]),
                   tolerance = 1e-10)
      expect_equal(far$adjusted$coefficients * unit, a$adjusted$coefficients,
                   tolerance = 1e-10, ignore_attr = TRUE)
    }
  }
})

test_that("the formula entry and reordered records give the same adjusted result", {
  set.seed(11)
  trial <- random_trial(50, 3, n_clusters = 10, grid = 1)
  frame <- with_covariates(trial_frame(trial), random_covariates(trial))
  ws <- suppressWarnings(win_stats(frame, open_follow_up = TRUE,
                                   covariates = c("age", "group", "site_score")))
  via_formula <- suppressWarnings(win_stats(survival::Surv(time, status) ~ arm + cluster(cluster),
                                            frame, id = subject, open_follow_up = TRUE,
                                            covariates = c("age", "group", "site_score")))
  expect_identical(via_formula$adjusted, ws$adjusted)
  shuffled <- frame[sample(nrow(frame)), ]
  again <- suppressWarnings(win_stats(shuffled, open_follow_up = TRUE,
                                      covariates = c("age", "group", "site_score")))
  expect_equal(again$adjusted$estimates, ws$adjusted$estimates, tolerance = 1e-12)
})

test_that("covariates that cannot adjust are refused with the column, row or subject", {
  set.seed(3)
  trial <- random_trial(40, 3, n_clusters = 8, grid = 1)
  frame <- with_covariates(trial_frame(trial), random_covariates(trial))
  frame$constant <- 4
  frame$arm_copy <- frame$arm
  frame$age_na <- frame$age
  frame$age_na[c(3, 9)] <- NA
  frame$drifting <- frame$age
  second <- which(duplicated(frame$subject))[1]
  frame$drifting[second] <- frame$drifting[second] + 1
  frame$when <- as.Date("2020-01-01") + frame$subject
  frame$one_level <- factor("site A")
  subj <- frame$subject[second]
  first <- match(subj, frame$subject)
  cases <- list(
    list("nowhere", "column 'nowhere' (covariates) not found in data."),
    list("constant", "covariate 'constant' takes one value only (4): it cannot adjust anything; drop it."),
    list("age_na", "covariate 'age_na' has a missing or infinite value in rows 3, 9."),
    list("drifting", sprintf(paste0("covariate 'drifting' must be constant within a subject (a ",
                                    "baseline value); subject %s has %s (row %d) and %s (row %d)."),
                             subj, format(frame$age[second]), first,
                             format(frame$age[second] + 1), second)),
    list("when", "covariate 'when' must be numeric, logical, a factor or character; got Date."),
    list("one_level", "covariate 'one_level' takes one value only (site A): it cannot adjust anything; drop it."),
    list("arm_copy", paste("covariate term 'arm_copy' is constant within every arm or a linear",
                           "combination of the other terms: it cannot adjust; drop it.")),
    list(c("age", "age"), "`covariates` must be one or more distinct non-empty strings; got 2 values."),
    list(paste0("v", 1:7), "7 covariate terms need more clusters: the clusters less two per stratum (6) must exceed the terms."))
  for (k in 1:7) frame[[paste0("v", k)]] <- stats::rnorm(max(frame$subject))[frame$subject]
  # Categorical covariates of many values: the message names the one that
  # makes the most terms, and numbers held as text as such.
  frame$age_text <- as.character(frame$age)
  frame$name <- paste0("p", frame$subject)
  ages <- length(unique(frame$age_text)) - 1
  names <- length(unique(frame$subject)) - 1
  room <- "covariate terms need more clusters: the clusters less two per stratum (6) must exceed the terms."
  cases <- c(cases, list(
    list("age_text", sprintf(paste0("%d %s Covariate 'age_text' alone makes %d, one for each of ",
                                    "its values but the first: its values are numbers held as ",
                                    "text; if it is a measurement, give it with as.numeric()."),
                             ages, room, ages)),
    list(c("age", "name"), sprintf(paste0("%d %s Covariate 'name' alone makes %d, one for each ",
                                          "of its values but the first."),
                                   names + 1, room, names))))
  for (case in cases)
    expect_error(suppressWarnings(win_stats(frame, open_follow_up = TRUE, covariates = case[[1]])),
                 case[[2]], fixed = TRUE, info = paste(case[[1]], collapse = " "))
  # The re-randomisation test refuses as many terms, where every assignment's
  # adjusted statistic would be undefined.
  expect_error(suppressWarnings(win_permutation_test(frame, open_follow_up = TRUE,
                                                     covariates = paste0("v", 1:7))),
               paste("7", room), fixed = TRUE)
  expect_error(suppressWarnings(win_stats(frame, open_follow_up = TRUE, variance = "jackknife",
                                          covariates = "age")),
               "covariate adjustment takes the \"bias_reduced\" or the \"clustered\" variance",
               fixed = TRUE)
})

test_that("the adjusted re-randomisation test recomputes win_stats()' adjusted statistic for every assignment", {
  set.seed(19)
  extreme <- function(x, observed, statistic) {
    d <- if (statistic == "net_benefit") abs(x) else abs(log(x))
    o <- if (statistic == "net_benefit") abs(observed) else abs(log(observed))
    sum(is.na(d) | d >= o - 1e-9 * max(1, o))
  }
  for (i in 1:4) {
    stratified <- i > 2
    frame <- if (stratified) random_stratified(2, per_arm = 2) else
      trial_frame(random_trial(sample(30:50, 1), 3, n_clusters = 8, grid = 1))
    frame$x <- round(stats::rnorm(max(frame$subject)), 1)[frame$subject]
    statistic <- c("net_benefit", "win_ratio")[(i - 1) %% 2 + 1]
    strata <- if (stratified) "stratum"
    test <- suppressWarnings(win_permutation_test(frame, open_follow_up = TRUE, strata = strata,
                                                  statistic = statistic, covariates = "x"))
    expect_identical(test$method, "exact")
    # Every assignment within strata as data, through win_stats() itself.
    clusters <- sort(unique(frame$cluster))
    arm <- frame$arm[match(clusters, frame$cluster)]
    stratum <- if (stratified) frame$stratum[match(clusters, frame$cluster)] else rep(1, length(clusters))
    groups <- split(seq_along(clusters), stratum)
    picks <- expand.grid(lapply(groups, function(k) seq_len(choose(length(k), sum(arm[k])))))
    values <- apply(picks, 1, function(pick) {
      z <- integer(length(clusters))
      for (s in seq_along(groups)) {
        k <- groups[[s]]
        z[k[utils::combn(length(k), sum(arm[k]))[, pick[s]]]] <- 1L
      }
      relabelled <- frame
      relabelled$arm <- z[match(frame$cluster, clusters)]
      ws <- suppressWarnings(win_stats(relabelled, open_follow_up = TRUE, strata = strata,
                                       covariates = "x"))
      ws$adjusted$estimates$estimate[ws$adjusted$estimates$measure == statistic]
    })
    observed <- suppressWarnings(win_stats(frame, open_follow_up = TRUE, strata = strata,
                                           covariates = "x"))$adjusted$estimates
    expect_equal(test$observed, observed$estimate[observed$measure == statistic],
                 tolerance = 1e-12)
    expect_equal(sort(test$distribution), sort(values), tolerance = 1e-12)
    expect_identical(test$as_extreme, as.double(extreme(values, test$observed, statistic)))
  }
})

# The compiled routine of the adjusted test on one design: a block of
# assignments from `source` (allocations, enumerate or random).
adjusted_block <- function(design, source, allocations = NULL, first = 0, count, threads = 1L) {
  with(design, .Call(Pelmora:::C_adjusted_rerandomise, size, umat, tmat, sums, code, arm,
                     if (is.null(allocations)) integer() else allocations, source, first,
                     count, statistic, threads))
}

# A small random design: 1 to 3 strata of 4 to 8 clusters in a random order
# (room for the k terms: the clusters less two per stratum exceed them),
# clusters of 1 to 6 subjects, 2 or more of each arm in each stratum, k
# covariate terms summed over each cluster's subjects.
random_adjusted_design <- function(n_strata, k, statistic) {
  fewest <- max(4, ceiling((k + 1) / n_strata) + 2)
  per_stratum <- sample(fewest:8, n_strata, replace = TRUE)
  code <- sample(rep(seq_len(n_strata), per_stratum))
  arm <- integer(length(code))
  for (s in seq_len(n_strata)) {
    members <- which(code == s)
    arm[members[sample(length(members), sample(2:(length(members) - 2), 1))]] <- 1L
  }
  size <- as.double(sample(1:6, length(code), replace = TRUE))
  sums <- matrix(round(stats::rnorm(length(code) * k, sd = 2), 1), ncol = k) * size
  c(random_cluster_matrices(size),
    list(size = size, sums = sums, code = code, arm = arm, statistic = statistic))
}

test_that("the compiled adjusted statistic of every assignment equals the plain-R one", {
  set.seed(41)
  for (i in 1:36) {
    design <- random_adjusted_design(n_strata = (i - 1) %% 3 + 1, k = (i - 1) %/% 3 %% 3 + 1,
                                     statistic = c("net_benefit", "win_ratio",
                                                   "win_odds")[(i - 1) %/% 9 %% 3 + 1])
    # Every fourth design's pair counts halved: entries that are not whole
    # numbers are kept as doubles, as are rows beyond 32 bits (clusters of
    # tens of thousands), where the others go to 32-bit integers.
    if (i %% 4 == 0) design[c("umat", "tmat")] <- lapply(design[c("umat", "tmat")], `/`, 2)
    by_hand <- with(design, adjusted_by_hand(umat, tmat, size, sums, code, statistic))
    info <- sprintf("design %d: %d strata, k = %d, %s", i, max(design$code),
                    ncol(design$sums), design$statistic)
    # Given assignments, some leaving an arm of a stratum one cluster or none
    # (the first: one treated cluster in all).
    flags <- matrix(stats::rbinom(length(design$code) * 60, 1, 0.5), ncol = 60)
    flags[, 1] <- c(1, integer(nrow(flags) - 1))
    storage.mode(flags) <- "integer"
    given <- adjusted_block(design, "allocations", flags, count = 60)
    expect_equal(given, by_hand(flags), tolerance = 1e-10, info = info)
    expect_true(is.na(given[1]) && !all(is.na(given)), info = info)
    expect_identical(adjusted_block(design, "allocations", flags, count = 60, threads = 3L),
                     given, info = info)
    # Enumerated ones, in combn()'s order, from any rank.
    everything <- enumerated_by_hand(design$code, design$arm)
    start <- min(7, ncol(everything) - 1)
    ranks <- start + seq_len(min(120, ncol(everything) - start))
    expect_equal(adjusted_block(design, "enumerate", first = start, count = length(ranks)),
                 by_hand(everything[, ranks, drop = FALSE]), tolerance = 1e-10, info = info)
    # Random ones: the observed arms dealt again as win_power() deals them,
    # from the same draws of R's generator.
    set.seed(i)
    drawn <- adjusted_block(design, "random", count = 40)
    after_compiled <- .Random.seed
    set.seed(i)
    dealt <- Pelmora:::rerandomised_arms(list(cluster_stratum = design$code,
                                              cluster_arm = design$arm), 40)[, -1]
    expect_identical(.Random.seed, after_compiled, info = info)
    expect_equal(drawn, by_hand(dealt), tolerance = 1e-10, info = info)
  }
})

test_that("an assignment whose covariates cannot adjust has no adjusted statistic", {
  set.seed(43)
  design <- random_adjusted_design(n_strata = 2, k = 1, statistic = "net_benefit")
  z <- matrix(design$arm, ncol = 1)
  # A cluster-level term equal within each arm of each stratum: its
  # deviations vanish, V_dd = 0. A second term twice the first: V_dd of rank
  # one. Each leaves the adjustment undefined, as R's solve() finds it.
  level <- ifelse(design$arm == 1L, 3, -1) + design$code
  base <- design$sums[, 1]
  cases <- list(constant_within_arms = cbind(level * design$size),
                aliased = cbind(base, 2 * base),
                aliased_with_another = cbind(base, base + level, 2 * base))
  for (name in names(cases)) {
    design$sums <- unname(cases[[name]])
    by_hand <- with(design, adjusted_by_hand(umat, tmat, size, sums, code, statistic))
    expect_identical(by_hand(z), NA_real_, info = name)
    expect_identical(adjusted_block(design, "allocations", z, count = 1), NA_real_, info = name)
  }
  # More terms than the clusters less two per stratum: the deviations from
  # the arms' means cannot span them, in any assignment.
  room <- length(design$code) - 2 * max(design$code)
  design$sums <- matrix(stats::rnorm(length(design$code) * (room + 1)), ncol = room + 1)
  expect_identical(adjusted_block(design, "enumerate", count = 5), rep(NA_real_, 5))
  design$sums <- design$sums[, -1, drop = FALSE]
  expect_false(anyNA(adjusted_block(design, "enumerate", count = 5)))
})

test_that("a seeded adjusted Monte Carlo test draws the assignments win_power() deals", {
  set.seed(47)
  frame <- trial_frame(random_trial(70, 3, n_clusters = 16, grid = 1))
  frame$x <- round(stats::rnorm(max(frame$subject)), 1)[frame$subject]
  test <- suppressWarnings(win_permutation_test(frame, open_follow_up = TRUE, covariates = "x",
                                                statistic = "win_odds", max_exact = 0,
                                                n_perm = 1500, seed = 9))
  ct <- suppressWarnings(cluster_tallies(frame, open_follow_up = TRUE))
  clusters <- ct$clusters$cluster
  subjects <- frame[!duplicated(frame$subject), ]
  sums <- cbind(as.vector(tapply(subjects$x, factor(subjects$cluster, clusters), sum)))
  arm <- frame$arm[match(clusters, frame$cluster)]
  by_hand <- adjusted_by_hand(unname(ct$Umat), unname(ct$Tmat), as.double(ct$clusters$size),
                              sums, rep(1L, length(clusters)), "win_odds")
  # Blocks of a thousand draws, each dealt afresh.
  set.seed(9)
  design <- list(cluster_stratum = rep(1L, length(clusters)), cluster_arm = arm)
  values <- c(by_hand(Pelmora:::rerandomised_arms(design, 1000)[, -1]),
              by_hand(Pelmora:::rerandomised_arms(design, 500)[, -1]))
  expect_equal(test$distribution, values, tolerance = 1e-10)
  expect_equal(test$observed, by_hand(matrix(arm, ncol = 1)), tolerance = 1e-10)
})

test_that("each stratum's blocks from a pooled call of its own are the whole matrices' blocks", {
  set.seed(53)
  for (i in 1:6) {
    frame <- random_stratified(2 + i %% 2, per_arm = 3)
    rec <- Pelmora:::read_records(frame, "subject", "cluster", "time", "status", NULL,
                                  arm = "arm", strata = "stratum", open_follow_up = TRUE)
    code <- Pelmora:::record_strata(rec)$code
    whole <- suppressWarnings(Pelmora:::call_library(rec, FALSE, treatment = FALSE))
    blocks <- Pelmora:::within_stratum_blocks(rec, FALSE, code, 1L)
    expect_length(blocks, max(code))
    for (s in seq_along(blocks)) {
      k <- which(code == s)
      expect_identical(unname(blocks[[s]]$net), unname(whole$Umat[k, k]), info = i)
      expect_identical(unname(blocks[[s]]$undecided), unname(whole$Tmat[k, k]), info = i)
    }
    # The routine reads either form alike, whole numbers or not.
    design <- list(size = as.double(whole$N_clust), umat = unname(whole$Umat),
                   tmat = unname(whole$Tmat), code = code,
                   arm = Pelmora:::cluster_arms(rec), statistic = "win_ratio",
                   sums = matrix(stats::rnorm(2 * length(code)), ncol = 2))
    by_blocks <- function(design, halve) {
      parts <- lapply(blocks, function(b) lapply(b, function(x) unname(x) / halve))
      with(design, .Call(Pelmora:::C_adjusted_rerandomise, size,
                         lapply(parts, `[[`, "net"), lapply(parts, `[[`, "undecided"), sums,
                         code, arm, integer(), "enumerate", 0, 50, statistic, 1L))
    }
    expect_identical(by_blocks(design, 1), adjusted_block(design, "enumerate", count = 50),
                     info = i)
    halved <- design
    halved[c("umat", "tmat")] <- lapply(design[c("umat", "tmat")], `/`, 2)
    expect_identical(by_blocks(design, 2), adjusted_block(halved, "enumerate", count = 50),
                     info = i)
  }
})

test_that("beyond 4,096 clusters the adjusted test reads each stratum's blocks, while they fit", {
  set.seed(59)
  # 4,100 single-subject clusters in 410 strata of ten.
  n <- 4100
  frame <- data.frame(subject = seq_len(n), cluster = seq_len(n),
                      arm = rep(rep(0:1, each = 5), n / 10),
                      time = round(stats::runif(n, 1, 10)), status = stats::rbinom(n, 1, 0.6),
                      stratum = rep(seq_len(n / 10), each = 10))
  frame$x <- stats::rnorm(n) + frame$status
  test <- win_permutation_test(frame, strata = "stratum", covariates = "x", max_exact = 0,
                               n_perm = 20, seed = 1, open_follow_up = TRUE)
  ws <- win_stats(frame, strata = "stratum", covariates = "x", open_follow_up = TRUE)
  expect_equal(test$observed, ws$adjusted$estimates$estimate[
    ws$adjusted$estimates$measure == "net_benefit"], tolerance = 1e-10)
  expect_false(anyNA(test$distribution))
  refusals <- list(
    list(transform(frame, stratum = 1L),
         paste("the adjusted re-randomisation test reads every assignment's cluster sums off",
               "two 4,100 x 4,100 cluster matrices, more than 256 MB: at most 4,096 clusters.")),
    list(transform(frame, stratum = rep(1:2, c(4097, 3))),
         paste("the adjusted re-randomisation test reads every assignment's cluster sums off",
               "each stratum's blocks of the two cluster matrices, 16,785,418 cells in each,",
               "more than 256 MB: at most 16,777,216 cells (as in 4,096 clusters in one",
               "stratum).")))
  for (case in refusals)
    expect_error(win_permutation_test(case[[1]], strata = "stratum", covariates = "x",
                                      open_follow_up = TRUE), case[[2]], fixed = TRUE)
})

test_that("a seeded adjusted Monte Carlo test repeats itself and refuses the score", {
  set.seed(23)
  frame <- trial_frame(random_trial(60, 3, n_clusters = 14, grid = 1))
  frame$x <- stats::rnorm(max(frame$subject))[frame$subject]
  run <- function() suppressWarnings(win_permutation_test(frame, open_follow_up = TRUE,
                                                          covariates = "x", max_exact = 10,
                                                          n_perm = 300, seed = 4))
  a <- run()
  expect_identical(a$method, "Monte Carlo")
  expect_identical(run()$distribution, a$distribution)
  expect_identical(a$covariates, "x")
  expect_error(suppressWarnings(win_permutation_test(frame, open_follow_up = TRUE,
                                                     statistic = "score", covariates = "x")),
               "the score statistic has no covariate adjustment", fixed = TRUE)
})

test_that("tidy(), glance() and print show the adjusted measures beside the unadjusted", {
  set.seed(29)
  trial <- random_trial(60, 3, n_clusters = 12, grid = 1)
  frame <- with_covariates(trial_frame(trial), random_covariates(trial))
  fit <- function(level) suppressWarnings(win_stats(frame, open_follow_up = TRUE,
                                                    conf_level = level,
                                                    covariates = c("age", "group")))
  ws <- fit(0.95)
  td <- tidy(ws, conf.level = 0.8)
  at_80 <- fit(0.8)
  expect_identical(td$adjusted, rep(c(FALSE, TRUE), each = 6))
  expect_identical(unique(td$covariates), "age, group")
  adj <- td[td$adjusted, ]
  expect_equal(adj$estimate, ws$adjusted$estimates$estimate)
  expect_equal(cbind(adj$conf.low, adj$conf.high),
               cbind(at_80$adjusted$estimates$lower, at_80$adjusted$estimates$upper),
               tolerance = 1e-12)
  expect_equal(td[!td$adjusted, "conf.low"], at_80$estimates$lower, tolerance = 1e-12)
  expect_identical(glance(ws)$covariates, "age, group")
  expect_false("adjusted" %in% names(tidy(suppressWarnings(win_stats(frame,
                                                                     open_follow_up = TRUE)))))
  shown <- capture.output(print(ws))
  expect_true(any(grepl("Adjusted for age, group (3 terms)", shown, fixed = TRUE)))
})

test_that("win_power() tests each trial's adjusted measures as win_stats() does", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  for (strata in 1:2) {
    # Every trial handed out, in order (the sequential plan runs them here).
    trials <- list()
    generate <- function(design) {
      d <- simulate_crt(n_clusters = 2 * design$clusters_per_arm, mean_size = design$mean_size,
                        size_cv = design$size_cv, strata = design$strata, hazard_ratio = 0.6)
      d$x <- stats::rnorm(max(d$subject))[match(d$subject, unique(d$subject))]
      trials[[length(trials) + 1L]] <<- d
      d
    }
    p <- win_power(clusters_per_arm = 5, mean_size = 4, size_cv = 0.5, strata = strata,
                   generate = generate, fatal = 3, n_sim = 6, tests = "bias_reduced",
                   covariates = "x", seed = 8)
    for (r in seq_along(trials)) {
      ws <- suppressWarnings(win_stats(trials[[r]], fatal = 3, covariates = "x",
                                       strata = if (strata > 1) "stratum"))
      expect_equal(p$draws[[1]][16:18, r], ws$adjusted$estimates$p_value[4:6],
                   tolerance = 1e-12, label = sprintf("%d strata, trial %d", strata, r))
    }
    expect_identical(unique(p$results$test), c("bias_reduced", "adjusted"))
  }
  expect_error(win_power(covariates = "x"),
               "`covariates` names columns of the trials that `generate` returns: give `generate`.",
               fixed = TRUE)
})

test_that("win_sample_size() plans the adjusted analysis's variance and degrees of freedom", {
  base <- list(win_ratio = 1.4, p_tie = 0.2, rank_icc = 0.05, mean_size = 12, size_cv = 0.4,
               clusters_per_arm = c(8, 15, 30))
  plain <- do.call(win_sample_size, base)
  none <- do.call(win_sample_size, c(base, list(r_squared = 0, covariate_terms = 0)))
  expect_identical(none$table, plain$table)
  for (case in list(c(0.3, 1), c(0.5, 3), c(0, 2))) {
    adj <- do.call(win_sample_size, c(base, list(r_squared = case[1], covariate_terms = case[2])))
    # By hand: variance times (1 - R^2) (2m - 2) / (2m - 2 - k), degrees of
    # freedom less k.
    nb <- plain$effect[["net_benefit"]]
    m <- adj$table$clusters_per_arm[adj$table$measure == "net_benefit"]
    factor <- (2 * m - 2) / (2 * m - 2 - case[2])
    se <- sqrt(8 * plain$var_placement * plain$design_effect * (1 - case[1]) * factor /
                 (m * 12))
    df <- vapply(m, function(mi) 2 * ref_bm_df(stats::qgamma(stats::ppoints(mi),
                                                             shape = 1 / 0.16,
                                                             scale = 12 * 0.16)), 0) - case[2]
    crit <- stats::qt(0.975, df)
    power <- stats::pt(-crit, df, atanh(nb) / se) +
      stats::pt(crit, df, atanh(nb) / se, lower.tail = FALSE)
    expect_equal(adj$table$power[adj$table$measure == "net_benefit"], power, tolerance = 1e-12,
                 info = paste(case, collapse = " "))
  }
  needed <- win_sample_size(net_benefit = 0.15, p_tie = 0.1, rank_icc = 0.05, mean_size = 20,
                            r_squared = 0.4, covariate_terms = 2)$table$clusters_per_arm
  expect_true(all(needed < win_sample_size(net_benefit = 0.15, p_tie = 0.1, rank_icc = 0.05,
                                           mean_size = 20)$table$clusters_per_arm))
})
