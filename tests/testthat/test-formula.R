# The formula entry names the columns and hands over to the data-frame entry:
# both entries must give identical results, every other argument passed as
# given.

# A simulated trial under other column names than the defaults, with a
# factor arm and shuffled rows.
renamed_trial <- function(seed, n_clusters) {
  d <- simulate_crt(n_clusters = n_clusters, cluster_size = c(1, 6), hazard_ratio = 0.8,
                    seed = seed)
  d <- d[sample(nrow(d)), ]
  data.frame(pid = paste0("p", d$subject), site = d$cluster + 100,
             group = factor(d$arm, c("control", "treated"), c("usual", "new")),
             days = d$time, event = d$status)
}

test_that("formula and data-frame calls agree exactly on random trials", {
  set.seed(14)
  for (seed in 1:12) {
    d <- renamed_trial(seed, n_clusters = 4 + seed %% 5)
    # Some small trials hold no death: the fatal level is given.
    cols <- list(subject = "pid", cluster = "site", arm = "group", time = "days",
                 status = "event", fatal = 3)
    info <- paste("trial", seed)
    f <- survival::Surv(days, event) ~ group + cluster(site)
    quiet <- function(expr) suppressWarnings(expr)
    expect_identical(win_tallies(f, d, id = pid, fatal = 3), do.call(win_tallies, c(list(d), cols)),
                     info = info)
    expect_identical(quiet(win_stats(f, d, id = pid, conf_level = 0.9, fatal = 3)),
                     quiet(do.call(win_stats, c(list(d, conf_level = 0.9), cols))), info = info)
    expect_identical(
      win_permutation_test(Surv(days, event) ~ group + cluster(site), data = d, id = "pid",
                           n_perm = 30, seed = seed, fatal = 3),
      do.call(win_permutation_test, c(list(d, n_perm = 30, seed = seed), cols)), info = info)
    expect_identical(cluster_tallies(Surv(days, event) ~ cluster(site), d, id = pid, fatal = 3),
                     do.call(cluster_tallies, c(list(d), cols[-3])), info = info)
  }
})

test_that("the formula may come first or after a named `data =`, in every function", {
  d <- renamed_trial(6, 6)
  cols <- list(subject = "pid", cluster = "site", arm = "group", time = "days",
               status = "event", fatal = 3)
  f <- Surv(days, event) ~ group + cluster(site)
  expected <- suppressWarnings(do.call(win_by_horizon, c(list(d, horizons = c(1, 2)), cols)))
  calls <- list(quote(win_by_horizon(f, d, horizons = c(1, 2), id = pid, fatal = 3)),
                quote(win_by_horizon(f, data = d, horizons = c(1, 2), id = pid, fatal = 3)),
                quote(win_by_horizon(data = d, horizons = c(1, 2), f, id = pid, fatal = 3)))
  for (call in calls)
    expect_identical(suppressWarnings(eval(call)), expected, info = deparse(call))
  # The records land in `horizons`, which keeps its default.
  expect_identical(suppressWarnings(win_by_horizon(f, d, id = pid, fatal = 3)),
                   suppressWarnings(do.call(win_by_horizon, c(list(d), cols))))
  expect_identical(suppressWarnings(win_stats(f, data = d, id = pid, fatal = 3)),
                   suppressWarnings(do.call(win_stats, c(list(d), cols))))
  expect_error(win_stats(f, data = d, subject = "pid"),
               "`subject` is given by the `id` argument in a formula call; drop the argument.",
               fixed = TRUE)
  expect_error(win_stats(f, as.matrix(d)),
               sprintf("`data` must be a data frame of records; got %d values.", 5L * nrow(d)),
               fixed = TRUE)
})

test_that("every other argument reaches the data-frame entry", {
  d <- renamed_trial(3, 6)
  cols <- list(subject = "pid", cluster = "site", arm = "group", time = "days",
               status = "event")
  args <- list(treated = "usual", strict = FALSE, fatal = 3, conf_level = 0.8)
  expect_identical(
    suppressWarnings(do.call(win_stats, c(list(Surv(days, event) ~ group + cluster(site), d,
                                                id = quote(pid)), args))),
    suppressWarnings(do.call(win_stats, c(list(d), cols, args))))
})

