# A slow, plain-R statement of what the library computes, written from the
# rules themselves and kept deliberately literal. Valid input only.

ref_subject_table <- function(subj, cluster, time, status, nsubj, K) {
  event_time <- matrix(Inf, nsubj, K)
  terminal_time <- rep(Inf, nsubj)
  subj_cluster <- integer(nsubj)
  for (i in seq_along(subj)) {
    s <- subj[i]
    k <- status[i]
    subj_cluster[s] <- as.integer(cluster[i])
    if (k == 0) {
      terminal_time[s] <- time[i]
    } else {
      event_time[s, k] <- min(event_time[s, k], time[i])
      if (k == K) terminal_time[s] <- time[i]
    }
  }
  list(event_time = event_time, terminal_time = terminal_time,
       subj_cluster = subj_cluster, K = K)
}

# +1 when subject a wins, -1 when it loses, 0 when no level decides; the
# attribute "level" is the status of the deciding level, "score" when the
# score tier decides, NA when nothing does. The tier (when `score` is given,
# one value per subject) decides a pair that no level decides: a wins when
# score[a] - score[b] > margin, loses when score[b] - score[a] > margin; a
# missing score decides nothing.
ref_compare <- function(tab, a, b, score = NULL, margin = 0) {
  ta <- tab$terminal_time[a]
  tb <- tab$terminal_time[b]
  decided <- function(r, level) structure(r, level = level)
  for (k in tab$K:1) {
    x <- tab$event_time[a, k]
    y <- tab$event_time[b, k]
    if (is.finite(x) && is.finite(y)) {
      if (x > y) return(decided(1, k))
      if (x < y) return(decided(-1, k))
    } else if (is.finite(x)) {
      if (tb >= x) return(decided(-1, k))
    } else if (is.finite(y)) {
      if (ta >= y) return(decided(1, k))
    }
  }
  if (!is.null(score)) {
    if (isTRUE(score[a] - score[b] > margin)) return(decided(1, "score"))
    if (isTRUE(score[b] - score[a] > margin)) return(decided(-1, "score"))
  }
  decided(0, NA)
}

ref_dims <- function(trial, nsubj = 0L, K = 0L) {
  if (nsubj < 1) nsubj <- max(trial$subj)
  if (K < 1) K <- max(trial$status)
  list(nsubj = as.integer(nsubj), K = as.integer(K),
       nclust = as.integer(max(trial$cluster)))
}

ref_pooled <- function(trial, nsubj = 0L, K = 0L, score = NULL, margin = 0) {
  d <- ref_dims(trial, nsubj, K)
  tab <- with(trial, ref_subject_table(subj, cluster, time, status, d$nsubj, d$K))
  m <- d$nclust
  N_clust <- tabulate(tab$subj_cluster, m)
  S <- numeric(m)
  Tmat <- matrix(0, m, m)
  Umat <- matrix(0, m, m)
  for (i in seq_len(d$nsubj - 1)) {
    for (j in (i + 1):d$nsubj) {
      a <- tab$subj_cluster[i]
      b <- tab$subj_cluster[j]
      r <- c(ref_compare(tab, i, j, score, margin))
      if (r == 0) {
        if (a != b) {
          Tmat[a, b] <- Tmat[a, b] + 1
          Tmat[b, a] <- Tmat[b, a] + 1
        }
      } else {
        S[a] <- S[a] + r
        S[b] <- S[b] - r
        if (a != b) {
          Umat[a, b] <- Umat[a, b] + r
          Umat[b, a] <- Umat[b, a] - r
        }
      }
    }
  }
  list(S = S, N_clust = N_clust, Tmat = Tmat, Umat = Umat,
       subj_cluster = tab$subj_cluster, K = d$K)
}

# With `levels`, also the wins and losses by deciding level, named by status
# (the statuses that occur in the records) and "score", as the library's
# internal routine returns them.
ref_tc <- function(trial, nsubj = 0L, K = 0L, score = NULL, margin = 0, levels = FALSE) {
  d <- ref_dims(trial, nsubj, K)
  tab <- with(trial, ref_subject_table(subj, cluster, time, status, d$nsubj, d$K))
  subj_trt <- integer(d$nsubj)
  subj_trt[trial$subj] <- as.integer(trial$trt)
  N_clust <- tabulate(tab$subj_cluster, d$nclust)
  A_clust <- integer(d$nclust)
  A_clust[tab$subj_cluster] <- subj_trt
  treated <- which(subj_trt == 1L)
  control <- which(subj_trt == 0L)
  t_win <- t_loss <- c_twin <- c_tloss <- numeric(d$nsubj)
  W <- L <- T <- 0
  level_names <- c(as.character(sort(unique(trial$status[trial$status > 0]))), "score")
  W_level <- L_level <- stats::setNames(numeric(length(level_names)), level_names)
  for (t in treated) {
    for (c in control) {
      r <- ref_compare(tab, t, c, score, margin)
      level <- as.character(attr(r, "level"))
      if (r > 0) {
        W <- W + 1; t_win[t] <- t_win[t] + 1; c_twin[c] <- c_twin[c] + 1
        W_level[level] <- W_level[level] + 1
      } else if (r < 0) {
        L <- L + 1; t_loss[t] <- t_loss[t] + 1; c_tloss[c] <- c_tloss[c] + 1
        L_level[level] <- L_level[level] + 1
      } else {
        T <- T + 1
      }
    }
  }
  out <- list(t_win = t_win, t_loss = t_loss, c_twin = c_twin, c_tloss = c_tloss,
              W = W, L = L, T = T, n1 = length(treated), n0 = length(control),
              subj_cluster = tab$subj_cluster, subj_trt = subj_trt,
              N_clust = N_clust, A_clust = A_clust, K = d$K)
  if (levels) {
    out$W_level <- W_level
    out$L_level <- L_level
  }
  out
}

