# Counts by deciding level and the score tier: every engine, at one and at
# several threads, against the plain-R statement of the rule.

engines_to_force <- function() {
  c("direct", "kernel", "kernel_portable",
    if (harness()$harness_kernel_avx2()) "kernel_avx2", "sort_count", "automatic")
}

# Scores with many ties on a decimal grid (where the floating-point
# difference matters: 0.3 - 0.2 is not above 0.1), some missing, some
# infinite.
random_scores <- function(nsubj) {
  x <- sample(c(0.1 * 0:10, 2, 5), nsubj, TRUE)
  x[stats::runif(nsubj) < 0.15] <- NA
  x[stats::runif(nsubj) < 0.03] <- Inf
  x[stats::runif(nsubj) < 0.03] <- -Inf
  x
}

tiered_tc <- function(engine, trial, K, score, margin, threads) {
  harness()$harness_tc_tallies(engine, trial$subj, trial$cluster, trial$trt, trial$time,
                               trial$status, 0L, K, FALSE, score, margin, threads)
}

tiered_pooled <- function(engine, trial, K, score, margin, threads) {
  harness()$harness_pooled_tallies(engine, trial$subj, trial$cluster, trial$time,
                                   trial$status, 0L, K, FALSE, score, margin, threads)
}

test_that("every engine and thread count gives the reference's levels and tier", {
  set.seed(20261216)
  engines <- engines_to_force()
  for (i in 1:40) {
    n <- sample(2:36, 1)
    K <- sample(1:4, 1)
    # Every other trial with no event after its subject's terminal time, where
    # sorting and counting serves instead of stepping aside.
    trial <- random_trial(n, K, grid = sample(c(0, 0.5, 2), 1), strict = i %% 2 == 0)
    score <- if (i %% 6 == 0) NULL else random_scores(max(trial$subj))
    margin <- sample(c(0, 0.1, 1), 1)
    want_tc <- ref_tc(trial, K = K, score = score, margin = margin, levels = TRUE)
    want_pooled <- ref_pooled(trial, K = K, score = score, margin = margin)
    for (engine in engines) for (threads in 1:2) {
      where <- sprintf("trial %d, %s, %d threads", i, engine, threads)
      expect_identical(tiered_tc(engine, trial, K, score, margin, threads), want_tc,
                       info = where)
      expect_identical(tiered_pooled(engine, trial, K, score, margin, threads), want_pooled,
                       info = where)
    }
  }
})

test_that("threads split large trials without changing a count", {
  # Large enough for several blocks of opponents and many chunks of rows;
  # the direct loop on one thread is the reference here.
  set.seed(7)
  engines <- setdiff(engines_to_force(), c("direct", "automatic"))
  cases <- list(list(n = 2500, K = 3L, grid = 0.5, margin = 0),
                list(n = 1800, K = 1L, grid = 0, margin = 0.2),
                list(n = 2000, K = 3L, grid = 0, margin = 0.5, strict = TRUE),
                list(n = 2200, K = 5L, grid = 1, margin = 0),
                # Past the kernel's most levels counted in vectors.
                list(n = 400, K = 20L, grid = 0, margin = 0))
  for (case in cases) {
    trial <- random_trial(case$n, case$K, n_clusters = 40, grid = case$grid,
                          strict = isTRUE(case$strict))
    score <- random_scores(max(trial$subj))
    want_tc <- tiered_tc("direct", trial, case$K, score, case$margin, 1L)
    want_pooled <- tiered_pooled("direct", trial, case$K, score, case$margin, 1L)
    for (threads in c(2L, 3L))
      expect_identical(tiered_tc("direct", trial, case$K, score, case$margin, threads),
                       want_tc, info = paste("direct", threads))
    expect_identical(tiered_pooled("direct", trial, case$K, score, case$margin, 2L),
                     want_pooled)
    for (engine in engines) for (threads in c(1L, 2L, 3L)) {
      where <- sprintf("n = %d, %s, %d threads", case$n, engine, threads)
      expect_identical(tiered_tc(engine, trial, case$K, score, case$margin, threads),
                       want_tc, info = where)
      expect_identical(tiered_pooled(engine, trial, case$K, score, case$margin, threads),
                       want_pooled, info = where)
    }
  }
})

