tmsg <- c(
  coding = "trt must be coded 0/1.",
  subject = "Treatment varies within subject (invalid).",
  cluster = "Treatment not constant within cluster (invalid CRT).",
  arms = "Need at least one treated and one control subject."
)

test_that("treatment failures give their messages in the order of the checks", {
  cases <- list(
    list(records(c(1, 1, 2), c(1, 1, 2), 1:3, c(1, 1, 1), trt = c(0, 1, 7)), "subject", 2L),
    list(records(c(2, 1, 1), c(2, 1, 1), 1:3, c(1, 1, 1), trt = c(7, 0, 1)), "coding", 2L),
    list(records(1:2, 1:2, 1:2, c(1, 1), trt = c(1, NA)), "coding", 0L),
    list(records(1:2, 1:2, 1:2, c(1, 1), trt = c(1, 2)), "coding", 0L),
    list(records(1:2, 1:2, 1:2, c(1, 1), trt = c(-1, 0)), "coding", 0L),
    list(records(1:3, c(1, 2, 1), 1:3, c(1, 1, 1), trt = c(1, 0, 0)), "cluster", 0L),
    list(records(1:3, 1:3, 1:3, c(1, 1, 1), trt = c(1, 1, 1)), "arms", 0L),
    list(records(1:3, 1:3, 1:3, c(1, 1, 1), trt = c(0, 0, 0)), "arms", 0L)
  )
  for (x in cases) {
    expect_error(tc(x[[1]], K = x[[3]]), tmsg[[x[[2]]]], fixed = TRUE, info = x[[2]])
  }
  # A record that the subject table rejects beats a bad treatment code elsewhere.
  bad_time <- records(1:3, 1:3, c(1, -2, 3), c(1, 1, 1), trt = c(7, 0, 1))
  expect_error(tc(bad_time), "time must be finite and >= 0.", fixed = TRUE)
})

test_that("the worked example fixes which tally each outcome feeds", {
  # Subjects 1 and 3 treated, 2 and 4 control. Outcomes for the pairs
  # (1,2), (1,4), (3,2), (3,4): win, undecided, loss, win.
  trial <- records(subj = c(1, 1, 2, 3, 4), cluster = c(1, 1, 2, 3, 4),
                   time = c(9, 0.5, 4, 2, 1), status = c(2, 0, 2, 2, 3),
                   trt = c(1, 1, 0, 1, 0))
  r <- tc(trial, K = 3L)
  expect_identical(r[c("W", "L", "T", "n1", "n0")], list(W = 2, L = 1, T = 1, n1 = 2L, n0 = 2L))
  expect_identical(r$t_win, c(1, 0, 1, 0))
  expect_identical(r$t_loss, c(0, 0, 1, 0))
  expect_identical(r$c_twin, c(0, 1, 0, 1))
  expect_identical(r$c_tloss, c(0, 1, 0, 0))
  expect_identical(names(r), c("t_win", "t_loss", "c_twin", "c_tloss", "W", "L", "T", "n1",
                               "n0", "subj_cluster", "subj_trt", "N_clust", "A_clust", "K"))
  expect_true(all(vapply(r, function(x) is.null(attributes(x)), logical(1))))
})

test_that("the treatment routine matches the plain-R reference on random trials", {
  set.seed(1216)
  for (i in 1:40) {
    K <- sample(1:4, 1)
    strict <- i %% 2 == 1
    trial <- random_trial(sample(2:14, 1), K, grid = sample(c(0, 1, 3), 1), strict = strict)
    K_arg <- if (i %% 5 == 0) K + 1L else 0L
    # Without a death the largest status would be taken as fatal.
    if (K_arg == 0 && max(trial$status) < K) K_arg <- K
    expect_identical(tc(trial, K = K_arg, strict = strict), ref_tc(trial, K = K_arg),
                     info = paste("trial", i))
  }
})

test_that("the tallies keep their invariants and agree with the pooled routine", {
  set.seed(99)
  trial <- random_trial(250, 3, n_clusters = 20, grid = 1)
  r <- tc(trial)
  expect_identical(r$W + r$L + r$T, as.numeric(r$n1) * r$n0)
  expect_identical(sum(r$t_win), r$W)
  expect_identical(sum(r$c_twin), r$W)
  expect_identical(sum(r$t_loss), r$L)
  expect_identical(sum(r$c_tloss), r$L)
  treated <- r$subj_trt == 1L
  expect_true(all(r$t_win[!treated] == 0, r$t_loss[!treated] == 0,
                  r$c_twin[treated] == 0, r$c_tloss[treated] == 0))
  expect_identical(sum(r$N_clust), r$n1 + r$n0)

  # Every cluster is one arm, so W - L is the treated-by-control block of Umat.
  p <- pooled(trial)
  a <- which(r$A_clust == 1L & r$N_clust > 0)
  b <- which(r$A_clust == 0L & r$N_clust > 0)
  expect_identical(sum(p$Umat[a, b]), r$W - r$L)

  # Cluster labels shuffled among subjects of the same arm change no tally.
  shuffled <- trial
  for (arm in 0:1) {
    subjects <- which(r$subj_trt == arm)
    new_label <- setNames(sample(r$subj_cluster[subjects]), subjects)
    rows <- trial$subj %in% subjects
    shuffled$cluster[rows] <- new_label[as.character(trial$subj[rows])]
  }
  r2 <- tc(shuffled)
  expect_identical(r2[c("t_win", "t_loss", "c_twin", "c_tloss", "W", "L", "T")],
                   r[c("t_win", "t_loss", "c_twin", "c_tloss", "W", "L", "T")])
})
