# The re-randomisation test rebuilds every assignment's wins and losses from
# one pooled call. These tests compare that rebuild with analyses made afresh
# from the records: the library's treatment routine run on each re-labelled
# trial, and a plain-R comparison of every pair of subjects.

statistics <- c("net_benefit", "win_ratio", "win_odds", "score")

# Outcome of every ordered pair of subjects (+1: the row subject wins), by the
# plain-R reference comparison.
pair_outcomes <- function(frame) {
  trial <- records(frame$subject, frame$cluster, frame$time, frame$status)
  d <- ref_dims(trial)
  tab <- with(trial, ref_subject_table(subj, cluster, time, status, d$nsubj, d$K))
  n <- d$nsubj
  out <- matrix(0, n, n)
  for (i in seq_len(n - 1)) for (j in (i + 1):n) {
    out[i, j] <- ref_compare(tab, i, j)
    out[j, i] <- -out[i, j]
  }
  list(outcome = out, cluster = tab$subj_cluster)
}

# The statistic of one assignment from the pair outcomes: within each stratum
# the treated subjects against the control subjects; strata combined with
# the Mantel-Haenszel-type weights n1 n0 / (n1 + n0).
reference_statistic <- function(po, treated_clusters, cluster_stratum, statistic) {
  subject_stratum <- cluster_stratum[as.character(po$cluster)]
  parts <- sapply(unique(cluster_stratum), function(s) {
    in_s <- subject_stratum == s
    o <- po$outcome[in_s & po$cluster %in% treated_clusters,
                    in_s & !po$cluster %in% treated_clusters, drop = FALSE]
    c(W = sum(o > 0), L = sum(o < 0), T = sum(o == 0), n1 = nrow(o), n0 = ncol(o))
  })
  pairs <- parts["n1", ] * parts["n0", ]
  w <- parts["n1", ] * parts["n0", ] / (parts["n1", ] + parts["n0", ])
  if (ncol(parts) == 1) w <- 1
  p_win <- sum(w * parts["W", ] / pairs) / sum(w)
  p_loss <- sum(w * parts["L", ] / pairs) / sum(w)
  p_tie <- sum(w * parts["T", ] / pairs) / sum(w)
  switch(statistic, net_benefit = p_win - p_loss, win_ratio = p_win / p_loss,
         win_odds = (p_win + p_tie / 2) / (p_loss + p_tie / 2),
         score = as.double(sum(parts["W", ] - parts["L", ])))
}

two_sided <- function(values, observed, statistic) {
  distance <- if (statistic %in% c("win_ratio", "win_odds")) function(x) abs(log(x)) else abs
  as.double(sum(is.na(distance(values)) | distance(values) >= distance(observed) - 1e-9))
}

test_that("the observed assignment rebuilt from the pooled tallies gives W and L exactly", {
  set.seed(404)
  for (i in 1:10) {
    frame <- trial_frame(random_trial(sample(20:120, 1), sample(1:4, 1),
                                      n_clusters = sample(4:20, 1), grid = sample(c(0, 1), 1)))
    wt <- win_tallies(frame, open_follow_up = TRUE)
    for (statistic in statistics) {
      pt <- win_permutation_test(frame, open_follow_up = TRUE, statistic = statistic,
                                 n_perm = 20, max_exact = 0, seed = 1)
      expect_identical(c(pt$W, pt$L), c(wt$W, wt$L), info = paste("trial", i, statistic))
      expected <- switch(statistic, net_benefit = (wt$W - wt$L) / (wt$n1 * wt$n0),
                         win_ratio = wt$W / wt$L,
                         win_odds = (wt$W + wt$T / 2) / (wt$L + wt$T / 2),
                         score = wt$W - wt$L)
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
    c((wt$W - wt$L) / (wt$n1 * wt$n0), wt$W / wt$L, (wt$W + wt$T / 2) / (wt$L + wt$T / 2),
      wt$W - wt$L)
  })
  for (k in seq_along(statistics)) {
    pt <- win_permutation_test(frame, open_follow_up = TRUE, statistic = statistics[k])
    expect_identical(pt$method, "exact")
    expect_equal(pt$distribution, fresh[k, ], info = statistics[k])
    expect_identical(pt$as_extreme, two_sided(fresh[k, ], pt$observed, statistics[k]))
    expect_identical(pt$p_value, pt$as_extreme / ncol(sets), info = statistics[k])
    # The observed assignment is one of those enumerated.
    expect_true(any(abs(pt$distribution - pt$observed) < 1e-12), info = statistics[k])
  }
  # The enumeration limit is apart from the Monte Carlo size.
  expect_identical(win_permutation_test(frame, open_follow_up = TRUE, n_perm = 5)$method, "exact")
  expect_identical(win_permutation_test(frame, open_follow_up = TRUE,
                                        max_exact = ncol(sets) - 1, seed = 1)$method,
                   "Monte Carlo")
})

