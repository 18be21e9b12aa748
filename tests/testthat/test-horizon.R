# A horizon restricts every comparison to [0, horizon]: it must be exactly
# the analysis of the records cut by hand.

# The cut by hand, written from the rule: keep the records up to tau; every
# subject left without its censoring or death (because it lay after tau, or
# because there never was one) is censored at tau.
cut_by_hand <- function(d, tau, fatal) {
  kept <- d[d$time <= tau, ]
  ended <- kept$subject[kept$status == 0 | kept$status == fatal]
  open <- d[!duplicated(d$subject) & !d$subject %in% ended, ]
  open$time <- rep(tau, nrow(open))
  open$status <- rep(0L, nrow(open))
  rbind(kept, open)
}

without_horizon <- function(x) x[setdiff(names(x), "horizon")]

test_that("a horizon gives exactly the tallies and statistics of the records cut by hand", {
  set.seed(2718)
  for (i in 1:30) {
    K <- sample(1:4, 1)
    strict <- i %% 3 == 0
    # Times on a grid of 0.5 from 0 to 10, so ties abound and many records lie
    # exactly at the horizon; recurrent events at every non-fatal level;
    # subjects followed without end among them.
    trial <- random_trial(sample(12:70, 1), K, n_clusters = sample(4:10, 1), grid = 0.5,
                          strict = strict)
    d <- trial_frame(trial)
    tau <- sample(c(0.5, 2.5, 5, 7.5, 12), 1)
    by_hand <- cut_by_hand(d, tau, K)
    info <- sprintf("trial %d, K = %d, horizon %g", i, K, tau)

    # The generated trials hold subjects followed without end: with a horizon
    # as without one, that takes `open_follow_up = TRUE`.
    wt <- win_tallies(d, fatal = K, strict = strict, horizon = tau, open_follow_up = TRUE)
    expect_identical(without_horizon(wt),
                     without_horizon(win_tallies(by_hand, fatal = K, strict = strict)), info = info)
    expect_identical(wt$horizon, tau)
    # Every subject is still there, also one whose records all lie later.
    expect_identical(wt$subjects$subject, sort(unique(d$subject)), info = info)

    expect_identical(without_horizon(cluster_tallies(d, fatal = K, strict = strict, horizon = tau,
                                                     open_follow_up = TRUE)),
                     without_horizon(cluster_tallies(by_hand, fatal = K, strict = strict)),
                     info = info)
    ws <- suppressWarnings(win_stats(d, fatal = K, strict = strict, horizon = tau,
                                     open_follow_up = TRUE))
    expect_identical(ws$estimates,
                     suppressWarnings(win_stats(by_hand, fatal = K, strict = strict))$estimates,
                     info = info)
  }
})

test_that("the re-randomisation test with a horizon is the test of the records cut by hand", {
  set.seed(99)
  for (i in 1:4) {
    d <- trial_frame(random_trial(sample(30:60, 1), 3, n_clusters = 8, grid = 0.5))
    tau <- sample(c(2.5, 5), 1)
    a <- win_permutation_test(d, fatal = 3, n_perm = 40, seed = i, horizon = tau,
                              open_follow_up = TRUE)
    b <- win_permutation_test(cut_by_hand(d, tau, 3), fatal = 3, n_perm = 40, seed = i)
    expect_identical(a$observed, b$observed)
    expect_identical(a$distribution, b$distribution)
    expect_identical(a$p_value, b$p_value)
  }
})

test_that("the fatal level taken from the data is taken from all records, not the window", {
  # The only death lies after the horizon; status 2 is a non-fatal event.
  d <- data.frame(subject = 1:4, cluster = 1:4, arm = c(1, 0, 1, 0), time = c(1, 2, 3, 9),
                  status = c(2, 2, 0, 3))
  wt <- win_tallies(d, horizon = 5, open_follow_up = TRUE)
  expect_identical(wt$K, 3L)
  expect_identical(without_horizon(wt), without_horizon(win_tallies(cut_by_hand(d, 5, 3),
                                                                    fatal = 3)))
})

