# The sort-and-count engine against the direct loop: identical tallies, per
# subject and per cluster, whichever engine the data allow.

sort_count_applies <- function(trial, K = 0L, strict = FALSE) {
  harness()$harness_sort_count_applies(trial$subj, trial$cluster, trial$time, trial$status,
                                       0L, K, strict)
}

test_that("the engine gives the direct loop's tallies on thousands of small trials", {
  set.seed(777)
  applies <- logical()
  for (i in 1:2500) {
    K <- sample(1:5, 1)
    strict <- i %% 3 != 0
    trial <- random_trial(sample(2:20, 1), K, n_clusters = sample(2:6, 1),
                          grid = sample(c(0, 0.5, 1, 3, 5), 1), strict = strict)
    applies[i] <- sort_count_applies(trial, K, strict)
    info <- paste("trial", i)
    expect_identical(engine_tc("sort_count", trial, K = K, strict = strict),
                     engine_tc("direct", trial, K = K, strict = strict), info = info)
    expect_identical(engine_pooled("sort_count", trial, K = K, strict = strict),
                     engine_pooled("direct", trial, K = K, strict = strict), info = info)
  }
  # Both paths ran: the engine itself, and its step aside for late events.
  expect_gt(sum(applies), 1500)
  expect_gt(sum(!applies), 300)
})

test_that("the engine steps aside exactly when an event follows the terminal time", {
  # Subject 1 has a level-1 event at 5 after censoring at 4.
  late <- records(c(1, 1, 2, 3), c(1, 1, 2, 3), c(4, 5, 3, 6), c(0, 1, 2, 1),
                  trt = c(1, 1, 0, 1))
  expect_false(sort_count_applies(late, K = 2L))
  on_time <- late
  on_time$time[2] <- 4
  expect_true(sort_count_applies(on_time, K = 2L))
  for (trial in list(late, on_time)) {
    expect_identical(engine_tc("sort_count", trial, K = 2L), engine_tc("direct", trial, K = 2L))
    expect_identical(engine_pooled("sort_count", trial, K = 2L),
                     engine_pooled("direct", trial, K = 2L))
  }
})

test_that("equal histories above a level and their extensions are counted once", {
  # Everyone dies at 9 or is censored; level-2 events tie on a coarse grid,
  # so most pairs stay undecided down to level 1 in groups and extensions.
  set.seed(5)
  n <- 400
  trial <- wide_trial(n, 40, K = 3L, grid = 2.5)
  expect_true(sort_count_applies(trial, K = 3L))
  expect_identical(engine_tc("sort_count", trial, K = 3L), engine_tc("direct", trial, K = 3L))
  expect_identical(engine_pooled("sort_count", trial, K = 3L),
                   engine_pooled("direct", trial, K = 3L))
})

test_that("mid-size trials take the bulk counts and agree with the direct loop", {
  # Hundreds of subjects in a few clusters: per pair of clusters the lists are
  # long enough for the sweeps and Fenwick trees rather than pair by pair.
  set.seed(31)
  for (i in 1:24) {
    K <- 2L + i %% 4L
    grid <- c(0, 0.25, 1, 2.5)[1 + i %% 4]
    trial <- wide_trial(sample(300:900, 1), sample(2:10, 1), K = K, grid = grid)
    info <- paste("trial", i)
    expect_identical(engine_pooled("sort_count", trial, K = K),
                     engine_pooled("direct", trial, K = K), info = info)
    expect_identical(engine_tc("sort_count", trial, K = K), engine_tc("direct", trial, K = K),
                     info = info)
  }
})

test_that("large trials agree with the direct loop, continuous and on grids", {
  set.seed(2027)
  for (grid in c(0, 1 / 365, 1 / 12)) {
    trial <- wide_trial(20000, 400, grid = grid)
    direct <- engine_tc("direct", trial, K = 3L)
    expect_identical(engine_tc("sort_count", trial, K = 3L), direct, info = grid)
    expect_identical(engine_tc("automatic", trial, K = 3L), direct, info = grid)
  }
  # Cluster counts on and off the width of the vector additions, and few
  # enough for the widest splits of the counting.
  for (m in c(12, 80, 83)) {
    trial <- wide_trial(8000, m, grid = 1 / 365)
    direct <- engine_pooled("direct", trial, K = 3L)
    expect_identical(engine_pooled("sort_count", trial, K = 3L), direct, info = m)
    expect_identical(engine_pooled("automatic", trial, K = 3L), direct, info = m)
  }
})

