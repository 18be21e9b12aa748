# Simulated cluster-randomised trials in record form. One drawing routine,
# draw_trial(), serves both simulate_crt() (which dresses its records as a
# data frame) and win_power() (which hands them straight to the library), so
# a power study analyses exactly the trials simulate_crt() would give.

simulate_crt <- function(n_clusters = 30, cluster_size = c(5, 15), hazard_ratio = 1,
                         frailty_sd = 0.5, fatal_rate = 0.1, event_rate = c(0.5, 0.25),
                         follow_up = 3, dropout_rate = 0.05, seed = NULL,
                         mean_size = NULL, size_cv = 0, rank_icc = NULL, strata = 1,
                         max_records = 5e7) {
  model <- crt_model(n_clusters = n_clusters, cluster_size = cluster_size,
                     hazard_ratio = hazard_ratio, frailty_sd = frailty_sd,
                     fatal_rate = fatal_rate, event_rate = event_rate, follow_up = follow_up,
                     dropout_rate = dropout_rate, mean_size = mean_size, size_cv = size_cv,
                     rank_icc = rank_icc, strata = strata, max_records = max_records,
                     range_given = !missing(cluster_size),
                     frailty_given = !missing(frailty_sd))
  if (!is.null(check_seed(seed))) {
    restore <- keep_random_state()
    on.exit(restore())
    set.seed(seed)
  }
  tr <- draw_trial(model)

  order_by <- order(tr$subj, tr$time, tr$status)
  subj <- tr$subj[order_by]
  out <- data.frame(subject = subj, cluster = tr$cluster[order_by],
                    arm = factor(tr$trt[order_by], levels = 0:1,
                                 labels = c("control", "treated")),
                    time = tr$time[order_by], status = tr$status[order_by])
  if (model$strata > 1) out$stratum <- tr$cluster_stratum[out$cluster]
  attr(out, "frailty") <- tr$frailty
  if (!is.null(model$rank_icc)) attr(out, "frailty_sd") <- model$frailty_sd
  out
}

# ---- The model: arguments checked once --------------------------------------

# Checks the arguments of the data-generating model and settles the frailty
# (from `rank_icc` when given) and the cluster-size rule. Everything a trial
# needs is in the returned list, so that many trials can be drawn from it
# without checking again.
crt_model <- function(n_clusters = 30, cluster_size = c(5, 15), hazard_ratio = 1,
                      frailty_sd = 0.5, fatal_rate = 0.1, event_rate = c(0.5, 0.25),
                      follow_up = 3, dropout_rate = 0.05, mean_size = NULL, size_cv = 0,
                      rank_icc = NULL, strata = 1, max_records = 5e7,
                      range_given = FALSE, frailty_given = FALSE) {
  check_whole(n_clusters, "n_clusters", lowest = 2)
  check_whole(strata, "strata", lowest = 1)
  if (n_clusters < 2 * strata)
    stop_argument("n_clusters", sprintf(
      "at least twice `strata` (%s): each stratum needs a cluster in each arm", format(strata)),
      n_clusters)
  check_rate(hazard_ratio, "hazard_ratio", zero = FALSE)
  check_rate(frailty_sd, "frailty_sd")
  check_rate(fatal_rate, "fatal_rate")
  check_rate(dropout_rate, "dropout_rate")
  check_rate(follow_up, "follow_up", zero = FALSE)
  check_numbers(event_rate, "event_rate", lower = 0)
  check_number(max_records, "max_records", lower = 1, finite = FALSE)

  if (is.null(mean_size)) {
    if (!is.numeric(cluster_size) || length(cluster_size) != 2 || anyNA(cluster_size) ||
        any(!is.finite(cluster_size)) || any(cluster_size != round(cluster_size)) ||
        any(cluster_size < 1) || cluster_size[1] > cluster_size[2])
      stop_argument("cluster_size", "two whole numbers (smallest, largest), 1 or more",
                    cluster_size)
    if (!identical(size_cv, 0) && check_rate(size_cv, "size_cv") != 0)
      stop_argument("size_cv", "0 with `cluster_size`, which gives a range (it goes with `mean_size`)",
                    size_cv)
    sizes <- list(rule = "range", low = cluster_size[1], high = cluster_size[2])
  } else {
    check_not_both(c("`cluster_size` (a range)" = range_given,
                     "`mean_size` (with `size_cv`)" = TRUE))
    check_number(mean_size, "mean_size", lower = 1)
    check_number(size_cv, "size_cv", lower = 0, upper = 5)
    sizes <- list(rule = "gamma", mean = mean_size, cv = size_cv)
  }

  model <- list(n_clusters = as.integer(n_clusters), sizes = sizes,
                hazard_ratio = hazard_ratio, frailty_sd = frailty_sd,
                fatal_rate = fatal_rate, event_rate = as.double(event_rate),
                follow_up = follow_up, dropout_rate = dropout_rate,
                strata = as.integer(strata), max_records = max_records, rank_icc = NULL)
  if (!is.null(rank_icc)) {
    check_not_both(c("`frailty_sd`" = frailty_given, "`rank_icc`" = TRUE))
    check_number(rank_icc, "rank_icc", 0, 1, lower_open = TRUE, upper_open = TRUE)
    model$rank_icc <- rank_icc
    model$frailty_sd <- frailty_for_rank_icc(rank_icc, model)
  }
  model
}