test_that("stratified enumeration equals listing every within-stratum assignment", {
  set.seed(31)
  for (design in list(c(3, 4, 2), c(2, 2, 2, 2), c(5, 3))) {
    m <- sum(design)
    frame <- trial_frame(random_trial(4 * m, 3, n_clusters = m, grid = 0.5))
    ids <- sort(unique(frame$cluster))
    stratum_of <- setNames(rep(letters[seq_along(design)], design), ids)
    # Both arms in every stratum.
    arm_of <- unlist(lapply(design, function(n) sample(rep_len(0:1, n))))
    names(arm_of) <- ids
    frame$arm <- arm_of[as.character(frame$cluster)]
    frame$site <- stratum_of[as.character(frame$cluster)]
    po <- pair_outcomes(frame)

    # Every combination of the strata's treated sets, the first stratum's
    # varying fastest, each stratum's sets in combn order.
    members <- split(ids, stratum_of)
    sets <- lapply(names(members), function(s)
      combn(members[[s]], sum(arm_of[as.character(members[[s]])]), simplify = FALSE))
    grid <- expand.grid(lapply(sets, seq_along))
    for (statistic in statistics) {
      listed <- apply(grid, 1, function(g) {
        treated <- unlist(Map(function(s, j) s[[j]], sets, g))
        reference_statistic(po, treated, stratum_of, statistic)
      })
      pt <- win_permutation_test(frame, open_follow_up = TRUE, statistic = statistic,
                                 strata = "site")
      info <- paste(paste(design, collapse = "-"), statistic)
      expect_identical(pt$method, "exact", info = info)
      expect_identical(pt$n_perm, as.double(nrow(grid)), info = info)
      if (statistic == "score") {
        expect_identical(pt$distribution, listed, info = info)
      } else {
        expect_equal(pt$distribution, listed, tolerance = 1e-12, info = info)
      }
      observed <- reference_statistic(po, ids[arm_of == 1], stratum_of, statistic)
      expect_equal(pt$observed, observed, tolerance = 1e-12, info = info)
      expect_identical(pt$as_extreme, two_sided(listed, observed, statistic), info = info)
      expect_identical(pt$p_value, pt$as_extreme / nrow(grid), info = info)
    }
  }
})

test_that("one stratum gives exactly the unstratified test", {
  set.seed(5)
  frame <- trial_frame(random_trial(60, 2, n_clusters = 9))
  frame$site <- "only"
  for (statistic in statistics) {
    for (max_exact in c(1e5, 0)) {
      a <- win_permutation_test(frame, open_follow_up = TRUE, statistic = statistic,
                                max_exact = max_exact, n_perm = 200, seed = 3)
      b <- win_permutation_test(frame, open_follow_up = TRUE, statistic = statistic,
                                max_exact = max_exact, n_perm = 200, seed = 3, strata = "site")
      for (field in c("observed", "distribution", "p_value", "W", "L", "method"))
        expect_identical(b[[field]], a[[field]], info = paste(statistic, field))
    }
  }
})

