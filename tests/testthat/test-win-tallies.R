# The data-frame entry: identifiers of any type mapped to dense codes, arms of
# any usual coding, and errors that name the column, the row and the subject.

# A random trial as a data frame with character subject ids (in an order of
# their own), cluster labels 1001.. and a factor arm, and the same trial coded
# densely for a direct call of the library.
labelled_trial <- function(n, K, n_clusters) {
  trial <- random_trial(n, K, n_clusters = n_clusters, grid = 1)
  trial$cluster <- match(trial$cluster, sort(unique(trial$cluster)))
  ids <- sprintf("p%05d", sample(99999, n))
  frame <- data.frame(subject = ids[trial$subj], cluster = 1000L + trial$cluster,
                      arm = factor(trial$trt, 0:1, c("usual care", "intervention")),
                      time = trial$time, status = trial$status, stringsAsFactors = FALSE)
  list(dense = trial, frame = frame, ids = ids)
}

test_that("labelled records give exactly the tallies of the same trial coded densely", {
  set.seed(5150)
  for (i in 1:8) {
    x <- labelled_trial(sample(60:150, 1), sample(1:4, 1), n_clusters = 30)
    K <- max(x$dense$status)
    m <- max(x$dense$cluster)
    dense_tc <- tc(x$dense, K = K)
    wt <- win_tallies(x$frame, open_follow_up = TRUE)
    expect_identical(wt[c("W", "L", "T", "n1", "n0", "K")], dense_tc[c("W", "L", "T", "n1", "n0", "K")])
    at <- match(x$ids, wt$subjects$subject)
    for (tally in c("t_win", "t_loss", "c_twin", "c_tloss"))
      expect_identical(wt$subjects[[tally]][at], dense_tc[[tally]], info = tally)
    expect_identical(wt$subjects$cluster[at], 1000L + dense_tc$subj_cluster)
    expect_identical(wt$clusters$cluster, 1000L + seq_len(m))
    expect_identical(wt$clusters$size, dense_tc$N_clust)
    expect_identical(wt$subjects$arm[at],
                     c("usual care", "intervention")[dense_tc$subj_trt + 1L])

    dense_pooled <- pooled(x$dense, K = K)
    ct <- cluster_tallies(x$frame, open_follow_up = TRUE)
    labels <- as.character(1000L + seq_len(m))
    expect_identical(dimnames(ct$Umat), list(labels, labels))
    expect_identical(unname(ct$Umat), dense_pooled$Umat)
    expect_identical(unname(ct$Tmat), dense_pooled$Tmat)
    expect_identical(ct$clusters$S, dense_pooled$S)
    expect_identical(ct$clusters$size, dense_pooled$N_clust)
  }
  # All thirty labels 1001..1030 occur in the last trial.
  expect_identical(m, 30L)
})

test_that("every usual coding of the arm names the same treated clusters", {
  set.seed(77)
  trial <- random_trial(40, 3, n_clusters = 8)
  frame <- trial_frame(trial)
  reference <- tc(trial)
  same <- list(
    numeric = list(trial$trt),
    logical = list(trial$trt == 1),
    factor = list(factor(trial$trt, 0:1, c("control", "active"))),
    factor_named = list(factor(trial$trt, 1:0, c("active", "control")), "active"),
    character = list(c("B", "A")[trial$trt + 1], "A"),
    numeric_named = list(trial$trt * 5 + 2, 7)
  )
  for (case in names(same)) {
    frame$arm <- same[[case]][[1]]
    treated <- if (length(same[[case]]) > 1) same[[case]][[2]] else NULL
    wt <- win_tallies(frame, treated = treated, open_follow_up = TRUE)
    expect_identical(c(wt$W, wt$L, wt$T), c(reference$W, reference$L, reference$T), info = case)
  }
  # Naming the control value as treated swaps the arms.
  frame$arm <- trial$trt
  flipped <- win_tallies(frame, treated = 0, open_follow_up = TRUE)
  expect_identical(c(flipped$W, flipped$L, flipped$n1), c(reference$L, reference$W, reference$n0))
})

