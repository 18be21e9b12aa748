# Win statistics and their clustered variance, against the pairwise win and
# loss matrices built with the plain-R reference of the comparison rule.

test_that("with one subject per cluster the variance is DeLong's", {
  set.seed(31)
  for (i in 1:12) {
    trial <- random_trial(sample(8:40, 1), sample(1:4, 1), grid = sample(c(0, 1), 1))
    pm <- pair_matrices(trial)
    if (length(pm$treated) < 2 || length(pm$control) < 2) next
    n1 <- length(pm$treated)
    n0 <- length(pm$control)
    # DeLong: variances and covariance of the structural components.
    v10w <- rowMeans(pm$win); v01w <- colMeans(pm$win)
    v10l <- rowMeans(pm$loss); v01l <- colMeans(pm$loss)
    delong <- matrix(c(var(v10w) / n1 + var(v01w) / n0,
                       cov(v10w, v10l) / n1 + cov(v01w, v01l) / n0,
                       cov(v10w, v10l) / n1 + cov(v01w, v01l) / n0,
                       var(v10l) / n1 + var(v01l) / n0), 2, 2)
    frame <- trial_frame(trial)
    ws <- suppressWarnings(win_stats(frame, cluster = "subject", open_follow_up = TRUE,
                                     variance = "clustered"))
    expect_equal(unname(ws$vcov), delong, tolerance = 1e-12, info = paste("trial", i))
    expect_equal(unname(coef(ws)[c("p_win", "p_loss")]), c(mean(pm$win), mean(pm$loss)))
    expect_identical(c(ws$m1, ws$m0, ws$df), as.double(c(n1, n0, n1 + n0 - 2)))
  }
})

test_that("the clustered variance sums each arm's placements by cluster", {
  set.seed(8)
  for (i in 1:10) {
    trial <- random_trial(sample(30:80, 1), 3, n_clusters = sample(6:12, 1), grid = 1)
    pm <- pair_matrices(trial)
    frame <- trial_frame(trial)
    # Relabelled clusters change nothing.
    frame$cluster <- sprintf("site-%s", rev(letters)[frame$cluster %% 26 + 1])
    frame$cluster <- paste0(frame$cluster, trial$cluster)
    ws <- suppressWarnings(win_stats(frame, open_follow_up = TRUE, variance = "clustered"))
    pw <- mean(pm$win)
    pl <- mean(pm$loss)
    part <- function(placements_w, placements_l, clusters, n) {
      a <- cbind(tapply(placements_w - pw, clusters, sum), tapply(placements_l - pl, clusters, sum))
      m <- nrow(a)
      m / (m - 1) * crossprod(a) / n^2
    }
    v <- part(rowMeans(pm$win), rowMeans(pm$loss), pm$cluster[pm$treated], length(pm$treated)) +
      part(colMeans(pm$win), colMeans(pm$loss), pm$cluster[pm$control], length(pm$control))
    expect_equal(unname(ws$vcov), unname(v), tolerance = 1e-12, info = paste("trial", i))
  }
})

test_that("the default variance corrects each cluster by its leverage, with Satterthwaite's degrees of freedom from the sizes", {
  set.seed(19)
  for (i in 1:10) {
    trial <- random_trial(sample(30:80, 1), 3, n_clusters = sample(5:12, 1), grid = 1)
    pm <- pair_matrices(trial)
    ws <- suppressWarnings(win_stats(trial_frame(trial), open_follow_up = TRUE))
    if (anyNA(ws$estimates$se)) next
    tie <- 1 - pm$win - pm$loss
    p <- c(mean(pm$win), mean(pm$loss), mean(tie))
    # Per arm: placements summed by cluster, each sum divided by
    # sqrt(1 - N_c / N), and the arm's Bell-McCaffrey degrees of freedom.
    arm_part <- function(placements, clusters) {
      a <- rowsum(sweep(placements, 2, p), clusters)
      size <- as.vector(table(clusters))
      n <- length(clusters)
      list(vcov = crossprod(a / sqrt(1 - size / n)) / n^2, df = bell_mccaffrey_by_hand(size),
           share = sum(size^2) / n^2)
    }
    treated <- arm_part(cbind(rowMeans(pm$win), rowMeans(pm$loss), rowMeans(tie)),
                        pm$cluster[pm$treated])
    control <- arm_part(cbind(colMeans(pm$win), colMeans(pm$loss), colMeans(tie)),
                        pm$cluster[pm$control])
    expect_equal(unname(ws$vcov), (treated$vcov + control$vcov)[1:2, 1:2], tolerance = 1e-12)
    nb <- p[1] - p[2]
    logit <- 1 / (p * (1 - p))
    gradients <- list(p_win = c(logit[1], 0, 0), p_loss = c(0, logit[2], 0),
                      p_tie = c(0, 0, logit[3]),
                      win_ratio = c(1 / p[1], -1 / p[2], 0), net_benefit = c(1, -1, 0) / (1 - nb^2),
                      win_odds = c(2, -2, 0) / (1 - nb^2))
    for (measure in names(gradients)) {
      g <- gradients[[measure]]
      u <- c(sum(g * treated$vcov %*% g), sum(g * control$vcov %*% g))
      row <- ws$estimates[ws$estimates$measure == measure, ]
      expect_equal(row$se, sqrt(sum(u)), tolerance = 1e-10, info = paste(i, measure))
      # Satterthwaite's combination with each arm's share from its sizes.
      l <- c(treated$share, control$share)
      expect_equal(row$df, sum(l)^2 / sum(l^2 / c(treated$df, control$df)), tolerance = 1e-10,
                   info = paste(i, measure))
    }
    est <- ws$estimates
    centre <- log(est$estimate[4])
    expect_equal(est$p_value[4], 2 * pt(-abs(centre) / est$se[4], est$df[4]), tolerance = 1e-12)
    expect_equal(est$lower[4], exp(centre - qt(0.975, est$df[4]) * est$se[4]), tolerance = 1e-12)
    expect_identical(est$p_value[6], est$p_value[5])
  }
})

