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
    list(win_stats, list(trial[1, ]), "Need at least one treated and one control subject."),
    # Times: the column, the row and the subject, whatever the column is called.
    list(win_stats, list(transform(trial, days = c(3, Inf, 2, 5)), time = "days"),
         "column 'days' (time) must hold finite times, 0 or more; row 2 (subject b) has Inf."),
    list(cluster_tallies, list(transform(trial, time = c(3, 4, -1, 5))),
         "column 'time' (time) must hold finite times, 0 or more; row 3 (subject c) has -1."),
    list(win_tallies, list(transform(trial, time = as.Date("2020-01-01") + time)),
         "column 'time' (time) must be numeric, not Date."),
    # Statuses: numbers or a factor with censoring first and the fatal event last.
    list(win_stats, list(transform(trial, status = as.character(status))),
         "column 'status' (status) must be numeric (0 censoring, 1..fatal events) or a factor (censoring first, the fatal event last); got character."),
    list(win_stats, list(transform(trial, status = factor(rep("censored", 4)))),
         "column 'status' (status) is a factor of 1 level; it needs censoring first and the fatal event last."),
    list(win_tallies, list(transform(trial, status = factor(c("death", "cens", "death", "cens"),
                                                            c("cens", "death"))), fatal = 2),
         "`fatal` (2) disagrees with the status factor 'status', whose last level (\"death\") is fatal level 1."),
    # Identifier columns of a type that is not a vector of values.
    list(win_tallies, list(transform(trial, subject = I(as.list(subject)))),
         "column 'subject' (subject) must be an atomic vector."),
    list(win_stats, list(trial, arm = "group"), "column 'group' (arm) not found in data."),
    list(win_stats, list(trial, cluster = 1), "`cluster` must name one column of data; got 1."),
    list(win_stats, list(as.matrix(trial)),
         "`data` must be a data frame of records; got 20 values."),
    list(win_permutation_test, list(list(subject = 1)),
         "`data` must be a data frame of records; got a list of length 1."),
    list(win_stats, list(trial, treated = list(1)),
         "`treated` must be one value of column 'arm'; got a list of length 1."),
    list(win_stats, list(trial, treated = 2), "`treated` (2) is not a value of column 'arm'."),
    list(win_stats, list(trial, conf_level = c(0.9, 0.95)),
         "`conf_level` must be one number between 0 and 1 (exclusive); got 2 values."),
    list(win_stats, list(trial, fatal = "2"),
         "`fatal` must be one whole number from 1 to 2147483647; got \"2\"."),
    list(win_stats, list(trial, fatal = TRUE),
         "`fatal` must be one whole number from 1 to 2147483647; got TRUE.")
  )
  for (x in cases) expect_error(do.call(x[[1]], x[[2]]), x[[3]], fixed = TRUE, info = x[[3]])
})

