# Every pair engine against the direct loop, tally for tally.

# The versions of the pair kernel this processor runs.
kernel_engines <- function() {
  c("kernel", "kernel_portable", if (harness()$harness_kernel_avx2()) "kernel_avx2")
}

# Runs both routines on `trials` (each with its K and strict) with every
# kernel version and with the direct loop; returns a description of the first
# disagreement, or NULL.
first_disagreement <- function(trials) {
  engines <- kernel_engines()
  for (i in seq_along(trials)) {
    x <- trials[[i]]
    direct_pooled <- engine_pooled("direct", x$trial, K = x$K, strict = x$strict)
    direct_tc <- engine_tc("direct", x$trial, K = x$K, strict = x$strict)
    for (e in engines) {
      if (!identical(engine_pooled(e, x$trial, K = x$K, strict = x$strict), direct_pooled))
        return(paste("pooled routine,", e, "engine, trial", i))
      if (!identical(engine_tc(e, x$trial, K = x$K, strict = x$strict), direct_tc))
        return(paste("treatment routine,", e, "engine, trial", i))
    }
  }
  NULL
}

test_that("the pair kernel gives the direct loop's tallies on many small trials", {
  set.seed(20261216)
  # PELMORA_LONG_TESTS=true runs twenty times as many trials.
  rounds <- if (isTRUE(as.logical(Sys.getenv("PELMORA_LONG_TESTS", "false")))) 20 else 1
  trials <- list()
  for (round in seq_len(rounds)) {
    # Both arms of every size from 1 to 20 against each other, then sizes that
    # cover several steps of eight opponents with every remainder.
    sizes <- rbind(expand.grid(n1 = 1:20, n0 = 1:20),
                   data.frame(n1 = sample(1:60, 2600, TRUE), n0 = sample(1:60, 2600, TRUE)))
    for (r in seq_len(nrow(sizes))) {
      K <- sample.int(5L, 1)
      strict <- stats::runif(1) < 0.3
      grid <- sample(c(0, 0, 0.5, 2, 5), 1)
      trials[[length(trials) + 1]] <- list(
        trial = arm_trial(sizes$n1[r], sizes$n0[r], K, grid = grid, strict = strict),
        K = K, strict = strict)
    }
  }
  expect_null(first_disagreement(trials))
})

test_that("the pair kernel agrees across blocks, clusters of every size and no levels", {
  set.seed(616)
  trials <- list()
  # Enough subjects for several blocks of opponents, clusters from single
  # subjects to one that spans blocks, and daily times with many ties.
  for (shape in list(c(400, 700), c(900, 300), c(1200, 1200))) {
    for (K in c(1L, 3L, 5L)) {
      trials[[length(trials) + 1]] <- list(
        trial = arm_trial(shape[1], shape[2], K, grid = 1, horizon = 200),
        K = K, strict = FALSE)
    }
  }
  one_big_cluster <- arm_trial(700, 2, 3L, grid = 1, horizon = 100)
  one_big_cluster$cluster[one_big_cluster$trt == 1L] <- max(one_big_cluster$cluster) + 1L
  singletons <- arm_trial(300, 300, 4L, grid = 0)
  singletons$cluster <- singletons$subj * 2L
  trials <- c(trials, list(list(trial = one_big_cluster, K = 3L, strict = FALSE),
                           list(trial = singletons, K = 4L, strict = FALSE)))
  # Only censoring records: no level is stored, every pair is undecided.
  censored <- arm_trial(30, 40, 1L, p_fatal = 0, p_censor = 1)
  trials[[length(trials) + 1]] <- list(trial = censored, K = 3L, strict = TRUE)
  expect_null(first_disagreement(trials))

  r <- engine_tc("kernel", censored, K = 3L)
  expect_identical(c(r$W, r$L, r$T), c(0, 0, 1200))
})

test_that("the pair kernel gives the direct loop's tallies on a large daily-grid trial", {
  set.seed(2026)
  trial <- arm_trial(10000, 10000, 3L, grid = 1, horizon = 3 * 365, events = 0.6)
  trial$cluster <- (trial$subj - 1L) %/% 50L + 1L
  trial$trt <- as.integer(trial$cluster %% 2L)
  direct_pooled <- engine_pooled("direct", trial)
  direct_tc <- engine_tc("direct", trial)
  for (e in setdiff(kernel_engines(), "kernel")) {
    expect_identical(engine_pooled(e, trial), direct_pooled, info = e)
    expect_identical(engine_tc(e, trial), direct_tc, info = e)
  }
})
