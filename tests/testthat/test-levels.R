# The level table and the score tier as the analysis functions give them.

# The random trials leave some subjects without an end record, followed
# without end, as the library's routines take them.
win_tallies <- function(...) Pelmora::win_tallies(..., open_follow_up = TRUE)
cluster_tallies <- function(...) Pelmora::cluster_tallies(..., open_follow_up = TRUE)
win_stats <- function(...) Pelmora::win_stats(..., open_follow_up = TRUE)
win_permutation_test <- function(...) Pelmora::win_permutation_test(..., open_follow_up = TRUE)

test_that("the level table holds the reference's counts in the comparison's order", {
  set.seed(11)
  for (i in 1:12) {
    K <- sample(2:4, 1)
    trial <- random_trial(sample(8:30, 1), K, grid = 0.5)
    score <- sample(c(NA, 0.1 * 0:6), max(trial$subj), TRUE)
    margin <- sample(c(0, 0.1, 0.3), 1)
    with_score <- i %% 3 != 0
    ref <- ref_tc(trial, K = K, score = if (with_score) score else NULL, margin = margin,
                  levels = TRUE)
    got <- win_tallies(trial_frame(trial, q = score[trial$subj]), fatal = K,
                       score = if (with_score) "q", margin = margin)$levels
    present <- sort(unique(c(trial$status[trial$status > 0], K)), decreasing = TRUE)
    expect_identical(got$status, c(present, if (with_score) NA, NA))
    expect_identical(got$level[1], sprintf("fatal (status %d)", K))
    expect_identical(utils::tail(got$level, 1), "undecided")
    at <- function(counts) unname(ifelse(is.na(counts[as.character(present)]), 0,
                                         counts[as.character(present)]))
    expect_identical(got$wins, c(at(ref$W_level), if (with_score) ref$W_level[["score"]], 0))
    expect_identical(got$losses, c(at(ref$L_level), if (with_score) ref$L_level[["score"]], 0))
    expect_identical(sum(got$wins), ref$W)
    expect_identical(sum(got$losses), ref$L)
    expect_identical(sum(got$pairs), ref$W + ref$L + ref$T)
    expect_equal(got$win_share, got$wins / (ref$W + ref$L + ref$T))
  }
})

test_that("the score tier enters every analysis, whatever the threads", {
  set.seed(5)
  trial <- random_trial(60, 3, n_clusters = 12, grid = 1)
  score <- sample(c(NA, 1:5), max(trial$subj), TRUE)
  d <- trial_frame(trial, q = score[trial$subj])
  ref <- ref_tc(trial, K = 3L, score = score, margin = 1)
  tallies <- win_tallies(d, fatal = 3, score = "q", margin = 1)
  expect_identical(tallies$subjects$t_win, ref$t_win)
  expect_identical(tallies$subjects$c_tloss, ref$c_tloss)
  expect_identical(c(tallies$W, tallies$L, tallies$T), c(ref$W, ref$L, ref$T))
  expect_identical(win_tallies(d, fatal = 3, score = "q", margin = 1, threads = 2), tallies)

  pooled_ref <- ref_pooled(trial, K = 3L, score = score, margin = 1)
  pooled_got <- cluster_tallies(d, fatal = 3, score = "q", margin = 1, threads = 2)
  labels <- sort(unique(trial$cluster))
  expect_identical(unname(pooled_got$Umat), pooled_ref$Umat[labels, labels])
  expect_identical(unname(pooled_got$Tmat), pooled_ref$Tmat[labels, labels])
  expect_identical(pooled_got$clusters$S, pooled_ref$S[labels])

  ws <- win_stats(d, fatal = 3, score = "q", margin = 1)
  expect_identical(ws$levels, tallies$levels)
  expect_identical(c(ws$W, ws$L), c(ref$W, ref$L))
  perm <- win_permutation_test(d, fatal = 3, score = "q", margin = 1, n_perm = 50, seed = 1)
  unscored <- win_permutation_test(d, fatal = 3, n_perm = 50, seed = 1)
  expect_false(identical(perm$observed, unscored$observed))
})

test_that("lower-is-better scores are the negated column, exactly", {
  set.seed(9)
  trial <- random_trial(40, 2, grid = 1)
  score <- sample(c(NA, 0.1 * 0:9), max(trial$subj), TRUE)
  lower <- win_tallies(trial_frame(trial, q = score[trial$subj]), fatal = 2, score = "q",
                       margin = 0.1, higher_better = FALSE)
  negated <- win_tallies(trial_frame(trial, q = -score[trial$subj]), fatal = 2, score = "q",
                         margin = 0.1)
  expect_identical(lower$levels, negated$levels)
  expect_identical(lower$subjects, negated$subjects)
})

