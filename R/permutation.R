# Cluster re-randomisation test. One call of the pooled routine gives, for
# every pair of clusters (a, b), the net score Umat[a, b] and the number of
# undecided pairs Tmat[a, b] among its N_a * N_b subject pairs. For an
# assignment with treated clusters A and control clusters B (within one
# stratum), Umat being antisymmetric, the pairs within A cancel and
#   W - L = sum over a in A of the within-stratum scores S[a]     (O(m))
#   T     = sum over a in A, b in B of Tmat[a, b]
#   W + L = n1 n0 - T,
# so each assignment's statistic follows without comparing a pair again. The
# compiled routine tallies blocks of assignments (n1, W - L and, for the win
# ratio only, T per stratum); this file chooses the assignments, turns the
# tallies into the statistic and counts the draws as extreme as observed.
#
# The two m x m matrices outgrow memory long before the subjects do (3 GB for
# an individually randomised trial of 20,000). Only the win ratio needs Tmat,
# and only while they are small is it read from them; otherwise the scores S
# come from each subject's wins and losses against its stratum (memory
# O(subjects)), and T is counted afresh for each assignment by the treatment
# engine, O(n log n) a draw. The other statistics take S from whichever of
# the two costs less (matrices_cheaper()). Both ways give the same whole
# counts, hence the same statistics to the last bit.

# The level at which a note says that the test cannot reject at all.
conventional_level <- 0.05