test_that("a hand-worked trial fixes the orientation of levels and tier", {
  # Status 1 a hospitalisation, 2 death. Treated: T1 dies at 5 (no score),
  # T2 censored at 10 with score 3. Control: C1 hospitalised at 2, censored
  # at 10, score 1; C2 censored at 10, score 5.
  #   T1-C1, T1-C2: the control subject outlives T1's death: losses at 2.
  #   T2-C1: no deaths; C1's hospitalisation at 2 within T2's follow-up: win at 1.
  #   T2-C2: no events; 3 - 5 = -2: a loss at the tier with margin 0, and
  #          undecided with margin 2 (5 - 3 = 2 is not above 2).
  trial <- records(subj = c(1, 2, 3, 3, 4), cluster = c(1, 1, 2, 2, 3),
                   time = c(5, 10, 2, 10, 10), status = c(2, 0, 1, 0, 0),
                   trt = c(1, 1, 0, 0, 0))
  score <- c(NA, 3, 1, 5)
  counts <- function(W, L) list(W_level = c("1" = W[1], "2" = W[2], score = W[3]),
                                L_level = c("1" = L[1], "2" = L[2], score = L[3]))
  for (engine in engines_to_force()) {
    m0 <- tiered_tc(engine, trial, 2L, score, 0, 1L)
    expect_identical(m0[c("W_level", "L_level")], counts(c(1, 0, 0), c(0, 2, 1)), info = engine)
    expect_identical(c(m0$W, m0$L, m0$T), c(1, 3, 0))
    m2 <- tiered_tc(engine, trial, 2L, score, 2, 1L)
    expect_identical(m2[c("W_level", "L_level")], counts(c(1, 0, 0), c(0, 2, 0)), info = engine)
    none <- tiered_tc(engine, trial, 2L, NULL, 0, 1L)
    expect_identical(none[c("W_level", "L_level")], counts(c(1, 0, 0), c(0, 2, 0)))
  }
})

test_that("levels are named by the statuses that occur, the fatal one last", {
  # Statuses 2 and 5 occur: two stored levels, named "2" and "5", whether K
  # is small enough for a table indexed by status or far above the records.
  trial <- records(subj = c(1, 1, 2, 2), cluster = c(1, 1, 2, 2), time = c(1, 4, 3, 4),
                   status = c(5, 0, 2, 0), trt = c(1, 1, 0, 0))
  for (K in c(6L, 500000000L)) {
    got <- tiered_tc("automatic", trial, K, NULL, 0, 1L)
    expect_identical(names(got$W_level), c("2", "5", "score"), info = K)
    expect_identical(unname(got$L_level), c(0, 1, 0), info = K)
  }
})

test_that("the internal routines refuse a bad score, margin or thread count", {
  trial <- records(subj = 1:2, cluster = 1:2, time = c(1, 2), status = c(1, 1), trt = 1:0)
  cases <- list(
    list(score = c(1, 2, 3), margin = 0, threads = 1L,
         message = "score must have one value per subject (2), not 3."),
    list(score = 1:2, margin = 0, threads = 1L,
         message = "score must be a double vector (NA for none), or NULL."),
    list(score = c(1, 2), margin = -1, threads = 1L, message = "margin must be a number >= 0."),
    list(score = c(1, 2), margin = NaN, threads = 1L, message = "margin must be a number >= 0."),
    list(score = NULL, margin = 0, threads = 0L,
         message = "threads must be a whole number >= 1."),
    list(score = NULL, margin = 0, threads = NA_integer_,
         message = "threads must be a whole number >= 1."))
  for (case in cases) {
    expect_error(.Call(Pelmora:::C_tc_tallies, trial$subj, trial$cluster, trial$trt,
                       trial$time, trial$status, 0L, 0L, FALSE, case$score, case$margin,
                       case$threads), case$message, fixed = TRUE)
    expect_error(.Call(Pelmora:::C_pooled_tallies, trial$subj, trial$cluster,
                       trial$time, trial$status, 0L, 0L, FALSE, case$score, case$margin,
                       case$threads), case$message, fixed = TRUE)
  }
})

test_that("the internal routines leave the two routines' results as they are", {
  set.seed(3)
  trial <- random_trial(30, 3)
  tiered <- .Call(Pelmora:::C_tc_tallies, trial$subj, trial$cluster, trial$trt,
                  trial$time, trial$status, 0L, 3L, FALSE, NULL, 0, 2L)
  expect_identical(tiered[1:14], tc(trial, K = 3L))
  expect_identical(sum(tiered$W_level), tiered$W)
  expect_identical(sum(tiered$L_level), tiered$L)
  expect_identical(.Call(Pelmora:::C_pooled_tallies, trial$subj, trial$cluster,
                         trial$time, trial$status, 0L, 3L, FALSE, NULL, 0, 2L),
                   pooled(trial, K = 3L))
})
