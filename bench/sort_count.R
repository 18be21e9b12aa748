# Benchmark of the sort-and-count engine against the direct pair loop, one
# core, K = 3. The direct loop's cost per pair is measured on a trial small
# enough for it and projected to the large ones (pairs times ns per pair).
#
#   Rscript bench/sort_count.R            # the full table (a few minutes)
#   Rscript bench/sort_count.R quick      # small sizes only
#
# Run from the package root. It compiles the test harness (which reaches the
# engines by name), not the installed package.

args <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% args

harness <- local({
  src <- normalizePath("src")
  old <- Sys.getenv("PKG_CPPFLAGS")
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(src)))
  e <- new.env()
  Rcpp::sourceCpp("tests/harness/harness.cpp", env = e,
                  cacheDir = file.path(tempdir(), "pelmora-bench"))
  Sys.setenv(PKG_CPPFLAGS = old)
  e
})

# A trial in record form: n subjects in n_clusters clusters (half the clusters
# treated), follow-up up to ten years in days, death for 30% of subjects,
# censoring for 60%, no terminal record for the rest, and on average 1.2
# non-fatal events at levels 1..K-1, none after the terminal time. `grid`
# rounds times (1 = daily, 30 = monthly); 0 keeps them continuous.
bench_trial <- function(n, n_clusters, K = 3L, grid = 0) {
  draw <- function(m) {
    x <- stats::runif(m, 0, 3650)
    if (grid > 0) pmax(grid, round(x / grid) * grid) else x
  }
  cluster <- sample(rep_len(seq_len(n_clusters), n))
  arm <- rep_len(0:1, n_clusters)
  end <- stats::runif(n)
  terminal <- ifelse(end < 0.9, draw(n), Inf)
  status <- ifelse(end < 0.3, K, 0L)
  has_end <- is.finite(terminal)
  # A subject without a terminal record needs an event record.
  n_events <- pmax(stats::rpois(n, 1.2), !has_end)
  who <- rep(seq_len(n), n_events)
  limit <- ifelse(is.finite(terminal[who]), terminal[who], 3650)
  times <- stats::runif(length(who)) * limit
  if (grid > 0) times <- pmin(limit, round(times / grid) * grid)
  subj <- c(which(has_end), who)
  list(subj = subj, cluster = cluster[subj], trt = arm[cluster[subj]],
       time = c(terminal[has_end], times),
       status = c(status[has_end], sample(seq_len(K - 1L), length(who), TRUE)))
}

run_tc <- function(engine, trial) {
  t0 <- proc.time()[["elapsed"]]
  r <- harness$harness_tc(engine, trial$subj, trial$cluster, trial$trt, trial$time,
                          trial$status, 0L, 3L, TRUE)
  list(seconds = proc.time()[["elapsed"]] - t0, result = r)
}

run_pooled <- function(engine, trial) {
  t0 <- proc.time()[["elapsed"]]
  r <- harness$harness_pooled(engine, trial$subj, trial$cluster, trial$time,
                              trial$status, 0L, 3L, TRUE)
  list(seconds = proc.time()[["elapsed"]] - t0, result = r)
}

set.seed(2026)
grids <- c(continuous = 0, daily = 1, monthly = 30)
rows <- list()
add_row <- function(routine, grid, n, nclust, engine, seconds, pairs, ns_pair, note = "") {
  rows[[length(rows) + 1]] <<- data.frame(
    routine = routine, grid = grid, subjects = n, clusters = nclust, engine = engine,
    seconds = round(seconds, 3), projected_direct_s = round(pairs * ns_pair / 1e9, 1),
    fraction_of_direct = signif(seconds / (pairs * ns_pair / 1e9), 2), note = note)
}

# Treatment routine.
sizes <- if (quick) c(20000, 100000) else c(20000, 100000, 1000000)
for (g in names(grids)) {
  small <- bench_trial(20000, 200, grid = grids[[g]])
  direct <- run_tc("direct", small)
  r <- direct$result
  ns_pair <- direct$seconds * 1e9 / (r$n1 * as.numeric(r$n0))
  add_row("tc", g, 20000, 200, "direct", direct$seconds, r$n1 * as.numeric(r$n0), ns_pair)
  for (n in sizes) {
    trial <- if (n == 20000) small else bench_trial(n, n / 100, grid = grids[[g]])
    sc <- run_tc("sort_count", trial)
    same <- if (n == 20000) identical(sc$result, r) else NA
    pairs <- sc$result$n1 * as.numeric(sc$result$n0)
    add_row("tc", g, n, n / 100, "sort_count", sc$seconds, pairs, ns_pair,
            if (isTRUE(same)) "identical to direct" else "")
  }
}

# Pooled routine.
pooled_cases <- if (quick) list(c(20000, 20), c(20000, 200)) else
  list(c(20000, 20), c(20000, 200), c(100000, 100), c(100000, 1000), c(1000000, 1000))
small <- bench_trial(20000, 200)
direct <- run_pooled("direct", small)
ns_pair <- direct$seconds * 1e9 / choose(20000, 2)
add_row("pooled", "continuous", 20000, 200, "direct", direct$seconds, choose(20000, 2), ns_pair)
for (case in pooled_cases) {
  n <- case[[1]]
  m <- case[[2]]
  trial <- if (n == 20000 && m == 200) small else bench_trial(n, m)
  sc <- run_pooled("sort_count", trial)
  note <- ""
  if (n == 20000 && m == 200) note <- if (identical(sc$result, direct$result)) "identical to direct" else "DIFFERS"
  add_row("pooled", "continuous", n, m, "sort_count", sc$seconds, choose(n, 2), ns_pair, note)
}

print(do.call(rbind, rows), row.names = FALSE)
# Other work on the machine inflates every figure; the load tells how much.
if (file.exists("/proc/loadavg")) cat("load average:", readLines("/proc/loadavg"), "\n")
