# Benchmarks of the pair engines of both routines, run from the package root:
#
#     Rscript bench/run.R [--quick] [--max-n=N] [--budget=SECONDS] [--reps=R]
#
# Compiles the test harness (tests/harness/harness.cpp, which includes the
# package's sources) to reach each engine, generates realistic trials in the
# run (bench/trials.R), times every engine on the same data with the direct
# loop as the baseline, and writes bench/results/engines.csv, the log-log plot
# bench/results/engines.png and the summary bench/results/summary.md.
#
# Times are processor time (user + system) of each call, the median over
# repeated runs. Shared machines are noisy all the same: read the ratios to
# the direct loop, measured side by side in one run, rather than the absolute
# times.

# The engines, by their names in the harness. The direct loop comes first: it
# is the baseline of every ratio.
engines <- c("direct", "kernel_portable", "kernel_avx2", "sort_count")

option <- function(name, default) {
  args <- commandArgs(trailingOnly = TRUE)
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) as.numeric(sub(".*=", "", hit[length(hit)])) else default
}
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
max_n <- option("max-n", if (quick) 20000 else 1e6)
budget <- option("budget", if (quick) 1 else 5)  # seconds, for one run of one engine
reps <- option("reps", if (quick) 3 else 5)
direct_max_n <- option("direct-max-n", if (quick) 5000 else 10000)
max_matrix_bytes <- 1e9  # the pooled routine's two cluster-by-cluster matrices

sizes <- c(2000, 5000, 10000, 20000, 50000, 1e5, 2e5, 5e5, 1e6)
sizes <- sizes[sizes <= max_n]
Ks <- c(1L, 3L, 5L)
time_kinds <- c("continuous", "daily")
routines <- c("pooled", "tc")

stopifnot(file.exists("DESCRIPTION"), dir.exists("bench"))
source("bench/trials.R")
out_dir <- file.path("bench", "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

machine <- local({
  model <- tryCatch(grep("^Model name", system("lscpu", intern = TRUE), value = TRUE),
                    error = function(e) character())
  if (length(model)) trimws(sub("^Model name:", "", model[1])) else Sys.info()[["machine"]]
})
cat("Machine:", machine, "\n")
cat(R.version.string, "\n")
cat(sprintf("Sizes up to %g, budget %g s a run, %g runs each, direct loop up to n = %g\n\n",
            max_n, budget, reps, direct_max_n))

cat("Compiling the harness...\n")
harness <- new.env()
local({
  old <- Sys.getenv("PKG_CPPFLAGS")
  on.exit(Sys.setenv(PKG_CPPFLAGS = old))
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(normalizePath("src"))))
  Rcpp::sourceCpp("tests/harness/harness.cpp", env = harness, rebuild = TRUE,
                  cacheDir = file.path(tempdir(), "pelmora-bench"), showOutput = FALSE)
})

run_engine <- function(engine, routine, trial) {
  if (routine == "pooled") {
    harness$harness_pooled(engine, trial$subj, trial$cluster, trial$time, trial$status,
                           0L, 0L, FALSE)
  } else {
    harness$harness_tc(engine, trial$subj, trial$cluster, trial$trt, trial$time,
                       trial$status, 0L, 0L, FALSE)
  }
}

# Engines this build and processor run (the AVX2 kernel needs AVX2; an
# engine name the harness does not know is reported and left out).
engines <- Filter(function(e) {
  ok <- tryCatch({
    run_engine(e, "tc", bench_trial(100, 3))
    TRUE
  }, error = function(err) {
    cat("Leaving out engine", e, ":", conditionMessage(err), "\n")
    FALSE
  })
  ok
}, engines)
stopifnot(engines[1] == "direct")

# Seconds of processor time (user + system) that one call takes: on a shared
# machine this counts the call's own work, not the time it waited for a core.
# Calls shorter than the clock resolves well are repeated and the total
# divided.
cpu_seconds <- function(expr_fn) {
  t <- system.time(expr_fn(), gcFirst = FALSE)
  t[["user.self"]] + t[["sys.self"]]
}
time_call <- function(call) {
  once <- cpu_seconds(call)
  if (once >= 0.05) return(once)
  inner <- ceiling(0.2 / max(once, 0.001))
  cpu_seconds(function() for (i in seq_len(inner)) call()) / inner
}

