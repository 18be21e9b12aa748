# Records in, tallies out: the data-frame entry to both library routines.
# Identifiers of any atomic type are mapped to dense codes 1..n (subjects) and
# 1..m (clusters) before the call, so the size of the results follows the
# number of subjects and clusters, never the size of a label.

win_tallies <- function(data, subject = "subject", cluster = "cluster", arm = "arm",
                        time = "time", status = "status", fatal = NULL, strict = FALSE,
                        treated = NULL, open_follow_up = FALSE, horizon = NULL, score = NULL,
                        margin = 0, higher_better = TRUE, threads = default_threads(), id) {
  call <- match.call()
  if (formula_call(call, environment()))
    formula_columns(win_tallies, call, environment(), parent.frame())
  treatment_tallies(data, subject, cluster, arm, time, status, fatal, strict, treated,
                    open_follow_up, horizon, score, margin, higher_better, threads)
}

# win_tallies() on a data frame, as win_stats() calls it too: without the
# formula dispatch, which would look again at the arguments a formula call
# passes on as given (a stray formula among them must meet the check of its
# own argument) and would cost every analysis a second look at fifteen
# arguments.
treatment_tallies <- function(data, subject, cluster, arm, time, status, fatal, strict,
                              treated, open_follow_up, horizon, score, margin,
                              higher_better, threads) {
  rec <- read_records(data, subject, cluster, time, status, fatal, arm = arm,
                      treated = treated, with_arm = TRUE, open_follow_up = open_follow_up,
                      horizon = horizon)
  tally_treatment(rec, data, score, margin, higher_better, strict, threads)
}

# The treatment routine on records already read: also the per-stratum step
# of stratum_tallies(), which sets what the stratum's records cannot know
# (the data rows they came from, whether the fatal level was inferred).
tally_treatment <- function(rec, data, score, margin, higher_better, strict, threads) {
  rec <- read_score(rec, data, score, margin, higher_better)
  treatment_result(rec, call_library(rec, strict, treatment = TRUE, threads = threads))
}

# The treatment routine's tallies keyed by the original identifiers. Tallies
# summed by cluster already (`out$cluster_totals`, win_by_horizon()'s) carry
# those sums in place of the table of subjects.
treatment_result <- function(rec, out, fixed = subject_labels(rec, out)) {
  subjects <- if (is.null(out$cluster_totals)) {
    new_frame(list(subject = rec$subject_ids, cluster = fixed$cluster,
                   arm = fixed$arm, treated = out$subj_trt,
                   t_win = out$t_win, t_loss = out$t_loss,
                   c_twin = out$c_twin, c_tloss = out$c_tloss))
  }
  clusters <- new_frame(list(cluster = rec$cluster_ids,
                             arm = rec$arm_labels[out$A_clust + 1L],
                             treated = out$A_clust, size = out$N_clust))
  tallies <- list(W = out$W, L = out$L, T = out$T, n1 = out$n1, n0 = out$n0,
                  m1 = sum(out$A_clust == 1L), m0 = sum(out$A_clust == 0L),
                  K = out$K, subjects = subjects, clusters = clusters,
                  levels = levels_table(out, !is.null(rec$score), rec$status_levels),
                  level_names = rec$status_levels, score_tier = rec$score_tier,
                  arm_labels = rec$arm_labels, treated_rule = rec$treated_rule,
                  arm_note = rec$arm_note, columns = rec$columns, horizon = rec$horizon,
                  notes = out$notes)
  tallies$cluster_totals <- out$cluster_totals
  class(tallies) <- "pelmora_tallies"
  tallies
}

# Each subject's cluster and arm, as the tallies' table of subjects gives
# them: the same at every horizon of a grid, so made once for all.
subject_labels <- function(rec, out) {
  list(cluster = ids_at(rec$cluster_ids, out$subj_cluster),
       arm = rec$arm_labels[out$subj_trt + 1L])
}

cluster_tallies <- function(data, subject = "subject", cluster = "cluster", time = "time",
                            status = "status", fatal = NULL, strict = FALSE,
                            open_follow_up = FALSE, horizon = NULL, score = NULL, margin = 0,
                            higher_better = TRUE, threads = default_threads(), id) {
  call <- match.call()
  if (formula_call(call, environment()))
    formula_columns(cluster_tallies, call, environment(), parent.frame())
  rec <- read_records(data, subject, cluster, time, status, fatal,
                      open_follow_up = open_follow_up, horizon = horizon)
  rec <- read_score(rec, data, score, margin, higher_better)
  out <- call_library(rec, strict, treatment = FALSE, threads = threads)
  pooled_result(rec, out)
}

