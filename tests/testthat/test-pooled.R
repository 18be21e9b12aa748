test_that("the two-subject example fixes orientation and signs", {
  # Subject 1 in cluster 2, subject 2 in cluster 1; subject 2 wins.
  decided <- pooled(records(c(1, 2), c(2, 1), c(3, 8), c(1, 1)))
  expect_identical(decided, list(
    S = c(1, -1), N_clust = c(1L, 1L),
    Tmat = matrix(0, 2, 2), Umat = matrix(c(0, -1, 1, 0), 2),
    subj_cluster = c(2L, 1L), K = 1L))
  undecided <- pooled(records(c(1, 2), c(2, 1), c(3, 8), c(0, 0)), K = 1L)
  expect_identical(undecided$Tmat, matrix(c(0, 1, 1, 0), 2))
  expect_identical(undecided$S, c(0, 0))
  expect_identical(undecided$Umat, matrix(0, 2, 2))
})

test_that("the pooled routine matches the plain-R reference on random trials", {
  set.seed(20261216)
  for (i in 1:40) {
    K <- sample(1:4, 1)
    strict <- i %% 2 == 0
    grid <- sample(c(0, 1, 2.5), 1)
    trial <- random_trial(sample(1:14, 1), K, grid = grid, strict = strict)
    K_arg <- if (i %% 5 == 0) K + 2L else 0L
    # Without a death the largest status would be taken as fatal.
    if (K_arg == 0 && max(trial$status) < K) K_arg <- K
    expect_identical(pooled(trial, K = K_arg, strict = strict), ref_pooled(trial, K = K_arg),
                     info = paste("trial", i))
  }
})

test_that("the tallies keep their invariants on a larger trial", {
  set.seed(7)
  trial <- random_trial(300, 3, n_clusters = 25, grid = 1)
  r <- pooled(trial)
  expect_identical(r$Tmat, t(r$Tmat))
  expect_identical(diag(r$Tmat), numeric(nrow(r$Tmat)))
  expect_identical(r$Umat, -t(r$Umat))
  expect_identical(r$S, rowSums(r$Umat))
  expect_identical(sum(r$S), 0)
  expect_identical(sum(r$N_clust), 300L)
  # Per pair of clusters, undecided plus decided pairs make up every pair.
  decided <- outer(r$N_clust, r$N_clust) - r$Tmat
  expect_true(all(abs(r$Umat) <= decided))

  renumber <- sample(300)
  moved <- trial
  moved$subj <- renumber[trial$subj]
  r2 <- pooled(moved)
  expect_identical(r2[-5], r[-5])
  expect_identical(r2$subj_cluster[renumber], r$subj_cluster)
})

test_that("edge cases: one subject, one cluster, gaps, nothing decided", {
  one <- pooled(records(1, 3, 5, 1))
  expect_identical(one, list(S = c(0, 0, 0), N_clust = c(0L, 0L, 1L),
                             Tmat = matrix(0, 3, 3), Umat = matrix(0, 3, 3),
                             subj_cluster = 3L, K = 1L))

  set.seed(3)
  same <- random_trial(12, 3)
  same$cluster[] <- 2L
  r <- pooled(same)
  expect_identical(r$N_clust, c(0L, 12L))
  expect_true(all(r$S == 0) && all(r$Tmat == 0) && all(r$Umat == 0))

  gaps <- pooled(records(1:4, c(1, 3, 1, 3), c(2, 5, 7, 1), c(1, 1, 0, 1)))
  expect_identical(gaps$N_clust, c(2L, 0L, 2L))
  expect_identical(gaps$S[2], 0)
  expect_true(all(gaps$Tmat[2, ] == 0, gaps$Tmat[, 2] == 0, gaps$Umat[2, ] == 0, gaps$Umat[, 2] == 0))

  censored <- records(1:6, c(1, 1, 2, 3, 3, 3), 1:6, rep(0, 6))
  r <- pooled(censored, K = 2L)
  expect_identical(r$S, c(0, 0, 0))
  expect_identical(r$Umat, matrix(0, 3, 3))
  expected <- outer(r$N_clust, r$N_clust) + 0
  diag(expected) <- 0
  expect_identical(r$Tmat, expected)
  expect_identical(r$K, 2L)
})

test_that("the automatic engine choice gives the direct loop's tallies", {
  set.seed(11)
  trial <- random_trial(120, 3, n_clusters = 12, grid = 1)
  expect_identical(engine_pooled("automatic", trial), engine_pooled("direct", trial))
  expect_identical(engine_tc("automatic", trial), engine_tc("direct", trial))
})

test_that("matrix positions are formed in 64 bits for labels whose square exceeds 2^31", {
  h <- harness()
  # Column-major position (a - 1) + nclust (b - 1), checked against exact
  # double arithmetic; 46341^2 is the first square above 2^31.
  position <- function(a, b, m) (a - 1) + m * (b - 1)
  top <- .Machine$integer.max
  cases <- list(c(1, 1, 1), c(2, 1, 2), c(1, 2, 2), c(46341, 46341, 46341),
                c(1, 46341, 46341), c(46340, 46341, 46341), c(top, top, top),
                c(1, top, top), c(top, 1, top), c(5, 70000, 100000))
  for (x in cases) {
    expect_identical(h$harness_cell(x[1], x[2], x[3]), position(x[1], x[2], x[3]),
                     info = paste(x, collapse = ", "))
  }
  expect_gt(h$harness_cell(46341, 46341, 46341), 2^31)
})
