# Runs the whole test suite against a fresh build of the package and ends
# with one line "N passed, N failed", counting test expectations (a test that
# stops with an error counts as one failure). Exits non-zero on any failure.
source("tools/setup.R")
install_missing(c("Rcpp", "generics", "survival", "testthat", "knitr", "markdown", "future",
                  "future.apply", "progressr"))
install_pelmora(".", warnings_as_errors = TRUE)

suppressPackageStartupMessages({
  library(testthat)
  library(Pelmora)
})
results <- testthat::test_dir("tests/testthat", reporter = "summary",
                              stop_on_failure = FALSE, load_package = "none")

outcome <- function(r) {
  if (inherits(r, "expectation_success")) "passed"
  else if (inherits(r, "expectation_skip")) "skipped"
  else if (inherits(r, c("expectation_failure", "expectation_error"))) "failed"
  else "other"
}
outcomes <- unlist(lapply(results, function(test) vapply(test$results, outcome, "")))
counts <- table(factor(outcomes, c("passed", "failed", "skipped", "other")))
cat(sprintf("%d passed, %d failed, %d skipped\n",
            counts[["passed"]], counts[["failed"]], counts[["skipped"]]))
if (counts[["failed"]] > 0) quit(status = 1)