# Wins and losses of the treated subjects by the level that decided them:
# the fatal level first, then the non-fatal levels from the most important
# down (the order in which the comparison visits them), then the score tier
# when there is one, and last the pairs that nothing decided. Levels are
# listed when some record reaches them, the fatal level always. `wins` and
# `losses` add up to W and L, `pairs` to all treated-control pairs. With a
# factor status (`level_names`, its levels) each level is called by its
# name, as the trial calls it, rather than by its status number.
levels_table <- function(out, with_score, level_names = NULL) {
  # Built in one compiled pass (src/records.cpp): shares of pairs, each count
  # divided by the total W + L + T.
  table <- new_frame(.Call(C_levels_table, out$W_level, out$L_level, out$K, out$W, out$L,
                           out$T, with_score))
  if (!is.null(level_names)) {
    named <- !is.na(table$status)
    table$level[named] <- level_names[table$status[named] + 1L]
  }
  table
}

# A data frame of the given columns with automatic row names, as data.frame(
# ..., stringsAsFactors = FALSE) makes it from plain vectors of one length,
# without data.frame()'s per-column work (a quarter of a small analysis' time
# went there). Any other column (a class other than factor, names, a dim)
# goes through data.frame() itself, so the result is always the same.
new_frame <- function(columns) {
  n <- length(columns[[1]])
  for (column in columns) {
    if (length(column) != n ||
        (!is.null(attributes(column)) &&
         !((is.factor(column) || is_integer64(column)) && is.null(names(column)))))
      return(do.call(data.frame, c(columns, stringsAsFactors = FALSE)))
  }
  attr(columns, "row.names") <- .set_row_names(n)
  class(columns) <- "data.frame"
  columns
}

pooled_result <- function(rec, out) {
  ids <- format_ids(rec$cluster_ids)
  dimnames(out$Tmat) <- dimnames(out$Umat) <- list(ids, ids)
  structure(list(clusters = new_frame(list(cluster = rec$cluster_ids, size = out$N_clust,
                                            S = out$S)),
                 Tmat = out$Tmat, Umat = out$Umat,
                 subjects = new_frame(list(subject = rec$subject_ids,
                                           cluster = ids_at(rec$cluster_ids, out$subj_cluster))),
                 K = out$K, level_names = rec$status_levels, score_tier = rec$score_tier,
                 columns = rec$columns, horizon = rec$horizon, notes = out$notes),
            class = "pelmora_cluster_tallies")
}

print.pelmora_tallies <- function(x, ...) {
  cat("Treated versus control tallies; ", fatal_level(x$K, x$level_names), "\n", sep = "")
  cat(arm_sizes(x), "\n", treated_arm(x), "\n", sep = "")
  cat(score_line(x$score_tier))
  cat(sprintf("Pairs: %s, %s, %s undecided (of %s)\n", count_of(x$W, "win"),
              count_of(x$L, "loss", "losses"), format_count(x$T),
              format_count(x$W + x$L + x$T)))
  cat(follow_up_line(x$horizon))
  for (note in x$notes) cat("Note: ", note, ".\n", sep = "")
  if (!is.null(x$levels)) print_levels(x$levels)
  invisible(x)
}

# The table of wins and losses by level, as printed with the tallies and the
# win statistics.
print_levels <- function(levels, digits = 3) {
  cat("\nPairs decided at each level (treated subject's wins and losses, shares of all pairs):\n")
  count <- function(v) formatC(v, format = "f", digits = 0, big.mark = ",")
  share <- function(v) formatC(v, format = "f", digits = digits)
  last <- nrow(levels)
  shown <- data.frame(Level = levels$level, Wins = count(levels$wins),
                      Losses = count(levels$losses), `Win share` = share(levels$win_share),
                      `Loss share` = share(levels$loss_share), Pairs = count(levels$pairs),
                      Share = share(levels$share), check.names = FALSE,
                      stringsAsFactors = FALSE)
  shown[last, c("Wins", "Losses", "Win share", "Loss share")] <- ""
  print(shown, row.names = FALSE, right = TRUE)
  invisible(levels)
}