win_permutation_test <- function(data, subject = "subject", cluster = "cluster", arm = "arm",
                                 time = "time", status = "status", fatal = NULL,
                                 strict = FALSE, treated = NULL,
                                 statistic = c("net_benefit", "win_ratio", "win_odds", "score"),
                                 strata = NULL, allocations = NULL, n_perm = 9999,
                                 max_exact = 1e5, seed = NULL, open_follow_up = FALSE,
                                 horizon = NULL, score = NULL, margin = 0,
                                 higher_better = TRUE, threads = default_threads(),
                                 covariates = NULL, id) {
  call <- match.call()
  if (formula_call(call, environment()))
    formula_columns(win_permutation_test, call, environment(), parent.frame())
  statistic <- check_choice(statistic, "statistic",
                             c("net_benefit", "win_ratio", "win_odds", "score"))
  n_perm <- as.double(check_draw_count(n_perm, "n_perm", least = 1))
  max_exact <- as.double(check_draw_count(max_exact, "max_exact", least = 0))
  seed <- check_seed(seed)
  threads <- check_threads(threads)

  rec <- read_records(data, subject, cluster, time, status, fatal, arm = arm,
                      treated = treated, strata = strata, with_arm = TRUE,
                      open_follow_up = open_follow_up, horizon = horizon)
  rec <- read_score(rec, data, score, margin, higher_better)
  covariates <- read_covariates(data, covariates, subject)
  adjusting <- !is.null(covariates)
  stratum <- record_strata(rec)
  if (adjusting) check_adjusted_test(statistic, stratum$code)
  if (!is.null(allocations)) allocations <- read_allocations(allocations, rec)
  # The design is checked against the observed arms before the pooled call,
  # the one costly step; arms that are not one per cluster are reported after
  # it, in the library's order, by cluster_arms().
  early_arms <- tryCatch(cluster_arms(rec), error = function(e) NULL)
  if (!is.null(early_arms)) check_design(early_arms, stratum, allocations)

  # The adjusted statistic needs every cluster's sums for each assignment,
  # which the cluster matrices give: the whole ones while they fit, else
  # each stratum's blocks (within_stratum_blocks()).
  whole_fit <- use_cluster_matrices(length(rec$cluster_ids))
  from_matrices <- whole_fit && (adjusting || statistic == "win_ratio" ||
    matrices_cheaper(length(rec$subject_ids), length(rec$cluster_ids)))
  out <- if (from_matrices) call_library(rec, strict, treatment = FALSE, threads = threads) else
    rerandomisation_subjects(rec, strict, stratum, threads)
  cluster_arm <- cluster_arms(rec)
  # As in win_stats(): too many terms for the clusters would leave every
  # assignment's adjusted statistic undefined.
  if (adjusting)
    check_covariate_room(unname(lapply(split(cluster_arm, stratum$code), function(a)
      list(m1 = sum(a), m0 = sum(1L - a)))), covariates)

  m <- length(cluster_arm)
  design <- rerandomisation_design(out, stratum$code, length(stratum$ids), cluster_arm, threads)
  # The observed assignment's undecided pairs give its W and L, whatever the
  # statistic.
  all_undecided <- if (from_matrices) out$Tmat else out$subjects
  undecided <- if (statistic == "win_ratio") all_undecided else numeric()

  observed_tallies <- tally_block(design, all_undecided, "allocations",
                                  allocations = matrix(cluster_arm, ncol = 1), first = 0,
                                  count = 1)
  observed <- statistic_of(observed_tallies, design, statistic)
  if (adjusting) {
    adjusted_of <- adjusted_assignments(
      out, rec, covariates, stratum$code, cluster_arm, statistic, threads,
      blocks = if (!whole_fit) within_stratum_blocks(rec, strict, stratum$code, threads))
    observed <- adjusted_of("allocations", matrix(cluster_arm, ncol = 1), 0, 1)
  }
  pairs <- observed_tallies$treated_size * (design$stratum_size - observed_tallies$treated_size)

  clusters_per_stratum <- tabulate(stratum$code, design$n_strata)
  n_assign <- if (is.null(allocations)) {
    prod(choose(clusters_per_stratum, design$treated_count))
  } else {
    ncol(allocations)
  }
  method <- if (!is.null(allocations)) "allocations" else
    if (n_assign <= max_exact) "exact" else "Monte Carlo"
  total <- if (method == "Monte Carlo") n_perm else n_assign

  if (method == "Monte Carlo" && !is.null(seed)) {
    restore <- keep_random_state()
    on.exit(restore())
    set.seed(seed)
  }
  source <- switch(method, exact = "enumerate", `Monte Carlo` = "random",
                   allocations = "allocations")
  run <- if (!adjusting) {
    run_assignments(design, undecided, source, allocations, total, statistic, observed)
  } else {
    run_assignments(design, undecided, source, allocations, total, statistic, observed,
                    block = adjusted_block, values_of = function(first, count)
                      adjusted_of(source, allocations, first, count))
  }

  p_value <- if (is.na(observed)) NA_real_ else if (method == "Monte Carlo")
    (1 + run$as_extreme) / (total + 1) else run$as_extreme / total
  mc_se <- if (method == "Monte Carlo" && !is.na(p_value))
    sqrt(p_value * (1 - p_value) / total) else NA_real_
  # The smallest p-value the test can give: a Monte Carlo test's 1 / (draws
  # + 1); an enumeration's share of assignments as extreme as the most
  # extreme one (in a 1:1 design an assignment and its mirror image are
  # equally extreme, so at least 2 / total).
  smallest_p <- if (method == "Monte Carlo") 1 / (total + 1) else run$fewest_as_extreme / total
  reach <- if (smallest_p > conventional_level) sprintf(paste(
    "the smallest p-value this test can give is %s (%s): it cannot reject at the %g level"),
    format(signif(smallest_p, 3)), if (method == "Monte Carlo")
      sprintf("1 / (%s draws + 1)", format(total, big.mark = ",")) else
      sprintf("%s of %s assignments as extreme as the most extreme",
              format(run$fewest_as_extreme, big.mark = ","), format(total, big.mark = ",")),
    conventional_level) else character()
  for (note in reach) warning(note, call. = FALSE)

  structure(list(statistic = statistic, observed = observed, p_value = p_value,
                 mc_se = mc_se, as_extreme = run$as_extreme, smallest_p = smallest_p,
                 distribution = run$kept, method = method,
                 n_assignments = n_assign, n_perm = total, seed = seed,
                 W = sum((pairs - observed_tallies$undecided + observed_tallies$score) / 2),
                 L = sum((pairs - observed_tallies$undecided - observed_tallies$score) / 2),
                 m1 = sum(cluster_arm), m0 = m - sum(cluster_arm),
                 clusters = cluster_table(rec, out, cluster_arm, if (!is.null(strata)) stratum),
                 strata = if (!is.null(strata)) data.frame(
                   stratum = stratum$ids, clusters = clusters_per_stratum,
                   treated_clusters = design$treated_count, subjects = design$stratum_size,
                   treated_subjects = as.vector(observed_tallies$treated_size),
                   weight = as.vector(stratum_weight(observed_tallies$treated_size,
                                                     design$stratum_size -
                                                       observed_tallies$treated_size)),
                   stringsAsFactors = FALSE),
                 arm_labels = rec$arm_labels, treated_rule = rec$treated_rule,
                 arm_note = rec$arm_note, horizon = rec$horizon, score_tier = rec$score_tier,
                 strata_column = strata, notes = c(out$notes, reach),
                 covariates = if (adjusting) covariates$names),
            class = "pelmora_permutation")
}