pair_count <- function(routine, trial) {
  n <- as.numeric(length(unique(trial$subj)))
  if (routine == "pooled") return(n * (n - 1) / 2)
  treated <- as.numeric(length(unique(trial$subj[trial$trt == 1L])))
  treated * (n - treated)
}

# The floor of sorting and counting on a trial: its ranking sort of every
# time, then per level one sort and one Fenwick sweep of the subjects, timed
# alone in the harness (median of three).
floor_seconds <- function(trial) {
  stats::median(vapply(1:3, function(i) {
    harness$harness_sort_count_floor(trial$subj, trial$cluster, trial$time, trial$status,
                                     0L, 0L)
  }, 0))
}

rows <- list()
set.seed(20261216)
for (K in Ks) for (times in time_kinds) {
  # Seconds a pair, per engine and routine, at the largest size measured so
  # far; projects the next size's run time.
  last_rate <- list()
  for (n in sizes) {
    trial <- bench_trial(n, K, times)
    floor_s <- floor_seconds(trial)
    for (routine in routines) {
      pairs <- pair_count(routine, trial)
      nclust <- max(trial$cluster)
      if (routine == "pooled" && 16 * nclust^2 > max_matrix_bytes) next
      reference <- NULL
      for (engine in engines) {
        key <- paste(routine, engine)
        projected <- if (is.null(last_rate[[key]])) 0 else last_rate[[key]] * pairs
        if (projected > budget || (engine == "direct" && n > direct_max_n)) next
        runs <- if (projected > 1) min(reps, 3) else reps
        result <- NULL
        seconds <- numeric(runs)
        for (r in seq_len(runs)) {
          seconds[r] <- time_call(function() result <<- run_engine(engine, routine, trial))
        }
        if (engine == "direct") {
          reference <- result
        } else if (!is.null(reference) && !identical(result, reference)) {
          stop(sprintf("engine %s disagrees with the direct loop (%s, K = %d, %s, n = %d)",
                       engine, routine, K, times, n))
        }
        median_s <- stats::median(seconds)
        last_rate[[key]] <- max(median_s, 1e-4) / pairs
        rows[[length(rows) + 1]] <- data.frame(
          routine = routine, K = K, times = times, n = n, records = length(trial$subj),
          pairs = pairs, engine = engine, runs = runs, median_s = median_s,
          ns_per_pair = 1e9 * median_s / pairs, floor_s = floor_s)
        cat(sprintf("%-6s K=%d %-10s n=%7d %-16s %9.4f s %8.3f ns/pair %7.1f x floor\n",
                    routine, K, times, n, engine, median_s, 1e9 * median_s / pairs,
                    median_s / floor_s))
      }
    }
  }
}
results <- do.call(rbind, rows)

# Ratio of the direct loop's time per pair to each engine's, at the same
# routine, K, times and size. Where the direct loop did not run, its time per
# pair at the largest size it ran stands in (it is flat in n), and the ratio
# is marked projected.
results$ratio <- NA_real_
results$direct_basis <- NA_character_
for (i in seq_len(nrow(results))) {
  x <- results[i, ]
  same <- results$routine == x$routine & results$K == x$K & results$times == x$times &
    results$engine == "direct"
  here <- same & results$n == x$n
  if (any(here)) {
    results$ratio[i] <- results$ns_per_pair[here] / x$ns_per_pair
    results$direct_basis[i] <- "measured"
  } else if (any(same)) {
    largest <- which(same)[which.max(results$n[same])]
    results$ratio[i] <- results$ns_per_pair[largest] / x$ns_per_pair
    results$direct_basis[i] <- "projected"
  }
}

csv <- file.path(out_dir, "engines.csv")
utils::write.csv(results, csv, row.names = FALSE)