test_that("methods check their own arguments", {
  ws <- suppressWarnings(win_stats(trial))
  for (level in list(2, NA, 1, "a"))
    expect_error(confint(ws, level = level), "`level` must be one number between 0 and 1",
                 fixed = TRUE)
  perm <- win_permutation_test(trial)
  d <- simulate_crt(n_clusters = 12, cluster_size = c(3, 6), seed = 2)
  wh <- win_by_horizon(d, c(1, 2))
  spread <- win_permutation_test(d, statistic = "win_ratio")
  icc <- rank_icc(d)
  ss <- win_sample_size(win_ratio = 1.4, p_tie = 0.2, rank_icc = 0.03, mean_size = 15)
  pw <- win_power(clusters_per_arm = 3, mean_size = 4, n_sim = 4, tests = "clustered", seed = 1)
  measures <- paste0("`parm` must be names or positions of \"p_win\", \"p_loss\", \"p_tie\", ",
                     "\"win_ratio\", \"net_benefit\", \"win_odds\"; got ")
  digits <- "`digits` must be one whole number from 1 to 15; got "
  three <- "\"win_ratio\", \"net_benefit\", \"win_odds\""
  breaks <- paste0("`breaks` must be a number of cells (1 or more), two or more distinct break ",
                   "points, \"Sturges\", \"Scott\", \"FD\" or a function; got ")
  rows <- function(n) sprintf("`row.names` must be NULL or %s, distinct and not NA; got ", n)
  cases <- list(
    list(function() print(ws, digits = "a"), paste0(digits, "\"a\".")),
    list(function() print(summary(ws), digits = 0), paste0(digits, "0.")),
    list(function() print(perm, digits = 2.5), paste0(digits, "2.5.")),
    list(function() print(summary(perm), digits = 16), paste0(digits, "16.")),
    list(function() print(wh, digits = NA), paste0(digits, "NA.")),
    list(function() print(icc, digits = "a"), paste0(digits, "\"a\".")),
    list(function() print(ss, digits = 1:2), paste0(digits, "2 values.")),
    list(function() print(pw, digits = NULL), paste0(digits, "NULL.")),
    list(function() confint(ws, parm = 1:10), paste0(measures, "10 values.")),
    list(function() confint(ws, parm = 7), paste0(measures, "7.")),
    list(function() confint(ws, parm = NA), paste0(measures, "NA.")),
    list(function() confint(ws, parm = "odds"), paste0(measures, "\"odds\".")),
    list(function() plot(ws, which = "forest"),
         "`which` must be one of \"clusters\", \"estimates\", \"levels\"; got \"forest\"."),
    list(function() plot(wh, which = character()),
         paste0("`which` must be one or more of ", three, "; got an empty character vector.")),
    list(function() plot(wh, which = c("win_ratio", "odds")),
         paste0("`which` must be one of ", three, "; got \"odds\".")),
    list(function() plot(pw, measure = c("win_ratio", "x")),
         paste0("`measure` must be one of ", three, "; got 2 values.")),
    list(function() plot(pw, measure = "odds"),
         paste0("`measure` must be one of ", three, "; got \"odds\".")),
    list(function() plot(perm, breaks = 0), paste0(breaks, "0.")),
    list(function() plot(perm, breaks = "often"), paste0(breaks, "\"often\".")),
    list(function() plot(perm, breaks = c(-1, 1, 1)), paste0(breaks, "3 values.")),
    list(function() plot(perm, breaks = NA), paste0(breaks, "NA.")),
    list(function() plot(spread, breaks = c(-0.01, 0.01)),
         "`breaks` must be break points from "),
    list(function() as.data.frame(ws, row.names = "a"), paste0(rows("6 row names"), "\"a\".")),
    list(function() as.data.frame(perm, row.names = c("a", "b")),
         paste0(rows("1 row name"), "2 values.")),
    list(function() as.data.frame(perm, row.names = NA), paste0(rows("1 row name"), "NA.")),
    list(function() as.data.frame(wh, row.names = rep("a", 6)),
         paste0(rows("6 row names"), "6 values.")),
    list(function() as.data.frame(ss, row.names = list(1, 2, 3)),
         paste0(rows("3 row names"), "a list of length 3.")),
    list(function() as.data.frame(pw, optional = "yes"),
         "`optional` must be TRUE or FALSE; got \"yes\"."),
    list(function() tidy(ws, conf.level = 95),
         "`conf.level` must be one number between 0 and 1 (exclusive); got 95."),
    list(function() tidy(ws, conf.int = "yes"),
         "`conf.int` must be TRUE or FALSE; got \"yes\".")
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (x in cases) expect_error(x[[1]](), x[[2]], fixed = TRUE, info = x[[2]])

  # What the checks let through still reaches the table and the drawing.
  expect_identical(rownames(as.data.frame(ws, row.names = letters[1:6])), letters[1:6])
  expect_identical(rownames(as.data.frame(wh, row.names = 6:1)), as.character(6:1))
  expect_identical(as.data.frame(pw, optional = TRUE), pw$results)
  for (b in list(5, "scott", c(-5, 0, 5), function(v) 8))
    expect_identical(plot(spread, breaks = b), spread)
  expect_identical(plot(pw, measure = "win_odds"), pw)
  expect_identical(plot(wh, which = c("win_odds", "win_odds")), as.data.frame(wh))
})

test_that("zero-row, all-missing and one-row data get a clear answer from every function", {
  all_na <- transform(trial, subject = NA, cluster = NA, arm = NA, time = NA, status = NA)
  entries <- list(win_tallies = win_tallies, cluster_tallies = cluster_tallies,
                  win_stats = win_stats, win_permutation_test = win_permutation_test)
  for (name in names(entries)) {
    f <- entries[[name]]
    expect_error(f(trial[0, ]), "`data` has no records (zero rows).", fixed = TRUE, info = name)
    expect_error(f(all_na), "column 'subject' has a missing value in row 1.", fixed = TRUE,
                 info = name)
    if (name != "cluster_tallies")
      expect_error(f(trial[1, ]), "Need at least one treated and one control subject.",
                   fixed = TRUE, info = name)
  }
  # One record is a trial of one cluster with no pair to compare.
  one <- cluster_tallies(trial[1, ])
  expect_identical(one$clusters$size, 1L)
  expect_identical(unname(one$Umat), matrix(0, 1, 1))
})

test_that("prints say which arm was taken as treated and how, in words that agree in number", {
  factor_arm <- transform(trial, arm = factor(arm, 0:1, c("usual", "new")))
  cases <- list(
    list(trial, NULL, "Treated arm: 1 (coded 1 in column 'arm'); control arm: 0"),
    list(factor_arm, NULL, "Treated arm: new (second level of factor 'arm'); control arm: usual"),
    list(factor_arm, "usual",
         "Treated arm: usual (named by `treated =` in column 'arm'); control arm: new"),
    list(transform(trial, arm = arm == 1), NULL,
         "Treated arm: TRUE (TRUE in logical column 'arm'); control arm: FALSE")
  )
  for (x in cases) {
    ws <- suppressWarnings(win_stats(x[[1]], treated = x[[2]]))
    expect_output(print(ws), x[[3]], fixed = TRUE)
    expect_output(print(win_tallies(x[[1]], treated = x[[2]])), x[[3]], fixed = TRUE)
  }
  ws <- suppressWarnings(win_stats(trial))
  out <- capture.output(print(ws))
  expect_true("Treated: 2 subjects in 1 cluster; control: 2 subjects in 1 cluster" %in% out)
  expect_true(any(grepl("Pairs: 2 wins, 1 loss, 1 tie", out, fixed = TRUE)))
  expect_true(any(grepl("no t intervals (0 degrees of freedom", out, fixed = TRUE)))
  expect_false(any(grepl("1 clusters|0 df", out)))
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