test_that("the estimates, intervals and p-values follow from the proportions and their covariance", {
  set.seed(3)
  trial <- random_trial(60, 3, n_clusters = 10)
  ws <- win_stats(trial_frame(trial), conf_level = 0.9, open_follow_up = TRUE,
                  variance = "clustered")
  est <- ws$estimates
  rownames(est) <- est$measure
  pw <- ws$W / (ws$n1 * ws$n0); pl <- ws$L / (ws$n1 * ws$n0); pt <- 1 - pw - pl
  v <- ws$vcov
  df <- ws$m1 + ws$m0 - 2
  q <- qt(0.95, df)
  nb <- pw - pl
  # Delta method onto each measure's scale: atanh for the net benefit, log
  # for the ratio and the odds.
  se_nb <- sqrt(v[1, 1] + v[2, 2] - 2 * v[1, 2]) / (1 - nb^2)
  se_wr <- sqrt(v[1, 1] / pw^2 + v[2, 2] / pl^2 - 2 * v[1, 2] / (pw * pl))
  se_wo <- 2 * se_nb
  expect_equal(est$estimate, c(pw, pl, pt, pw / pl, nb, (pw + pt / 2) / (pl + pt / 2)))
  expect_equal(est["win_odds", "estimate"], (1 + nb) / (1 - nb))
  expect_equal(est$se[4:6], c(se_wr, se_nb, se_wo))
  expect_identical(est$scale, c("logit", "logit", "logit", "log", "atanh", "log"))
  expect_equal(unlist(est["net_benefit", c("lower", "upper")]),
               tanh(atanh(nb) + c(lower = -q, upper = q) * se_nb))
  expect_equal(unlist(est["win_ratio", c("lower", "upper")]),
               exp(log(pw / pl) + c(lower = -q, upper = q) * se_wr))
  expect_equal(unlist(est["win_odds", c("lower", "upper")]),
               exp(log((1 + nb) / (1 - nb)) + c(lower = -q, upper = q) * se_wo))
  # The proportions' intervals on the logit scale, inside (0, 1).
  se_tie <- sqrt(v[1, 1] + v[2, 2] + 2 * v[1, 2]) / (pt * (1 - pt))
  expect_equal(est$se[1:3], c(sqrt(v[1, 1]) / (pw * (1 - pw)), sqrt(v[2, 2]) / (pl * (1 - pl)),
                              se_tie))
  expect_equal(unlist(est["p_tie", c("lower", "upper")]),
               plogis(qlogis(pt) + c(lower = -q, upper = q) * se_tie))
  expect_equal(est$p_value, c(NA, NA, NA, 2 * pt(-abs(log(pw / pl) / se_wr), df),
                              2 * pt(-abs(atanh(nb) / se_nb), df),
                              2 * pt(-abs(atanh(nb) / se_nb), df)))

  # The methods read the same table.
  expect_identical(coef(ws), setNames(est$estimate, est$measure))
  expect_equal(unname(confint(ws)), unname(as.matrix(est[, c("lower", "upper")])))
  ci95 <- confint(ws, c("net_benefit", "win_ratio"), level = 0.95)
  expect_identical(dimnames(ci95), list(c("net_benefit", "win_ratio"), c("2.5 %", "97.5 %")))
  expect_equal(unname(ci95[1, ]), tanh(atanh(nb) + c(-1, 1) * qt(0.975, ws$df) * se_nb))
  expect_identical(as.data.frame(ws), ws$estimates)
  expect_error(confint(ws, "odds"), "`parm` must be names or positions of", fixed = TRUE)
  out <- capture.output(print(ws))
  expect_true(any(grepl("^ Net benefit", out)))
  expect_true(any(grepl("90% CI", out, fixed = TRUE)))
  expect_true(any(grepl("Clustered U-statistic standard errors", out, fixed = TRUE)))
  out <- capture.output(print(win_stats(trial_frame(trial), variance = "jackknife",
                                        open_follow_up = TRUE)))
  expect_true(any(grepl("Leave-one-cluster-out jackknife standard errors", out, fixed = TRUE)))
})