test_that("clusters of thousands keep their counts exact however they are held", {
  # Two clusters of 10,000: the pooled counts outgrow 32-bit cells over the
  # levels and are moved into the results between them. A cluster of 13,500:
  # a single level could outgrow them, so the counts are kept in doubles.
  set.seed(2029)
  halves <- wide_trial(20000, 2)
  lopsided <- wide_trial(15000, 2)
  lopsided$cluster <- ifelse(lopsided$subj %% 10 == 0, 2L, 1L)
  for (trial in list(halves, lopsided)) {
    expect_identical(engine_pooled("sort_count", trial, K = 3L),
                     engine_pooled("kernel", trial, K = 3L))
  }
})

test_that("the largest trials agree with the direct loop", {
  skip_on_ci()
  skip_on_cran()
  set.seed(2028)
  for (grid in c(0, 1 / 365)) {
    trial <- wide_trial(50000, 500, grid = grid)
    expect_identical(engine_tc("sort_count", trial, K = 3L), engine_tc("direct", trial, K = 3L),
                     info = grid)
  }
  trial <- wide_trial(20000, 200, grid = 1 / 12)
  expect_identical(engine_pooled("sort_count", trial, K = 3L),
                   engine_pooled("direct", trial, K = 3L))
})

# The engine alone on a number of threads: the tallies it writes.
sort_count_threads <- function(routine, trial, threads, K = 0L, strict = FALSE) {
  h <- harness()
  if (routine == "tc") {
    h$harness_sort_count_tc(trial$subj, trial$cluster, trial$trt, trial$time, trial$status,
                            0L, K, strict, as.integer(threads), numeric(), 0)
  } else {
    h$harness_sort_count_pooled(trial$subj, trial$cluster, trial$time, trial$status, 0L, K,
                                strict, as.integer(threads), numeric(), 0)
  }
}

test_that("every number of threads gives the direct loop's tallies to the last count", {
  # (The counts by level, which the routines do not return yet, are checked
  # against the rule in the next test.)
  # Small trials, where chunks of groups and the two sweeps run on different
  # threads, and larger ones, where one large group is shared between them.
  set.seed(4242)
  trials <- c(
    lapply(1:150, function(i) {
      K <- sample(1:5, 1)
      list(K = K, trial = random_trial(sample(2:40, 1), K, n_clusters = sample(2:6, 1),
                                       grid = sample(c(0, 0.5, 1, 3), 1), strict = TRUE))
    }),
    lapply(1:4, function(i) {
      K <- 2L + i %% 3L
      list(K = K, trial = wide_trial(sample(4000:7000, 1), sample(3:40, 1), K = K,
                                     grid = c(0, 1 / 12, 1, 2.5)[i]))
    }))
  for (i in seq_along(trials)) {
    x <- trials[[i]]
    tc <- engine_tc("direct", x$trial, K = x$K)
    pooled <- engine_pooled("direct", x$trial, K = x$K)
    for (threads in c(1L, 2L, 3L)) {
      info <- paste("trial", i, "threads", threads)
      got <- sort_count_threads("tc", x$trial, threads, K = x$K)
      got$W_level <- got$L_level <- NULL
      expect_identical(got, tc[names(got)], info = info)
      got <- sort_count_threads("pooled", x$trial, threads, K = x$K)
      expect_identical(got, pooled[names(got)], info = info)
    }
  }
})

test_that("trials large enough to split sorts and sweeps between threads keep their tallies", {
  # Sorts and per-subject passes share out their work only from about 65,000
  # subjects; the kernel, a different method, is the check here.
  set.seed(4343)
  for (grid in c(0, 1 / 365)) {
    trial <- wide_trial(70000, 700, grid = grid)
    tc <- engine_tc("kernel", trial, K = 3L)
    pooled <- engine_pooled("kernel", trial, K = 3L)
    for (threads in c(1L, 2L)) {
      info <- paste("grid", grid, "threads", threads)
      got <- sort_count_threads("tc", trial, threads, K = 3L)
      got$W_level <- got$L_level <- NULL
      expect_identical(got, tc[names(got)], info = info)
      expect_identical(sort_count_threads("pooled", trial, threads, K = 3L),
                       pooled[names(pooled) %in% c("S", "Tmat", "Umat")], info = info)
    }
  }
})

