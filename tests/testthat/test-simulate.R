# Simulated trials: their form, their seed, the bundled example, and the
# coverage of the clustered interval under strong clustering.

test_that("simulated trials are valid records of a cluster-randomised trial", {
  d <- simulate_crt(n_clusters = 12, cluster_size = c(3, 9), event_rate = c(0.8, 0.4, 0.2),
                    seed = 11)
  expect_identical(names(d), c("subject", "cluster", "arm", "time", "status"))
  expect_identical(levels(d$arm), c("control", "treated"))
  fatal <- 4L
  expect_true(all(d$status %in% 0:fatal))
  # One arm per cluster, both arms present, sizes within range.
  arms <- tapply(as.integer(d$arm), d$cluster, function(a) length(unique(a)))
  expect_true(all(arms == 1))
  expect_identical(sort(unique(as.character(d$arm))), c("control", "treated"))
  sizes <- tapply(d$subject, d$cluster, function(s) length(unique(s)))
  expect_true(all(sizes >= 3 & sizes <= 9) && length(sizes) == 12)
  # Exactly one terminal record (censoring or death) per subject, nothing after it.
  terminal <- d[d$status %in% c(0L, fatal), ]
  expect_identical(sort(terminal$subject), sort(unique(d$subject)))
  end <- terminal$time[match(d$subject, terminal$subject)]
  expect_true(all(d$time <= end))
  expect_silent(win_tallies(d, strict = TRUE))
  expect_length(attr(d, "frailty"), 12)
})

test_that("a seed gives the same trial and leaves the caller's random stream alone", {
  set.seed(1)
  before <- runif(2)
  set.seed(1)
  a <- simulate_crt(seed = 7)
  expect_identical(runif(2), before)
  expect_identical(simulate_crt(seed = 7), a)
  expect_false(identical(simulate_crt(seed = 8), a))
})

test_that("the bundled example is the one its script makes", {
  script <- testthat::test_path("..", "..", "data-raw", "crt_example.R")
  skip_if_not(file.exists(script), "data-raw not at hand")
  made <- new.env()
  sys.source(script, envir = made)
  expect_identical(made$crt_example, crt_example)
  expect_identical(length(unique(crt_example$cluster)), 30L)
  expect_identical(max(crt_example$status), 3L)
})

test_that("under strong clustering the clustered interval keeps its level and the naive one does not", {
  # No treatment effect, a large cluster frailty: 400 trials of 30 clusters.
  set.seed(2718)
  covered <- vapply(seq_len(400), function(i) {
    d <- simulate_crt(n_clusters = 30, cluster_size = c(5, 15), frailty_sd = 1)
    clustered <- win_stats(d)$estimates
    # Ignoring clustering: every subject its own cluster.
    naive <- win_stats(d, cluster = "subject")$estimates
    nb <- function(e) e[e$measure == "net_benefit", ]
    c(nb(clustered)$lower <= 0 && nb(clustered)$upper >= 0,
      nb(naive)$lower <= 0 && nb(naive)$upper >= 0)
  }, logical(2))
  coverage <- rowMeans(covered)
  expect_gte(coverage[1], 0.90)
  expect_lte(coverage[1], 0.99)
  expect_lt(coverage[2], 0.90)
})

test_that("rates of 0 mean no drop-out, no deaths or no events at that level", {
  d <- simulate_crt(n_clusters = 6, fatal_rate = 0, dropout_rate = 0,
                    event_rate = c(0, 0.5), seed = 4)
  terminal <- d[d$status %in% c(0L, 3L), ]
  expect_true(all(terminal$status == 0L & terminal$time == 3))
  expect_false(any(d$status == 1L))
  expect_true(any(d$status == 2L))
})