test_that("allocations are honoured exactly, in their order, whatever the row order", {
  set.seed(77)
  frame <- trial_frame(random_trial(50, 3, n_clusters = 8, grid = 1))
  frame$cluster <- paste0("c", frame$cluster)
  ids <- sort(unique(frame$cluster))
  observed_arm <- tapply(frame$arm, frame$cluster, max)[ids]
  # Twelve admissible allocations of 3 or 4 treated clusters, the observed one
  # among them; rows in reverse order.
  cols <- unique(c(list(as.vector(observed_arm)),
                   replicate(30, sample(rep(0:1, c(8, 0) + c(-1, 1) * sample(3:4, 1))),
                             simplify = FALSE)))[1:12]
  alloc <- do.call(cbind, cols)[, c(2:12, 1)]
  rownames(alloc) <- ids
  alloc <- alloc[rev(ids), ]
  po <- pair_outcomes(transform(frame, cluster = match(cluster, ids)))
  for (statistic in statistics) {
    pt <- win_permutation_test(frame, open_follow_up = TRUE, statistic = statistic,
                               allocations = alloc)
    listed <- apply(alloc[ids, ], 2, function(z)
      reference_statistic(po, which(z == 1), setNames(rep("all", 8), 1:8), statistic))
    expect_identical(pt$method, "allocations")
    expect_equal(pt$distribution, listed, tolerance = 1e-12, info = statistic)
    expect_identical(pt$p_value, two_sided(listed, pt$observed, statistic) / 12,
                     info = statistic)
  }
})

test_that("bad designs and counts stop before any work, naming what is wrong", {
  frame <- data.frame(subject = 1:8, cluster = rep(c("a", "b", "c", "d"), each = 2),
                      arm = rep(c(1, 0, 1, 0), each = 2), time = 1:8,
                      status = c(1, 0, 1, 1, 0, 1, 0, 0),
                      site = rep(c("x", "x", "y", "y"), each = 2),
                      paired = rep(c("x", "y", "x", "y"), each = 2))
  alloc <- cbind(c(1, 0, 1, 0), c(1, 1, 0, 0), c(0, 1, 0, 1))
  rownames(alloc) <- c("a", "b", "c", "d")
  named <- function(a, rows) { rownames(a) <- rows; a }
  cases <- list(
    list(list(n_perm = Inf), "`n_perm` must be one whole number, 1 or more; got Inf."),
    list(list(n_perm = NA_real_), "`n_perm` must be one whole number, 1 or more; got NA."),
    list(list(n_perm = 0), "`n_perm` must be one whole number, 1 or more; got 0."),
    list(list(n_perm = 10.5), "`n_perm` must be one whole number, 1 or more; got 10.5."),
    list(list(n_perm = 1e14), paste(
      "`n_perm` must be at most 10,000,000: ten million assignments give the p-value to",
      "within 0.0002, and more would run for days; got 1e+14.")),
    list(list(n_perm = 2^60), "`n_perm` must be at most 10,000,000"),
    list(list(max_exact = 1e7 + 1), "`max_exact` must be at most 10,000,000"),
    list(list(max_exact = -1), "`max_exact` must be one whole number, 0 or more; got -1."),
    list(list(seed = "a"), "`seed` must be one whole number"),
    list(list(threads = 0), "`threads` must be one whole number from 1 to 1024; got 0."),
    list(list(strata = "paired"),
         "stratum 'x', 'y' has clusters of one arm only: every stratum needs treated and control clusters."),
    list(list(allocations = unname(alloc)),
         "`allocations` must have row names: the cluster identifiers."),
    list(list(allocations = alloc[1:3, ]), "`allocations` has no row for cluster 'd'."),
    list(list(allocations = named(rbind(alloc, 0), c("a", "b", "c", "d", "e"))),
         "`allocations` has row for 'e', not a cluster of data."),
    list(list(allocations = replace(alloc, 5, 2)),
         "`allocations` must hold 0 (control) or 1 (treated); cluster a, column 2 has 2."),
    list(list(allocations = replace(alloc, 7, NA)),
         "`allocations` must hold 0 (control) or 1 (treated); cluster c, column 2 has NA."),
    list(list(allocations = cbind(alloc, 1)),
         "`allocations` column 4 assigns every cluster to the same arm."),
    list(list(allocations = alloc[, c(1, 2, 1)]),
         "`allocations` columns 1 and 3 are the same allocation: list each admissible allocation once."),
    list(list(allocations = named(cbind(c(1, 1, 0, 0), c(1, 0, 0, 1)), c("a", "b", "c", "d"))),
         "the observed allocation is not among `allocations`: they must include the allocation that was made."),
    list(list(allocations = cbind(1 - alloc[, 1], alloc[, 2])),
         "the observed allocation is not among `allocations`, but its mirror image is: mark the treated clusters with 1."),
    list(list(allocations = "a"),
         "`allocations` must be a 0/1 matrix: one row per cluster, one column per admissible allocation.")
  )
  for (x in cases) {
    expect_error(do.call(win_permutation_test, c(list(frame), x[[1]])), x[[2]], fixed = TRUE,
                 info = x[[2]])
  }
  # Strata constant within each cluster, or the cluster is named.
  frame$site[2] <- "y"
  expect_error(win_permutation_test(frame, strata = "site"), "cluster a has", fixed = TRUE)
})