test_that("three or four threads keep one thread's tallies on 100,000 subjects", {
  # From about 98,000 subjects each layout's groups are found in three ranges
  # or more, and the first level's one group spans them all.
  set.seed(4344)
  trial <- wide_trial(100000, 1000)
  for (routine in c("tc", "pooled")) {
    one <- sort_count_threads(routine, trial, 1L, K = 3L)
    for (threads in 3:4) {
      expect_identical(sort_count_threads(routine, trial, threads, K = 3L), one,
                       info = paste(routine, threads))
    }
  }
})

# The rule with the level that decides and a last score tier, pair by pair:
# c(outcome for a, stored level index from 1, or levels + 1 for the tier).
tier_compare <- function(tab, stored, score, margin, a, b) {
  r <- ref_compare(tab, a, b)
  if (r != 0) {
    for (k in tab$K:1) {
      if (ref_compare(list(event_time = tab$event_time[, k, drop = FALSE],
                           terminal_time = tab$terminal_time, K = 1L), a, b) != 0)
        return(c(r, match(k, stored)))
    }
  }
  if (isTRUE(score[a] - score[b] > margin)) return(c(1, length(stored) + 1))
  if (isTRUE(score[b] - score[a] > margin)) return(c(-1, length(stored) + 1))
  c(0, NA)
}

tier_reference <- function(trial, K, score, margin) {
  n <- max(trial$subj)
  tab <- with(trial, ref_subject_table(subj, cluster, time, status, n, K))
  stored <- sort(unique(trial$status[trial$status > 0]))
  trt <- integer(n)
  trt[trial$subj] <- as.integer(trial$trt)
  m <- max(trial$cluster)
  tc <- list(t_win = numeric(n), t_loss = numeric(n), c_twin = numeric(n),
             c_tloss = numeric(n), W = 0, L = 0, T = 0,
             W_level = numeric(length(stored) + 1), L_level = numeric(length(stored) + 1))
  pooled <- list(S = numeric(m), Tmat = matrix(0, m, m), Umat = matrix(0, m, m))
  for (a in seq_len(n - 1)) for (b in (a + 1):n) {
    x <- tier_compare(tab, stored, score, margin, a, b)
    ca <- tab$subj_cluster[a]
    cb <- tab$subj_cluster[b]
    pooled$S[ca] <- pooled$S[ca] + x[1]
    pooled$S[cb] <- pooled$S[cb] - x[1]
    if (ca != cb) {
      pooled$Umat[ca, cb] <- pooled$Umat[ca, cb] + x[1]
      pooled$Umat[cb, ca] <- pooled$Umat[cb, ca] - x[1]
      if (x[1] == 0) {
        pooled$Tmat[ca, cb] <- pooled$Tmat[ca, cb] + 1
        pooled$Tmat[cb, ca] <- pooled$Tmat[cb, ca] + 1
      }
    }
    if (trt[a] == trt[b]) next
    t <- if (trt[a] == 1L) a else b
    c <- if (trt[a] == 1L) b else a
    r <- if (t == a) x[1] else -x[1]
    if (r > 0) {
      tc$W <- tc$W + 1; tc$t_win[t] <- tc$t_win[t] + 1; tc$c_twin[c] <- tc$c_twin[c] + 1
      tc$W_level[x[2]] <- tc$W_level[x[2]] + 1
    } else if (r < 0) {
      tc$L <- tc$L + 1; tc$t_loss[t] <- tc$t_loss[t] + 1; tc$c_tloss[c] <- tc$c_tloss[c] + 1
      tc$L_level[x[2]] <- tc$L_level[x[2]] + 1
    } else {
      tc$T <- tc$T + 1
    }
  }
  list(tc = tc, pooled = pooled)
}