test_that("bad records fail with the column, the row and the subject", {
  base <- data.frame(subject = c("a", "a", "b", "c", "c", "d"),
                     cluster = c(10, 10, 10, 20, 20, 30),
                     arm = c(1, 1, 1, 0, 0, 0),
                     time = c(1, 5, 2, 3, 4, 6),
                     status = c(1, 0, 2, 1, 2, 0), stringsAsFactors = FALSE)
  add <- function(...) rbind(base, data.frame(..., stringsAsFactors = FALSE))
  set <- function(col, row, value) {
    x <- base
    x[[col]][row] <- value
    x
  }
  cases <- list(
    list(base, list(time = "days"), "column 'days' (time) not found in data."),
    list(base[-5], list(), "column 'status' (status) not found in data."),
    list(set("time", 3, NA), list(), "column 'time' has a missing value in row 3 (subject b)."),
    list(set("subject", 2, NA), list(), "column 'subject' has a missing value in row 2."),
    list(set("arm", 4, NA), list(), "column 'arm' has a missing value in row 4 (subject c)."),
    list(set("time", 1, "1"), list(), "column 'time' (time) must be numeric, not character."),
    list(set("status", 4, 1.5), list(),
         "column 'status' (status) must hold whole numbers; row 4 (subject c) has 1.5."),
    list(set("status", 5, -1), list(),
         "column 'status' (status) must lie in 0..2 (the fatal level); row 5 (subject c) has -1."),
    list(set("status", 4, 3), list(fatal = 2),
         "column 'status' (status) must lie in 0..2 (the fatal level); row 4 (subject c) has 3."),
    list(set("arm", 4, 2), list(), "column 'arm' (arm) must be coded 0 (control) / 1 (treated)"),
    list(set("arm", 1:6, c("x", "x", "x", "y", "y", "y")), list(),
         "column 'arm' (arm) is character: name the treated value with `treated =`."),
    # Failures of the library keep their text and gain the subject or cluster.
    list(add(subject = "d", cluster = 30, arm = 0, time = 7, status = 0), list(),
         "A subject has multiple censor (0) records (invalid). Subject d (row 7)."),
    list(add(subject = "c", cluster = 20, arm = 0, time = 4.5, status = 2), list(),
         "A subject has multiple fatal (K) records (invalid). Subject c (row 7)."),
    list(add(subject = "b", cluster = 10, arm = 1, time = 3, status = 0), list(),
         "A subject has both censor(0) and fatal(K) records (invalid). Subject b."),
    list(set("cluster", 5, 30), list(),
         "A subject appears in multiple clusters (invalid). Subject c (row 5)."),
    list(set("time", 4, -1), list(),
         "column 'time' (time) must hold finite times, 0 or more; row 4 (subject c) has -1."),
    list(set("time", 6, Inf), list(),
         "column 'time' (time) must hold finite times, 0 or more; row 6 (subject d) has Inf."),
    list(add(subject = "b", cluster = 10, arm = 1, time = 9, status = 1), list(strict = TRUE),
         "Found a record after the subject's terminal time (strict=TRUE). Subject b (row 7)."),
    list(set("arm", 2, 0), list(), "Treatment varies within subject (invalid). Subject a (row 2)."),
    list(set("arm", 3, 0), list(), "Treatment not constant within cluster (invalid CRT). Cluster 10."),
    list(set("arm", 4:6, 1), list(), "Need at least one treated and one control subject."),
    list(transform(base, arm = factor(rep("B", 6), levels = c("A", "B"))), list(),
         "Need at least one treated and one control subject.")
  )
  for (x in cases) {
    expect_error(do.call(win_tallies, c(list(x[[1]]), x[[2]])), x[[3]], fixed = TRUE,
                 info = x[[3]])
  }
  # The pooled entry and the re-randomisation test (which checks the arms
  # itself) report the same failures in the same words.
  for (x in cases[-(10:11)]) {
    args <- c(list(x[[1]]), x[[2]])
    if (!grepl("arm|Treatment|treated", x[[3]]))
      expect_error(do.call(cluster_tallies, args), x[[3]], fixed = TRUE, info = x[[3]])
    expect_error(do.call(win_permutation_test, args), x[[3]], fixed = TRUE, info = x[[3]])
  }
  expect_error(win_tallies(as.list(base)), "`data` must be a data frame of records; got a list of length 5.", fixed = TRUE)
})

test_that("integer identifiers get the codes of sort() and match() on every range", {
  top <- .Machine$integer.max
  set.seed(5)
  cases <- list(
    shuffled = sample(50L),
    gaps = sample(c(3L, 3L, 9L, 40L, 41L, 41L, 7L)),
    one_value = rep(12L, 4),
    negative = c(-5L, 2L, -5L, 0L, -1L),
    near_top = c(top, top - 3L, top, top - 1L),
    near_bottom = c(-top + 1L, -top + 4L, -top + 1L),
    # The table would outgrow the records: sorted and matched instead.
    wide = c(1L, 1e8L, 5L, 1e8L),
    both_signs = c(-top + 1L, top, 0L),
    lowest = c(-top, 3L, -top)
  )
  for (case in names(cases)) {
    x <- cases[[case]]
    ids <- sort(unique(x))
    expect_identical(Pelmora:::dense_codes(x), list(code = match(x, ids), ids = ids),
                     info = case)
  }
})

test_that("clusters' wins and losses are the sums of their subjects' in any record order", {
  set.seed(31)
  trial <- random_trial(60, 4, n_clusters = 10)
  frame <- trial_frame(trial)
  for (order in list(seq_len(nrow(frame)), sample(nrow(frame)))) {
    wt <- win_tallies(frame[order, ], open_follow_up = TRUE)
    s <- wt$subjects
    treated <- s$treated == 1L
    wins <- rowsum(ifelse(treated, s$t_win, s$c_twin), s$cluster)
    losses <- rowsum(ifelse(treated, s$t_loss, s$c_tloss), s$cluster)
    at <- as.character(wt$clusters$cluster)
    sums <- Pelmora:::cluster_sums(wt)
    expect_identical(sums$wins, unname(wins[at, 1]))
    expect_identical(sums$losses, unname(losses[at, 1]))
  }
})