test_that("nonsense and infinite settings stop with the argument's name", {
  cases <- list(
    list(list(hazard_ratio = Inf), "`hazard_ratio` must be one number above 0; got Inf."),
    list(list(hazard_ratio = 0), "`hazard_ratio` must be one number above 0; got 0."),
    list(list(frailty_sd = Inf), "`frailty_sd` must be one number, 0 or more; got Inf."),
    list(list(follow_up = Inf), "`follow_up` must be one number above 0; got Inf."),
    list(list(dropout_rate = NA), "`dropout_rate` must be one number, 0 or more; got NA."),
    list(list(fatal_rate = -0.1), "`fatal_rate` must be one number, 0 or more; got -0.1."),
    list(list(event_rate = c(1, Inf)), "`event_rate` must be finite numbers, 0 or more; got Inf."),
    list(list(event_rate = numeric()),
         "`event_rate` must be finite numbers, 0 or more; got an empty double vector."),
    list(list(max_records = 0), "`max_records` must be one number, 1 or more; got 0."),
    list(list(cluster_size = c(3, 2)),
         "`cluster_size` must be two whole numbers (smallest, largest), 1 or more; got 2 values."),
    list(list(n_clusters = 1), "`n_clusters` must be one whole number, 2 or more; got 1."),
    list(list(mean_size = 0.5), "`mean_size` must be one number, 1 or more; got 0.5."),
    list(list(mean_size = 10, size_cv = 6), "`size_cv` must be one number from 0 to 5; got 6."),
    list(list(mean_size = 10, cluster_size = c(2, 3)),
         "give either `cluster_size` (a range) or `mean_size` (with `size_cv`), not both."),
    list(list(size_cv = 0.3), "`size_cv` must be 0 with `cluster_size`, which gives a range"),
    list(list(rank_icc = 0.05, frailty_sd = 1), "give either `frailty_sd` or `rank_icc`"),
    list(list(rank_icc = 1), "`rank_icc` must be one number between 0 and 1 (exclusive); got 1."),
    list(list(n_clusters = 4, strata = 3),
         "`n_clusters` must be at least twice `strata` (3): each stratum needs a cluster in each arm; got 4."),
    list(list(event_rate = 1e6), "the trial would hold about 1.01e+09 records"))
  for (case in cases)
    expect_error(do.call(simulate_crt, c(case[[1]], seed = 1)), case[[2]], fixed = TRUE)
})

test_that("the record guard stops before the subjects' vectors are made", {
  # A billion subjects would need gigabytes; the guard answers at once.
  expect_error(simulate_crt(n_clusters = 10, mean_size = 1e8, seed = 1),
               "more than `max_records`", fixed = TRUE)
  expect_error(simulate_crt(n_clusters = 10, max_records = 50, seed = 1),
               "records (", fixed = TRUE)
})

test_that("cluster sizes from a mean and CV: gamma draws rounded, at least 1", {
  sizes_of <- function(d) as.vector(table(d$cluster[!duplicated(d$subject)]))
  equal <- sizes_of(simulate_crt(n_clusters = 8, mean_size = 12, seed = 2))
  expect_identical(equal, rep(12L, 8))
  s <- sizes_of(simulate_crt(n_clusters = 2000, mean_size = 20, size_cv = 0.6,
                             event_rate = 0, fatal_rate = 0, seed = 3))
  expect_true(all(s >= 1))
  expect_equal(mean(s), 20, tolerance = 0.05)
  expect_equal(stats::sd(s) / mean(s), 0.6, tolerance = 0.06)
  # The same draws as rgamma() rounded, in the documented order.
  set.seed(9)
  invisible(sample(rep_len(0:1, 6)))
  expected <- pmax(1, round(stats::rgamma(6, shape = 1 / 0.25, scale = 5 * 0.25)))
  expect_identical(as.double(sizes_of(simulate_crt(n_clusters = 6, mean_size = 5,
                                                   size_cv = 0.5, seed = 9))),
                   expected)
})

test_that("strata: arms balanced within each stratum, the stratum column per cluster", {
  d <- simulate_crt(n_clusters = 12, strata = 3, seed = 5)
  cl <- unique(d[, c("cluster", "arm", "stratum")])
  expect_identical(nrow(cl), 12L)
  expect_identical(cl$stratum, rep_len(1:3, 12))
  expect_true(all(tapply(cl$arm == "treated", cl$stratum, sum) == 2))
})

test_that("a target rank ICC is met by the calibrated frailty", {
  # The rank ICC of the control arm measured on a large trial without effect.
  d <- simulate_crt(n_clusters = 400, mean_size = 20, rank_icc = 0.08, seed = 6)
  sd <- attr(d, "frailty_sd")
  expect_gt(sd, 0)
  est <- rank_icc(d)
  expect_lt(abs(est$icc - 0.08), 3 * est$se)
  # A smaller target needs a smaller frailty.
  smaller <- attr(simulate_crt(n_clusters = 2, rank_icc = 0.02, seed = 6), "frailty_sd")
  expect_lt(smaller, sd)
})
