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
