# R CMD check of the built package: builds the source tarball with its
# vignette (knitr with the markdown package, which needs no pandoc), checks
# it without the PDF manual, and fails (non-zero exit) on any ERROR or
# WARNING. NOTEs are printed but pass.
source("tools/setup.R")
install_missing(c("Rcpp", "generics", "survival", "testthat", "knitr", "markdown", "future",
                  "future.apply", "progressr"))

root <- normalizePath(".")
work <- file.path(tempdir(), "pelmora-check")
unlink(work, recursive = TRUE)
dir.create(work)
r <- file.path(R.home("bin"), "R")
env <- c("_R_CHECK_FORCE_SUGGESTS_=false", "_R_CHECK_FUTURE_FILE_TIMESTAMPS_=false",
         "_R_CHECK_SYSTEM_CLOCK_=false", "_R_CHECK_CRAN_INCOMING_=false",
         # The library path of the calling session, so that the check finds
         # the packages installed above.
         paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep))))

run <- function(args, what) {
  old <- setwd(work)
  on.exit(setwd(old))
  out <- suppressWarnings(system2(r, args, env = env, stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  list(out = out, status = if (is.null(status)) 0L else status)
}

built <- run(c("CMD", "build", "--no-manual", shQuote(root)), "build")
if (built$status != 0) {
  writeLines(built$out)
  stop("R CMD build failed", call. = FALSE)
}
tarball <- list.files(work, "^Pelmora_.*\\.tar\\.gz$")
checked <- run(c("CMD", "check", "--no-manual", tarball), "check")
writeLines(checked$out)
unlink(file.path(work, tarball))
# The tests' own tally inside the check (tests that need the sources skip).
rout <- file.path(work, "Pelmora.Rcheck", "tests", "testthat.Rout")
if (file.exists(rout)) writeLines(unique(grep("^\\[ FAIL", readLines(rout), value = TRUE)))

status_line <- grep("^Status:", checked$out, value = TRUE)
if (checked$status != 0 || !length(status_line) || grepl("ERROR|WARNING", status_line)) {
  log <- file.path(work, "Pelmora.Rcheck", "00check.log")
  cat("\nR CMD check failed; its log:", log, "\n")
  quit(status = 1)
}
cat("R CMD check passed:", status_line, "\n")
