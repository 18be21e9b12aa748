# broom's conventions: one row per measure from tidy(), one row per analysis
# from glance(), the number of subjects from nobs().

test_that("tidy() and glance() carry the estimates and the counts", {
  d <- simulate_crt(n_clusters = 8, seed = 21)
  ws <- win_stats(d, conf_level = 0.9)
  td <- tidy(ws)
  est <- ws$estimates
  expect_identical(td$term, est$measure)
  expect_identical(td$estimate, est$estimate)
  expect_identical(td$std.error, est$se)
  expect_identical(td$conf.low, est$lower)
  expect_identical(td$conf.high, est$upper)
  expect_identical(td$p.value, est$p_value)
  expect_identical(td$scale, est$scale)
  # Another level gives confint()'s intervals; no interval columns on request.
  ci <- confint(ws, level = 0.5)
  expect_equal(tidy(ws, conf.level = 0.5)$conf.low, unname(ci[, 1]))
  expect_false("conf.low" %in% names(tidy(ws, conf.int = FALSE)))

  gl <- glance(ws)
  expect_identical(nrow(gl), 1L)
  expect_identical(gl$n, ws$n1 + ws$n0)
  expect_identical(c(gl$clusters_treated, gl$clusters_control), c(ws$m1, ws$m0))
  expect_equal(c(gl$W, gl$L, gl$T, gl$pairs), c(ws$W, ws$L, ws$T, ws$n1 * ws$n0))
  expect_identical(gl$df, ws$df)
  expect_equal(nobs(ws), length(unique(d$subject)))

  pt <- win_permutation_test(d, n_perm = 20, seed = 1)
  expect_identical(tidy(pt)[, c("term", "estimate", "p.value")],
                   data.frame(term = pt$statistic, estimate = pt$observed,
                              p.value = pt$p_value, stringsAsFactors = FALSE))
})

test_that("broom finds the methods through generics", {
  skip_if_not_installed("broom")
  ws <- win_stats(simulate_crt(n_clusters = 6, seed = 2))
  expect_identical(broom::tidy(ws), tidy(ws))
  expect_identical(broom::glance(ws), glance(ws))
})

test_that("every tidy() and glance() row names the treated and the control arm", {
  d <- simulate_crt(n_clusters = 6, seed = 5)
  d$region <- ifelse(d$cluster %% 2 == 0, "north", "south")
  by_level <- "the treated arm 'treated' is the second level of factor 'arm'; give `treated =` to choose"
  reversed <- transform(d, arm = factor(ifelse(arm == "treated", "new", "old")))
  as_text <- transform(d, arm = as.character(arm))
  cases <- list(
    # The factor's level order decides, and the notes say so.
    list(d, list(), "treated", "control", by_level),
    list(d, list(strata = "region"), "treated", "control", by_level),
    # "new" sorts before "old": the second level, "old", is taken as treated.
    list(reversed, list(), "old", "new",
         "the treated arm 'old' is the second level of factor 'arm'; give `treated =` to choose"),
    list(reversed, list(treated = "new"), "new", "old", NA_character_),
    list(as_text, list(treated = "treated"), "treated", "control", NA_character_),
    list(as_text, list(treated = "treated", strata = "region"), "treated", "control",
         NA_character_),
    list(transform(d, arm = as.integer(arm == "treated")), list(), "1", "0", NA_character_)
  )
  for (x in cases) {
    info <- paste(x[[3]], names(x[[2]]), collapse = " ")
    ws <- suppressWarnings(do.call(win_stats, c(list(x[[1]]), x[[2]])))
    pt <- suppressWarnings(do.call(win_permutation_test,
                                   c(list(x[[1]], n_perm = 19, seed = 2), x[[2]])))
    for (tab in list(tidy(ws), glance(ws), tidy(pt))) {
      expect_identical(unique(tab$treated), x[[3]], info = info)
      expect_identical(unique(tab$control), x[[4]], info = info)
      # The word on the arms comes last, after the result's own notes.
      if (is.na(x[[5]])) {
        expect_false(any(grepl("level of factor", tab$notes, fixed = TRUE)), info = info)
      } else {
        expect_true(all(endsWith(tab$notes, x[[5]])), info = info)
      }
    }
  }
})

test_that("the stratified print names the treated arm as the unstratified one does", {
  d <- simulate_crt(n_clusters = 6, seed = 5)
  d$region <- ifelse(d$cluster %% 2 == 0, "north", "south")
  cases <- list(
    list(transform(d, arm = as.character(arm)), "treated",
         "Treated arm: treated (named by `treated =` in column 'arm'); control arm: control"),
    list(d, "control",
         "Treated arm: control (named by `treated =` in column 'arm'); control arm: treated"),
    list(d, NULL, "Treated arm: treated (second level of factor 'arm'); control arm: control")
  )
  for (x in cases) for (strata in list(NULL, "region")) {
    ws <- suppressWarnings(win_stats(x[[1]], treated = x[[2]], strata = strata))
    expect_output(print(ws), x[[3]], fixed = TRUE, info = paste(x[[3]], strata))
  }
})

test_that("glance() states the settings of the analysis and of the test", {
  d <- simulate_crt(n_clusters = 8, seed = 21)
  d$region <- ifelse(d$cluster %% 2 == 0, "north", "south")
  d$q <- d$subject %% 3
  settings <- c("horizon", "score", "margin", "higher_better", "strata", "n_strata")
  cases <- list(
    list(list(), list(NA_real_, NA_character_, NA_real_, NA, NA_character_, 1L)),
    list(list(horizon = 2.5, score = "q", margin = 0.5, higher_better = FALSE),
         list(2.5, "q", 0.5, FALSE, NA_character_, 1L)),
    list(list(strata = "region", score = "q"), list(NA_real_, "q", 0, TRUE, "region", 2L)))
  for (x in cases) {
    want <- stats::setNames(x[[2]], settings)
    ws <- suppressWarnings(do.call(win_stats, c(list(d, variance = "jackknife",
                                                     conf_level = 0.9), x[[1]])))
    pt <- suppressWarnings(do.call(win_permutation_test, c(list(d, n_perm = 19, seed = 3),
                                                           x[[1]])))
    for (gl in list(glance(ws), glance(pt))) {
      expect_identical(nrow(gl), 1L)
      expect_identical(as.list(gl[settings]), want, info = names(x[[1]]))
      expect_identical(c(gl$treated, gl$control), c("treated", "control"))
    }
    expect_identical(glance(ws)[c("variance", "conf.level")],
                     data.frame(variance = "jackknife", conf.level = 0.9))
  }
  # How the test's assignments were had: enumerated, drawn, or given.
  small <- d[d$cluster %in% 1:6, ]
  exact <- suppressWarnings(glance(win_permutation_test(small)))
  expect_identical(exact[c("method", "n_assignments", "n_perm", "seed")],
                   data.frame(method = "exact", n_assignments = choose(6, 3), n_perm = 20,
                              seed = NA_real_))
  drawn <- glance(win_permutation_test(d, n_perm = 99, seed = 8, statistic = "win_ratio",
                                      max_exact = 10))
  expect_identical(drawn[c("statistic", "method", "n_assignments", "n_perm", "seed")],
                   data.frame(statistic = "win_ratio", method = "Monte Carlo",
                              n_assignments = choose(8, 4), n_perm = 99, seed = 8))
})
