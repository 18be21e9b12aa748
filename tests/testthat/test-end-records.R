# Every subject needs its end-of-follow-up record (censoring or death) unless
# the caller says that a subject without one is followed without end.

test_that("subjects without an end record are refused, counted and named", {
  # Subjects "e" (events only) and "f" (no end record) lack one; "c" died, the
  # others were censored.
  base <- data.frame(subject = c("a", "b", "c", "c", "d", "e", "e", "f"),
                     cluster = c(1, 1, 2, 2, 3, 3, 3, 4), arm = c(1, 1, 0, 0, 1, 1, 1, 0),
                     time = c(5, 6, 1, 2, 4, 1, 3, 2), status = c(0, 0, 1, 2, 0, 1, 1, 1))
  hint <- paste0(" Every subject needs one. If the records were cut at a time, analyse the ",
                 "uncut records with that time as `horizon =`; if a subject without one is ",
                 "followed without end, set `open_follow_up = TRUE`.")
  many <- data.frame(subject = sprintf("s%02d", 1:12), cluster = rep(1:4, 3),
                     arm = rep(0:1, 6), time = 1, status = c(2, 0, rep(1, 10)))
  cases <- list(
    list(base, list(), paste0("2 subjects have no end-of-follow-up record (censoring, ",
                              "status 0, or death, status 2): subjects e, f.", hint)),
    list(base[base$subject != "e", ], list(),
         paste0("1 subject has no end-of-follow-up record (censoring, status 0, or death, ",
                "status 2): subject f.", hint)),
    # A fatal level above every status: only censoring ends follow-up, so the
    # death of "c" at status 2 is a non-fatal event.
    list(base[base$subject != "e", ], list(fatal = 3),
         paste0("2 subjects have no end-of-follow-up record (censoring, status 0, or death, ",
                "status 3): subjects c, f.", hint)),
    # The first five in the order of the identifiers, then how many more.
    list(many, list(), paste0("10 subjects have no end-of-follow-up record (censoring, ",
                              "status 0, or death, status 2): subjects s03, s04, s05, s06, ",
                              "s07 and 5 more.", hint)),
    # survival's other coding, 1 censored and 2 dead: every censoring is an
    # event here, and the message says how to recode.
    list(transform(many, status = c(2, 2, rep(1, 10))), list(),
         paste0("10 subjects have no end-of-follow-up record (censoring, status 0, or death, ",
                "status 2): subjects s03, s04, s05, s06, s07 and 5 more.", hint, " No record ",
                "has status 0 and every status is 1 or 2: if 1 means censored and 2 death (the ",
                "coding survival also reads), give the status less one."))
  )
  for (x in cases) {
    for (f in list(win_tallies, cluster_tallies, win_stats, win_permutation_test,
                   win_by_horizon))
      expect_error(do.call(f, c(list(x[[1]]), x[[2]])), x[[3]], fixed = TRUE, info = x[[3]])
  }
  # Two end records stay the library's to report, in its words.
  two <- rbind(base[base$subject %in% c("a", "c"), ],
               data.frame(subject = "a", cluster = 1, arm = 1, time = 7, status = 0))
  expect_error(win_tallies(two), "A subject has multiple censor (0) records (invalid). Subject a (row '11').",
               fixed = TRUE)
})

test_that("open_follow_up = TRUE gives the library's reading: no end record, no end", {
  set.seed(808)
  for (i in 1:6) {
    trial <- random_trial(sample(20:60, 1), sample(1:4, 1), n_clusters = 8, grid = 1)
    wt <- win_tallies(trial_frame(trial), open_follow_up = TRUE)
    direct <- tc(trial)
    expect_identical(c(wt$W, wt$L, wt$T), c(direct$W, direct$L, direct$T))
    ct <- cluster_tallies(trial_frame(trial), open_follow_up = TRUE)
    labels <- as.integer(rownames(ct$Umat))
    expect_identical(unname(ct$Umat), pooled(trial)$Umat[labels, labels])
  }
})

test_that("the two new arguments are checked where they enter", {
  d <- data.frame(subject = 1:4, cluster = 1:4, arm = c(0, 1, 0, 1), time = 1:4,
                  status = c(0, 1, 1, 0))
  cases <- list(
    list(list(open_follow_up = "yes"), "`open_follow_up` must be TRUE or FALSE; got \"yes\"."),
    list(list(open_follow_up = NA), "`open_follow_up` must be TRUE or FALSE; got NA."),
    list(list(horizon = 0), "`horizon` must be one number above 0; got 0."),
    list(list(horizon = -2), "`horizon` must be one number above 0; got -2."),
    list(list(horizon = Inf), "`horizon` must be one number above 0; got Inf."),
    list(list(horizon = NA), "`horizon` must be one number above 0; got NA."),
    list(list(horizon = "2"), "`horizon` must be one number above 0; got \"2\"."),
    list(list(horizon = c(1, 2)), "`horizon` must be one number above 0; got 2 values.")
  )
  for (x in cases) {
    for (f in list(win_tallies, cluster_tallies, win_stats, win_permutation_test))
      expect_error(do.call(f, c(list(d), x[[1]])), x[[2]], fixed = TRUE, info = x[[2]])
  }
})
