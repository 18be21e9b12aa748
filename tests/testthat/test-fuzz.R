# Random spoilt calls of both routines (the fuzzer of tests/fuzz, which the
# sanitizer run also drives with many more calls).
source(testthat::test_path("..", "fuzz", "fuzz.R"), local = TRUE)

test_that("spoilt calls give the reference result or the first failing check's message", {
  run <- fuzz_entry_points(500, seed = 20261216)
  expect_identical(vapply(run$problems, fuzz_report, ""), character())
  # Not a vacuous run: results of both routines, and every message reached.
  routine <- rep_len(c("pooled", "tc"), 500)
  expect_gt(sum(run$outcomes[routine == "pooled"] == "result"), 50)
  expect_gt(sum(run$outcomes[routine == "tc"] == "result"), 50)
  expect_identical(setdiff(fuzz_messages, run$outcomes), character())
  expect_true(any(grepl(fuzz_refusal, run$outcomes)))
})