test_that("counts by level and the score tier agree with the rule pair by pair", {
  # Scores with ties and missing values, margins zero and above, on every
  # number of threads; trials of up to a few dozen subjects.
  set.seed(1508)
  for (i in 1:120) {
    K <- sample(1:4, 1)
    trial <- random_trial(sample(2:30, 1), K, n_clusters = sample(2:5, 1),
                          grid = sample(c(0, 1, 3), 1), strict = TRUE)
    n <- max(trial$subj)
    score <- round(stats::rnorm(n), sample(0:1, 1))
    score[stats::runif(n) < 0.15] <- NA
    if (i %% 10 == 0) score[sample.int(n, 1)] <- Inf
    margin <- sample(c(0, 0.5, 1), 1)
    ref <- tier_reference(trial, K, score, margin)
    for (threads in c(1L, 2L)) {
      info <- paste("trial", i, "threads", threads)
      got <- harness()$harness_sort_count_tc(trial$subj, trial$cluster, trial$trt, trial$time,
                                             trial$status, 0L, K, TRUE, threads, score, margin)
      expect_identical(got, ref$tc[names(got)], info = info)
      got <- harness()$harness_sort_count_pooled(trial$subj, trial$cluster, trial$time,
                                                 trial$status, 0L, K, TRUE, threads, score,
                                                 margin)
      expect_identical(got, ref$pooled, info = info)
    }
  }
})

test_that("subjects without events are counted apart exactly, by level and tier too", {
  # Shares of subjects without any event on both sides of the quarter from
  # which they are counted apart from the engine; on grids, so that censoring
  # ties with events; with and without a score tier (ties, missing and
  # infinite scores, margins), on one and two threads.
  set.seed(99)
  h <- harness()
  tallies <- function(engine, trial, K, score, margin, threads) {
    h$harness_tc_tallies(engine, trial$subj, trial$cluster, trial$trt, trial$time,
                         trial$status, 0L, K, TRUE, score, margin, threads)
  }
  shares <- c(0, 0.2, 0.3, 0.5, 0.9, 1)
  for (i in 1:96) {
    K <- 1L + i %% 4L
    trial <- random_trial(sample(40:160, 1), K, n_clusters = sample(4:10, 1),
                          grid = c(0, 0.5, 1)[1 + i %% 3], strict = TRUE)
    # The chosen subjects keep one censoring record, at their last time.
    share <- shares[1 + i %% 6]
    quiet <- unique(trial$subj)[stats::runif(max(trial$subj)) < share]
    gone <- trial$subj %in% quiet
    last <- tapply(trial$time[gone], trial$subj[gone], max)
    first_row <- !duplicated(trial$subj) & gone
    keep <- !gone | first_row
    trial$time[first_row] <- last[as.character(trial$subj[first_row])]
    trial$status[first_row] <- 0L
    trial <- lapply(trial, `[`, keep)
    score <- if (i %% 2 == 0) NULL else {
      x <- sample(c(0.1 * 0:10, 2), max(trial$subj), TRUE)
      x[stats::runif(length(x)) < 0.15] <- NA
      x[stats::runif(length(x)) < 0.03] <- Inf
      x
    }
    margin <- c(0, 0.1, 1)[1 + i %% 3]
    info <- sprintf("trial %d, share %g, %s", i, share, if (is.null(score)) "no tier" else "tier")
    expect_identical(tallies("sort_count", trial, K, score, margin, 1 + i %/% 2 %% 2),
                     tallies("direct", trial, K, score, margin, 1L), info = info)
  }
})

test_that("a call hands back the memory it worked in when it returns", {
  # Within a call, the blocks a level frees serve the next one's; none may
  # stay with the process once the call is over. At a million subjects, a
  # call that kept the blocks free at its end would keep 28 MB (treatment
  # routine) or 218 MB (pooled).
  skip_if_not(file.exists("/proc/self/status"), "resident memory not measurable")
  skip_if(nzchar(Sys.getenv("PELMORA_SANITIZED")), "the sanitizer keeps freed memory itself")
  resident_mb <- function() {
    invisible(gc())
    line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  set.seed(4345)
  trial <- wide_trial(1e6, 1000)
  for (routine in c(tc, pooled)) {
    before <- resident_mb()
    out <- routine(trial, K = 3L)
    rm(out)
    expect_lt(resident_mb() - before, 10)
  }
})
