# The rank intracluster correlation: the one-way ANOVA intracluster
# correlation of each subject's mid-rank placement among the subjects of its
# own arm in other clusters, with a cluster jackknife standard error. It is
# the correlation that drives the design effect of clustered win statistics
# (see win_sample_size()). With `strata`, a stratified design's correlation:
# the placements are formed within the subject's own stratum, the pairs the
# stratified analysis compares, and the clusters are nested in the arms of
# each stratum, so that a difference between strata is no part of it.

rank_icc <- function(data, subject = "subject", cluster = "cluster", arm = "arm",
                     time = "time", status = "status", fatal = NULL, strict = FALSE,
                     treated = NULL, conf_level = 0.95, strata = NULL) {
  check_level(conf_level)
  rec <- read_records(data, subject, cluster, time, status, fatal, arm = arm,
                      treated = treated, strata = strata)
  if (is.null(arm)) rec$trt <- integer(length(rec$subj))
  # The library's own checks (and settling of the fatal level) on the whole
  # data, once; its result gives every subject's cluster and arm.
  out <- call_library(rec, strict, treatment = FALSE)
  K <- out$K
  n <- length(out$subj_cluster)
  subj_arm <- integer(n)
  subj_arm[rec$subj] <- rec$trt
  m <- length(out$N_clust)
  # The group a subject is placed in and its cluster's means are centred on:
  # its arm, or its arm within its stratum. Without strata every group is an
  # arm, and the codes are the arms' own.
  subj_group <- if (is.null(strata)) subj_arm else
    (rec$cluster_stratum[out$subj_cluster] - 1L) * 2L + subj_arm

  u <- rep(NA_real_, n)
  ties <- 0
  pairs <- 0
  for (a in unique(subj_group)) {
    keep <- subj_group[rec$subj] == a
    who <- which(subj_group == a)
    if (length(who) < 2) next
    sub <- recode_subjects(rec, keep, who)
    place <- placements_excluding_cluster(sub, K, strict, out$subj_cluster[who])
    u[who] <- place$u
    ties <- ties + place$ties
    pairs <- pairs + place$pairs
  }
  group_of_cluster <- integer(m)
  group_of_cluster[out$subj_cluster] <- subj_group
  used <- out$N_clust > 0
  if (!is.null(strata)) {
    # A lone cluster of an arm in its stratum leaves its subjects nobody to
    # be placed against: the cluster would sit in the jackknife without a
    # placement.
    lone <- which(tabulate(group_of_cluster[used] + 1L) == 1L) - 1L
    if (length(lone))
      stop(sprintf(paste("rank_icc() needs at least two clusters of each arm in each stratum;",
                         "stratum %s has one%s."),
                   short_ids(ids_at(rec$strata_ids, lone[1] %/% 2L + 1L)),
                   if (is.null(arm)) "" else
                     paste(" cluster of arm", short_ids(rec$arm_labels[lone[1] %% 2L + 1L]))),
           call. = FALSE)
  }
  # With one subject in every cluster there is no variation within clusters
  # to set the variation between them against: no correlation to estimate.
  if (all(out$N_clust[used] < 2))
    stop(paste("rank_icc() needs clusters of two or more subjects: every cluster has one",
               "subject, so there is no within-cluster variation to compare the clusters",
               "with (an individually randomised trial has no intracluster correlation)."),
         call. = FALSE)
  est <- anova_icc(u, out$subj_cluster, m, group_of_cluster)
  if (sum(used) - length(unique(subj_group)) < 2)
    stop(paste("rank_icc() needs at least two clusters in an arm beyond the first of each",
               if (is.null(strata)) "arm." else "arm in each stratum."), call. = FALSE)
  # The jackknife is the wait: one ANOVA per cluster, one progress step each.
  progress <- progressr::progressor(steps = sum(used))
  jack <- vapply(which(used), function(c) {
    keep <- out$subj_cluster != c
    progress()
    anova_icc(u[keep], out$subj_cluster[keep], m, group_of_cluster)$icc
  }, numeric(1))
  k <- length(jack)
  se <- sqrt((k - 1) / k * sum((jack - mean(jack))^2))
  q <- stats::qnorm(1 - (1 - conf_level) / 2)
  size <- out$N_clust[used]
  result <- list(icc = est$icc, se = se, lower = est$icc - q * se, upper = est$icc + q * se,
                 conf_level = conf_level, p_tie = ties / pairs,
                 var_placement = est$var_total, n = n, clusters = sum(used),
                 mean_size = mean(size), size_cv = if (length(size) > 1)
                   stats::sd(size) / mean(size) else 0,
                 arms = length(unique(subj_arm)), placements = u,
                 notes = c(out$notes, unplaced_note(u, rec$subject_ids, !is.null(strata))))
  # Only a stratified estimate says so: an unstratified result is unchanged.
  if (!is.null(strata)) result$strata <- length(rec$strata_ids)
  structure(result, class = "pelmora_rank_icc")
}

# Subjects with no placement (no subject of their arm, within their stratum,
# in another cluster) have no value to enter the ANOVA: left out of the
# estimate, and said so.
unplaced_note <- function(u, subject_ids, stratified) {
  left <- which(is.na(u))
  if (!length(left)) return(character())
  sprintf(paste0("%s no placement (no subject of %s arm%s in another cluster) and %s left ",
                 "out of the estimate (subject%s %s)"),
          count_of(length(left), "subject has", "subjects have"),
          if (length(left) == 1) "its" else "their",
          if (stratified) " and stratum" else "", if (length(left) == 1) "is" else "are",
          if (length(left) == 1) "" else "s", first_ids(ids_at(subject_ids, left)))
}