print.pelmora_cluster_tallies <- function(x, ...) {
  cat("Pooled cluster tallies: ", count_of(sum(x$clusters$size), "subject"), " in ",
      count_of(nrow(x$clusters), "cluster"), "; ", fatal_level(x$K, x$level_names), "\n",
      sep = "")
  cat(score_line(x$score_tier))
  cat(follow_up_line(x$horizon))
  print(utils::head(printable_ids(x$clusters), 10), row.names = FALSE)
  if (nrow(x$clusters) > 10)
    cat("... and ", count_of(nrow(x$clusters) - 10, "more cluster"), "\n", sep = "")
  for (note in x$notes) cat("Note: ", note, ".\n", sep = "")
  invisible(x)
}

# ---- Reading and checking the records ------------------------------------

# The checked record columns with their dense codes. Checks that the library
# makes itself are left to it; these are the ones R can state better (which
# argument, which column, which row, which subject). `with_arm` says whether
# the caller needs the arm column; `strata`, when given, names a column that
# is constant within each cluster (its randomisation stratum).
# `open_follow_up` and `horizon` say what a subject without an end-of-follow-up
# record means and which window of follow-up is compared (R/horizon.R).
read_records <- function(data, subject, cluster, time, status, fatal,
                         arm = NULL, treated = NULL, strata = NULL, with_arm = !is.null(arm),
                         open_follow_up = FALSE, horizon = NULL) {
  check_data(data)
  open_follow_up <- check_flag(open_follow_up, "open_follow_up")
  horizon <- check_horizon(horizon)
  columns <- c(subject = check_column(data, subject, "subject"),
               cluster = check_column(data, cluster, "cluster"),
               arm = if (with_arm) check_column(data, arm, "arm"),
               time = check_column(data, time, "time"),
               status = check_column(data, status, "status"),
               strata = check_column(data, strata, "strata", optional = TRUE))
  fatal <- check_number(fatal, "fatal", 1, .Machine$integer.max, whole = TRUE, null_ok = TRUE)
  # Records checked and coded already by pelmora_records() (R/records.R).
  stored <- stored_records(data, columns, fatal, treated, with_arm, open_follow_up, horizon)
  if (!is.null(stored)) return(stored)
  # Columns by .subset2(): the names are checked, and `[[.data.frame` would
  # cost more than the checks themselves on a small trial.
  subj_raw <- .subset2(data, subject)
  row_names <- own_row_names(data)
  for (role in names(columns)) {
    x <- .subset2(data, columns[[role]])
    bad <- if (is_integer64(x)) match(TRUE, integer64_missing(x), 0L) else first_missing(x)
    if (bad > 0) {
      where <- if (role == "subject") "" else subject_at(subj_raw, bad)
      stop(sprintf("column '%s' has a missing value in %s%s.", columns[[role]],
                   row_label(row_names, bad), where), call. = FALSE)
    }
  }

  time_x <- .subset2(data, time)
  if (!is.numeric(time_x) || is.factor(time_x))
    stop(sprintf("column '%s' (time) must be numeric, not %s.", time, class(time_x)[1]),
         call. = FALSE)

  # No value is missing by now, so the range settles the usual case in one
  # pass without a temporary; the row is looked for only when a check fails.
  plain_time <- !is.object(time_x)
  if (!plain_time || !(min(time_x) >= 0 && max(time_x) < Inf)) {
    bad <- which(!is.finite(time_x) | time_x < 0)
    if (length(bad))
      stop(sprintf("column '%s' (time) must hold finite times, 0 or more; %s%s has %s.",
                   time, row_label(row_names, bad[1]), subject_at(subj_raw, bad[1]),
                   format(time_x[bad[1]])),
           call. = FALSE)
  }

  status_x <- .subset2(data, status)
  if (is.factor(status_x)) {
    fatal <- factor_fatal(status_x, status, fatal)
    status_x <- as.integer(status_x) - 1L
  }
  if (!is.numeric(status_x))
    stop(sprintf(paste0("column '%s' (status) must be numeric (0 censoring, 1..fatal events) ",
                        "or a factor (censoring first, the fatal event last); got %s."),
                 status, class(status_x)[1]), call. = FALSE)
  # An integer column holds whole, finite numbers already.
  plain_status <- is.integer(status_x) && !is.object(status_x)
  if (!plain_status) {
    bad <- which(!is.finite(status_x) | status_x != round(status_x))
    if (length(bad))
      stop(sprintf("column '%s' (status) must hold whole numbers; %s%s has %s.", status,
                   row_label(row_names, bad[1]), subject_at(subj_raw, bad[1]),
                   format(status_x[bad[1]])),
           call. = FALSE)
  }
  top <- if (is.null(fatal)) min(max(status_x, 0), .Machine$integer.max) else fatal
  if (!plain_status || min(status_x) < 0 || max(status_x) > top) {
    bad <- which(status_x < 0 | status_x > top)
    if (length(bad))
      stop(sprintf("column '%s' (status) must lie in 0..%.0f (the fatal level); %s%s has %s.",
                   status, top, row_label(row_names, bad[1]), subject_at(subj_raw, bad[1]),
                   format(status_x[bad[1]])), call. = FALSE)
  }
  if (is.null(fatal) && top == 0)
    stop(sprintf(paste0("column '%s' (status) holds no event (every status is 0), so the ",
                        "fatal level cannot be taken from the data: give it with `fatal =`."),
                 status), call. = FALSE)
  if (is.null(fatal) && !is.factor(.subset2(data, status)))
    check_status_gap(status_x, top, status, subj_raw, row_names)

  subj_code <- dense_codes(subj_raw)
  clus_code <- dense_codes(.subset2(data, cluster))
  rec <- list(subj = subj_code$code, cluster = clus_code$code,
              time = as.double(time_x), status = as.integer(status_x),
              K = if (is.null(fatal)) 0L else fatal, fatal_inferred = is.null(fatal),
              subject_ids = subj_code$ids, cluster_ids = clus_code$ids,
              subject_raw = subj_raw, cluster_raw = .subset2(data, cluster), columns = columns,
              # Not `row_names`: `rec$row` (the data's rows of cut records)
              # would match it partially when `row` is not set.
              given_row_names = row_names,
              status_levels = levels(.subset2(data, status)))
  if (with_arm) {
    a <- arm_codes(.subset2(data, arm), arm, treated)
    rec$trt <- a$code
    rec$arm_labels <- a$labels
    rec$treated_rule <- a$rule
    rec$arm_note <- a$note
  }
  if (!is.null(strata)) rec <- c(rec, cluster_strata(.subset2(data, strata), strata, rec))
  follow_up_window(rec, top, open_follow_up, horizon)
}