cluster_table <- function(rec, out, cluster_arm, stratum) {
  table <- new_frame(list(cluster = rec$cluster_ids, size = as.double(out$N_clust),
                          treated = cluster_arm))
  if (!is.null(stratum)) table$stratum <- ids_at(stratum$ids, stratum$code)
  table
}

# ---- Checking the arguments ----------------------------------------------

# At most ten million assignments, drawn or enumerated: they give a p-value
# to within 0.0002 (Monte Carlo standard error at p = 0.5) in minutes, where
# a count such as 1e14 would run for years. Refused before any work starts.
most_draws <- 1e7

check_draw_count <- function(x, name, least) {
  x <- check_number(x, name, least, whole = TRUE)
  if (x > most_draws)
    stop_argument(name, sprintf(paste(
      "at most %s: ten million assignments give the p-value to within 0.0002,",
      "and more would run for days"), format(most_draws, big.mark = ",", scientific = FALSE)),
      x)
  x
}

# Each cluster's stratum: dense codes 1..G and the values they stand for.
# Without strata, one stratum holding every cluster.
record_strata <- function(rec) {
  if (is.null(rec$cluster_stratum))
    return(list(code = rep(1L, length(rec$cluster_ids)), ids = "all"))
  list(code = rec$cluster_stratum, ids = rec$strata_ids)
}

# The admissible assignments as an integer matrix, rows in cluster code order.
read_allocations <- function(allocations, rec) {
  if (is.data.frame(allocations)) allocations <- as.matrix(allocations)
  if (!is.matrix(allocations) || !(is.numeric(allocations) || is.logical(allocations)))
    stop("`allocations` must be a 0/1 matrix: one row per cluster, one column per admissible allocation.",
         call. = FALSE)
  if (ncol(allocations) < 1) stop("`allocations` has no columns.", call. = FALSE)
  ids <- format_ids(rec$cluster_ids)
  rows <- rownames(allocations)
  if (is.null(rows))
    stop("`allocations` must have row names: the cluster identifiers.", call. = FALSE)
  dup <- rows[duplicated(rows)]
  if (length(dup))
    stop(sprintf("`allocations` has cluster %s in more than one row.", short_ids(dup[1])),
         call. = FALSE)
  missing_rows <- setdiff(ids, rows)
  if (length(missing_rows))
    stop(sprintf("`allocations` has no row for cluster%s %s.",
                 if (length(missing_rows) > 1) "s" else "", name_list(missing_rows)),
         call. = FALSE)
  extra <- setdiff(rows, ids)
  if (length(extra))
    stop(sprintf("`allocations` has row%s for %s, not a cluster of data.",
                 if (length(extra) > 1) "s" else "", name_list(extra)), call. = FALSE)
  a <- allocations[match(ids, rows), , drop = FALSE]
  bad <- which(is.na(a) | !(a %in% c(0, 1)))
  if (length(bad)) {
    at <- arrayInd(bad[1], dim(a))
    stop(sprintf("`allocations` must hold 0 (control) or 1 (treated); cluster %s, column %d has %s.",
                 short_ids(ids[at[1]]), at[2], format(a[bad[1]])), call. = FALSE)
  }
  storage.mode(a) <- "integer"
  one_arm <- which(colSums(a) %in% c(0, nrow(a)))
  if (length(one_arm))
    stop(sprintf("`allocations` column %d assigns every cluster to the same arm.", one_arm[1]),
         call. = FALSE)
  dup <- which(duplicated(t(a)))
  if (length(dup)) {
    same <- match(data.frame(a[, dup[1]]), data.frame(a))
    stop(sprintf("`allocations` columns %d and %d are the same allocation: list each admissible allocation once.",
                 same, dup[1]), call. = FALSE)
  }
  dimnames(a) <- NULL
  a
}

name_list <- function(x, most = 5) {
  shown <- paste0("'", short_ids(ids_at(x, seq_len(min(most, length(x))))), "'", collapse = ", ")
  if (length(x) > most) paste0(shown, " and ", length(x) - most, " more") else shown
}

