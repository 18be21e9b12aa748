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