test_that("the compiled tallies of each assignment equal a plain-R sum over the matrices", {
  set.seed(8)
  frame <- trial_frame(random_trial(400, 3, n_clusters = 60, grid = 1))
  ct <- cluster_tallies(frame, open_follow_up = TRUE)
  m <- nrow(ct$clusters)
  N <- as.double(ct$clusters$size)
  for (n_strata in c(1, 4)) {
    code <- sort(rep_len(seq_len(n_strata), m))
    score <- vapply(seq_len(m), function(a) sum(ct$Umat[a, code == code[a]]), 0)
    flags <- matrix(rbinom(m * 300, 1, runif(300)), m)
    storage.mode(flags) <- "integer"
    args <- list(N, score, unname(ct$Tmat), as.integer(code), integer(n_strata) + 1L, flags,
                 "allocations", 0, 300)
    one <- do.call(.Call, c(list(Pelmora:::C_rerandomise), args, 1L))
    many <- do.call(.Call, c(list(Pelmora:::C_rerandomise), args, 3L))
    expect_identical(many, one)
    for (j in c(1, 17, 150, 300)) {
      for (s in seq_len(n_strata)) {
        A <- which(flags[, j] == 1 & code == s)
        B <- which(flags[, j] == 0 & code == s)
        expect_identical(one$treated_size[s, j], sum(N[A]))
        expect_identical(one$score[s, j], sum(ct$Umat[A, B]))
        expect_identical(one$undecided[s, j], sum(ct$Tmat[A, B]))
      }
    }
    # Without Tmat only the scores are tallied.
    args[[3]] <- numeric()
    lean <- do.call(.Call, c(list(Pelmora:::C_rerandomise), args, 2L))
    expect_null(lean$undecided)
    expect_identical(lean$score, one$score)
  }
})