test_that("bad records are still reported, with the rows of the data", {
  d <- data.frame(subject = c("a", "a", "b", "c", "c", "d"), cluster = c(1, 1, 1, 2, 2, 2),
                  arm = c(1, 1, 1, 0, 0, 0), time = c(1, 8, 2, 3, 9, 6),
                  status = c(1, 0, 2, 1, 2, 0))
  add <- function(...) rbind(d, data.frame(...))
  cases <- list(
    # A second end record after the horizon is still a second end record.
    list(add(subject = "d", cluster = 2, arm = 0, time = 7, status = 0),
         "A subject has multiple censor (0) records (invalid). Subject d (row 7)."),
    list(add(subject = "b", cluster = 1, arm = 1, time = 7, status = 0),
         "A subject has both censor(0) and fatal(K) records (invalid). Subject b."),
    list(transform(d, time = c(1, 8, 2, Inf, 9, 6)),
         "column 'time' (time) must hold finite times, 0 or more; row 4 (subject c) has Inf."),
    list(transform(d, cluster = c(1, 1, 1, 2, 3, 2)),
         "A subject appears in multiple clusters (invalid). Subject c (row 5).")
  )
  for (x in cases)
    expect_error(win_tallies(x[[1]], horizon = 5), x[[2]], fixed = TRUE, info = x[[2]])
})

test_that("the truncation example: a horizon on the full records, a clear error on cut ones", {
  d <- simulate_crt(n_clusters = 8, cluster_size = c(3, 6), seed = 11)
  ws <- win_stats(d, horizon = 1.5)
  expect_equal(round(coef(ws)[c("win_ratio", "net_benefit")], 3),
               c(win_ratio = 0.705, net_benefit = -0.160))
  expect_identical(ws$estimates, win_stats(cut_by_hand(d, 1.5, 3))$estimates)
  expect_equal(round(coef(win_stats(d))[["net_benefit"]], 3), -0.090)
  expect_output(print(ws), "Follow-up window: [0, 1.5]", fixed = TRUE)
  expect_error(win_stats(d[d$status > 0, ]),
               "21 subjects have no end-of-follow-up record", fixed = TRUE)
  expect_error(win_stats(d[d$time <= 1.5, ]),
               "20 subjects have no end-of-follow-up record", fixed = TRUE)
})

test_that("win_by_horizon gives at each horizon what win_stats gives with that horizon", {
  set.seed(31)
  d <- trial_frame(random_trial(60, 3, n_clusters = 10, grid = 0.5, p_censor = 0.7))
  horizons <- c(7.5, 1, 2.5, 10, 2.5)
  wh <- win_by_horizon(d, horizons, conf_level = 0.9)
  expect_s3_class(wh, "pelmora_horizons")
  expect_identical(unique(wh$horizon), c(1, 2.5, 7.5, 10))
  for (h in unique(wh$horizon)) {
    ws <- suppressWarnings(win_stats(d, conf_level = 0.9, horizon = h))
    rows <- wh[wh$horizon == h, ]
    est <- ws$estimates[match(rows$measure, ws$estimates$measure), ]
    expect_identical(rows$measure, c("win_ratio", "net_benefit", "win_odds"))
    for (column in c("estimate", "se", "lower", "upper", "p_value"))
      expect_identical(rows[[column]], est[[column]], info = paste(h, column))
    expect_identical(rows$wins, rep(ws$W, 3))
    expect_identical(rows$losses, rep(ws$L, 3))
  }

  # A score tier and threads pass through to every horizon.
  d$qol <- round(stats::runif(max(d$subject)) * 4)[d$subject]
  scored <- win_by_horizon(d, c(2.5, 10), score = "qol", margin = 1, threads = 2)
  for (h in c(2.5, 10)) {
    ws <- suppressWarnings(win_stats(d, horizon = h, score = "qol", margin = 1))
    expect_identical(scored$estimate[scored$horizon == h],
                     ws$estimates$estimate[match(c("win_ratio", "net_benefit", "win_odds"),
                                                 ws$estimates$measure)])
  }

  # By default twenty horizons, equally spaced, the last at the last time.
  full <- win_by_horizon(d)
  expect_equal(unique(full$horizon), max(d$time) * (1:20) / 20)
  expect_identical(nrow(full), 60L)
  expect_identical(class(as.data.frame(full)), "data.frame")
  # A subset of the rows prints as the table; one of the columns as the
  # data frame it is, not as an empty table.
  expect_output(print(full[full$measure == "win_ratio", ]), "Win ratio")
  shown <- capture.output(print(full[1:2, c("horizon", "estimate")]))
  expect_identical(shown, capture.output(print(as.data.frame(full)[1:2, c("horizon", "estimate")],
                                               digits = 3)))
})

