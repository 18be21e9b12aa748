# The re-randomisation test rebuilds every assignment's wins and losses from
# one pooled call; these tests compare that rebuild with the treatment
# routine run afresh on each re-labelled trial.

trial_frame <- function(trial) {
  data.frame(subject = trial$subj, cluster = trial$cluster, arm = trial$trt,
             time = trial$time, status = trial$status)
}

test_that("the observed assignment rebuilt from the pooled tallies gives W and L exactly", {
  set.seed(404)
  for (i in 1:10) {
    frame <- trial_frame(random_trial(sample(20:120, 1), sample(1:4, 1),
                                      n_clusters = sample(4:20, 1), grid = sample(c(0, 1), 1)))
    wt <- win_tallies(frame, open_follow_up = TRUE)
    for (statistic in c("net_benefit", "win_ratio", "score")) {
      pt <- win_permutation_test(frame, statistic = statistic, n_perm = 20, seed = 1,
                                 open_follow_up = TRUE)
      expect_identical(c(pt$W, pt$L), c(wt$W, wt$L), info = paste("trial", i, statistic))
      expected <- switch(statistic, net_benefit = (wt$W - wt$L) / (wt$n1 * wt$n0),
                         win_ratio = wt$W / wt$L, score = wt$W - wt$L)
      expect_equal(pt$observed, expected, info = paste("trial", i, statistic))
    }
  }
})

test_that("exact enumeration gives every assignment's statistic as a fresh analysis would", {
  set.seed(12)
  trial <- random_trial(45, 3, n_clusters = 7, grid = 1)
  frame <- trial_frame(trial)
  ids <- sort(unique(frame$cluster))
  m1 <- sum(tapply(frame$arm, frame$cluster, max))
  sets <- combn(length(ids), m1)
  fresh <- apply(sets, 2, function(set) {
    relabelled <- transform(frame, arm = as.integer(cluster %in% ids[set]))
    wt <- win_tallies(relabelled, open_follow_up = TRUE)
    c((wt$W - wt$L) / (wt$n1 * wt$n0), wt$W / wt$L, wt$W - wt$L)
  })
  for (k in 1:3) {
    statistic <- c("net_benefit", "win_ratio", "score")[k]
    pt <- win_permutation_test(frame, statistic = statistic, n_perm = ncol(sets),
                               open_follow_up = TRUE)
    expect_identical(pt$method, "exact")
    expect_equal(pt$distribution, fresh[k, ], info = statistic)
    distance <- if (k == 2) function(x) abs(log(x)) else abs
    expect_equal(pt$p_value, mean(distance(fresh[k, ]) >= distance(pt$observed) - 1e-9),
                 info = statistic)
    # The observed assignment is one of those enumerated.
    expect_true(any(abs(pt$distribution - pt$observed) < 1e-12), info = statistic)
  }
  # One fewer allowed draw than assignments turns to Monte Carlo.
  expect_identical(win_permutation_test(frame, n_perm = ncol(sets) - 1, seed = 1,
                                        open_follow_up = TRUE)$method,
                   "Monte Carlo")
})

test_that("Monte Carlo draws follow the seed and leave the caller's random stream alone", {
  set.seed(9)
  frame <- trial_frame(random_trial(90, 2, n_clusters = 24))
  set.seed(100)
  before <- runif(3)
  set.seed(100)
  a <- win_permutation_test(frame, n_perm = 300, seed = 42, open_follow_up = TRUE)
  after <- runif(3)
  expect_identical(before, after)
  b <- win_permutation_test(frame, n_perm = 300, seed = 42, open_follow_up = TRUE)
  c <- win_permutation_test(frame, n_perm = 300, seed = 43, open_follow_up = TRUE)
  expect_identical(a, b)
  expect_false(identical(a$distribution, c$distribution))
  expect_identical(a$method, "Monte Carlo")
  expect_length(a$distribution, 300)
  # The observed assignment counts once beside the draws.
  expect_identical(a$p_value,
                   (1 + sum(abs(a$distribution) >= abs(a$observed) - 1e-9)) / 301)
  out <- capture.output(print(a))
  expect_true(any(grepl("Monte Carlo: 300 random assignments", out, fixed = TRUE)))
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(a), a)
})
