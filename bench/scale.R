# The whole path from a data frame of records to results, at the sizes of
# electronic health records, run from the package root:
#
#     Rscript bench/scale.R [--sizes=1e6,1e7] [--threads=2] [--steps=a,b,...] [--reps=3]
#                           [--no-install]
#
# For each size, a fresh R process draws a trial of that many subjects in
# 1,000 clusters (bench_trial() of bench/trials.R, seed 1: K = 3 levels,
# about 2.1 records a subject, arms coded 0/1, with a score on a 0-10 grid
# per subject) and times each step on the data frame, with the radix sort of
# the trial's times as the floor that any exact analysis of the records
# pays. Each step is one call:
#
#   read         the records checked and coded (pelmora_records())
#   tallies      win_tallies()
#   win_stats    win_stats(): estimates, intervals and counts by level
#   records      win_stats() on the checked records of pelmora_records()
#   jackknife    win_stats(variance = "jackknife")
#   permutation  win_permutation_test(), 9,999 draws
#   horizons     win_by_horizon(), 20 horizons
#   score        win_stats(score = "score"), the score tier
#   floor        order(method = "radix") of 2n and of 3n of the trial's times
#
# Each step runs `reps` times in a row and its median elapsed and processor
# time are kept: at 10^6 a step takes well under a second, and a single run
# moved by a third from one step to the next. Before the first step, one
# win_stats() on a small trial loads and compiles what every step calls,
# which would otherwise be charged to the first step alone.
#
# Printed per step: elapsed and processor (user + system, all threads)
# seconds, and the peak resident memory of the process during the step
# (VmHWM of /proc/self/status, reset before each step through
# /proc/self/clear_refs); then per step the ratio of the largest size to the
# smallest, and win_stats() on the data frame (the end-to-end analysis)
# against the floor of the same run. Each size runs in a process of its own,
# so that one size's memory does not count in the next one's peak.
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(".*=", "", hit[length(hit)]) else default
}
all_steps <- c("read", "tallies", "win_stats", "records", "jackknife", "permutation",
               "horizons", "score", "floor")
sizes <- as.numeric(strsplit(option("sizes", "1e6,1e7"), ",")[[1]])
threads <- as.integer(option("threads", "2"))
reps <- as.integer(option("reps", "3"))
stopifnot(reps >= 1)
steps <- strsplit(option("steps", paste(all_steps, collapse = ",")), ",")[[1]]
stopifnot(all(steps %in% all_steps))
child <- option("child", NA)

peak_reset <- function() {
  try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE)
}
# Peak resident memory of this process, in GB.
peak_gb <- function() {
  s <- readLines("/proc/self/status")
  kb <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", s, value = TRUE)))
  kb / 2^20
}

# ---- One size, in its own process ------------------------------------------------

