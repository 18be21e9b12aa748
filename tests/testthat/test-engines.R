# Every pair engine against the direct loop, tally for tally.

# The versions of the pair kernel this processor runs.
kernel_engines <- function() {
  c("kernel", "kernel_portable", if (harness()$harness_kernel_avx2()) "kernel_avx2")
}

# A random trial with n1 treated and n0 control subjects, numbered in a
# shuffled order; each arm split into at most `max_clusters` clusters whose
# labels leave gaps. Per
# subject a fatal record, a censoring record or neither (+infinity terminal
# time), and recurrent non-fatal events at random levels, which fall after the
# terminal time unless `strict`. Times are uniform on [0, horizon), rounded to
# `grid` when it is positive.
arm_trial <- function(n1, n0, K, grid = 0, strict = FALSE, horizon = 10,
                      p_fatal = 0.3, p_censor = 0.45, events = 1.5, max_clusters = 25) {
  n <- n1 + n0
  draw <- function(m) {
    x <- stats::runif(m, 0, horizon)
    if (grid > 0) round(x / grid) * grid else x
  }
  arm <- c(rep(1L, n1), rep(0L, n0))
  clusters1 <- sample.int(min(n1, max_clusters), 1)
  clusters0 <- sample.int(min(n0, max_clusters), 1)
  labels <- sample.int(3L * (clusters1 + clusters0), clusters1 + clusters0)
  within <- c(sample.int(clusters1, n1, TRUE), clusters1 + sample.int(clusters0, n0, TRUE))
  cluster <- labels[within]

  end <- stats::runif(n)
  fatal <- end < p_fatal
  censored <- !fatal & end < p_fatal + p_censor
  terminal <- ifelse(fatal | censored, draw(n), Inf)
  subj <- c(which(fatal), which(censored))
  status <- c(rep(K, sum(fatal)), rep(0L, sum(censored)))
  time <- terminal[subj]
  if (K >= 2) {
    count <- stats::rpois(n, events)
    s <- rep(seq_len(n), count)
    t <- draw(length(s))
    if (strict) t <- pmin(t, terminal[s])
    subj <- c(subj, s)
    status <- c(status, sample.int(K - 1L, length(s), TRUE))
    time <- c(time, t)
  }
  # A subject without records gets a censoring record.
  bare <- setdiff(seq_len(n), subj)
  subj <- c(subj, bare)
  status <- c(status, rep(0L, length(bare)))
  time <- c(time, draw(length(bare)))

  renumber <- sample.int(n)
  shuffle <- sample.int(length(subj))
  s <- subj[shuffle]
  records(subj = renumber[s], cluster = cluster[s], time = time[shuffle],
          status = status[shuffle], trt = arm[s])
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
