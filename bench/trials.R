# Realistic trials for the benchmarks, in record form: clusters of 50
# subjects randomised to two arms, uniform censoring over three years of
# follow-up, about 20% deaths before censoring, and K - 1 non-fatal levels
# each reached by 30-40% of subjects, with recurrent events. Times in days,
# either continuous or on the daily grid (many ties).
bench_trial <- function(n, K, times = c("continuous", "daily"), cluster_size = 50L) {
  times <- match.arg(times)
  follow_up <- 3 * 365
  n_clusters <- ceiling(n / cluster_size)
  cluster <- rep_len(rep(seq_len(n_clusters), each = cluster_size), n)
  arm <- sample(rep_len(0:1, n_clusters))[cluster]
  on_time_grid <- if (times == "daily") ceiling else identity

  censor <- stats::runif(n, 0, follow_up)
  dies <- stats::runif(n) < ifelse(arm == 1L, 0.18, 0.22)
  terminal <- on_time_grid(ifelse(dies, stats::runif(n) * censor, censor))
  subj <- seq_len(n)
  status <- ifelse(dies, K, 0L)
  time <- terminal

  # Level k is reached by 30-40% of subjects (the lower levels more often),
  # each of them with one or more events before the end of follow-up.
  for (k in seq_len(K - 1L)) {
    reach <- 0.40 - 0.10 * (k - 1) / max(1, K - 2) - 0.03 * arm
    who <- which(stats::runif(n) < reach)
    count <- 1L + stats::rpois(length(who), 0.6)
    s <- rep(who, count)
    subj <- c(subj, s)
    status <- c(status, rep(k, length(s)))
    time <- c(time, pmax(on_time_grid(stats::runif(length(s)) * terminal[s]), 0))
  }
  list(subj = as.integer(subj), cluster = as.integer(cluster[subj]),
       trt = as.integer(arm[subj]), time = as.numeric(time), status = as.integer(status))
}