test_that("every horizon of a grid is win_stats() with that horizon, on random trials", {
  # Times on a grid, horizons on the same grid (events, deaths and ends of
  # follow-up exactly at a horizon, many tied), the last horizon often before
  # the last time; subjects followed without end; deaths; strict and not
  # (events after their own end); a score tier with ties and missing scores;
  # strata; one thread and two.
  set.seed(8128)
  measures <- c("win_ratio", "net_benefit", "win_odds")
  for (i in 1:40) {
    K <- sample(1:4, 1)
    strict <- i %% 4 == 0
    grid <- sample(c(0, 0.5, 1), 1)
    trial <- random_trial(sample(8:60, 1), K, n_clusters = sample(4:10, 1),
                          grid = if (grid == 0) 0.5 else grid, strict = strict,
                          p_fatal = sample(c(0, 0.3, 0.6), 1))
    d <- trial_frame(trial)
    args <- list(fatal = K, strict = strict, open_follow_up = TRUE, threads = 1 + i %% 2)
    if (i %% 5 == 0) {
      d <- stratified_frame(trial, 2)
      if (any(table(d$stratum, d$arm) == 0)) d$stratum <- NULL else args$strata <- "stratum"
    }
    if (i %% 3 == 0) {
      d$qol <- sample(c(NA, 0:3), max(d$subject), TRUE)[d$subject]
      args <- c(args, list(score = "qol", margin = sample(c(0, 1), 1),
                           higher_better = i %% 2 == 0))
    }
    horizons <- sort(unique(sample(seq(0.5, 11, by = 0.5), sample(1:6, 1))))
    info <- sprintf("trial %d, K = %d, horizons %s", i, K, paste(horizons, collapse = " "))
    wh <- suppressWarnings(do.call(win_by_horizon, c(list(d, horizons), args)))
    notes <- attr(wh, "notes")
    for (h in horizons) {
      ws <- suppressWarnings(do.call(win_stats, c(list(d, horizon = h), args)))
      rows <- wh[wh$horizon == h, ]
      est <- ws$estimates[match(measures, ws$estimates$measure), ]
      for (column in c("estimate", "se", "lower", "upper", "p_value"))
        expect_identical(rows[[column]], est[[column]], info = paste(info, h, column))
      expect_identical(c(rows$wins[1], rows$losses[1], rows$ties[1]), c(ws$W, ws$L, ws$T),
                       info = paste(info, h))
      expect_identical(notes$note[notes$horizon == h], ws$notes, info = paste(info, h))
    }
  }
})