# Every stratum needs clusters of both arms; the observed allocation must be
# one of the admissible ones.
check_design <- function(cluster_arm, stratum, allocations) {
  if (length(stratum$ids) > 1) {
    arms <- table(factor(stratum$code, seq_along(stratum$ids)), factor(cluster_arm, 0:1))
    single <- which(arms[, 1] == 0 | arms[, 2] == 0)
    if (length(single))
      stop(sprintf("stratum %s has clusters of one arm only: every stratum needs treated and control clusters.",
                   name_list(ids_at(stratum$ids, single))), call. = FALSE)
  }
  if (!is.null(allocations)) {
    key <- function(z) paste(z, collapse = "")
    keys <- apply(allocations, 2, key)
    if (!key(cluster_arm) %in% keys) {
      if (key(1L - cluster_arm) %in% keys)
        stop("the observed allocation is not among `allocations`, but its mirror image is: mark the treated clusters with 1.",
             call. = FALSE)
      stop("the observed allocation is not among `allocations`: they must include the allocation that was made.",
           call. = FALSE)
    }
  }
}

# ---- The statistic of an assignment ---------------------------------------

# What the compiled routine needs of a pooled call's tallies to tally any
# assignment: each cluster's size and within-stratum score, its stratum
# (dense codes 1..n_strata), and each stratum's treated clusters (as in
# `cluster_arm`, 0/1 by cluster) and subjects.
rerandomisation_design <- function(out, code, n_strata, cluster_arm, threads) {
  design <- list(
    size = as.double(out$N_clust), code = code, n_strata = n_strata,
    score = if (is.null(out$Umat)) out$score else within_stratum_scores(out$S, out$Umat, code),
    treated_count = as.integer(tabulate(code[cluster_arm == 1L], n_strata)),
    threads = threads)
  design$stratum_size <- as.vector(rowsum(design$size, code, reorder = TRUE))
  design
}

# Each cluster's score against the clusters of its own stratum: the sum of
# its row of Umat over them. With one stratum that is the pooled S itself.
within_stratum_scores <- function(S, Umat, code) {
  if (all(code == 1L)) return(as.double(S))
  score <- numeric(length(code))
  for (s in unique(code)) {
    idx <- which(code == s)
    score[idx] <- rowSums(Umat[idx, idx, drop = FALSE])
  }
  score
}

# The statistic of every draw of a block, from its per-stratum tallies
# (strata x draws matrices). One stratum: the plain statistic. Several: the
# stratified net benefit (weighted mean of the strata's net benefits), win
# ratio and win odds (ratio of the weighted win and loss proportions), and
# the sum of the strata's scores.
statistic_of <- function(tallies, design, statistic) {
  n1 <- tallies$treated_size
  n0 <- design$stratum_size - n1
  net <- tallies$score
  pairs <- n1 * n0
  if (design$n_strata == 1) {
    value <- switch(statistic,
      net_benefit = net / pairs,
      win_ratio = ((pairs - tallies$undecided + net) / 2) /
        ((pairs - tallies$undecided - net) / 2),
      win_odds = (pairs + net) / (pairs - net),
      score = net)
    return(as.vector(value))
  }
  if (statistic == "score") return(colSums(net))
  w <- stratum_weight(n1, n0)
  share <- function(x) {
    part <- w * x / pairs
    part[pairs == 0] <- 0
    colSums(part)
  }
  switch(statistic,
    net_benefit = share(net) / colSums(w),
    win_ratio = share(pairs - tallies$undecided + net) /
      share(pairs - tallies$undecided - net),
    win_odds = share(pairs + net) / share(pairs - net))
}

# The win ratio reads its undecided pairs off the pooled Tmat while the two
# m x m matrices of the pooled call take at most 256 MB (m <= 4096); beyond,
# a draw's lookups in them cost more than the engine's count, and the
# matrices soon more than the memory.
use_cluster_matrices <- function(m) 2 * 8 * m^2 <= 2^28

# The other statistics need only each cluster's net score, which either
# source gives to the last bit: the pooled call, or the scores from three
# runs of the treatment engine on about n subjects each. The pooled call
# adds each subject's running tally into a column of clusters, so its cost
# grows with n m and m^2 where the three runs' does not; measured (processor
# time, 100 to 4,000 clusters, 10^4 to 10^6 subjects) it took about 0.56 us
# a subject, 0.63 ns a subject and cluster and 20 ns a cell against the
# runs' 1.5 us a subject, which makes it the cheaper for clusters of more
# than a few dozen subjects in up to about a thousand clusters.
matrices_cheaper <- function(n, m) 6.3e-4 * n * m + 0.02 * m^2 < 0.94 * n