test_that("the subjects give the matrices' scores and undecided pairs without the matrices", {
  # Small trials (direct loop and kernel, records after the end of follow-up
  # among them, a score tier) and a wide one on which the scores' three runs
  # per stratum (its halves against each other, then each against a copy of
  # itself) and each draw's re-tally run the sort-and-count engine, on two
  # threads.
  set.seed(21)
  cases <- list(
    list(trial = random_trial(300, 3, n_clusters = 40, grid = 1), strata = 1, scored = FALSE),
    list(trial = random_trial(300, 2, n_clusters = 40), strata = 3, scored = TRUE),
    list(trial = random_trial(80, 1, n_clusters = 80, grid = 0.5), strata = 2, scored = FALSE),
    list(trial = random_trial(7, 1, n_clusters = 3), strata = 2, scored = TRUE),
    list(trial = wide_trial(24000, 150), strata = 2, scored = FALSE)
  )
  for (i in seq_along(cases)) {
    x <- cases[[i]]
    frame <- trial_frame(x$trial)
    # A score per subject (constant over its records), missing for some.
    if (x$scored) frame$q <- ifelse(runif(nrow(frame)) < 0.2, NA,
                                    round(rnorm(nrow(frame))))[match(frame$subject, frame$subject)]
    rec <- Pelmora:::read_records(frame, "subject", "cluster", "time", "status", NULL,
                                  arm = "arm", with_arm = TRUE, open_follow_up = TRUE)
    rec <- Pelmora:::read_score(rec, frame, if (x$scored) "q", 0.5, TRUE)
    m <- length(rec$cluster_ids)
    stratum <- list(code = as.integer(sort(rep_len(seq_len(x$strata), m))),
                    ids = seq_len(x$strata))
    pooled <- Pelmora:::call_library(rec, FALSE, treatment = FALSE)
    subjects <- Pelmora:::rerandomisation_subjects(rec, FALSE, stratum, if (m > 100) 2L else 1L)
    expect_identical(subjects$N_clust, pooled$N_clust, info = paste("case", i))
    expect_identical(subjects$score,
                     Pelmora:::within_stratum_scores(pooled$S, pooled$Umat, stratum$code),
                     info = paste("case", i))
    arm <- Pelmora:::cluster_arms(rec)
    design <- Pelmora:::rerandomisation_design(subjects, stratum$code, x$strata, arm, 1L)
    flags <- cbind(arm, replicate(if (m > 100) 6 else 40, sample(arm)))
    storage.mode(flags) <- "integer"
    from_matrix <- Pelmora:::tally_block(design, pooled$Tmat, "allocations", flags, 0,
                                         ncol(flags))
    from_subjects <- Pelmora:::tally_block(design, subjects$subjects, "allocations", flags, 0,
                                           ncol(flags))
    expect_identical(from_subjects, from_matrix, info = paste("case", i))
  }
  # Subjects split by other strata than the design's are refused.
  design$code <- rev(design$code)
  expect_error(Pelmora:::tally_block(design, subjects$subjects, "allocations", flags, 0, 1),
               "subjects must be split by the clusters and strata of the design.", fixed = TRUE)
})

test_that("a trial too large for the cluster matrices is tested from its subjects", {
  # 4,200 singleton clusters: the two matrices would take 280 MB, so even the
  # win ratio reads none of them. Each allocation's statistic is the one a
  # fresh analysis of the re-labelled trial gives.
  set.seed(5)
  frame <- trial_frame(wide_trial(4200, 4200, K = 2L, grid = 0.5))
  expect_false(Pelmora:::use_cluster_matrices(4200))
  arm <- tapply(frame$arm, frame$cluster, max)
  alloc <- cbind(arm, sample(arm), sample(arm))
  for (statistic in c("win_ratio", "net_benefit")) {
    expect_warning(pt <- win_permutation_test(frame, statistic = statistic, allocations = alloc,
                                              open_follow_up = TRUE), "cannot reject")
    for (j in 1:3) {
      relabelled <- frame
      relabelled$arm <- alloc[as.character(frame$cluster), j]
      wt <- win_tallies(relabelled, open_follow_up = TRUE)
      expected <- if (statistic == "win_ratio") wt$W / wt$L else
        (wt$W - wt$L) / (wt$n1 * wt$n0)
      expect_identical(pt$distribution[j], expected, info = paste(statistic, j))
      if (j == 1) expect_identical(c(pt$W, pt$L), c(wt$W, wt$L))
    }
  }
})

