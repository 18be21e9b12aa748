# What win_stats() adds to the library call it makes, run from the package
# root:
#
#     Rscript bench/overhead.R [--rounds=7] [--big-clusters=1000] [--no-install]
#
# Two trials: 30 clusters of 10 subjects (simulate_crt(), seed 1, 845
# records) and 1,000 clusters of 1,000 subjects (a million subjects, about
# 2.9 million records). For each, the time of win_stats() on the data frame
# against the time of the library call alone: the treatment routine's .Call
# on records already read and coded, as win_stats() makes it. The ratio is
# what a user pays for reading and checking the records, the tables of the
# result and the inference, on top of the pair comparisons themselves.
#
# Each round times a batch of calls of each (enough calls for about half a
# second on the small trial, one call on the large one), the two side by
# side; the figures are the median and the fastest round, elapsed and
# processor (user + system) time. The machine is shared: the load average is
# printed beside the figures, and only a quiet moment gives figures worth
# keeping (the fastest round is the least disturbed one).
# `--no-install` uses the Pelmora already installed instead of building it.
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) as.numeric(sub(".*=", "", hit[length(hit)])) else default
}
rounds <- option("rounds", 7)
big_clusters <- option("big-clusters", 1000)
if (!"--no-install" %in% args) {
  source("tools/setup.R")
  invisible(install_pelmora("."))
}
suppressPackageStartupMessages(library(Pelmora))
ns <- asNamespace("Pelmora")
load <- function() paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")

# The library call of win_stats(data) on its coded records, as call_library()
# makes it with the default arguments.
library_call <- function(data) {
  rec <- ns$read_records(data, "subject", "cluster", "time", "status", NULL, arm = "arm",
                         treated = NULL, with_arm = TRUE)
  function() .Call(ns$C_tc_tallies, rec$subj, rec$cluster, rec$trt, rec$time,
                   rec$status, 0L, rec$K, FALSE, rec$score, 0, 1L)
}

# Seconds per call of f over a batch of `calls` calls: elapsed and processor.
per_call <- function(f, calls) {
  t <- system.time(for (i in seq_len(calls)) f(), gcFirst = FALSE)
  c(elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]]) / calls
}

measure <- function(label, data, calls) {
  lib <- library_call(data)
  ws <- function() win_stats(data)
  stopifnot(identical(lib()$W, win_stats(data)$W))
  invisible(ws())
  gc()
  before <- load()
  runs <- lapply(seq_len(rounds), function(r) rbind(ws = per_call(ws, calls),
                                                      lib = per_call(lib, calls)))
  after <- load()
  pick <- function(row, col, how) how(vapply(runs, function(x) x[row, col], 0))
  unit <- if (calls > 1) 1e3 else 1
  name <- if (calls > 1) "ms" else "s"
  cat(sprintf("%s: %s records, %s subjects\n", label, format(nrow(data), big.mark = ","),
              format(length(unique(data$subject)), big.mark = ",")))
  for (col in c("elapsed", "cpu")) for (how in c("median", "fastest")) {
    f <- if (how == "median") stats::median else min
    cat(sprintf("  %-7s %-7s  win_stats %8.4f %s   library call %8.4f %s   ratio %5.2f\n",
                col, how, pick("ws", col, f) * unit, name, pick("lib", col, f) * unit, name,
                pick("ws", col, f) / pick("lib", col, f)))
  }
  cat(sprintf("  %d rounds of %d call%s each; load average %s before, %s after\n\n", rounds,
              calls, if (calls == 1) "" else "s", before, after))
}

cat(R.version.string, "\n\n")
set.seed(1)
small <- simulate_crt(n_clusters = 30, cluster_size = c(10, 10))
measure("30 clusters of 10", small, 500)
rm(small)

set.seed(1)
big <- simulate_crt(n_clusters = big_clusters, cluster_size = c(1000, 1000))
measure(sprintf("%s clusters of 1,000", format(big_clusters, big.mark = ",")), big, 1)