test_that("each p-value is below 1 - conf_level exactly when its interval leaves out no effect", {
  set.seed(44)
  null <- c(win_ratio = 1, net_benefit = 0, win_odds = 1)
  checked <- 0
  for (i in 1:60) {
    d <- simulate_crt(n_clusters = sample(c(4, 6, 10), 1), cluster_size = c(2, 8),
                      hazard_ratio = sample(c(0.3, 0.6, 1, 1.5), 1), frailty_sd = 0.5)
    tallies <- win_tallies(d)
    for (variance in c("clustered", "jackknife")) {
      for (level in c(0.5, 0.8, 0.9, 0.95, 0.99)) {
        est <- suppressWarnings(Pelmora:::wins_from_tallies(tallies, level, variance))$estimates
        est <- est[est$measure %in% names(null) & !is.na(est$p_value), ]
        excluded <- unname(est$lower > null[est$measure] | est$upper < null[est$measure])
        expect_identical(est$p_value < 1 - level, excluded,
                         info = paste("trial", i, variance, level))
        # The net benefit's interval maps back inside (-1, 1).
        nb <- est[est$measure == "net_benefit", ]
        expect_true(all(nb$lower > -1 & nb$upper < 1))
        checked <- checked + nrow(est)
      }
    }
  }
  expect_gt(checked, 1000)
})

test_that("the jackknife recomputes each measure without each cluster", {
  # The reference leaves each cluster's records out and runs the whole
  # analysis again, so every pair is compared afresh.
  set.seed(12)
  for (i in 1:6) {
    trial <- random_trial(sample(30:60, 1), 3, n_clusters = sample(5:8, 1), grid = 1)
    frame <- trial_frame(trial)
    ws <- suppressWarnings(win_stats(frame, variance = "jackknife", open_follow_up = TRUE))
    theta <- function(w) {
      p <- coef(w)
      c(qlogis(p[["p_win"]]), qlogis(p[["p_loss"]]), qlogis(p[["p_tie"]]), log(p[["win_ratio"]]),
        atanh(p[["net_benefit"]]), log(p[["win_odds"]]))
    }
    clusters <- sort(unique(frame$cluster))
    loo <- t(vapply(clusters, function(cl)
      theta(suppressWarnings(win_stats(frame[frame$cluster != cl, ], open_follow_up = TRUE))),
      numeric(6)))
    arm <- tapply(frame$arm, frame$cluster, `[`, 1)[as.character(clusters)]
    v <- 0
    for (a in 0:1) {
      x <- loo[arm == a, , drop = FALSE]
      m <- nrow(x)
      v <- v + (m - 1) / m * colSums(sweep(x, 2, colMeans(x))^2)
    }
    v[!is.finite(v)] <- NA
    expect_equal(ws$estimates$se, sqrt(v), tolerance = 1e-10, info = paste("trial", i))
  }
})

test_that("a trial with every pair decided has a tie proportion of 0 with no interval on the logit scale", {
  set.seed(5)
  for (i in 1:40) {
    n <- sample(20:60, 1)
    frame <- data.frame(subject = 1:n, cluster = sample(1:8, n, TRUE), time = runif(n),
                        status = 1)
    frame$arm <- frame$cluster %% 2
    for (variance in c("clustered", "jackknife")) {
      ws <- expect_no_warning(win_stats(frame, variance = variance))
      expect_identical(ws$estimates$estimate[3], 0)
      expect_identical(ws$estimates[3, c("se", "lower", "upper")],
                       data.frame(se = NA_real_, lower = NA_real_, upper = NA_real_, row.names = 3L))
      expect_false(anyNA(ws$estimates$se[-3]))
    }
  }
})