# The row of a column's first missing value, 0 when none is: one compiled
# pass over a plain vector or a factor's codes (anyNA() of a factor goes
# through is.na() and a logical vector of every row); any other class
# through its own is.na().
first_missing <- function(x) {
  if ((!is.object(x) || is.factor(x)) &&
      typeof(x) %in% c("logical", "integer", "double", "character"))
    return(.Call(C_first_missing, x))
  if (!anyNA(x)) return(0)
  bad <- which(is.na(x))
  if (length(bad)) as.double(bad[1]) else 0
}

# A fatal level taken from the data must follow the non-fatal levels: with
# statuses 0, 1, 2, 3 and one mistyped 9, status 9 would become death and
# every real death (3) a non-fatal event, with no other sign of it. Data with
# censoring and one event status only (0 and 2, say) are left alone: there
# the event is death whatever its number.
check_status_gap <- function(x, top, name, subj_raw, row_names = NULL) {
  # The largest status below the fatal one, in one compiled pass for a plain
  # column, as max(x[x < top]) gives it; 0 when there is none.
  highest <- if (!is.object(x) && (is.integer(x) || is.double(x)))
    .Call(C_highest_below, x, as.double(top)) else {
      below <- x[x < top]
      if (length(below)) max(below) else 0
    }
  if (highest < 1 || highest >= top - 1) return(invisible(NULL))
  rows <- which(x == top)
  shown <- utils::head(rows, 5L)
  where <- paste0(sub("^row ", "", row_label(row_names, shown)),
                  vapply(shown, function(r) subject_at(subj_raw, r), ""), collapse = ", ")
  if (length(rows) > length(shown))
    where <- sprintf("%s and %d more", where, length(rows) - length(shown))
  stop(sprintf(paste0(
    "column '%s' (status) jumps from %.0f to %.0f: no status %s occurs, so status %.0f, ",
    "taken as the fatal level because it is the largest, may be mistyped. It is in ",
    "row%s %s. Correct %s if it is mistyped; if it is the fatal level, give `fatal = %.0f`."),
    name, highest, top, if (top - highest == 2) format(highest + 1) else
      sprintf("%d to %.0f", highest + 1, top - 1), top,
    if (length(rows) == 1) "" else "s", where,
    if (length(rows) == 1) "that row" else "those rows", top), call. = FALSE)
}