# The pooled routine's reading of the records (the same checks and failures)
# without its matrices: each cluster's size (N_clust) and score against its
# stratum (score), and the subjects split by stratum for re-tallying each
# assignment's undecided pairs (subjects, a pointer for C_rerandomise).
rerandomisation_subjects <- function(rec, strict, stratum, threads) {
  strict <- check_flag(strict, "strict")
  margin <- if (is.null(rec$margin)) 0 else rec$margin
  window <- records_in_window(rec)
  out <- with_located_failures(
    .Call(C_rerandomisation_subjects, window$subj, window$cluster, window$time,
          window$status, 0L, window$K, strict, window$score, margin, stratum$code,
          length(stratum$ids), threads), window)
  # The fatal level the library took: the one given, else the largest status.
  noting_late_records(out, window, strict, if (window$K > 0L) window$K else max(window$status))
}

# ---- Running the assignments in blocks ------------------------------------

# `undecided`: the pooled Tmat, the subjects to re-tally, or empty.
tally_block <- function(design, undecided, source, allocations = NULL, first, count) {
  .Call(C_rerandomise, design$size, design$score,
        if (is.numeric(undecided)) as.double(undecided) else undecided,
        design$code, design$treated_count,
        if (is.null(allocations)) integer() else allocations, source, as.double(first),
        as.double(count), design$threads)
}

# Draws per block: a block's flags (one byte per cluster and draw) stay near
# 8 MB and its per-stratum tallies near 8 MB each, and a block of the win
# ratio costs about 2e8 lookups (or, re-tallied from the subjects, about as
# much work of the engine, some 30 steps per subject), so memory is bounded
# whatever the number of draws and progress is reported every fraction of a
# second. `undecided` is what the win ratio counts its undecided pairs from:
# empty for the other statistics.
block_draws <- function(design, undecided) {
  m <- length(design$size)
  small_side <- pmin(design$treated_count,
                     tabulate(design$code, design$n_strata) - design$treated_count)
  cost <- m + if (is.numeric(undecided) && length(undecided)) sum(small_side^2) / 2 else
    if (!is.numeric(undecided)) 30 * sum(design$size) else 0
  max(1, floor(min(1e5, 2^23 / m, 2^20 / design$n_strata, 2e8 / cost)))
}

# Statistics of the first kept_draws assignments are returned, for the plot
# and the summary; the p-value counts every one of them.
kept_draws <- 1e6

run_assignments <- function(design, undecided, source, allocations, total, statistic,
                            observed, block = block_draws(design, undecided),
                            values_of = function(first, count) statistic_of(
                              tally_block(design, undecided, source, allocations,
                                          first = first, count = count), design, statistic)) {
  n_blocks <- ceiling(total / block)
  progress <- if (n_blocks > 1) progressr::progressor(steps = n_blocks)
  kept <- numeric(min(total, kept_draws))
  as_extreme <- 0
  seen <- list(top = numeric(), undefined = 0)
  done <- 0
  while (done < total) {
    count <- min(block, total - done)
    values <- values_of(done, count)
    if (done < length(kept)) {
      keep <- seq_len(min(count, length(kept) - done))
      kept[done + keep] <- values[keep]
    }
    if (!is.na(observed)) as_extreme <- as_extreme + count_as_extreme(values, observed, statistic)
    seen <- most_extreme(seen, values, statistic)
    done <- done + count
    if (!is.null(progress)) progress()
  }
  list(kept = kept, as_extreme = as_extreme, fewest_as_extreme = length(seen$top) + seen$undefined)
}