# The table: time per pair and ratio to the direct loop, one column per
# engine, one row per routine, K, times and size.
wide <- unique(results[c("routine", "K", "times", "n")])
for (engine in engines) {
  x <- results[results$engine == engine, ]
  at <- match(paste(wide$routine, wide$K, wide$times, wide$n),
              paste(x$routine, x$K, x$times, x$n))
  wide[[paste0(engine, "_ns")]] <- round(x$ns_per_pair[at], 3)
  wide[[paste0(engine, "_floor")]] <- round(x$median_s[at] / x$floor_s[at], 1)
  if (engine != "direct") {
    mark <- ifelse(x$direct_basis[at] == "projected", "*", "")
    wide[[paste0(engine, "_ratio")]] <- ifelse(is.na(at), NA,
                                               paste0(format(round(x$ratio[at], 1)), mark))
  }
}
cat("\nTime per pair (ns), time as a multiple of the sort-and-count floor, and speed-up",
    "over the direct loop (* projected baseline)\n\n")
print(wide, row.names = FALSE)

# The same table for K = 3 as Markdown, for bench/README.md.
md <- wide[wide$K == 3L, ]
md_lines <- c(
  paste("Machine:", machine, "- one core, ns per pair (median of the runs),",
        "speed-up over the direct loop in the same run (* projected from smaller n)."),
  "",
  paste0("| routine | times | n | ", paste(setdiff(names(md), c("routine", "K", "times", "n")),
                                        collapse = " | "), " |"),
  paste0("|", paste(rep("---", ncol(md) - 1), collapse = "|"), "|"))
for (i in seq_len(nrow(md))) {
  cells <- vapply(md[i, setdiff(names(md), "K")], function(v) {
    v <- v[[1]]
    if (is.na(v)) "" else format(v, big.mark = ",", scientific = FALSE)
  }, "")
  md_lines <- c(md_lines, paste0("| ", paste(cells, collapse = " | "), " |"))
}
writeLines(md_lines, file.path(out_dir, "summary.md"))

# Log-log plot of time against n: one panel per routine and K, one colour per
# engine, solid for continuous times and dashed for the daily grid; the
# direct loop's projection dotted.
png_file <- file.path(out_dir, "engines.png")
grDevices::png(png_file, width = 1500, height = 900, res = 110)
graphics::par(mfrow = c(length(routines), length(Ks)), mar = c(4, 4, 2.5, 1))
colours <- stats::setNames(grDevices::hcl.colors(max(3, length(engines)), "Dark 3")[seq_along(engines)],
                           engines)
for (routine in routines) for (K in Ks) {
  x <- results[results$routine == routine & results$K == K, ]
  if (!nrow(x)) next
  ylim <- range(x$median_s[x$median_s > 0], 1e-4)
  graphics::plot(NA, xlim = range(sizes), ylim = ylim, log = "xy",
                 xlab = "subjects (n)", ylab = "seconds",
                 main = sprintf("%s routine, K = %d", if (routine == "tc") "treatment" else "pooled", K))
  for (engine in engines) for (times in time_kinds) {
    y <- x[x$engine == engine & x$times == times, ]
    y <- y[order(y$n), ]
    if (!nrow(y)) next
    graphics::lines(y$n, pmax(y$median_s, 1e-4), col = colours[[engine]],
                    lty = if (times == "continuous") 1 else 2, type = "b", pch = 19, cex = 0.6)
    if (engine == "direct") {
      last <- y[nrow(y), ]
      further <- sizes[sizes >= last$n]
      graphics::lines(further, last$median_s * (further / last$n)^2,
                      col = colours[[engine]], lty = 3)
    }
  }
  graphics::legend("topleft", c(engines, "continuous", "daily grid"), bty = "n", cex = 0.8,
                   col = c(colours, "grey30", "grey30"),
                   lty = c(rep(1, length(engines)), 1, 2))
}
invisible(grDevices::dev.off())
cat("\nWrote", csv, ",", png_file, "and", file.path(out_dir, "summary.md"), "\n")