# How the levels of a factor status were read, for messages about records
# that may come from a level order not meant: factor() sorts levels
# alphabetically, which puts "Admission" before "Censored".
status_mapping <- function(rec) {
  lv <- rec$status_levels
  if (is.null(lv)) return("")
  role <- rep("", length(lv))
  role[1] <- " (censoring)"
  role[length(lv)] <- " (fatal)"
  sprintf(paste0(" Column '%s' (status) is a factor, read in the order of its levels: %s. ",
                 "If that order is not meant, give the levels in order, censoring first and ",
                 "the fatal event last, with factor(..., levels = )."),
          rec$columns[["status"]],
          paste0("\"", lv, "\" = ", seq_along(lv) - 1L, role, collapse = ", "))
}

# The fatal level of a factor status, whose first level is censoring, its last
# the fatal event and the levels between the non-fatal events in increasing
# importance; a `fatal =` given as well must agree.
factor_fatal <- function(x, name, fatal) {
  check_numeral_levels(x, name)
  levels_fatal <- nlevels(x) - 1L
  if (levels_fatal < 1)
    stop(sprintf(paste0("column '%s' (status) is a factor of %d level; it needs censoring ",
                        "first and the fatal event last."), name, nlevels(x)), call. = FALSE)
  if (!is.null(fatal) && fatal != levels_fatal)
    stop(sprintf(paste0("`fatal` (%d) disagrees with the status factor '%s', whose last level ",
                        "(\"%s\") is fatal level %d."), fatal, name, levels(x)[nlevels(x)],
                 levels_fatal), call. = FALSE)
  levels_fatal
}

# A factor whose levels are numerals ("0", "1", "2", ...) comes from status
# codes turned into a factor on the way in (factor(), or a reader that makes
# factors of text columns). Read in the order of its levels it is the codes'
# hierarchy only when "0" comes first and the numbers rise: factor() sorts
# "10" before "2", and levels taken in the order the codes first appear, or
# with no censoring code "0" among them, would silently give another
# hierarchy.
check_numeral_levels <- function(x, name) {
  lv <- levels(x)
  if (!length(lv) || !all(grepl("^[[:space:]]*[0-9]+[[:space:]]*$", lv))) return(invisible(NULL))
  value <- as.numeric(lv)
  if (value[1] == 0 && !is.unsorted(value, strictly = TRUE)) return(invisible(NULL))
  stop(sprintf(paste0(
    "column '%s' (status) is a factor whose levels are the numbers %s, in this order. A factor ",
    "is read in the order of its levels, the first as censoring and the last as the fatal ",
    "event, which would read them as %s, not as the numbers they show. Give the column as ",
    "numbers (as.integer(as.character(x))) or as a factor with its levels in the order meant."),
    name, paste0("\"", lv, "\"", collapse = ", "),
    paste(seq_along(lv) - 1L, collapse = ", ")), call. = FALSE)
}

# The stratum of each cluster (by dense cluster code), which must be one per
# cluster: `cluster_stratum` codes 1..S into `strata_ids`.
cluster_strata <- function(x, name, rec) {
  code <- dense_codes(x)
  first <- code$code[match(seq_along(rec$cluster_ids), rec$cluster)]
  bad <- which(code$code != first[rec$cluster])
  if (length(bad)) {
    row <- bad[1]
    c <- rec$cluster[row]
    stop(sprintf(paste0("column '%s' (strata) must be constant within a cluster; cluster %s ",
                        "has %s and %s (%s, subject %s)."), name,
                 short_ids(ids_at(rec$cluster_ids, c)), describe_value(code$ids[first[c]]),
                 describe_value(code$ids[code$code[row]]), row_label(rec$given_row_names, row),
                 short_ids(ids_at(rec$subject_raw, row))), call. = FALSE)
  }
  list(cluster_stratum = first, strata_ids = code$ids)
}

