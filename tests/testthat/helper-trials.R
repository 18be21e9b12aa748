# Calls of the two registered routines, and small random trials in record form.

pooled <- function(trial, nsubj = 0L, K = 0L, strict = FALSE) {
  .Call("_Pelmora_win_core_fast_cpp", trial$subj, trial$cluster, trial$time,
        trial$status, nsubj, K, strict)
}

tc <- function(trial, nsubj = 0L, K = 0L, strict = FALSE) {
  .Call("_Pelmora_win_core_tc_fast_cpp", trial$subj, trial$cluster, trial$trt,
        trial$time, trial$status, nsubj, K, strict)
}

# Records as a list of columns; a single cluster label serves every record.
records <- function(subj, cluster, time, status, trt = NULL) {
  if (length(cluster) == 1) cluster <- rep_len(cluster, length(subj))
  trial <- list(subj = as.integer(subj), cluster = as.integer(cluster),
                time = as.numeric(time), status = as.integer(status))
  if (!is.null(trt)) trial$trt <- as.integer(trt)
  trial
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
  draw <- function(m) {
    x <- stats::runif(m, 0, 10)
    if (grid > 0) round(x / grid) * grid else x
  }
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
