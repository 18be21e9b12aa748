# Compiles tests/harness/*.cpp (which include the package's own sources), once per session,
# so that tests can reach internal steps that R never sees. Skips where the
# sources are not at hand (as under R CMD check).
harness <- local({
  env <- NULL
  function() {
    if (!is.null(env)) return(env)
    src <- normalizePath(testthat::test_path("..", "..", "src"), mustWork = FALSE)
    dir <- normalizePath(testthat::test_path("..", "harness"), mustWork = FALSE)
    testthat::skip_if_not(dir.exists(src) && dir.exists(dir), "package sources not available")
    old <- Sys.getenv("PKG_CPPFLAGS")
    on.exit(Sys.setenv(PKG_CPPFLAGS = old))
    Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(src)))
    e <- new.env()
    for (f in list.files(dir, "\\.cpp$", full.names = TRUE))
      Rcpp::sourceCpp(f, env = e, cacheDir = file.path(tempdir(), "pelmora-harness"))
    env <<- e
    e
  }
})

# Either routine with a chosen engine ("direct", "automatic", ...).
engine_pooled <- function(engine, trial, nsubj = 0L, K = 0L, strict = FALSE) {
  harness()$harness_pooled(engine, trial$subj, trial$cluster, trial$time, trial$status,
                           nsubj, K, strict)
}

engine_tc <- function(engine, trial, nsubj = 0L, K = 0L, strict = FALSE) {
  harness()$harness_tc(engine, trial$subj, trial$cluster, trial$trt, trial$time,
                       trial$status, nsubj, K, strict)
}