test_that("a hand-worked trial: levels, tier and orientation as printed", {
  # Treated T1 dies at 5 (no score), T2 censored at 10 with score 3; control
  # C1 hospitalised at 2 and censored at 10 with score 1, C2 censored at 10
  # with score 5. Deaths: C1 and C2 outlive T1 (two losses); hospitalisation:
  # T2 beats C1; score: T2 loses to C2 (3 < 5).
  d <- data.frame(subject = c("T1", "T2", "C1", "C1", "C2"), cluster = c(1, 1, 2, 2, 3),
                  arm = c(1, 1, 0, 0, 0), time = c(5, 10, 2, 10, 10),
                  status = c(2, 0, 1, 0, 0), q = c(NA, 3, 1, 1, 5))
  lv <- win_tallies(d, score = "q")$levels
  expect_identical(lv$level, c("fatal (status 2)", "status 1", "score", "undecided"))
  expect_identical(lv$wins, c(0, 1, 0, 0))
  expect_identical(lv$losses, c(2, 0, 1, 0))
  expect_identical(lv$pairs, c(2, 1, 1, 0))
  lower <- win_tallies(d, score = "q", higher_better = FALSE)$levels
  expect_identical(lower$wins, c(0, 1, 1, 0))
  wide <- win_tallies(d, score = "q", margin = 2)$levels
  expect_identical(wide$pairs, c(2, 1, 0, 1))
  expect_identical(Pelmora::win_tallies(Surv(time, status) ~ arm + cluster(cluster), d, id = subject,
                                        score = "q")$levels, lv)
  printed <- capture.output(print(suppressWarnings(win_stats(d, score = "q"))))
  expect_true(any(grepl("fatal (status 2)", printed, fixed = TRUE)))
})

test_that("bad score, margin, higher_better and threads arguments are refused", {
  d <- data.frame(subject = c(1, 1, 2, 3), cluster = c(1, 1, 2, 3), arm = c(1, 1, 0, 0),
                  time = c(1, 2, 3, 4), status = c(1, 0, 2, 0), q = c(1, 2, 3, NA),
                  txt = c("a", "a", "b", "c"))
  cases <- list(
    list(args = list(score = "q"), message = paste0(
      "column 'q' (score) must be constant within a subject; subject 1 has 1 (row 1) ",
      "and 2 (row 2).")),
    list(args = list(score = "txt"),
         message = "column 'txt' (score) must be numeric, not character."),
    list(args = list(score = "nope"), message = "column 'nope' (score) not found in data."),
    list(args = list(score = "q", margin = -0.5),
         message = "`margin` must be one number, 0 or more; got -0.5."),
    list(args = list(higher_better = NA),
         message = "`higher_better` must be TRUE or FALSE; got NA."),
    list(args = list(threads = 0), message = "`threads` must be one whole number"))
  for (case in cases) {
    for (f in list(win_tallies, win_stats)) {
      expect_error(do.call(f, c(list(d), case$args)), case$message, fixed = TRUE)
    }
  }
  d$q[2] <- NA
  expect_error(win_tallies(d, score = "q"), "subject 1 has 1 (row 1) and NA (row 2)",
               fixed = TRUE)
})

test_that("the level plot draws the decided levels as stacked bars", {
  ws <- win_stats(crt_example)
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit({ grDevices::dev.off(); unlink(file) })
  drawn <- plot(ws, which = "levels")
  expect_identical(drawn, ws$levels)
  expect_error(plot(ws, which = "bars"), "`which` must be one of", fixed = TRUE)
})

test_that("a factor status names its levels in every table, print and plot", {
  set.seed(23)
  for (i in 1:8) {
    K <- sample(1:4, 1)
    trial <- random_trial(sample(20:30, 1), K, n_clusters = 8, grid = 0.5, strict = TRUE)
    d <- stratified_frame(trial, 2)
    d$q <- sample(c(NA, 1:3), max(trial$subj), TRUE)[d$subject]
    names <- c("censored", sprintf("event %s", LETTERS[seq_len(K - 1)]), "death")
    named <- transform(d, status = factor(names[status + 1], levels = names))
    # Only the `level` column differs: each level called by its factor level.
    relabel <- function(levels) {
      at <- !is.na(levels$status)
      levels$level[at] <- names[levels$status[at] + 1]
      levels
    }
    score <- if (i %% 2 == 0) "q"
    analyses <- list(
      tallies = function(x) win_tallies(x, fatal = K, score = score),
      stats = function(x) suppressWarnings(win_stats(x, fatal = K, score = score)),
      strata = function(x) suppressWarnings(win_stats(x, fatal = K, score = score,
                                                      strata = "stratum")))
    for (f in names(analyses)) {
      info <- paste(i, f)
      numbered <- analyses[[f]](d)
      got <- analyses[[f]](named)
      expect_identical(got$levels, relabel(numbered$levels), info = info)
      expect_identical(got$level_names, names, info = info)
      expect_null(numbered$level_names, info = info)
      printed <- capture.output(print(got))
      expect_false(any(grepl("status [0-9]", printed)), info = info)
      expect_true(any(grepl("death", printed, fixed = TRUE)), info = info)
      if (f == "stats") {
        grDevices::pdf(NULL)
        drawn <- plot(got, which = "levels")
        grDevices::dev.off()
        expect_identical(drawn$level, got$levels$level, info = info)
      }
    }
    # Prints that name the fatal level call it by its name, or by its number.
    for (x in list(list(named, "fatal level \"death\""), list(d, sprintf("fatal level %d", K)))) {
      expect_output(print(win_tallies(x[[1]], fatal = K)),
                    paste0("Treated versus control tallies; ", x[[2]]), fixed = TRUE)
      expect_output(print(cluster_tallies(x[[1]], fatal = K)), x[[2]], fixed = TRUE)
    }
  }
})