test_that("random draws follow the seed, not the threads or the blocks, and keep each stratum's count", {
  m <- 30
  code <- rep(1:3, c(8, 12, 10))
  draw <- function(count, threads = 1L) {
    .Call(Pelmora:::C_rerandomise, rep(1, m), numeric(m), numeric(), code,
          c(3L, 9L, 5L), integer(), "random", 0, count, threads)$treated_size
  }
  set.seed(1)
  whole <- draw(250)
  set.seed(1)
  pieces <- cbind(draw(1), draw(99, 2L), draw(150, 4L))
  expect_identical(pieces, whole)
  expect_true(all(whole == c(3, 9, 5)))

  # Every treated set comes up about equally often, whether the smaller side
  # drawn is the treated (2 of 5) or the control one (3 of 5): scores that
  # are powers of two tell the sets apart.
  for (k in 2:3) {
    set.seed(k)
    sums <- colSums(.Call(Pelmora:::C_rerandomise, rep(1, 5), 2^(0:4), numeric(),
                          rep(1L, 5), k, integer(), "random", 0, 10000, 1L)$score)
    counts <- table(sums)
    expect_length(counts, choose(5, k))
    expect_true(all(abs(counts - 1000) < 130), info = paste(counts, collapse = " "))
  }

  frame <- data.frame(subject = 1:8, cluster = rep(1:4, each = 2),
                      arm = rep(c(1, 0, 0, 1), each = 2), time = c(3, 1, 4, 1, 5, 9, 2, 6),
                      status = c(1, 0, 1, 1, 0, 1, 0, 1), pair = rep(c(1, 1, 2, 2), each = 2))
  set.seed(100)
  before <- runif(3)
  set.seed(100)
  a <- win_permutation_test(frame, statistic = "score", strata = "pair", max_exact = 0,
                            n_perm = 4000, seed = 42)
  expect_identical(runif(3), before)
  b <- win_permutation_test(frame, statistic = "score", strata = "pair", max_exact = 0,
                            n_perm = 4000, seed = 42, threads = 2)
  expect_identical(b, a)
  c <- win_permutation_test(frame, statistic = "score", strata = "pair", max_exact = 0,
                            n_perm = 4000, seed = 43)
  expect_false(identical(a$distribution, c$distribution))
  # The observed assignment counts once beside the draws.
  expect_identical(a$p_value, (1 + two_sided(a$distribution, a$observed, "score")) / 4001)
  expect_identical(a$mc_se, sqrt(a$p_value * (1 - a$p_value) / 4000))
  out <- capture.output(print(a))
  expect_true(any(grepl("Monte Carlo: 4000 random assignments of 2 treated among 4 clusters within 2 strata (seed 42)",
                        out, fixed = TRUE)))
  expect_true(any(grepl("(Monte Carlo standard error", out, fixed = TRUE)))
})

test_that("long runs report progress only through progressr, and print nothing themselves", {
  set.seed(3)
  frame <- trial_frame(random_trial(40, 2, n_clusters = 10))
  ticks <- 0
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  # The trial holds records after an end of follow-up, warned of by class;
  # nothing else may be said.
  expect_silent(withCallingHandlers(
    pt <- win_permutation_test(frame, open_follow_up = TRUE, max_exact = 0, n_perm = 250000, seed = 1),
    progression = function(cond) ticks <<- ticks + 1,
    pelmora_late_records = function(w) invokeRestart("muffleWarning")))
  expect_gt(ticks, 1)
  expect_identical(pt$n_perm, 250000)
})

