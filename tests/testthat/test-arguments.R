# Bad arguments across the exported functions: each is refused where it
# enters, by a message that names the argument (or column, row and subject).

trial <- data.frame(subject = c("a", "b", "c", "d"), cluster = c(1, 1, 2, 2),
                    arm = c(1, 1, 0, 0), time = c(3, 4, 2, 5), status = c(2, 0, 2, 0))

test_that("every bad argument gets a message naming it", {
  no_death <- transform(trial, status = c(1, 0, 1, 1))
  no_death <- rbind(no_death, data.frame(subject = "a", cluster = 1, arm = 1, time = 4,
                                         status = 1))
  cases <- list(
    list(win_tallies, list(trial, time = c("time", "status")),
         "`time` must name one column of data; got 2 values."),
    list(win_tallies, list(trial, arm = NULL), "`arm` must name one column of data; got NULL."),
    list(cluster_tallies, list(trial, subject = NULL),
         "`subject` must name one column of data; got NULL."),
    list(win_stats, list(trial[0, ]), "`data` has no records (zero rows)."),
    list(win_stats, list(trial, treated = c("a", "b")),
         "`treated` must be one value of column 'arm'; got 2 values."),
    list(win_stats, list(trial, strict = "yes"), "`strict` must be TRUE or FALSE; got \"yes\"."),
    list(win_tallies, list(trial, strict = NA), "`strict` must be TRUE or FALSE; got NA."),
    list(win_stats, list(trial, conf_level = 2),
         "`conf_level` must be one number between 0 and 1 (exclusive); got 2."),
    list(win_tallies, list(trial, fatal = 3e9),
         "`fatal` must be one whole number from 1 to 2147483647; got 3e+09."),
    list(win_tallies, list(transform(trial, status = c(2, 0, 1e10, 1))),
         "column 'status' (status) must lie in 0..2147483647 (the fatal level); row 3 (subject c) has 1e+10."),
    list(win_tallies, list(transform(trial, status = 0)),
         "column 'status' (status) holds no event (every status is 0), so the fatal level cannot be taken from the data: give it with `fatal =`."),
    list(win_tallies, list(no_death),
         "The fatal level was taken as 1, the largest status present; if status 1 is not death, give the fatal level with `fatal =`."),
    list(win_stats, list(transform(trial, time = NA_real_)),
         "column 'time' has a missing value in row 1 (subject a)."),
    list(win_stats, list(trial[1, ]), "Need at least one treated and one control subject.")
  )
  for (x in cases) expect_error(do.call(x[[1]], x[[2]]), x[[3]], fixed = TRUE, info = x[[3]])
})

test_that("methods check their own arguments", {
  ws <- suppressWarnings(win_stats(trial))
  for (level in list(2, NA, 1, "a"))
    expect_error(confint(ws, level = level), "`level` must be one number between 0 and 1",
                 fixed = TRUE)
  expect_error(print(ws, digits = "a"), "`digits` must be one whole number from 1 to 15",
               fixed = TRUE)
})

test_that("a stratum must be constant within its cluster", {
  d <- transform(trial, region = c("n", "s", "s", "s"))
  expect_error(Pelmora:::read_records(d, "subject", "cluster", "time", "status", NULL,
                                      strata = "region"),
               "column 'region' (strata) must be constant within a cluster; cluster 1 has \"n\" and \"s\" (row 2, subject b).",
               fixed = TRUE)
  rec <- Pelmora:::read_records(transform(d, region = c("n", "n", "s", "s")), "subject",
                                "cluster", "time", "status", NULL, strata = "region")
  expect_identical(rec$cluster_stratum, 1:2)
  expect_identical(rec$strata_ids, c("n", "s"))
})