# Dense codes 1..n in the order of the sorted distinct values (a factor's
# levels order, unused levels dropped), and the identifiers they stand for.
dense_codes <- function(x) {
  if (is.factor(x)) {
    x <- droplevels(x)
    return(list(code = as.integer(x), ids = factor(levels(x), levels = levels(x))))
  }
  if (is_integer64(x)) return(integer64_codes(x))
  if (is.integer(x) && !is.object(x)) {
    codes <- .Call(C_dense_integer_codes, x)
    if (!is.null(codes)) return(codes)
  }
  ids <- sort(unique(x))
  list(code = match(x, ids), ids = ids)
}

# Integer identifiers that span a range not much wider than their number (1..n,
# or labels with gaps) are coded in one compiled pass over a table of the
# range (src/records.cpp): which values occur, and each value's code the count
# of values that occur up to it. No hashing and no sort, so that coding a
# million subjects' records takes a few hundredths of a second; a range too
# wide goes through sort() and match() above.

# Treated = 1, control = 0, and the labels of (control, treated).
arm_codes <- function(x, name, treated) {
  # Unused levels are dropped only when there are too many: a two-level
  # factor whose data hold one arm still says which arm that is.
  if (is.factor(x) && nlevels(x) > 2) x <- droplevels(x)
  if (!is.null(treated)) {
    # The distinct values only here: at ten million records unique() is
    # most of the time it takes to read the records.
    values <- if (is.factor(x)) levels(x) else sort(unique(x))
    if (!is.atomic(treated) || length(treated) != 1 || is.na(treated))
      stop(sprintf("`treated` must be one value of column '%s'; got %s.", name,
                   describe_value(treated)), call. = FALSE)
    if (!as.character(treated) %in% as.character(values))
      stop(sprintf("`treated` (%s) is not a value of column '%s'.", describe_value(treated),
                   name), call. = FALSE)
    if (length(values) > 2)
      stop(sprintf("column '%s' (arm) must have two values; it has %d.", name,
                   length(values)), call. = FALSE)
    is_treated <- as.character(x) == as.character(treated)
    control <- setdiff(as.character(values), as.character(treated))
    labels <- c(if (length(control)) control else NA_character_, as.character(treated))
    if (is.numeric(x) || is.logical(x)) labels <- as_type_of(labels, x)
    return(list(code = as.integer(is_treated), labels = labels,
                rule = sprintf("named by `treated =` in column '%s'", name)))
  }
  if (is.logical(x)) return(list(code = as.integer(x), labels = c(FALSE, TRUE),
                                 rule = sprintf("TRUE in logical column '%s'", name)))
  if (is.numeric(x)) {
    # One compiled pass over a plain column, without a logical vector of
    # every row; NA for another type, checked in R.
    zero_one <- if (is.object(x)) NA else .Call(C_all_zero_one, x)
    if (is.na(zero_one)) zero_one <- if (is.object(x)) all(x %in% c(0, 1)) else all(x == 0 | x == 1)
    if (!zero_one)
      stop(sprintf("column '%s' (arm) must be coded 0 (control) / 1 (treated), or name the treated value with `treated =`.",
                   name), call. = FALSE)
    return(list(code = as.integer(x), labels = c(0L, 1L),
                rule = sprintf("coded 1 in column '%s'", name)))
  }
  if (is.factor(x)) {
    lv <- levels(x)
    if (length(lv) > 2)
      stop(sprintf("column '%s' (arm) must have two levels; it has %d.", name, length(lv)),
           call. = FALSE)
    if (length(lv) < 2)
      stop(sprintf("column '%s' (arm) has one level only: name the treated one with `treated =`.",
                   name), call. = FALSE)
    # Codes 1 and 2 of a two-level factor, less 1: 1 for the second level.
    return(list(code = .Call(C_codes_from_zero, x), labels = lv,
                rule = sprintf("second level of factor '%s'", name),
                note = sprintf(paste0("the treated arm '%s' is the second level of factor ",
                                      "'%s'; give `treated =` to choose"), lv[2], name)))
  }
  stop(sprintf("column '%s' (arm) is %s: name the treated value with `treated =`.", name,
               class(x)[1]), call. = FALSE)
}

as_type_of <- function(labels, like) {
  if (is.logical(like)) as.logical(labels) else as.numeric(labels)
}

subject_at <- function(subj_raw, row) paste0(" (subject ", short_ids(ids_at(subj_raw, row)), ")")

# Identifiers as text, in full: as labels (dimnames, strata) and in printed
# tables. 64-bit integers as the integers they are (R/identifiers.R).
format_ids <- function(x) if (is_integer64(x)) integer64_text(x) else as.character(x)

