test_that("the subject table keeps the earliest time per level and the terminal time", {
  h <- harness()
  # K = 3; subject 1 censored, 2 dead, 3 neither; level-2 events out of order.
  trial <- records(subj = c(1, 1, 1, 2, 2, 3, 3, 1),
                   cluster = c(4, 4, 4, 2, 2, 4, 4, 4),
                   time = c(7, 3, 9, 5, 2, 6, 1, 8),
                   status = c(2, 2, 0, 3, 1, 1, 1, 1))
  tab <- with(trial, h$harness_subject_table(subj, cluster, time, status, 3L, 3L, FALSE))
  expect_identical(tab$subj_cluster, c(4L, 2L, 4L))
  expect_identical(tab$event_time, rbind(c(8, 3, Inf), c(2, Inf, 5), c(1, Inf, Inf)))
  expect_identical(tab$terminal_time, c(9, 5, Inf))
  ref <- with(trial, ref_subject_table(subj, cluster, time, status, 3L, 3L))
  expect_identical(tab$event_time, ref$event_time)

  # K = 1: every non-zero status is fatal.
  one <- records(1:3, 1, c(5, 2, 4), c(1, 0, 1))
  tab <- with(one, h$harness_subject_table(subj, cluster, time, status, 3L, 1L, FALSE))
  expect_identical(tab$event_time, matrix(c(5, Inf, 4), 3))
  expect_identical(tab$terminal_time, c(5, 2, 4))
})

test_that("levels that no record reaches are not stored, and never decide", {
  h <- harness()
  # K given far above every status: no record is fatal, terminal times come
  # from censoring alone, and only the levels present (1 and 4) are kept.
  trial <- records(c(1, 1, 2, 2), 1, c(3, 6, 2, 9), c(4, 0, 1, 4))
  tab <- with(trial, h$harness_subject_table(subj, cluster, time, status, 2L, 500000000L, FALSE))
  expect_identical(tab$event_time, rbind(c(Inf, 3), c(2, 9)))
  expect_identical(tab$terminal_time, c(6, Inf))

  big <- pooled(trial, K = 500000000L)
  expect_identical(big$K, 500000000L)
  expect_identical(big[-6], pooled(trial, K = 5L)[-6])
  expect_identical(big[-6], ref_pooled(trial, K = 5L)[-6])
})

test_that("strict rejects only records after a finite terminal time", {
  h <- harness()
  build <- function(trial, strict) {
    with(trial, h$harness_subject_table(subj, cluster, time, status,
                                        max(subj), 3L, strict))
  }
  at_death <- records(c(1, 1), 1, c(5, 5), c(3, 1))
  expect_identical(build(at_death, TRUE), build(at_death, FALSE))
  no_end <- records(c(1, 1), 1, c(50, 5), c(2, 1))
  expect_identical(build(no_end, TRUE)$terminal_time, Inf)
  after_censor <- records(c(1, 1), 1, c(4, 4.5), c(0, 2))
  expect_identical(build(after_censor, FALSE)$event_time, matrix(c(4.5), 1))
  expect_error(build(after_censor, TRUE),
               "Found a record after the subject's terminal time (strict=TRUE).", fixed = TRUE)
})
