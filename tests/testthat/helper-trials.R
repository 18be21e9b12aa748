# Calls of the two registered routines, the random trials the tests draw (in
# record form, as the routines take them) and the one conversion of records to
# the data frame that the R functions take. Three generators, one per kind of
# trial a test needs; each keeps its own order of draws, since seeded tests
# depend on seeing the same trials:
#   random_trial()  small trials built subject by subject (the general case);
#   arm_trial()     given numbers of treated and control subjects, with the
#                   clusters of each arm drawn separately (the kernel's blocks);
#   wide_trial()    large trials built column-wise, no event after a
#                   subject's terminal time (the sort-and-count engine).

pooled <- function(trial, nsubj = 0L, K = 0L, strict = FALSE) {
  .Call("_Pelmora_win_core_fast_cpp", trial$subj, trial$cluster, trial$time,
        trial$status, nsubj, K, strict, PACKAGE = "Pelmora")
}

tc <- function(trial, nsubj = 0L, K = 0L, strict = FALSE) {
  .Call("_Pelmora_win_core_tc_fast_cpp", trial$subj, trial$cluster, trial$trt,
        trial$time, trial$status, nsubj, K, strict, PACKAGE = "Pelmora")
}

# Records as a list of columns; a single cluster label serves every record.
records <- function(subj, cluster, time, status, trt = NULL) {
  if (length(cluster) == 1) cluster <- rep_len(cluster, length(subj))
  trial <- list(subj = as.integer(subj), cluster = as.integer(cluster),
                time = as.numeric(time), status = as.integer(status))
  if (!is.null(trt)) trial$trt <- as.integer(trt)
  trial
}

# m times uniform on [0, horizon), rounded to `grid` when it is positive.
uniform_times <- function(m, grid = 0, horizon = 10) {
  x <- stats::runif(m, 0, horizon)
  if (grid > 0) round(x / grid) * grid else x
}

# A random trial: subjects numbered 1..n in a shuffled order, cluster labels
# with gaps, clusters randomised to two arms, and per subject a fatal record,
# a censoring record or neither, plus recurrent non-fatal events. `grid` > 0
# rounds times to that grid so ties abound. With `strict`, no record lies
# after its subject's terminal time.
random_trial <- function(n, K, n_clusters = max(2L, n %/% 3L), grid = 0,
                         strict = FALSE, p_fatal = 0.3, p_censor = 0.5) {
  labels <- sort(sample(1:(3L * n_clusters), n_clusters))
  cluster_arm <- sample(rep_len(0:1, n_clusters))
  subj_cluster <- sample(seq_len(n_clusters), n, replace = TRUE)
  # Both arms present whenever there are two subjects.
  if (n >= 2) subj_cluster[1:2] <- c(match(0L, cluster_arm), match(1L, cluster_arm))
  draw <- function(m) uniform_times(m, grid)
  out <- list()
  for (s in seq_len(n)) {
    end <- stats::runif(1)
    terminal <- Inf
    recs <- NULL
    if (K >= 1 && end < p_fatal) {
      terminal <- draw(1)
      recs <- rbind(recs, c(K, terminal))
    } else if (end < p_fatal + p_censor) {
      terminal <- draw(1)
      recs <- rbind(recs, c(0, terminal))
    }
    if (K >= 2) {
      n_events <- stats::rpois(1, 1.2)
      if (n_events > 0) {
        times <- draw(n_events)
        if (strict && is.finite(terminal)) times <- pmin(times, terminal)
        recs <- rbind(recs, cbind(sample(seq_len(K - 1), n_events, TRUE), times))
      }
    }
    if (is.null(recs)) recs <- rbind(c(0, draw(1)))
    out[[s]] <- cbind(s, recs)
  }
  recs <- do.call(rbind, out)
  recs <- recs[sample(nrow(recs)), , drop = FALSE]
  renumber <- sample(n)
  s <- recs[, 1]
  cl <- subj_cluster[s]
  records(subj = renumber[s], cluster = labels[cl], time = recs[, 3],
          status = recs[, 2], trt = cluster_arm[cl])
}

