# Shared set-up of the README's commands: installs the R packages that are
# missing (from the repository R is configured with) and builds this package
# into a private library, so that nothing outside the run is changed.

install_missing <- function(packages) {
  missing <- packages[!vapply(packages, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing)) {
    user_lib <- Sys.getenv("R_LIBS_USER")
    lib <- .libPaths()[1]
    if (file.access(lib, 2) != 0) {
      dir.create(user_lib, recursive = TRUE, showWarnings = FALSE)
      .libPaths(c(user_lib, .libPaths()))
      lib <- user_lib
    }
    install.packages(missing, lib = lib, quiet = TRUE)
  }
  invisible(missing)
}

# Installs the package from `root` into a fresh library and returns its path.
# `warnings_as_errors` compiles with -Wall -Wextra (the headers of Rcpp and
# R taken as system headers) and fails on any warning from our own sources.
# The library is temporary unless PELMORA_LIB names one (tools/sanitize.sh
# keeps its sanitized build there for the fuzzer).
install_pelmora <- function(root = ".", warnings_as_errors = FALSE) {
  lib <- Sys.getenv("PELMORA_LIB", file.path(tempdir(), "pelmora-lib"))
  dir.create(lib, showWarnings = FALSE)
  env <- character()
  if (warnings_as_errors) {
    rcpp_include <- system.file("include", package = "Rcpp")
    # The warning flags go in a user Makevars read after R's own settings
    # (the package's Makevars sets PKG_CXXFLAGS, which an environment
    # variable of that name could not extend), keeping the user's own
    # Makevars (the sanitizer run's) in force.
    flags <- tempfile("Makevars-")
    user <- Sys.getenv("R_MAKEVARS_USER")
    writeLines(c(if (nzchar(user)) readLines(user),
                 paste0("CXX", c("", "11", "14", "17", "20"), "FLAGS += -Wall -Wextra")), flags)
    env <- c(sprintf("PKG_CPPFLAGS='-isystem %s'", rcpp_include),
             paste0("R_MAKEVARS_USER=", shQuote(flags)))
  }
  out <- suppressWarnings(system2(
    file.path(R.home("bin"), "R"),
    c("CMD", "INSTALL", "--preclean", "--no-test-load", "-l", shQuote(lib), shQuote(root)),
    env = env, stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) {
    writeLines(out)
    stop("installing Pelmora failed", call. = FALSE)
  }
  warned <- grep("warning:", out, value = TRUE)
  if (warnings_as_errors && length(warned)) {
    writeLines(warned)
    stop("the C++ sources compile with warnings", call. = FALSE)
  }
  unlink(file.path(root, "src", c("*.o", "*.so")))
  .libPaths(c(lib, .libPaths()))
  invisible(lib)
}