# The arm of each cluster (by dense code) as the library settles it, or its
# first failure doing so, located in the data like any other.
cluster_arms <- function(rec) {
  with_located_failures(.Call(C_cluster_arms, rec$subj, rec$cluster, rec$trt), rec)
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

# ---- Methods -------------------------------------------------------------

statistic_labels <- c(net_benefit = "net benefit", win_ratio = "win ratio",
                      win_odds = "win odds",
                      score = "score (wins minus losses of the treated arm)")

describe_method <- function(x) {
  design <- if (is.null(x$strata)) "" else
    sprintf(" within %d strata", nrow(x$strata))
  switch(x$method,
    exact = sprintf("exact: all %.0f assignments of %d treated among %d clusters%s",
                    x$n_perm, x$m1, x$m1 + x$m0, design),
    allocations = sprintf("all %.0f admissible allocations given (constrained randomisation)%s",
                          x$n_perm, if (design == "") "" else paste0(";", design)),
    sprintf("Monte Carlo: %.0f random assignments of %d treated among %d clusters%s%s",
            x$n_perm, x$m1, x$m1 + x$m0, design,
            if (is.null(x$seed)) "" else paste0(" (seed ", x$seed, ")")))
}

format_p <- function(x, digits) {
  out <- sprintf("Two-sided p-value: %s", format(x$p_value, digits = digits))
  if (x$method == "Monte Carlo" && !is.na(x$mc_se))
    out <- paste0(out, sprintf(" (Monte Carlo standard error %s)",
                               format(x$mc_se, digits = 2)))
  out
}

print.pelmora_permutation <- function(x, digits = 4, ...) {
  digits <- check_digits(digits)
  cat("Cluster re-randomisation test\n")
  cat(describe_method(x), "\n", sep = "")
  cat(treated_arm(x), "\n", sep = "")
  cat(score_line(x$score_tier))
  cat(follow_up_line(x$horizon))
  stratified <- if (is.null(x$strata) || x$statistic == "score") "" else
    " (stratified, Mantel-Haenszel-type weights)"
  cat(sprintf("Statistic: %s%s%s; observed %s\n", statistic_labels[[x$statistic]], stratified,
              if (is.null(x$covariates)) "" else
                sprintf(", adjusted for %s", paste(x$covariates, collapse = ", ")),
              format(x$observed, digits = digits)))
  cat(format_p(x, digits), "\n", sep = "")
  for (note in x$notes) cat("Note: ", note, ".\n", sep = "")
  invisible(x)
}

summary.pelmora_permutation <- function(object, ...) {
  values <- object$distribution
  finite <- values[is.finite(values)]
  structure(list(test = object,
                 quantiles = if (length(finite))
                   stats::quantile(finite, c(0, 0.025, 0.25, 0.5, 0.75, 0.975, 1),
                                   names = TRUE, type = 1),
                 undefined = sum(!is.finite(values)), stored = length(values)),
            class = "summary.pelmora_permutation")
}

print.summary.pelmora_permutation <- function(x, digits = 4, ...) {
  digits <- check_digits(digits)
  t <- x$test
  print(t, digits = digits)
  cat(sprintf("Wins %.0f, losses %.0f (observed assignment%s); %.0f of %.0f assignments as extreme\n",
              t$W, t$L, if (is.null(t$strata)) "" else ", pairs within strata",
              t$as_extreme, t$n_perm))
  if (x$stored < t$n_perm)
    cat(sprintf("Distribution below: the first %.0f assignments\n", x$stored))
  if (!is.null(x$quantiles)) {
    cat("Distribution of the statistic over the assignments:\n")
    print(signif(x$quantiles, digits))
  }
  if (x$undefined) cat(sprintf("%.0f assignments with an infinite or undefined statistic\n",
                               x$undefined))
  if (!is.null(t$strata)) {
    cat("Strata:\n")
    print(printable_ids(t$strata), row.names = FALSE, digits = digits)
  }
  invisible(x)
}

as.data.frame.pelmora_permutation <- function(x, row.names = NULL, optional = FALSE, ...) {
  row.names <- check_row_names(row.names, 1L)
  check_flag(optional, "optional")
  data.frame(statistic = x$statistic, observed = x$observed, p_value = x$p_value,
             mc_se = x$mc_se, as_extreme = x$as_extreme, method = x$method,
             n_assignments = x$n_assignments, n_perm = x$n_perm,
             strata = if (is.null(x$strata)) 1L else nrow(x$strata),
             row.names = row.names, stringsAsFactors = FALSE)
}

# hist()'s `breaks` in any form it takes: a suggested number of cells, the
# break points (on the axis drawn), the name of a rule or a function.
check_breaks <- function(x, name = "breaks") {
  rule <- is.character(x) && length(x) == 1 && !is.na(x) &&
    !is.na(pmatch(tolower(x), c("sturges", "scott", "fd", "freedman-diaconis")))
  points <- is.numeric(x) && !is.factor(x) && length(x) > 0 && all(is.finite(x)) &&
    (if (length(x) == 1) x >= 1 else !anyDuplicated(x))
  if (!is.function(x) && !rule && !points)
    stop_argument(name, paste0("a number of cells (1 or more), two or more distinct break ",
                               "points, \"Sturges\", \"Scott\", \"FD\" or a function"), x)
  x
}

# The distribution as a histogram, or as spikes at each value when it takes
# few distinct values (small exact designs), the ratio and the odds on the log
# scale with their axis labelled in natural units. Arguments in `...` go to
# the drawing call and override the defaults (main, col, xlim, ...).
plot.pelmora_permutation <- function(x, breaks = 40, ...) {
  breaks <- check_breaks(breaks)
  on_log <- x$statistic %in% c("win_ratio", "win_odds")
  to_axis <- if (on_log) log else identity
  values <- to_axis(x$distribution)
  observed <- to_axis(x$observed)
  finite <- values[is.finite(values)]
  label <- c(net_benefit = "Net benefit", win_ratio = "Win ratio (log scale)",
             win_odds = "Win odds (log scale)", score = "Score (wins minus losses)")[[
               x$statistic]]
  reach <- c(finite, if (is.finite(observed)) c(observed, -observed))
  xlim <- if (length(reach)) range(reach) else c(-1, 1)
  if (diff(xlim) == 0) xlim <- xlim + c(-1, 1) * max(0.5, abs(xlim[1]) / 2)
  distinct <- sort(unique(finite))
  defaults <- list(main = sprintf("Re-randomisation distribution (%s, %.0f assignments)",
                                  x$method, x$n_perm),
                   xlab = label, xlim = xlim, xaxt = if (on_log) "n" else "s",
                   col = "grey65")
  user <- list(...)
  if (length(distinct) <= 30) {
    share <- if (length(finite)) tabulate(match(finite, distinct)) / length(values) else 0
    args <- utils::modifyList(c(defaults, list(ylab = "Share of assignments", type = "h",
                                               lwd = 4, ylim = c(0, max(share, 1e-9) * 1.1),
                                               lend = 1)), user)
    do.call(graphics::plot, c(list(x = if (length(distinct)) distinct else 0,
                                   y = share), args))
  } else {
    if (is.numeric(breaks) && length(breaks) > 1 &&
        (min(finite) < min(breaks) || max(finite) > max(breaks)))
      stop_argument("breaks", sprintf("break points from %s to %s or wider (%s)",
                                      format(min(finite), digits = 4),
                                      format(max(finite), digits = 4),
                                      if (on_log) "on the log scale drawn" else "the values drawn"),
                    breaks)
    h <- graphics::hist(finite, breaks = breaks, plot = FALSE)
    args <- utils::modifyList(c(defaults, list(border = "grey45")), user)
    do.call(graphics::plot, c(list(x = h, freq = TRUE), args))
  }
  if (on_log && identical(args$xaxt, "n")) {
    usr <- graphics::par("usr")[1:2]
    ticks <- grDevices::axisTicks(usr / log(10), log = TRUE)
    graphics::axis(1, at = log(ticks), labels = format(ticks, trim = TRUE))
  }
  if (is.finite(observed)) {
    graphics::abline(v = observed, col = "#d95f02", lwd = 2.5)
    graphics::abline(v = -observed, col = "#d95f02", lwd = 1.5, lty = 2)
  } else if (!is.na(observed)) {
    # An infinite observed value (no losses, or no wins) lies off the axis:
    # an arrow at the edge points to it.
    usr <- graphics::par("usr")
    edge <- if (observed > 0) usr[2] else usr[1]
    inside <- edge - sign(observed) * 0.08 * (usr[2] - usr[1])
    y <- mean(usr[3:4])
    graphics::arrows(inside, y, edge, y, col = "#d95f02", lwd = 2.5, length = 0.1)
  }
  graphics::mtext(sprintf("observed %s%s, two-sided p = %s",
                          format(x$observed, digits = 3),
                          if (is.finite(observed)) " (solid line; dashed: its mirror)" else "",
                          format(x$p_value, digits = 3)),
                  side = 3, line = 0.2, cex = 0.85, col = "#d95f02")
  invisible(x)
}
