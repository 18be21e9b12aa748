# Simulated cluster-randomised trials in record form.

simulate_crt <- function(n_clusters = 30, cluster_size = c(5, 15), hazard_ratio = 1,
                         frailty_sd = 0.5, fatal_rate = 0.1, event_rate = c(0.5, 0.25),
                         follow_up = 3, dropout_rate = 0.05, seed = NULL) {
  whole <- function(x, lowest) is.numeric(x) && all(!is.na(x)) && all(x == round(x)) &&
    all(x >= lowest)
  if (length(n_clusters) != 1 || !whole(n_clusters, 2))
    stop("`n_clusters` must be one whole number, 2 or more.", call. = FALSE)
  if (length(cluster_size) != 2 || !whole(cluster_size, 1) || cluster_size[1] > cluster_size[2])
    stop("`cluster_size` must be two whole numbers (smallest, largest), 1 or more.",
         call. = FALSE)
  positive <- function(x) is.numeric(x) && length(x) == 1 && !is.na(x) && x >= 0
  if (!positive(hazard_ratio) || hazard_ratio == 0)
    stop("`hazard_ratio` must be one positive number.", call. = FALSE)
  if (!positive(frailty_sd)) stop("`frailty_sd` must be one number, 0 or more.", call. = FALSE)
  if (!positive(fatal_rate)) stop("`fatal_rate` must be one rate, 0 or more.", call. = FALSE)
  if (!positive(dropout_rate)) stop("`dropout_rate` must be one rate, 0 or more.", call. = FALSE)
  if (!positive(follow_up) || follow_up == 0)
    stop("`follow_up` must be one positive time.", call. = FALSE)
  if (!is.numeric(event_rate) || anyNA(event_rate) || any(event_rate < 0))
    stop("`event_rate` must hold rates, 0 or more.", call. = FALSE)
  if (!is.null(seed)) {
    restore <- keep_random_state()
    on.exit(restore())
    set.seed(seed)
  }

  m <- n_clusters
  cluster_arm <- sample(rep_len(0:1, m))
  size <- cluster_size[1] + sample.int(cluster_size[2] - cluster_size[1] + 1, m,
                                       replace = TRUE) - 1
  frailty <- exp(frailty_sd * stats::rnorm(m))
  cluster <- rep(seq_len(m), size)
  n <- length(cluster)
  trt <- cluster_arm[cluster]
  # Each subject's hazards: cluster frailty times the hazard ratio if treated.
  scale <- frailty[cluster] * ifelse(trt == 1L, hazard_ratio, 1)

  death <- stats::rexp(n, fatal_rate * scale)
  censor <- pmin(follow_up, stats::rexp(n, dropout_rate))
  died <- death <= censor
  end <- ifelse(died, death, censor)

  fatal <- length(event_rate) + 1L
  subject <- seq_len(n)
  rec_subj <- subject
  rec_time <- end
  rec_status <- ifelse(died, fatal, 0L)
  for (k in seq_along(event_rate)) {
    # Recurrent events at level k: a Poisson process on (0, end).
    count <- stats::rpois(n, event_rate[k] * scale * end)
    who <- rep(subject, count)
    rec_subj <- c(rec_subj, who)
    rec_time <- c(rec_time, stats::runif(length(who)) * end[who])
    rec_status <- c(rec_status, rep(k, length(who)))
  }
  rec_time <- round(rec_time, 3)
  order_by <- order(rec_subj, rec_time, rec_status)
  out <- data.frame(subject = rec_subj[order_by], cluster = cluster[rec_subj[order_by]],
                    arm = factor(trt[rec_subj[order_by]], levels = 0:1,
                                 labels = c("control", "treated")),
                    time = rec_time[order_by], status = as.integer(rec_status[order_by]))
  attr(out, "frailty") <- frailty
  out
}