# Identifiers as every message shows them: a long one (a hashed or
# concatenated key) cut to its first characters, so that a message stays
# readable whatever the identifiers hold.
short_ids <- function(x, width = 20L) {
  x <- format_ids(x)
  long <- !is.na(x) & nchar(x) > width
  x[long] <- paste0(substr(x[long], 1L, width - 3L), "...")
  x
}

# "a, b, c, d, e and 3 more": the first identifiers of a longer list.
first_ids <- function(ids, shown = 5L) {
  out <- paste(short_ids(ids_at(ids, seq_len(min(shown, length(ids))))), collapse = ", ")
  if (length(ids) > shown) out <- sprintf("%s and %d more", out, length(ids) - shown)
  out
}

# ---- Calling the library -------------------------------------------------

# Both routines through the internal entries, which add the score tier, the
# thread count and (treatment routine) the counts by level to the tallies of
# the two library routines, leaving those tallies exactly as they are.
call_library <- function(rec, strict, treatment, threads = 1L) {
  strict <- check_flag(strict, "strict")
  threads <- check_threads(threads)
  margin <- if (is.null(rec$margin)) 0 else rec$margin
  rec <- records_in_window(rec)
  out <- with_located_failures(
    if (treatment) {
      .Call(C_tc_tallies, rec$subj, rec$cluster, rec$trt, rec$time,
            rec$status, 0L, rec$K, strict, rec$score, margin, threads)
    } else {
      .Call(C_pooled_tallies, rec$subj, rec$cluster, rec$time, rec$status,
            0L, rec$K, strict, rec$score, margin, threads)
    }, rec)
  noting_late_records(out, rec, strict, out$K)
}

# `out` with the note on records after their subject's end of follow-up, said
# as a warning too (strict = TRUE has refused such records already), and the
# note on subjects without a score.
noting_late_records <- function(out, rec, strict, fatal) {
  late <- if (!strict) late_records_note(rec, fatal) else character()
  warn_records(late)
  # Subjects the score tier cannot place are noted, not warned of: a missing
  # score is an expected part of many trials' data.
  out$notes <- c(late, rec$score_note)
  out
}

# Records after their subject's end of follow-up (a censoring or death at an
# earlier time) are the library's to read as they stand when `strict` is
# FALSE; said once, never silently. `rec` holds the records the library saw
# (cut at the horizon, if any), `fatal` its fatal level.
late_records_note <- function(rec, fatal) {
  # One compiled pass (src/records.cpp): a record is late when its time
  # passes that of its subject's last end record.
  late <- .Call(C_late_records, rec$subj, length(rec$subject_ids), rec$time, rec$status,
                as.integer(fatal))
  count <- late$records
  if (count == 0) return(character())
  who <- late$subjects
  sprintf(paste0("%s of %s lie%s after the subject's end of follow-up (censoring or death) ",
                 "and %s used as %s stand%s (subject%s %s); `strict = TRUE` refuses such records"),
          count_of(count, "record"), count_of(length(who), "subject"),
          if (count == 1) "s" else "", if (count == 1) "is" else "are",
          if (count == 1) "it" else "they", if (count == 1) "s" else "",
          if (length(who) == 1) "" else "s", first_ids(ids_at(rec$subject_ids, who)))
}

# The notes above as warnings of their own class, which a caller that calls
# the library more than once (per stratum, per horizon) muffles to say once
# what holds for the whole analysis.
warn_records <- function(notes) {
  for (note in notes)
    warning(warningCondition(note, class = "pelmora_late_records", call = NULL))
}

muffle_records <- function(expr) {
  withCallingHandlers(expr, pelmora_late_records = function(w) invokeRestart("muffleWarning"))
}

# Evaluates a call of the R interface's routines on the coded records `rec`
# and raises any failure with the library's text and, where its check met a
# record, subject or cluster, which one, in the data's own identifiers. A
# calling handler rather than tryCatch(): it costs nothing until the library
# fails, and then raises the fuller message in place of its own.
with_located_failures <- function(expr, rec) {
  withCallingHandlers(expr, error = function(e) {
    stop(paste0(conditionMessage(e), locate_failure(e, rec), fatal_hint(e, rec),
                if (inherits(e, end_record_failures)) status_mapping(rec) else ""),
         call. = FALSE)
  })
}