# ---- Drawing one trial ---------------------------------------------------------

# One trial's records as plain vectors: subjects coded 1..n in cluster order,
# clusters 1..m, arms 0/1, unsorted records (the library needs no order).
# The order of the random draws is fixed (arms, sizes, frailties, deaths,
# drop-outs, then each non-fatal level) so that a seed gives the same trial
# as earlier versions for the range rule.
draw_trial <- function(model) {
  m <- model$n_clusters
  cluster_arm <- randomise_arms(m, model$strata)
  size <- draw_sizes(m, model$sizes)
  frailty <- exp(model$frailty_sd * stats::rnorm(m))
  # Each cluster's hazard multiplier: frailty, times the hazard ratio if treated.
  cluster_scale <- frailty * c(1, model$hazard_ratio)[cluster_arm + 1L]
  check_expected_records(size, cluster_scale, model)

  cluster <- rep.int(seq_len(m), size)
  n <- length(cluster)
  scale <- cluster_scale[cluster]
  # A rate of 0 means the event never happens: R's exponential draw with rate
  # 0 is not usable, so no draw is made.
  death <- if (model$fatal_rate > 0) stats::rexp(n, model$fatal_rate * scale) else
    rep.int(Inf, n)
  censor <- if (model$dropout_rate > 0)
    pmin(model$follow_up, stats::rexp(n, model$dropout_rate)) else
    rep.int(model$follow_up, n)
  died <- death <= censor
  # The earlier of death and censoring: the same value as choosing by `died`.
  end <- pmin(death, censor)

  levels <- length(model$event_rate)
  fatal <- levels + 1L
  rec_subj <- list(seq_len(n))
  rec_time <- list(end)
  rec_status <- list(fatal * died)
  for (k in seq_len(levels)) {
    # Recurrent events at level k: a Poisson process on (0, end).
    count <- stats::rpois(n, model$event_rate[k] * scale * end)
    who <- rep.int(seq_len(n), count)
    rec_subj[[k + 1L]] <- who
    rec_time[[k + 1L]] <- stats::runif(length(who)) * end[who]
    rec_status[[k + 1L]] <- rep.int(k, length(who))
  }
  subj <- unlist(rec_subj, use.names = FALSE)
  rec_cluster <- cluster[subj]
  list(subj = subj, cluster = rec_cluster, trt = cluster_arm[rec_cluster],
       time = round(unlist(rec_time, use.names = FALSE), 3),
       status = as.integer(unlist(rec_status, use.names = FALSE)),
       n = n, fatal = fatal, size = size, cluster_arm = cluster_arm,
       cluster_stratum = strata_of_clusters(m, model$strata), frailty = frailty)
}

# Clusters 1..m fall into strata in turn (1, 2, ..., s, 1, 2, ...); within each
# stratum half the clusters (the smaller half when odd) are treated. With one
# stratum this is the draw earlier versions made.
randomise_arms <- function(m, strata) {
  if (strata == 1L) return(sample(rep_len(0:1, m)))
  stratum <- strata_of_clusters(m, strata)
  arm <- integer(m)
  for (s in seq_len(strata)) {
    k <- which(stratum == s)
    arm[k] <- sample(rep_len(0:1, length(k)))
  }
  arm
}

strata_of_clusters <- function(m, strata) rep_len(seq_len(strata), m)