# Records of a subset of subjects, recoded 1..length(who) in the order of who.
recode_subjects <- function(rec, keep, who) {
  code <- integer(max(rec$subj))
  code[who] <- seq_along(who)
  list(subj = code[rec$subj[keep]], time = rec$time[keep], status = rec$status[keep])
}

# Placements of subjects against every other subject of the set that lies in
# another cluster: u = (wins + ties / 2) / (number of such subjects). Each
# subject is compared with a copy of the whole set through the treatment
# routine (one call), and then with a copy of its own cluster (one call per
# cluster) to take those pairs out again; a subject and its own copy tie in
# both calls, so that pair cancels.
placements_excluding_cluster <- function(rec, K, strict, subj_cluster) {
  n <- length(subj_cluster)
  all <- self_tallies(rec, n, K, strict)
  wins <- all$wins
  losses <- all$losses
  by_cluster <- split(seq_len(n), subj_cluster)
  rec_cluster <- subj_cluster[rec$subj]
  rec_by_cluster <- split(seq_along(rec$subj), factor(rec_cluster, levels = names(by_cluster)))
  for (g in names(by_cluster)) {
    who <- by_cluster[[g]]
    if (length(who) < 2) next
    r <- rec_by_cluster[[g]]
    code <- integer(n)
    code[who] <- seq_along(who)
    own <- self_tallies(list(subj = code[rec$subj[r]], time = rec$time[r],
                             status = rec$status[r]), length(who), K, strict)
    wins[who] <- wins[who] - own$wins
    losses[who] <- losses[who] - own$losses
  }
  size <- tabulate(subj_cluster)[subj_cluster]
  others <- n - size
  decided <- wins + losses
  u <- ifelse(others > 0, (wins + (others - decided) / 2) / others, NA_real_)
  list(u = u, ties = sum(others - decided), pairs = sum(as.double(others)))
}

# Wins and losses of each of n subjects against the n subjects of the same
# records (itself included, always a tie).
self_tallies <- function(rec, n, K, strict) {
  r <- length(rec$subj)
  out <- .Call(C_tc_tallies, c(rec$subj, rec$subj + n), rep(1:2, each = r),
               rep(1:0, each = r), c(rec$time, rec$time), c(rec$status, rec$status),
               as.integer(2 * n), as.integer(K), isTRUE(strict), NULL, 0, 1L)
  list(wins = out$t_win[seq_len(n)], losses = out$t_loss[seq_len(n)])
}

# Placements within one set of n subjects, own cluster included (for the
# large reference populations, where one cluster is a negligible share).
self_placements <- function(rec, n, K) {
  t <- self_tallies(rec, n, K, FALSE)
  (t$wins + (n - 1 - t$wins - t$losses) / 2) / (n - 1)
}

# One-way ANOVA intracluster correlation of x with clusters nested in arms
# (arm means removed, k - arms degrees of freedom between clusters); an
# "arm" here is any group of clusters with a mean of its own, such as an arm
# within a stratum:
#   (MSB - MSW) / (MSB + (n0 - 1) MSW),
#   n0 = (N - sum over arms of sum_c N_c^2 / N_arm) / (k - arms).
anova_icc <- function(x, cluster, m, arm_of_cluster = integer(m)) {
  ok <- !is.na(x)
  x <- x[ok]
  cluster <- cluster[ok]
  size <- tabulate(cluster, m)
  used <- size > 0
  sums <- numeric(m)
  by_cluster <- rowsum(x, cluster)
  sums[as.integer(rownames(by_cluster))] <- by_cluster
  arm <- arm_of_cluster
  arms <- sort(unique(arm[used]))
  arm_n <- vapply(arms, function(a) sum(size[used & arm == a]), numeric(1))
  arm_mean <- vapply(arms, function(a) sum(sums[used & arm == a]), numeric(1)) / arm_n
  cl_mean <- ifelse(used, sums / pmax(size, 1), 0)
  centre <- arm_mean[match(arm, arms)]
  N <- length(x)
  k <- sum(used)
  df_b <- k - length(arms)
  df_w <- N - k
  ssb <- sum((size * (cl_mean - centre)^2)[used])
  ssw <- sum((x - cl_mean[cluster])^2)
  msb <- ssb / df_b
  msw <- ssw / df_w
  n0 <- (N - sum(vapply(arms, function(a) sum(size[used & arm == a]^2), numeric(1)) /
                   arm_n)) / df_b
  list(icc = (msb - msw) / (msb + (n0 - 1) * msw), var_total = (ssb + ssw) / (N - length(arms)))
}

print.pelmora_rank_icc <- function(x, digits = 3, ...) {
  digits <- check_digits(digits)
  cat(sprintf("Rank intracluster correlation: %s (SE %s, %g%% CI %s to %s)\n",
              format(round(x$icc, digits)), format(round(x$se, digits)),
              100 * x$conf_level, format(round(x$lower, digits)),
              format(round(x$upper, digits))))
  cat(sprintf("%d subjects in %d clusters (mean size %.1f, CV %.2f); tie probability %.3f; placement variance %.4f\n",
              x$n, x$clusters, x$mean_size, x$size_cv, x$p_tie, x$var_placement))
  if (is.null(x$strata)) {
    cat("Placements: each subject's share of wins plus half its ties against the subjects\n",
        "of its own arm in other clusters; ANOVA estimate, cluster jackknife SE.\n", sep = "")
  } else {
    cat(sprintf(paste0("Placements within %d %s: each subject's share of wins plus half ",
                       "its ties against\nthe subjects of its own arm in other clusters of ",
                       "its stratum; ANOVA estimate with\nclusters nested in the arms of ",
                       "each stratum, cluster jackknife SE.\n"), x$strata,
                if (x$strata == 1) "stratum" else "strata"))
  }
  for (note in x$notes) cat("Note: ", note, ".\n", sep = "")
  invisible(x)
}