# The score tier's column: one number per subject (NA: the tier cannot
# decide that subject's pairs), read into rec$score by subject code, negated
# when lower is better (exact: -a - -b is b - a to the last bit), with its
# margin in rec$margin. No tier when `score` is NULL.
read_score <- function(rec, data, score, margin, higher_better) {
  margin <- check_number(margin, "margin", 0)
  higher_better <- check_flag(higher_better, "higher_better")
  if (is.null(check_column(data, score, "score", optional = TRUE))) return(rec)
  x <- data[[score]]
  if (!is.numeric(x) || is.factor(x))
    stop(sprintf("column '%s' (score) must be numeric, not %s.", score, class(x)[1]),
         call. = FALSE)
  # One compiled pass: each subject's value from its first record, and the
  # first record that disagrees with it.
  by_subject <- .Call(C_subject_values, rec$subj, length(rec$subject_ids), x)
  if (by_subject$row > 0) {
    row <- by_subject$row
    first_row <- match(rec$subj[row], rec$subj)
    stop(sprintf(paste0("column '%s' (score) must be constant within a subject; subject %s ",
                        "has %s (%s) and %s (%s)."), score,
                 short_ids(ids_at(rec$subject_raw, row)), format(x[first_row]),
                 row_label(rec$given_row_names, first_row), format(x[row]),
                 row_label(rec$given_row_names, row)), call. = FALSE)
  }
  value <- by_subject$value
  rec$score <- if (higher_better) value else -value
  rec$margin <- margin
  rec$score_tier <- list(column = score, margin = margin, higher_better = higher_better)
  rec$score_note <- missing_score_note(value, score, rec$subject_ids)
  rec$columns <- c(rec$columns, score = score)
  rec
}

# Subjects without a score are compared by the levels only: the tier leaves
# every pair of theirs that no level decides undecided. Said in the notes of
# the result, with the first few of them, since a column of scores with gaps
# changes the ties without any other sign.
missing_score_note <- function(value, column, subject_ids) {
  missing <- which(is.na(value))
  if (!length(missing)) return(character())
  one <- length(missing) == 1
  sprintf(paste0("%s no score (NA in column '%s'): the score tier decides none of %s pairs ",
                 "(subject%s %s)"), count_of(length(missing), "subject has", "subjects have"),
          column, if (one) "its" else "their", if (one) "" else "s",
          first_ids(ids_at(subject_ids, missing)))
}

# The library's failures (src/messages.h) whose check depends on which
# status is fatal.
fatal_level_failures <- paste0("pelmora_failure_",
                               c("fatal_not_inferred", "status_range", "fatal_records",
                                 "censor_and_fatal"))

# The library's failures about a subject's end records, which a factor
# status in an order not meant causes (a recurrent event read as censoring).
end_record_failures <- paste0("pelmora_failure_",
                              c("censor_records", "fatal_records", "censor_and_fatal",
                                "record_after_end"))

# A failure about the fatal level, when that level was taken from the data
# (the largest status present): most often the data hold no death and the
# largest status is a recurrent non-fatal event.
fatal_hint <- function(e, rec) {
  if (!isTRUE(rec$fatal_inferred) || !inherits(e, fatal_level_failures)) return("")
  K <- if (rec$K >= 1) rec$K else max(rec$status)
  sprintf(paste0(" The fatal level was taken as %d, the largest status present; if status %d ",
                 "is not death, give the fatal level with `fatal =`."), K, K)
}

# Where the library's failing check applies, as the failure's condition names
# it (src/entry_guard.h): the record (by position in `rec`, whose `row` maps
# it to the data's row when the records were cut), the subject or the cluster
# (by code). Returns "" when the failure names none, or is not the library's.
locate_failure <- function(e, rec) {
  if (!inherits(e, "pelmora_failure")) return("")
  if (!is.null(e$record))
    return(sprintf(" Subject %s (%s).", short_ids(ids_at(rec$subject_raw, e$record)),
                   row_label(rec$given_row_names, if (is.null(rec$row)) e$record else
                     rec$row[e$record])))
  if (!is.null(e$subject))
    return(sprintf(" Subject %s.", short_ids(ids_at(rec$subject_ids, e$subject))))
  if (!is.null(e$cluster))
    return(sprintf(" Cluster %s.", short_ids(ids_at(rec$cluster_ids, e$cluster))))
  ""
}
