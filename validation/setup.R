# The opening every validation script shares: the package built from this
# tree into a private library and attached, and the script's positional
# arguments read over their defaults (each taking its default's type).
source("tools/setup.R")

start_validation <- function(packages = c("Rcpp", "future", "future.apply")) {
  install_missing(packages)
  invisible(install_pelmora("."))
  suppressPackageStartupMessages(library(Pelmora))
}

script_arguments <- function(defaults) {
  given <- commandArgs(trailingOnly = TRUE)
  for (i in seq_len(min(length(given), length(defaults))))
    defaults[[i]] <- methods::as(given[i], class(defaults[[i]]))
  defaults
}