# At scale: the sort-and-count engine at a million subjects (200,000 in the
# quick run), K = 3, continuous times, clusters of 50: its processor time
# against the floor and against the direct loop (projected from the direct
# loop's time per pair above); the speed-up of threads, in wall time (the
# processor time of a call counts every thread's work, so it cannot show a
# speed-up; read it on a quiet machine); the pooled routine against the
# treatment routine on one trial in 1,000 clusters; and the kernel's thread
# speed-up at 20,000 subjects, where the harness takes a number of threads
# for the kernel.
scale_n <- option("scale-n", if (quick) 2e5 else 1e6)
threads <- option("threads", 2)
# Microsecond clock: system.time() counts whole milliseconds, a few percent
# of a kernel call at 20,000 subjects.
wall_seconds <- function(call) {
  start <- Sys.time()
  call()
  as.numeric(difftime(Sys.time(), start, units = "secs"))
}
median_time <- function(timer, call, runs = 3) {
  stats::median(vapply(seq_len(runs), function(i) timer(call), 0))
}
# Wall time is what shows threads, and on a shared machine it also counts the
# time spent waiting for a core: the fastest of several runs comes nearest to
# the call's own time.
fastest_wall <- function(call, runs = 5) {
  min(vapply(seq_len(runs), function(i) wall_seconds(call), 0))
}
sort_count_tc <- function(trial, th) {
  harness$harness_sort_count_tc(trial$subj, trial$cluster, trial$trt, trial$time, trial$status,
                                0L, 0L, FALSE, as.integer(th), numeric(), 0)
}
sort_count_pooled <- function(trial, th) {
  harness$harness_sort_count_pooled(trial$subj, trial$cluster, trial$time, trial$status,
                                    0L, 0L, FALSE, as.integer(th), numeric(), 0)
}
direct_ns <- local({
  x <- results[results$routine == "tc" & results$K == 3L & results$times == "continuous" &
                 results$engine == "direct", ]
  x$ns_per_pair[which.max(x$n)]
})

cat(sprintf("\nAt scale: n = %g, K = 3, continuous times, %g threads against one\n", scale_n,
            threads))
big <- bench_trial(scale_n, 3L, "continuous")
floor_big <- floor_seconds(big)
tc_cpu <- median_time(cpu_seconds, function() run_engine("sort_count", "tc", big))
tc_wall_1 <- fastest_wall(function() sort_count_tc(big, 1))
tc_wall_n <- fastest_wall(function() sort_count_tc(big, threads))
if (!identical(sort_count_tc(big, threads), sort_count_tc(big, 1)))
  stop("sort-and-count on several threads disagrees with one thread (treatment routine)")

clustered <- bench_trial(scale_n, 3L, "continuous", cluster_size = 1000L)
same_tc_cpu <- median_time(cpu_seconds, function() run_engine("sort_count", "tc", clustered))
pooled_cpu <- median_time(cpu_seconds, function() run_engine("sort_count", "pooled", clustered))
pooled_wall_1 <- fastest_wall(function() sort_count_pooled(clustered, 1))
pooled_wall_n <- fastest_wall(function() sort_count_pooled(clustered, threads))
if (!identical(sort_count_pooled(clustered, threads), sort_count_pooled(clustered, 1)))
  stop("sort-and-count on several threads disagrees with one thread (pooled routine)")

scale <- data.frame(
  measure = c(
    "floor (ranking sort, per level one sort and one Fenwick sweep), s",
    "sort-and-count, treatment routine, s",
    "  as a multiple of the floor",
    "  speed-up over the direct loop (projected)",
    sprintf("  wall time (fastest of 5), 1 thread / %g threads, s", threads),
    "  thread speed-up (wall time)",
    "1,000 clusters: treatment routine, s",
    "1,000 clusters: pooled routine, s",
    "  pooled over treatment",
    sprintf("  pooled wall time (fastest of 5), 1 thread / %g threads, s", threads),
    "  pooled thread speed-up (wall time)"),
  value = c(
    sprintf("%.3f", floor_big), sprintf("%.3f", tc_cpu), sprintf("%.2f", tc_cpu / floor_big),
    sprintf("%.0f", direct_ns * pair_count("tc", big) / 1e9 / tc_cpu),
    sprintf("%.3f / %.3f", tc_wall_1, tc_wall_n), sprintf("%.2f", tc_wall_1 / tc_wall_n),
    sprintf("%.3f", same_tc_cpu), sprintf("%.3f", pooled_cpu),
    sprintf("%.2f", pooled_cpu / same_tc_cpu),
    sprintf("%.3f / %.3f", pooled_wall_1, pooled_wall_n),
    sprintf("%.2f", pooled_wall_1 / pooled_wall_n)))