test_that("a factor status codes censoring first and the fatal event last", {
  d <- renamed_trial(5, 6)
  labels <- c("censored", "admission", "relapse", "death")
  d$outcome <- factor(labels[d$event + 1], labels)
  by_factor <- suppressWarnings(win_stats(Surv(days, outcome) ~ group + cluster(site), d,
                                          id = pid))
  by_code <- suppressWarnings(win_stats(d, subject = "pid", cluster = "site", arm = "group",
                                        time = "days", status = "event", fatal = 3))
  expect_identical(by_factor$estimates, by_code$estimates)
  expect_identical(by_factor$tallies$K, 3L)
  # The same factor column in the data-frame call.
  expect_identical(by_factor, suppressWarnings(
    win_stats(d, subject = "pid", cluster = "site", arm = "group", time = "days",
              status = "outcome")))
})

test_that("a formula that cannot be read is refused with the form it should take", {
  d <- renamed_trial(2, 4)
  usage <- "write it as Surv(time, status) ~ arm + cluster(site)."
  cases <- list(
    list(win_stats, list(days ~ group + cluster(site), d, id = "pid"),
         paste("the formula must have Surv(time, status) as its response;", usage)),
    list(win_stats, list(~ group + cluster(site), d, id = "pid"),
         paste("the formula has no response;", usage)),
    list(win_stats, list(Surv(days) ~ group + cluster(site), d, id = "pid"),
         paste("the formula needs Surv() with exactly two arguments, the time and the status;",
               usage)),
    list(win_stats, list(Surv(days, event) ~ ., d, id = "pid"),
         paste("the formula names its terms one by one, without '.';", usage)),
    list(win_stats, list(Surv(days, event) ~ group, d, id = "pid"),
         paste("the formula has no cluster() term;", usage)),
    list(win_stats, list(Surv(days, event) ~ cluster(site), d, id = "pid"),
         paste("the formula has no arm term;", usage)),
    list(win_tallies, list(Surv(days, event) ~ group + days + cluster(site), d, id = "pid"),
         paste("the formula has more than one arm term (group and days);", usage)),
    list(win_tallies, list(Surv(days, event) ~ group + cluster(site) + cluster(pid), d,
                           id = "pid"),
         paste("the formula has more than one cluster() term;", usage)),
    list(cluster_tallies, list(Surv(days, event) ~ group + cluster(site), d, id = "pid"),
         "the formula has a term group, but this function compares every pair whatever its arm; write it as Surv(time, status) ~ cluster(site)."),
    list(win_stats, list(Surv(days, event) ~ arm + cluster(site), d, id = "pid"),
         "the formula's term 'arm' cannot be evaluated in data: object 'arm' not found"),
    list(win_stats, list(Surv(days, event) ~ group + cluster(site), d, id = "who"),
         "column 'who' (id) not found in data."),
    list(win_stats, list(Surv(days, event) ~ group + cluster(site), d, id = c("a", "b")),
         "`id` must name one column of data; got 2 values."),
    list(win_stats, list(Surv(days, event) ~ group + cluster(site), d, id = "pid",
                         cluster = "site"),
         "`cluster` is given by the formula in a formula call; drop the argument."),
    list(win_permutation_test, list(Surv(days, event) ~ group + cluster(site), d, id = "pid",
                                    fatal = Surv(days, event) ~ group),
         "`fatal` must be one whole number from 1 to 2147483647; got an object of class formula."),
    list(win_stats, list(Surv(days, event) ~ group + cluster(site), id = "pid"),
         "`data` is missing: give the data frame of records after the formula."),
    list(win_stats, list(Surv(days, event) ~ group + cluster(site), d[0, ], id = "pid"),
         "`data` has no records (zero rows)."),
    list(win_stats, list(d, id = "pid"),
         "`id` names the subject column of a formula call; with a data frame first, name it with `subject =`.")
  )
  for (x in cases) expect_error(do.call(x[[1]], x[[2]]), x[[3]], fixed = TRUE, info = x[[3]])
})

test_that("strata() is passed on where the function takes strata, refused elsewhere", {
  d <- renamed_trial(4, 6)
  d$region <- ifelse(d$site %% 2 == 0, "north", "south")
  f <- Surv(days, event) ~ group + cluster(site) + strata(region)
  if ("strata" %in% names(formals(win_stats))) {
    expect_identical(
      suppressWarnings(win_stats(f, d, id = pid)),
      suppressWarnings(win_stats(d, subject = "pid", cluster = "site", arm = "group",
                                 time = "days", status = "event", strata = "region")))
  } else {
    expect_error(win_stats(f, d, id = pid),
                 "strata() is not available in this function: it takes no `strata` argument.",
                 fixed = TRUE)
  }
})
