# Cluster re-randomisation test. One call of the pooled routine gives, for
# every pair of clusters (a, b), the net score Umat[a, b] and the number of
# undecided pairs Tmat[a, b] among its N_a * N_b subject pairs, so the wins
# and losses of any assignment of the arms follow without comparing a pair
# again:
#   wins of a over b   = (N_a N_b - Tmat[a, b] + Umat[a, b]) / 2
#   losses of a to b   = (N_a N_b - Tmat[a, b] - Umat[a, b]) / 2

win_permutation_test <- function(data, subject = "subject", cluster = "cluster", arm = "arm",
                                 time = "time", status = "status", fatal = NULL,
                                 strict = FALSE, treated = NULL,
                                 statistic = c("net_benefit", "win_ratio", "score"),
                                 n_perm = 9999, seed = NULL, open_follow_up = FALSE,
                                 horizon = NULL, score = NULL, margin = 0,
                                 higher_better = TRUE, threads = default_threads()) {
  statistic <- match.arg(statistic)
  if (!is.numeric(n_perm) || length(n_perm) != 1 || is.na(n_perm) || n_perm < 1)
    stop("`n_perm` must be one number, 1 or more.", call. = FALSE)
  n_perm <- floor(n_perm)
  rec <- read_records(data, subject, cluster, time, status, fatal, arm = arm,
                      treated = treated, with_arm = TRUE, open_follow_up = open_follow_up,
                      horizon = horizon)
  rec <- read_score(rec, data, score, margin, higher_better)
  out <- call_library(rec, strict, treatment = FALSE, threads = threads)
  cluster_arm <- cluster_arms(rec)

  N <- as.double(out$N_clust)
  pairs <- outer(N, N)
  win_mat <- (pairs - out$Tmat + out$Umat) / 2
  loss_mat <- (pairs - out$Tmat - out$Umat) / 2
  compute <- function(z) {
    # z: one column of 0/1 per assignment, 1 for a treated cluster.
    W <- colSums(z * (win_mat %*% (1 - z)))
    L <- colSums(z * (loss_mat %*% (1 - z)))
    n1 <- colSums(z * N)
    n0 <- sum(N) - n1
    list(W = W, L = L, value = switch(statistic,
      net_benefit = (W - L) / (n1 * n0),
      win_ratio = W / L,
      score = colSums(z * out$S)))
  }

  m <- length(N)
  m1 <- sum(cluster_arm)
  observed <- compute(matrix(cluster_arm, ncol = 1))
  n_assign <- choose(m, m1)
  exact <- n_assign <= n_perm
  if (exact) {
    treated_sets <- utils::combn(m, m1)
  } else {
    if (!is.null(seed)) {
      restore <- keep_random_state()
      on.exit(restore())
      set.seed(seed)
    }
    treated_sets <- vapply(seq_len(n_perm), function(i) sample.int(m, m1), integer(m1))
    treated_sets <- matrix(treated_sets, nrow = m1)
  }
  z <- matrix(0, m, ncol(treated_sets))
  z[cbind(as.vector(treated_sets), rep(seq_len(ncol(treated_sets)), each = m1))] <- 1
  distribution <- compute(z)$value

  # Two-sided: as far from no effect as observed or farther, distance being
  # |x| for the net benefit and the score, |log x| for the win ratio.
  distance <- if (statistic == "win_ratio") function(x) abs(log(x)) else abs
  d_obs <- distance(observed$value)
  d_all <- distance(distribution)
  tolerance <- 1e-9 * max(1, abs(d_obs))
  as_extreme <- sum(is.na(d_all) | d_all >= d_obs - tolerance)
  p_value <- if (is.na(d_obs)) NA_real_ else if (exact) as_extreme / ncol(z) else
    (1 + as_extreme) / (n_perm + 1)

  structure(list(statistic = statistic, observed = observed$value, p_value = p_value,
                 distribution = distribution,
                 method = if (exact) "exact" else "Monte Carlo",
                 n_assignments = n_assign, n_perm = ncol(z), seed = seed,
                 W = observed$W, L = observed$L, m1 = m1, m0 = m - m1,
                 clusters = data.frame(cluster = rec$cluster_ids, size = out$N_clust,
                                       treated = cluster_arm, stringsAsFactors = FALSE),
                 arm_labels = rec$arm_labels),
            class = "pelmora_permutation")
}

# The arm of each cluster (by dense code), with the library's own checks and
# messages, in its order: within subject, within cluster, both arms present.
cluster_arms <- function(rec) {
  fail <- function(msg) stop(paste0(msg, locate_failure(msg, rec)), call. = FALSE)
  if (any(rec$trt != rec$trt[match(rec$subj, rec$subj)]))
    fail("Treatment varies within subject (invalid).")
  m <- max(rec$cluster)
  arm <- integer(m)
  arm[rec$cluster] <- rec$trt
  if (any(rec$trt != arm[rec$cluster]))
    fail("Treatment not constant within cluster (invalid CRT).")
  if (all(arm == 1L) || all(arm == 0L))
    fail("Need at least one treated and one control subject.")
  arm
}

# Sets aside the random-number state and returns the function that puts it
# back, so that a seeded test leaves the caller's stream as it was.
keep_random_state <- function() {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  function() {
    if (had) assign(".Random.seed", old, envir = env)
    else if (exists(".Random.seed", envir = env, inherits = FALSE))
      rm(".Random.seed", envir = env)
  }
}

statistic_labels <- c(net_benefit = "net benefit", win_ratio = "win ratio",
                      score = "score (wins minus losses of the treated arm)")

print.pelmora_permutation <- function(x, digits = 4, ...) {
  cat("Cluster re-randomisation test\n")
  how <- if (x$method == "exact") {
    sprintf("exact: all %.0f assignments of %d treated among %d clusters", x$n_perm, x$m1,
            x$m1 + x$m0)
  } else {
    sprintf("Monte Carlo: %.0f random assignments of %d treated among %d clusters%s",
            x$n_perm, x$m1, x$m1 + x$m0,
            if (is.null(x$seed)) "" else paste0(" (seed ", x$seed, ")"))
  }
  cat(how, "\n", sep = "")
  cat(sprintf("Statistic: %s; observed %s\n", statistic_labels[[x$statistic]],
              format(x$observed, digits = digits)))
  cat(sprintf("Two-sided p-value: %s\n", format(x$p_value, digits = digits)))
  invisible(x)
}