test_that("counts past 2^31 pairs stay exact (46,341 subjects in each arm)", {
  # Three histories (death at time 1, 2 or 3) keep the counting quick; the
  # pairs of each kind are then known in closed form.
  n <- 46341
  times <- c(1, 2, 3)
  share1 <- c(15447, 15447, 15447)
  share0 <- c(15000, 16000, 15341)
  frame <- data.frame(subject = seq_len(2 * n),
                      time = c(rep(times, share1), rep(times, share0)),
                      arm = rep(1:0, each = n), status = 1)
  frame$cluster <- frame$arm + 2 * (seq_len(2 * n) %% 5)
  # A treated subject wins when it dies later than the control subject.
  W <- sum(outer(share1, share0) * outer(times, times, ">"))
  L <- sum(outer(share1, share0) * outer(times, times, "<"))
  ws <- win_stats(frame)
  expect_identical(c(ws$W, ws$L, ws$T, ws$n1, ws$n0), c(W, L, n * n - W - L, n, n))
  expect_gt(ws$W + ws$L + ws$T, 2^31 - 1)
  expect_equal(coef(ws)[["net_benefit"]], (W - L) / n^2)
  expect_false(anyNA(ws$estimates[, c("estimate", "se", "lower", "upper")]))
  jk <- win_stats(frame, variance = "jackknife")
  expect_false(anyNA(jk$estimates$se))
  st <- win_stats(transform(frame, stratum = 1), strata = "stratum")
  expect_identical(st$estimates, ws$estimates)

  wt <- win_tallies(frame)
  expect_identical(c(wt$W, wt$L), c(W, L))
  ct <- cluster_tallies(frame)
  expect_equal(sum(ct$clusters$size), 2 * n)
  expect_identical(sum(ct$clusters$S), 0)
})

test_that("the per-cluster table averages back to the overall proportions", {
  set.seed(21)
  trial <- random_trial(80, 3, n_clusters = 12, grid = 1)
  ws <- win_stats(trial_frame(trial), open_follow_up = TRUE)
  cl <- summary(ws)$clusters
  treated <- cl$arm == 1
  expect_identical(sum(cl$size), ws$n1 + ws$n0)
  # Every pair counts once on each side, so each arm's cluster means,
  # weighted by size, give the win and loss proportions.
  for (arm in list(treated, !treated)) {
    expect_equal(sum(cl$size[arm] * cl$win_fraction[arm]) / sum(cl$size[arm]), coef(ws)[["p_win"]])
    expect_equal(sum(cl$size[arm] * cl$loss_fraction[arm]) / sum(cl$size[arm]),
                 coef(ws)[["p_loss"]])
  }
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(ws), cl)
})

test_that("undefined parts are NA with a warning that says why", {
  # Treated subjects die early and control subjects late, or the reverse.
  frame <- data.frame(subject = 1:8, cluster = c(1, 1, 2, 2, 3, 3, 4, 4),
                      arm = c(1, 1, 1, 1, 0, 0, 0, 0), time = c(1, 2, 3, 4, 5, 6, 7, 8),
                      status = 1)
  cases <- list(
    list(frame, "no wins (W = 0)", "win_ratio", 0),
    list(transform(frame, arm = 1 - arm), "no losses (L = 0)", "win_ratio", Inf),
    list(transform(frame, cluster = c(1, 1, 1, 1, 3, 3, 4, 4), time = c(5, 2, 7, 4, 1, 6, 3, 8)),
         "fewer than two clusters in the treated arm", "net_benefit", 0),
    list(transform(frame, cluster = c(1, 1, 2, 2, 3, 3, 3, 3), time = c(5, 2, 7, 4, 1, 6, 3, 8)),
         "fewer than two clusters in the control arm", "net_benefit", 0)
  )
  for (x in cases) {
    said <- character()
    ws <- withCallingHandlers(win_stats(x[[1]]), warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_true(any(startsWith(said, x[[2]])), info = x[[2]])
    est <- ws$estimates[ws$estimates$measure == x[[3]], ]
    expect_identical(est$estimate, x[[4]], info = x[[2]])
    expect_true(is.na(est$se) && is.na(est$lower) && is.na(est$upper), info = x[[2]])
  }
  # Fewer than two clusters leaves no standard error anywhere.
  ws <- suppressWarnings(win_stats(cases[[4]][[1]]))
  expect_true(all(is.na(ws$estimates$se)))
})