run_size <- function(n, out_file) {
  suppressPackageStartupMessages(library(Pelmora))
  ns <- asNamespace("Pelmora")
  source("bench/trials.R")
  t0 <- proc.time()
  set.seed(1)
  trial <- bench_trial(n, 3L, cluster_size = n / 1000)
  # One score per subject: the subject identifiers are 1..n.
  d <- data.frame(subject = trial$subj, cluster = trial$cluster, arm = trial$trt,
                  time = trial$time, status = trial$status,
                  score = round(runif(n, 0, 10))[trial$subj])
  rm(trial)
  drawn <- (proc.time() - t0)[["elapsed"]]
  cat(sprintf("%s subjects, %s records, drawn in %.1f s\n", format(n, big.mark = ","),
              format(nrow(d), big.mark = ","), drawn))
  rec <- NULL
  calls <- list(
    read = function() rec <<- pelmora_records(d),
    tallies = function() win_tallies(d, threads = threads),
    win_stats = function() win_stats(d, threads = threads),
    records = function() win_stats(rec, threads = threads),
    jackknife = function() win_stats(d, variance = "jackknife", threads = threads),
    permutation = function() win_permutation_test(d, n_perm = 9999, seed = 1,
                                                  threads = threads),
    horizons = function() win_by_horizon(d, threads = threads),
    score = function() win_stats(d, score = "score", threads = threads),
    floor = function() {
      order(rep_len(d$time, 2 * n), method = "radix")
      order(rep_len(d$time, 3 * n), method = "radix")
    })
  warm <- bench_trial(2000, 3L)
  invisible(suppressWarnings(win_stats(data.frame(subject = warm$subj, cluster = warm$cluster,
                                                  arm = warm$trt, time = warm$time,
                                                  status = warm$status))))
  # The records step first: the step on its result needs it.
  rows <- list()
  for (step in intersect(c("read", setdiff(steps, "read")), steps)) {
    if (step == "records" && is.null(rec)) rec <- pelmora_records(d)
    runs <- vapply(seq_len(reps), function(r) {
      invisible(gc())
      peak_reset()
      before <- proc.time()
      result <- suppressWarnings(calls[[step]]())
      t <- proc.time() - before
      peak <- peak_gb()
      rm(result)
      c(elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]], peak = peak)
    }, numeric(3))
    t <- c(elapsed = stats::median(runs["elapsed", ]), cpu = stats::median(runs["cpu", ]),
           peak = max(runs["peak", ]))
    rows[[step]] <- data.frame(subjects = n, step = step, elapsed = t[["elapsed"]],
                               cpu = t[["cpu"]], peak_gb = t[["peak"]])
    cat(sprintf("  %-12s %7.2f s elapsed %7.2f s cpu  peak %.2f GB  (runs: cpu %s; GB %s)\n",
                step, t[["elapsed"]], t[["cpu"]], t[["peak"]],
                paste(sprintf("%.2f", runs["cpu", ]), collapse = ", "),
                paste(sprintf("%.2f", runs["peak", ]), collapse = ", ")))
  }
  utils::write.csv(do.call(rbind, rows), out_file, row.names = FALSE)
}

if (!is.na(child)) {
  run_size(as.numeric(child), option("out", NA))
  quit(save = "no")
}

# ---- The driver ------------------------------------------------------------------

if (!"--no-install" %in% args) {
  source("tools/setup.R")
  invisible(install_pelmora("."))
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
}
load <- function() paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")
cat(R.version.string, "; threads =", threads, "; runs per step =", reps, "; load average", load(), "\n")
results <- list()
for (n in sizes) {
  out <- tempfile(fileext = ".csv")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("bench/scale.R", paste0("--child=", n), paste0("--out=", out),
                      paste0("--threads=", threads), paste0("--reps=", reps),
                      paste0("--steps=", paste(steps, collapse = ","))))
  if (status != 0 || !file.exists(out)) stop("the run at ", n, " subjects failed")
  results[[length(results) + 1]] <- utils::read.csv(out)
}
res <- do.call(rbind, results)
cat("\nLoad average after the runs:", load(), "\n\n")
wide <- reshape(res, idvar = "step", timevar = "subjects", direction = "wide")
print(wide, row.names = FALSE, digits = 3)
if (length(sizes) > 1) {
  lo <- res[res$subjects == min(sizes), ]
  hi <- res[res$subjects == max(sizes), ]
  hi <- hi[match(lo$step, hi$step), ]
  cat(sprintf("\nRatio %g / %g subjects:\n", max(sizes), min(sizes)))
  print(data.frame(step = lo$step, elapsed = round(hi$elapsed / lo$elapsed, 1),
                   cpu = round(hi$cpu / lo$cpu, 1)), row.names = FALSE)
}
for (n in sizes) {
  r <- res[res$subjects == n, ]
  floor <- r[r$step == "floor", ]
  end <- r[r$step == "win_stats", ]
  if (nrow(floor) && nrow(end))
    cat(sprintf(paste0("\n%s subjects: win_stats() on the data frame %.2f s elapsed ",
                       "(%.1fx the floor's %.2f s), %.2f s cpu (%.1fx its %.2f s); ",
                       "all steps %.1f s elapsed; peak %.2f GB\n"),
                format(n, big.mark = ","), end$elapsed, end$elapsed / floor$elapsed,
                floor$elapsed, end$cpu, end$cpu / floor$cpu, floor$cpu,
                sum(r$elapsed[r$step != "floor"]), max(r$peak_gb)))
}