# Bell and McCaffrey's degrees of freedom of one arm's bias-reduced sum, from
# the matrices themselves, in the space spanned by the clusters' indicator
# vectors (<1_c, 1_d> is the size of c when c = d, else 0, under working
# independence): column c of `adjusted` is the residual of 1_c after the
# arm's mean, scaled by the CR2 factor 1 / sqrt(1 - h_c).
bell_mccaffrey_by_hand <- function(size) {
  m <- length(size)
  h <- size / sum(size)
  adjusted <- (diag(m) - outer(rep(1, m), h)) %*% diag(1 / sqrt(1 - h), m)
  gram <- t(adjusted) %*% (size * adjusted)
  sum(diag(gram))^2 / sum(gram * gram)
}

# Treated-by-control matrices of wins and losses, from the reference rule.
pair_matrices <- function(trial) {
  K <- max(trial$status)
  nsubj <- max(trial$subj)
  tab <- with(trial, ref_subject_table(subj, cluster, time, status, nsubj, K))
  arm <- integer(nsubj)
  arm[trial$subj] <- trial$trt
  treated <- which(arm == 1L)
  control <- which(arm == 0L)
  r <- outer(treated, control, Vectorize(function(i, j) ref_compare(tab, i, j)))
  list(win = (r == 1) * 1, loss = (r == -1) * 1, treated = treated, control = control,
       cluster = tab$subj_cluster)
}

# ---- The adjusted statistic of any assignment, in plain R ----------------------

# For a block of assignments z (m x B, 0/1 by cluster) the covariate-adjusted
# statistic that win_stats(covariates = ...) reports with its default
# variance, from the pooled cluster matrices (Umat, Tmat), the clusters' sizes
# and covariate sums (m x k) and their strata, one column of R's vectorised
# arithmetic per assignment: each cluster's net score and undecided pairs
# against the other arm of its stratum (Umat %*% z), the residual rows per
# stratum (adjusted_rows_by_hand()), their cross-products summed into V and,
# per assignment, V_dd solved and the gradient applied. NA where a stratum's
# arm has fewer than two clusters, V_dd is singular, or the value is not
# finite on the measure's scale.
adjusted_by_hand <- function(umat, tmat, size, sums, code, statistic) {
  same <- outer(code, code, "==")
  umat <- umat * same
  tmat <- tmat * same
  row_u <- rowSums(umat)
  row_t <- rowSums(tmat)
  strata <- split(seq_along(code), code)
  k <- ncol(sums)
  j <- match(statistic, Pelmora:::measure_names)
  function(z) {
    z <- z + 0
    uz <- umat %*% z
    tz <- tmat %*% z
    # Against the other arm: a treated cluster's row over control clusters
    # is its whole row less its row over treated ones.
    net <- z * row_u + (1 - 2 * z) * uz
    undecided <- z * row_t + (1 - 2 * z) * tz
    parts <- lapply(strata, function(s) adjusted_rows_by_hand(s, z, net, undecided, size, sums))
    total <- Reduce(`+`, lapply(parts, `[[`, "weight"))
    pooled <- lapply(c("p_win", "p_loss"), function(name)
      Reduce(`+`, lapply(parts, function(q) q$weight * q[[name]])) / total)
    n_rows <- 3 + k
    v <- array(0, c(n_rows, n_rows, ncol(z)))
    d <- matrix(0, k, ncol(z))
    for (q in parts) {
      rows <- lapply(q$rows, function(r) r * rep(q$weight / total, each = nrow(r)))
      for (a in 3 + seq_len(k)) for (b in c(1:2, 3 + seq_len(a - 3)))
        v[a, b, ] <- v[b, a, ] <- v[a, b, ] + colSums(rows[[a]] * rows[[b]])
      d <- d + q$difference * rep(q$weight / total, each = k)
    }
    single <- Reduce(`|`, lapply(parts, `[[`, "single"))
    p_win <- pooled[[1]]
    p_loss <- pooled[[2]]
    nb <- p_win - p_loss
    grad <- switch(statistic,
                   win_ratio = list(1 / p_win, -1 / p_loss),
                   net_benefit = list(1 / (1 - nb^2), -1 / (1 - nb^2)),
                   win_odds = list(2 / (1 - nb^2), -2 / (1 - nb^2)))
    centre <- switch(statistic, win_ratio = log(p_win / p_loss), net_benefit = atanh(nb),
                     win_odds = log((1 + nb) / (1 - nb)))
    d_rows <- 3 + seq_len(k)
    c_fd <- matrix(rep(grad[[1]], each = k), k) * v[1, d_rows, ] +
      matrix(rep(grad[[2]], each = k), k) * v[2, d_rows, ]
    shift <- if (k == 1) as.vector(c_fd * d / v[d_rows, d_rows, ]) else
      vapply(seq_len(ncol(z)), function(i) tryCatch(
        sum(solve(v[d_rows, d_rows, i], c_fd[, i]) * d[, i]), error = function(e) NA_real_), 0)
    adjusted <- centre - shift
    adjusted[!is.finite(adjusted) | single] <- NA_real_
    Pelmora:::from_scale(adjusted, Pelmora:::measure_scales[[j]])
  }
}