# Cluster sizes: uniform on a range, or from a gamma distribution with the
# given mean and coefficient of variation, rounded, at least 1.
draw_sizes <- function(m, sizes) {
  if (sizes$rule == "range")
    return(sizes$low + sample.int(sizes$high - sizes$low + 1, m, replace = TRUE) - 1)
  if (sizes$cv == 0) return(rep.int(max(1, round(sizes$mean)), m))
  shape <- 1 / sizes$cv^2
  pmax(1, round(stats::rgamma(m, shape = shape, scale = sizes$mean / shape)))
}

# The expected number of records given the sizes and frailties is at most
# n + sum over subjects of (event rates) x (hazard multiplier) x follow_up;
# a trial expected to exceed `max_records` is stopped before the subjects'
# vectors are made.
check_expected_records <- function(size, cluster_scale, model) {
  n <- sum(as.double(size))
  expected <- n + sum(model$event_rate) * model$follow_up * sum(size * cluster_scale)
  if (!is.finite(expected) || expected > model$max_records)
    stop(sprintf(paste0("the trial would hold about %s records (%s subjects), more than ",
                        "`max_records` = %s: lower `event_rate`, `follow_up` or the cluster ",
                        "sizes, or raise `max_records`."),
                 format(signif(expected, 3), big.mark = ","),
                 format(n, big.mark = ",", scientific = FALSE),
                 format(model$max_records, big.mark = ",")), call. = FALSE)
}

# ---- Frailty from a target rank intracluster correlation ------------------------

# The rank ICC of the model is the intracluster correlation of each subject's
# mid-rank placement u (the share of other subjects it beats, plus half the
# share it ties with) in the control arm. It is measured on one large
# reference population (5,000 clusters of 20 subjects, no treatment effect)
# whose random draws are fixed (common random numbers), so that it is a smooth
# increasing function of frailty_sd, and the frailty is found by root finding.
frailty_for_rank_icc <- function(rank_icc, model, clusters = 5000L, size = 20L) {
  base <- reference_draws(model, clusters, size)
  icc_at <- function(sd) reference_rank_icc(base, model, sd)
  low <- icc_at(0)
  if (rank_icc <= low) return(0)
  high_sd <- 4
  high <- icc_at(high_sd)
  if (rank_icc >= high)
    stop(sprintf(paste0("`rank_icc` = %s cannot be reached by this model: a frailty SD of %g ",
                        "gives a rank ICC of %.3f."), format(rank_icc), high_sd, high),
         call. = FALSE)
  stats::uniroot(function(sd) icc_at(sd) - rank_icc, c(0, high_sd),
                 f.lower = low - rank_icc, f.upper = high - rank_icc, tol = 1e-4)$root
}

# Fixed unit draws for the reference population, made with a seed of their
# own and the caller's random stream left as it was.
reference_draws <- function(model, clusters, size) {
  restore <- keep_random_state()
  on.exit(restore())
  set.seed(20261216L)
  n <- clusters * size
  list(clusters = clusters, size = size, z = stats::rnorm(clusters),
       death = stats::rexp(n), dropout = stats::rexp(n),
       first = matrix(stats::rexp(n * length(model$event_rate)), n))
}

# Each subject's outcome needs only its first event at each level: with
# hazard multiplier u the first event of a Poisson process of rate r comes at
# E / (r u), E standard exponential.
reference_rank_icc <- function(base, model, sd) {
  n <- base$clusters * base$size
  cluster <- rep(seq_len(base$clusters), each = base$size)
  u <- exp(sd * base$z)[cluster]
  death <- base$death / (model$fatal_rate * u)
  censor <- pmin(model$follow_up, base$dropout / model$dropout_rate)
  end <- pmin(death, censor)
  fatal <- length(model$event_rate) + 1L
  subj <- seq_len(n)
  rec_subj <- list(subj)
  rec_time <- list(end)
  rec_status <- list(ifelse(death <= censor, fatal, 0L))
  for (k in seq_along(model$event_rate)) {
    first <- base$first[, k] / (model$event_rate[k] * u)
    has <- first < end
    rec_subj[[k + 1L]] <- subj[has]
    rec_time[[k + 1L]] <- first[has]
    rec_status[[k + 1L]] <- rep.int(k, sum(has))
  }
  rec <- list(subj = unlist(rec_subj), time = unlist(rec_time),
              status = as.integer(unlist(rec_status)))
  u_place <- self_placements(rec, n, fatal)
  anova_icc(u_place, cluster, base$clusters)$icc
}