test_that("the horizons' tallies are the treatment routine's on the records cut there, by every engine", {
  # All the tallies, per subject and by level, against the routine on the
  # records cut at each horizon, with each engine forced: strict trials let
  # sorting and counting run, the others send it to the kernel.
  set.seed(4096)
  h <- harness()
  ns <- asNamespace("Pelmora")
  fields <- c("t_win", "t_loss", "c_twin", "c_tloss", "W", "L", "T", "W_level", "L_level")
  for (i in 1:24) {
    K <- sample(1:4, 1)
    strict <- i %% 3 != 0
    trial <- random_trial(sample(10:80, 1), K, n_clusters = sample(3:9, 1),
                          grid = sample(c(0, 0.5), 1), strict = strict)
    d <- trial_frame(trial)
    d$qol <- sample(c(NA, 0:4), max(d$subject), TRUE)[d$subject]
    scored <- i %% 2 == 0
    rec <- ns$read_records(d, "subject", "cluster", "time", "status", K, arm = "arm",
                           with_arm = TRUE, open_follow_up = TRUE)
    if (scored) rec <- ns$read_score(rec, d, "qol", 1, TRUE)
    horizons <- sort(unique(c(sample(seq(0.5, 10, by = 0.5), 4), max(d$time))))
    rec$horizon <- max(horizons)
    cut <- ns$records_in_window(rec)
    for (engine in c("direct", "kernel", "sort_count")) {
      got <- h$harness_horizon(engine, cut$subj, cut$cluster, cut$trt, cut$time, cut$status,
                               cut$K, strict, rec$score, 1, 1 + i %% 2, horizons)
      for (j in seq_along(horizons)) {
        rec$horizon <- horizons[j]
        want <- ns$muffle_records(ns$call_library(rec, strict, treatment = TRUE))
        info <- sprintf("trial %d, %s, horizon %g", i, engine, horizons[j])
        expect_identical(got[[j]][fields], want[fields], info = info)
      }
    }
  }
})

test_that("the horizons' tallies by cluster are the sums of their tallies by subject", {
  # What win_by_horizon() reads, against the per-subject tallies of the same
  # walk summed as every other analysis sums them; strict trials sweep, the
  # others count each horizon apart; the two kinds of call alternate on one
  # walk.
  set.seed(4097)
  ns <- asNamespace("Pelmora")
  for (i in 1:30) {
    strict <- i %% 3 != 0
    trial <- random_trial(sample(10:80, 1), sample(1:3, 1), n_clusters = sample(3:9, 1),
                          grid = sample(c(0, 0.5), 1), strict = strict)
    horizons <- sort(unique(c(sample(seq(0.5, 10, by = 0.5), 4), max(trial$time))))
    walk <- .Call(ns$C_horizon_walk, trial$subj, trial$cluster, trial$trt, trial$time,
                  trial$status, 0L, 0L, strict, NULL, 0, 1L + i %% 2)
    for (h in horizons) {
      by_cluster <- .Call(ns$C_horizon_cluster_tallies, walk$walk, h)
      by_subject <- .Call(ns$C_horizon_tallies, walk$walk, h)
      sums <- .Call(ns$C_cluster_totals, walk$subj_cluster, walk$subj_trt, by_subject$t_win,
                    by_subject$t_loss, by_subject$c_twin, by_subject$c_tloss,
                    length(walk$N_clust))
      info <- sprintf("trial %d, horizon %g", i, h)
      expect_identical(by_cluster[c("wins", "losses")], sums, info = info)
      fields <- c("W", "L", "T", "W_level", "L_level")
      expect_identical(by_cluster[fields], by_subject[fields], info = info)
    }
  }
})