# One stratum's share of a block of assignments (one column each): its
# weight and proportions per assignment, the residual rows of its clusters
# as the bias-reduced variance scales them (before the stratum weight), its
# arms' difference of covariate means, and whether an arm has fewer than two
# clusters.
adjusted_rows_by_hand <- function(s, z, net, undecided, size, sums) {
  zs <- z[s, , drop = FALSE]
  sz <- size[s]
  n1 <- colSums(sz * zs)
  n0 <- sum(sz) - n1
  each <- function(v) rep(v, each = length(s))
  pick <- function(treated_value, control_value) zs * treated_value + (1 - zs) * control_value
  n_own <- pick(each(n1), each(n0))
  n_other <- pick(each(n0), each(n1))
  pairs <- sz * n_other
  own_wins <- (pairs - undecided[s, , drop = FALSE] + net[s, , drop = FALSE]) / 2
  own_losses <- (pairs - undecided[s, , drop = FALSE] - net[s, , drop = FALSE]) / 2
  wins <- pick(own_wins, own_losses)
  losses <- pick(own_losses, own_wins)
  ties <- pairs - wins - losses
  all_pairs <- n1 * n0
  p_win <- colSums(wins * zs) / all_pairs
  p_loss <- colSums(losses * zs) / all_pairs
  p_tie <- (all_pairs - colSums(wins * zs) - colSums(losses * zs)) / all_pairs
  x <- sums[s, , drop = FALSE]
  mean1 <- crossprod(x, zs) / rep(n1, each = ncol(x))
  mean0 <- crossprod(x, 1 - zs) / rep(n0, each = ncol(x))
  scale <- 1 / (n_own * sqrt(1 - sz / n_own))
  sign <- 2 * zs - 1
  rows <- c(list((wins / n_other - sz * each(p_win)) * scale,
                 (losses / n_other - sz * each(p_loss)) * scale,
                 (ties / n_other - sz * each(p_tie)) * scale),
            lapply(seq_len(ncol(x)), function(t)
              (x[, t] - sz * pick(each(mean1[t, ]), each(mean0[t, ]))) * sign * scale))
  m1 <- colSums(zs)
  list(weight = n1 * n0 / (n1 + n0), p_win = p_win, p_loss = p_loss, rows = rows,
       difference = mean1 - mean0, single = m1 < 2 | length(s) - m1 < 2)
}

# Every assignment of the observed number of treated clusters within each
# stratum, one column each: each stratum's treated sets as combn() lists
# them, crossed with the first stratum varying fastest.
enumerated_by_hand <- function(code, arm) {
  strata <- split(seq_along(code), code)
  choices <- lapply(strata, function(k) utils::combn(length(k), sum(arm[k]), simplify = FALSE))
  grid <- expand.grid(lapply(choices, seq_along))
  z <- matrix(0L, length(code), nrow(grid))
  for (s in seq_along(strata)) {
    k <- strata[[s]]
    for (i in seq_len(nrow(grid))) z[k[choices[[s]][[grid[i, s]]]], i] <- 1L
  }
  z
}

# Random pooled cluster matrices of clusters of the given sizes: for each
# pair of clusters its N_a N_b subject pairs split into wins, losses and
# ties, Umat antisymmetric, Tmat symmetric with each cluster's own undecided
# pairs on its diagonal.
random_cluster_matrices <- function(size) {
  m <- length(size)
  umat <- tmat <- matrix(0, m, m)
  for (a in seq_len(m)) for (b in seq_len(m)) if (a < b) {
    pairs <- size[a] * size[b]
    wins <- stats::rbinom(1, pairs, stats::runif(1, 0.2, 0.6))
    losses <- stats::rbinom(1, pairs - wins, stats::runif(1, 0.3, 0.8))
    umat[a, b] <- wins - losses
    umat[b, a] <- losses - wins
    tmat[a, b] <- tmat[b, a] <- pairs - wins - losses
  }
  diag(tmat) <- stats::rbinom(m, size^2, 0.3)
  list(umat = umat, tmat = tmat)
}
