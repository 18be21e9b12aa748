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