test_that("the horizons' sweep gives the routine's tallies at horizons in any order", {
  # Trials on a coarse grid, so that events, ends of follow-up of both arms
  # and horizons fall on one time; scores with ties, gaps and margins; the
  # horizons asked for out of order and again, which starts the sweep anew.
  h <- harness()
  ns <- asNamespace("Pelmora")
  fields <- c("t_win", "t_loss", "c_twin", "c_tloss", "W", "L", "T", "W_level", "L_level")
  check_sweep <- function(d, K, scored, margin, threads, horizons, info) {
    rec <- ns$read_records(d, "subject", "cluster", "time", "status", K, arm = "arm",
                           with_arm = TRUE, open_follow_up = TRUE)
    if (scored) rec <- ns$read_score(rec, d, "qol", margin, TRUE)
    rec$horizon <- max(horizons)
    cut <- ns$records_in_window(rec)
    got <- h$harness_horizon("sort_count", cut$subj, cut$cluster, cut$trt, cut$time,
                             cut$status, cut$K, TRUE, rec$score, margin, threads, horizons)
    for (j in seq_along(horizons)) {
      rec$horizon <- horizons[j]
      want <- ns$muffle_records(ns$call_library(rec, TRUE, treatment = TRUE))
      expect_identical(got[[j]][fields], want[fields],
                       info = sprintf("%s, horizon %g (call %d)", info, horizons[j], j))
    }
  }

  set.seed(8128)
  for (i in 1:120) {
    K <- sample(1:4, 1)
    trial <- random_trial(sample(2:60, 1), K, n_clusters = sample(2:6, 1),
                          grid = sample(c(0, 0.5, 1, 2), 1), strict = TRUE)
    d <- trial_frame(trial)
    d$qol <- sample(c(NA, 0:3, 2.5), max(d$subject), TRUE)[d$subject]
    grid <- c(0.25, sample(seq(0.5, 10, by = 0.5), 5), max(d$time))
    check_sweep(d, K, i %% 3 != 0, sample(c(0, 0.5, 1), 1), 1 + i %% 2,
                sample(c(grid, sample(grid, 3))), sprintf("trial %d", i))
  }

  # Trials at the edges: no event at all (only the score decides), every
  # event at time 0, every follow-up ending at one time, one subject an arm.
  frame <- function(cluster, arm, time, status, qol, subject = seq_along(cluster))
    data.frame(subject = subject, cluster = cluster, arm = arm, time = time,
               status = status, qol = qol)
  edges <- list(
    no_events = frame(c(1, 2, 3, 4, 1, 2), c(0, 1, 0, 1, 0, 1), c(2, 2, 5, 1, 3, 5),
                      0, c(1, 1, NA, 2, 0, 1)),
    at_zero = frame(c(1, 2, 1, 2, 1, 2, 1), c(0, 1, 0, 1, 0, 1, 0), c(0, 0, 0, 0, 4, 4, 4),
                    c(1, 1, 1, 2, 0, 0, 0), c(1, 2, 2, 1, 1, 2, 2), c(1:4, 1:3)),
    one_end = frame(c(1, 2, 1, 2, 1, 2), c(0, 1, 0, 1, 0, 1), 3, c(2, 2, 0, 0, 2, 0),
                    c(0, 0, 1, 1, NA, 3)),
    one_each = frame(c(1, 2), c(0, 1), c(1, 2), c(2, 0), c(1, 1)))
  for (name in names(edges))
    for (scored in c(FALSE, TRUE))
      check_sweep(edges[[name]], 2L, scored, 0, 2L, c(3, 0.5, 5, 0.5, 1), name)
})