# The kernel's threads, where the harness reaches them (the internal routine
# with a number of threads).
if (!is.null(harness$harness_tc_tallies)) {
  small <- bench_trial(20000, 3L, "continuous")
  kernel_on <- function(th) {
    harness$harness_tc_tallies("kernel", small$subj, small$cluster, small$trt, small$time,
                               small$status, 0L, 0L, FALSE, NULL, 0, as.integer(th))
  }
  k1 <- fastest_wall(function() kernel_on(1), runs = 15)
  kn <- fastest_wall(function() kernel_on(threads), runs = 15)
  # The pair loop alone, on a table built once (the intake is on one thread).
  loop_on <- function(th) {
    harness$harness_kernel_tc_seconds(small$subj, small$cluster, small$trt, small$time,
                                      small$status, as.integer(th), 15L)
  }
  l1 <- loop_on(1)
  ln <- loop_on(threads)
  scale <- rbind(scale, data.frame(
    measure = c(sprintf("kernel, n = 20,000: wall time (fastest of 15), 1 / %g threads, s",
                        threads),
                "  kernel thread speed-up (wall time)",
                sprintf("  its pair loop alone, 1 / %g threads, s", threads),
                "  pair loop thread speed-up (wall time)"),
    value = c(sprintf("%.3f / %.3f", k1, kn), sprintf("%.2f", k1 / kn),
              sprintf("%.4f / %.4f", l1, ln), sprintf("%.2f", l1 / ln))))
} else {
  cat("(the harness runs the kernel on one thread only: no kernel speed-up measured)\n")
}
# The re-randomisation test: 9,999 draws with 1,000 clusters of 10 subjects,
# each statistic on one thread, through the installed package (the pooled
# call it makes once is timed on its own beside it).
local({
  source("tools/setup.R", local = TRUE)
  install_missing(c("progressr"))
  install_pelmora(".")
  suppressPackageStartupMessages(library(Pelmora))
  set.seed(1)
  t <- bench_trial(1e4, 3L, cluster_size = 10L)
  frame <- data.frame(subject = t$subj, cluster = t$cluster, arm = t$trt, time = t$time,
                      status = t$status)
  pooled <- median_time(cpu_seconds, function() cluster_tallies(frame))
  timings <- vapply(c("net_benefit", "win_ratio", "win_odds"), function(statistic) {
    median_time(cpu_seconds, function()
      win_permutation_test(frame, statistic = statistic, n_perm = 9999, seed = 1, threads = 1))
  }, 0)
  scale <<- rbind(scale, data.frame(
    measure = c("re-randomisation, 10^4 subjects in 1,000 clusters: pooled call, s",
                sprintf("  9,999 draws, %s (whole call, 1 thread), s", names(timings))),
    value = sprintf("%.3f", c(pooled, timings))))
})
cat(sprintf("%-66s %s\n", scale$measure, scale$value), sep = "")
cat("load average:", if (file.exists("/proc/loadavg")) readLines("/proc/loadavg") else "?", "\n")
writeLines(c("", sprintf("At n = %s, K = 3, continuous times (processor time unless marked wall):",
                         format(scale_n, big.mark = ",", scientific = FALSE)), "",
             "| measure | value |", "|---|---|",
             paste0("| ", trimws(scale$measure), " | ", scale$value, " |")),
           con <- file(file.path(out_dir, "summary.md"), "a"))
close(con)