test_that("summary, as.data.frame and plot handle degenerate distributions", {
  # All pairs undecided: every assignment's net benefit is 0.
  ties <- data.frame(subject = 1:4, cluster = 1:2, arm = c(1, 0), time = 5, status = 0)
  # Treated subjects always win: the observed win ratio is infinite.
  wins <- data.frame(subject = 1:6, cluster = rep(1:3, each = 2), arm = rep(c(1, 0, 0), each = 2),
                     time = c(9, 9, 1, 2, 3, 4), status = c(0, 0, 1, 1, 1, 1))
  big <- win_permutation_test(trial_frame(random_trial(90, 2, n_clusters = 30)),
                              statistic = "win_ratio", n_perm = 500, seed = 2,
                              open_follow_up = TRUE)
  tests <- list(zeros = win_permutation_test(ties, fatal = 1),
                infinite = win_permutation_test(wins, statistic = "win_ratio"),
                odds = win_permutation_test(wins, statistic = "win_odds"),
                spread = big)
  expect_identical(tests$zeros$distribution, c(0, 0))
  expect_identical(tests$infinite$observed, Inf)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (name in names(tests)) {
    x <- tests[[name]]
    expect_silent(plot(x))
    expect_silent(plot(x, main = "custom", col = "red", xlim = c(-3, 3), xlab = "x"))
    expect_identical(plot(x), x)
    df <- as.data.frame(x)
    expect_identical(c(nrow(df), df$p_value, df$observed), c(1, x$p_value, x$observed))
    expect_output(print(summary(x)), "Cluster re-randomisation test", fixed = TRUE)
  }
  # The histogram spans the values, not a default range around them.
  expect_identical(tests$zeros$p_value, 1)
  expect_output(print(big), "Statistic: win ratio; observed", fixed = TRUE)
})

test_that("the test states the smallest p-value it can reach when that is above 0.05", {
  d <- simulate_crt(n_clusters = 8, strata = 2, seed = 3)
  cases <- list(
    list(args = list(strata = "stratum"), smallest = 2 / 36,
         note = "the smallest p-value this test can give is 0.0556 (2 of 36 assignments as extreme as the most extreme): it cannot reject at the 0.05 level"),
    list(args = list(max_exact = 0, n_perm = 9, seed = 1), smallest = 1 / 10,
         note = "the smallest p-value this test can give is 0.1 (1 / (9 draws + 1)): it cannot reject at the 0.05 level"),
    list(args = list(), smallest = 2 / choose(8, 4), note = NULL))
  for (case in cases) {
    pt <- withCallingHandlers(do.call(win_permutation_test, c(list(d), case$args)),
                              warning = function(w) {
                                expect_identical(conditionMessage(w), case$note)
                                invokeRestart("muffleWarning")
                              })
    expect_equal(pt$smallest_p, case$smallest)
    expect_identical(pt$notes, if (is.null(case$note)) character() else case$note)
    # tidy() adds that the factor arm's level order chose the treated arm.
    expect_identical(tidy(pt)$notes, paste(c(case$note, paste(
      "the treated arm 'treated' is the second level of factor 'arm';",
      "give `treated =` to choose")), collapse = "; "))
    if (!is.null(case$note))
      expect_true(any(grepl(case$note, capture.output(print(pt)), fixed = TRUE)))
  }
})

test_that("the print states the window, the score tier and the treated arm", {
  d <- simulate_crt(n_clusters = 8, seed = 12)
  d$q <- d$subject %% 5
  d$group <- as.character(d$arm)
  cases <- list(
    list(list(), c("Treated arm: treated (second level of factor 'arm'); control arm: control")),
    list(list(horizon = 2, score = "q", margin = 1, higher_better = FALSE),
         c("Follow-up window: [0, 2] (later records dropped, later ends censored there)",
           "Score tier (pairs no level decides): column 'q', lower is better, margin 1")),
    list(list(arm = "group", treated = "control", score = "q"),
         c("Treated arm: control (named by `treated =` in column 'group'); control arm: treated",
           "Score tier (pairs no level decides): column 'q', higher is better, margin 0")))
  for (x in cases) {
    printed <- capture.output(print(suppressWarnings(
      do.call(win_permutation_test, c(list(d, n_perm = 19, seed = 1), x[[1]])))))
    for (line in x[[2]]) expect_true(line %in% printed, info = line)
    if (is.null(x[[1]]$horizon)) expect_false(any(grepl("window", printed)))
    if (is.null(x[[1]]$score)) expect_false(any(grepl("Score tier", printed)))
  }
})