test_that("win_by_horizon with strata and a variance is win_stats of the records cut by hand", {
  set.seed(404)
  cases <- expand.grid(n_strata = c(1, 2, 3),
                       variance = c("bias_reduced", "clustered", "jackknife"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    d <- random_stratified(cases$n_strata[i])
    variance <- cases$variance[i]
    horizons <- c(1, 3, 6, 10)
    wh <- suppressWarnings(win_by_horizon(d, horizons, strata = "stratum", variance = variance,
                                          open_follow_up = TRUE))
    for (h in horizons) {
      info <- sprintf("%d strata, %s, horizon %g", cases$n_strata[i], variance, h)
      # The independent computation: the records cut by hand, analysed whole.
      ws <- suppressWarnings(win_stats(cut_by_hand(d, h, 3), fatal = 3, strata = "stratum",
                                       variance = variance))
      rows <- wh[wh$horizon == h, ]
      est <- ws$estimates[match(rows$measure, ws$estimates$measure), ]
      for (column in c("estimate", "se", "lower", "upper", "p_value"))
        expect_identical(rows[[column]], est[[column]], info = paste(info, column))
      expect_identical(rows$wins, rep(ws$W, 3), info = info)
      expect_identical(rows$ties, rep(ws$T, 3), info = info)
      expect_identical(attr(wh, "notes")$note[attr(wh, "notes")$horizon == h],
                       ws$notes, info = info)
    }
  }

  # Without strata the variance is passed through too; the default is the
  # bias-reduced one, as in win_stats().
  d <- trial_frame(random_trial(50, 3, n_clusters = 10, grid = 0.5))
  plain <- suppressWarnings(win_by_horizon(d, c(2, 5), open_follow_up = TRUE))
  expect_identical(plain, suppressWarnings(win_by_horizon(d, c(2, 5), open_follow_up = TRUE,
                                                          variance = "bias_reduced")))
  jack <- suppressWarnings(win_by_horizon(d, c(2, 5), open_follow_up = TRUE,
                                          variance = "jackknife"))
  ws <- suppressWarnings(win_stats(cut_by_hand(d, 5, 3), fatal = 3, variance = "jackknife"))
  measures <- c("win_ratio", "net_benefit", "win_odds")
  expect_identical(jack$se[jack$horizon == 5],
                   ws$estimates$se[match(measures, ws$estimates$measure)])
})

test_that("win_by_horizon checks strata and variance as win_stats does, and reports progress", {
  d <- random_stratified(2)
  cases <- list(
    list(list(variance = "robust"), "`variance` must be one of"),
    list(list(strata = "region"), "column 'region'"),
    list(list(strata = "stratum", horizons = 0),
         "`horizons[1]` must be one number above 0; got 0."))
  for (x in cases) {
    args <- c(list(d, open_follow_up = TRUE), x[[1]])
    expect_error(do.call(win_by_horizon, args), x[[2]], fixed = TRUE, info = x[[2]])
    if (!"horizons" %in% names(x[[1]]))
      expect_error(do.call(win_stats, args), x[[2]], fixed = TRUE, info = x[[2]])
  }
  one_arm <- d
  one_arm$stratum[one_arm$arm == 1] <- "west"
  expect_error(win_by_horizon(one_arm, 2, strata = "stratum", open_follow_up = TRUE),
               "every stratum needs both arms", fixed = TRUE)

  # One progress step per horizon, to whoever listens; silent otherwise (the
  # next test expects silence). Progress is off outside an interactive session
  # unless asked for.
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  steps <- 0
  withCallingHandlers(
    suppressWarnings(win_by_horizon(d, c(1, 2, 4), strata = "stratum", open_follow_up = TRUE)),
    progression = function(p) if (identical(p$type, "update")) steps <<- steps + p$amount)
  expect_identical(steps, 3)
})

test_that("win_by_horizon keeps undefined intervals as notes, checks its horizons and plots", {
  # The treated subjects die late: up to time 2 there is no loss.
  d <- data.frame(subject = 1:12, cluster = c(1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6),
                  arm = c(1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0),
                  time = c(5, 6, 7, 8, 1, 2, 9, 10, 11, 12, 13, 14), status = 1)
  wh <- expect_silent(win_by_horizon(d, c(2, 8)))
  notes <- attr(wh, "notes")
  expect_identical(notes$horizon, 2)
  expect_match(notes$note, "no losses (L = 0)", fixed = TRUE)
  expect_identical(wh$estimate[wh$horizon == 2 & wh$measure == "win_ratio"], Inf)
  expect_output(print(wh), "Notes at 1 horizon (from 2): no losses (L = 0)", fixed = TRUE)

  for (bad in list(c(1, NA), c(2, -1), "3", numeric()))
    expect_error(win_by_horizon(d, bad), "`horizons", fixed = TRUE)
  expect_error(win_by_horizon(d, c(1, 0)), "`horizons[2]` must be one number above 0; got 0.",
               fixed = TRUE)

  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_error(plot(wh, which = "odds"), "`which` must be one of", fixed = TRUE)
  expect_identical(plot(wh, which = "net_benefit", col = "black"), as.data.frame(wh))
})