# A random trial with n1 treated and n0 control subjects, numbered in a
# shuffled order; each arm split into at most `max_clusters` clusters whose
# labels leave gaps. Per subject a fatal record, a censoring record or neither
# (+infinity terminal time), and recurrent non-fatal events at random levels,
# which fall after the terminal time unless `strict`. Times are uniform on
# [0, horizon), rounded to `grid` when it is positive.
arm_trial <- function(n1, n0, K, grid = 0, strict = FALSE, horizon = 10,
                      p_fatal = 0.3, p_censor = 0.45, events = 1.5, max_clusters = 25) {
  n <- n1 + n0
  draw <- function(m) uniform_times(m, grid, horizon)
  arm <- c(rep(1L, n1), rep(0L, n0))
  clusters1 <- sample.int(min(n1, max_clusters), 1)
  clusters0 <- sample.int(min(n0, max_clusters), 1)
  labels <- sample.int(3L * (clusters1 + clusters0), clusters1 + clusters0)
  within <- c(sample.int(clusters1, n1, TRUE), clusters1 + sample.int(clusters0, n0, TRUE))
  cluster <- labels[within]

  end <- stats::runif(n)
  fatal <- end < p_fatal
  censored <- !fatal & end < p_fatal + p_censor
  terminal <- ifelse(fatal | censored, draw(n), Inf)
  subj <- c(which(fatal), which(censored))
  status <- c(rep(K, sum(fatal)), rep(0L, sum(censored)))
  time <- terminal[subj]
  if (K >= 2) {
    count <- stats::rpois(n, events)
    s <- rep(seq_len(n), count)
    t <- draw(length(s))
    if (strict) t <- pmin(t, terminal[s])
    subj <- c(subj, s)
    status <- c(status, sample.int(K - 1L, length(s), TRUE))
    time <- c(time, t)
  }
  # A subject without records gets a censoring record.
  bare <- setdiff(seq_len(n), subj)
  subj <- c(subj, bare)
  status <- c(status, rep(0L, length(bare)))
  time <- c(time, draw(length(bare)))

  renumber <- sample.int(n)
  shuffle <- sample.int(length(subj))
  s <- subj[shuffle]
  records(subj = renumber[s], cluster = cluster[s], time = time[shuffle],
          status = status[shuffle], trt = arm[s])
}

# A larger trial, built column-wise: follow-up up to ten years on a grid of
# `grid` years (0 for continuous times), death, censoring or neither, and
# non-fatal events never after the terminal time.
wide_trial <- function(n, n_clusters, K = 3L, grid = 0) {
  on_grid <- function(x) if (grid > 0) pmax(grid, round(x / grid) * grid) else x
  cluster <- sample(rep_len(seq_len(n_clusters), n))
  arm <- rep_len(0:1, n_clusters)
  end <- stats::runif(n)
  terminal <- ifelse(end < 0.9, on_grid(stats::runif(n, 0, 10)), Inf)
  has_end <- is.finite(terminal)
  n_events <- pmax(stats::rpois(n, 1.2), !has_end)
  who <- rep(seq_len(n), n_events)
  limit <- ifelse(has_end[who], terminal[who], 10)
  times <- stats::runif(length(who)) * limit
  if (grid > 0) times <- pmin(limit, round(times / grid) * grid)
  subj <- c(which(has_end), who)
  records(subj = subj, cluster = cluster[subj], time = c(terminal[has_end], times),
          status = c(ifelse(end < 0.3, K, 0L)[has_end],
                     sample(seq_len(K - 1L), length(who), TRUE)),
          trt = arm[cluster[subj]])
}

# The records as the data frame the R functions take, under their default
# column names; further columns (a score, a stratum) as named arguments.
trial_frame <- function(trial, ...) {
  data.frame(subject = trial$subj, cluster = trial$cluster, arm = trial$trt,
             time = trial$time, status = trial$status, ...)
}

# Stratified trials, shared by the stratified win statistics, horizons and
# rank correlation.
stratified_frame <- function(trial, n_strata) {
  frame <- trial_frame(trial)
  # Strata of whole clusters, each holding clusters of both arms.
  clusters <- sort(unique(frame$cluster))
  arm <- tapply(frame$arm, frame$cluster, `[`, 1)[as.character(clusters)]
  stratum <- integer(length(clusters))
  for (a in 0:1) stratum[arm == a] <- rep_len(seq_len(n_strata), sum(arm == a))
  frame$stratum <- c("north", "south", "east", "west")[stratum[match(frame$cluster, clusters)]]
  frame
}

# A trial with at least `per_arm` clusters of each arm in each of its strata.
random_stratified <- function(n_strata, per_arm = 2) {
  repeat {
    trial <- random_trial(sample(60:120, 1), 3, n_clusters = 2 * per_arm * n_strata + sample(0:4, 1),
                          grid = 1)
    frame <- stratified_frame(trial, n_strata)
    counts <- table(frame$stratum[!duplicated(frame$cluster)], frame$arm[!duplicated(frame$cluster)])
    if (nrow(counts) == n_strata && all(counts >= per_arm)) return(frame)
  }
}
