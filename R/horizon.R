# The window of follow-up that the comparisons see.
#
# The library reads a subject without a censoring or death record as followed
# without end. From a data frame that is almost always a data error or rows
# filtered away, and it silently changes the winner of every pair such a
# subject is in; so by default every subject must have its end record, and
# `open_follow_up = TRUE` restores the library's reading.
#
# `horizon = tau` compares every pair over [0, tau] only. It is exactly the
# analysis of the records cut by hand: records after tau dropped, and every
# subject whose censoring or death lies after tau, or who (with
# `open_follow_up = TRUE`) has no end record at all, censored at tau. A death,
# event or censoring at exactly tau stays. The end records are checked with a
# horizon too: records cut by hand before the call lose the end records of
# the subjects followed beyond the cut, which would otherwise vanish from the
# comparison without a word. The records are read, checked and coded whole; the cut is made
# on the coded records just before the library call (records_in_window()),
# so every subject and cluster keeps its code, also one whose records all lie
# after tau, whatever is read from the records per subject or cluster sees
# them all, and the fatal level, when taken from the data, is taken from all
# records, not from those inside the window.

check_horizon <- function(x, name = "horizon") {
  check_number(x, name, 0, Inf, lower_open = TRUE, null_ok = TRUE)
}

# Called by read_records() once the records are checked and coded; `fatal` is
# the fatal level in force (given, or the largest status).
follow_up_window <- function(rec, fatal, open_follow_up, horizon) {
  if (!open_follow_up) check_end_records(rec, fatal, horizon)
  rec$fatal_level <- as.integer(fatal)
  rec$horizon <- horizon
  rec
}

# The records the library is to see: all of them, or those of the window.
records_in_window <- function(rec) {
  if (is.null(rec$horizon)) return(rec)
  cut_at_horizon(rec, rec$fatal_level, rec$horizon)
}

# Which subjects (by code) have an end-of-follow-up record. Two end records
# are left to the library, which names them in its own words.
has_end_record <- function(rec, fatal) {
  .Call(C_end_records, rec$subj, length(rec$subject_ids), rec$status,
        as.double(fatal))
}

check_end_records <- function(rec, fatal, horizon = NULL) {
  has_end <- has_end_record(rec, fatal)
  if (all(has_end)) return(invisible(NULL))
  missing <- which(!has_end)
  cut <- if (is.null(horizon)) {
    "If the records were cut at a time, analyse the uncut records with that time as `horizon =`"
  } else {
    sprintf(paste0("`horizon =` needs them too: give the uncut records, which it cuts at %s ",
                   "itself"), format(horizon, digits = 6))
  }
  stop(sprintf(paste0(
    "%d subject%s no end-of-follow-up record (censoring, status 0, or death, status %d): ",
    "subject%s %s. Every subject needs one. %s; if a subject without one is followed ",
    "without end, set `open_follow_up = TRUE`.%s"),
    length(missing), if (length(missing) == 1) " has" else "s have", fatal,
    if (length(missing) == 1) "" else "s", first_ids(ids_at(rec$subject_ids, missing)), cut,
    paste0(status_mapping(rec), one_two_coding(rec))), call. = FALSE)
}

# Statuses 1 and 2 only, none 0: the survival package's other coding (1
# censored, 2 dead), under which every censoring reads here as an event.
one_two_coding <- function(rec) {
  if (!is.null(rec$status_levels) || any(rec$status == 0L) || !all(rec$status %in% 1:2))
    return("")
  paste0(" No record has status 0 and every status is 1 or 2: if 1 means censored and 2 ",
         "death (the coding survival also reads), give the status less one.")
}

# The per-record elements of the coded records, cut together.
record_fields <- c("subj", "cluster", "trt", "time", "status", "subject_raw", "cluster_raw")

cut_at_horizon <- function(rec, fatal, tau) {
  has_end <- has_end_record(rec, fatal)
  is_end <- rec$status == 0L | rec$status == fatal
  # A time that is not finite stays for the library to reject in its words.
  late <- rec$time > tau & is.finite(rec$time)
  keep <- which(!late | is_end)
  # One new censoring record per subject without an end record, carrying
  # the subject's first record's cluster and arm so that no check changes.
  open <- which(!has_end)
  if (!any(late) && !length(open)) {
    # Nothing to cut (the last horizon of a grid at the last time): the
    # records as they are, without copying columns as long as the records.
    if (is.null(rec$row)) rec$row <- keep
    rec$K <- as.integer(fatal)
    return(rec)
  }
  rows <- c(keep, match(open, rec$subj))
  for (f in intersect(record_fields, names(rec))) rec[[f]] <- rec[[f]][rows]
  at_tau <- c(late[keep], rep(TRUE, length(open)))
  rec$time[at_tau] <- tau
  rec$status[at_tau] <- 0L
  # Row numbers of the data, for messages about a record; records of one
  # stratum carry theirs already.
  rec$row <- if (is.null(rec$row)) rows else rec$row[rows]
  rec$K <- as.integer(fatal)
  rec
}

# ---- Win statistics over follow-up ------------------------------------------

win_by_horizon <- function(data, horizons = NULL, subject = "subject", cluster = "cluster",
                           arm = "arm", time = "time", status = "status", fatal = NULL,
                           strict = FALSE, treated = NULL, conf_level = 0.95,
                           open_follow_up = FALSE, score = NULL, margin = 0,
                           higher_better = TRUE, threads = default_threads(), strata = NULL,
                           variance = c("bias_reduced", "clustered", "jackknife"), id) {
  call <- match.call()
  if (formula_call(call, environment()))
    formula_columns(win_by_horizon, call, environment(), parent.frame())
  conf_level <- check_level(conf_level)
  variance <- check_choice(variance, "variance", variance_choices)
  strict <- check_flag(strict, "strict")
  threads <- check_threads(threads)
  # One pass of the checks and the coding, with the messages of a grid
  # rather than of one window; each horizon then cuts the coded records and
  # calls the library once (per stratum).
  rec <- read_records(data, subject, cluster, time, status, fatal, arm = arm,
                      treated = treated, with_arm = TRUE, strata = strata,
                      open_follow_up = open_follow_up)
  rec <- read_score(rec, data, score, margin, higher_better)
  horizons <- if (is.null(horizons)) default_horizons(rec$time) else check_horizons(horizons)

  # The records are consolidated and ranked once, cut at the last horizon
  # (per stratum); each horizon's tallies come from that one table. When the
  # checks of that table fail, the calls one per horizon report the failure
  # the first failing horizon meets.
  tallies_at <- tryCatch(
    horizon_walks(rec, data, strata, subject = subject, cluster = cluster, arm = arm,
                  time = time, status = status, fatal = fatal, strict = strict,
                  treated = treated, open_follow_up = open_follow_up, score = score,
                  margin = margin, higher_better = higher_better, threads = threads,
                  last = max(horizons)),
    error = function(e) {
      for (h in horizons)
        muffle_records(tallies_by_call(rec, data, strata, subject, cluster, arm, time, status,
                                       fatal, strict, treated, open_follow_up, score, margin,
                                       higher_better, threads, h))
      stop(e)
    })

  # The walk holds what the horizons need of the records.
  arm_labels <- rec$arm_labels
  rec <- NULL
  rows <- vector("list", length(horizons))
  notes <- vector("list", length(horizons))
  progress <- progressr::progressor(steps = length(horizons))
  for (i in seq_along(horizons)) {
    # The last horizon's per-subject tallies (a frame as long as the
    # subjects) are given back before the next count's working memory is
    # made: left to the collector, the two were held at once (at 10^7
    # subjects, 4.6 GB at the peak against 3.8 GB). A collection of the
    # young objects only: they are all this loop made.
    tallies <- ws <- NULL
    invisible(gc(verbose = FALSE, full = FALSE))
    # Records after an end of follow-up are kept among each horizon's notes
    # and warned of once, below.
    tallies <- muffle_records(tallies_at(horizons[i]))
    late <- if (is.null(strata)) tallies$notes else attr(tallies, "notes")
    # Undefined intervals are expected at early horizons: kept as notes of
    # the result, not raised twenty times as warnings.
    ws <- suppressWarnings(wins_from_tallies(tallies, conf_level, variance))
    est <- ws$estimates[match(horizon_measures, ws$estimates$measure), ]
    rows[[i]] <- data.frame(horizon = horizons[i], measure = horizon_measures,
                            estimate = est$estimate, se = est$se, lower = est$lower,
                            upper = est$upper, p_value = est$p_value, scale = est$scale,
                            wins = ws$W, losses = ws$L, ties = ws$T,
                            stringsAsFactors = FALSE)
    if (length(ws$notes))
      notes[[i]] <- data.frame(horizon = horizons[i], note = ws$notes, stringsAsFactors = FALSE)
    progress()
  }
  # Such records at one horizon are there at every later one: the last
  # horizon's note covers them all.
  warn_records(late)
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  notes <- do.call(rbind, c(list(data.frame(horizon = numeric(), note = character())), notes))
  structure(out, class = c("pelmora_horizons", "data.frame"), conf_level = conf_level,
            arm_labels = arm_labels, notes = notes)
}

horizon_measures <- c("win_ratio", "net_benefit", "win_odds")

# One horizon's tallies as win_stats(horizon = h) makes them: a library call
# on the records cut at h (per stratum).
tallies_by_call <- function(rec, data, strata, subject, cluster, arm, time, status, fatal,
                            strict, treated, open_follow_up, score, margin, higher_better,
                            threads, h) {
  if (is.null(strata)) {
    rec$horizon <- h
    return(treatment_result(rec, call_library(rec, strict, treatment = TRUE,
                                              threads = threads)))
  }
  stratum_tallies(data, strata, subject = subject, cluster = cluster, arm = arm, time = time,
                  status = status, fatal = fatal, strict = strict, treated = treated,
                  open_follow_up = open_follow_up, horizon = h, score = score, margin = margin,
                  higher_better = higher_better, threads = threads)
}

# A function of a horizon h (at most `last`) that gives the tallies
# tallies_by_call() gives at h, from one walk of the records cut at `last`
# (one per stratum): the library's checks and the ranking are made once.
horizon_walks <- function(rec, data, strata, subject, cluster, arm, time, status, fatal,
                          strict, treated, open_follow_up, score, margin, higher_better,
                          threads, last) {
  if (is.null(strata)) {
    rec$horizon <- last
    walk <- start_walk(rec, strict, threads)
    # From here each horizon reads of `rec` only its labels, unless records
    # lie after their end of follow-up (noted anew at each horizon, from the
    # records): the coded columns, as long as the records, are let go.
    if (!walk$late) rec[c("subj", "cluster", "trt", "time", "status")] <- NULL
    return(function(h) walk_tallies(walk, rec, h))
  }
  prepared <- stratum_records(data, strata, subject = subject, cluster = cluster, arm = arm,
                              time = time, status = status, fatal = fatal, strict = strict,
                              treated = treated, open_follow_up = open_follow_up,
                              horizon = last, score = score, margin = margin,
                              higher_better = higher_better, threads = threads)
  walks <- lapply(seq_along(prepared$labels), function(s) {
    part <- prepared$part(s)
    rec <- read_score(part$rec, part$data, score, margin, higher_better)
    list(rec = rec, walk = start_walk(rec, strict, threads))
  })
  function(h) {
    prepared$rec$horizon <- h
    strata_result(prepared, strict, function(s) walk_tallies(walks[[s]]$walk, walks[[s]]$rec, h))
  }
}

# The treatment routine's intake on the records `rec` cut at rec$horizon,
# with whether any record lies after its subject's end of follow-up there:
# a record that does so at a horizon does so at every later one too.
start_walk <- function(rec, strict, threads) {
  cut <- records_in_window(rec)
  margin <- if (is.null(rec$margin)) 0 else rec$margin
  walk <- with_located_failures(
    .Call(C_horizon_walk, cut$subj, cut$cluster, cut$trt, cut$time, cut$status, 0L, cut$K,
          check_flag(strict, "strict"), rec$score, margin, check_threads(threads)), cut)
  walk$late <- !strict && length(late_records_note(cut, walk$K)) > 0
  walk$strict <- strict
  walk
}

# The tallies of the records `rec` cut at h, as call_library() and
# treatment_result() give them, from the walk, but summed by cluster: the
# statistics read nothing else, and four per-subject vectors at each horizon
# were most of a grid's system time at ten million subjects.
walk_tallies <- function(walk, rec, h) {
  rec$horizon <- h
  out <- c(.Call(C_horizon_cluster_tallies, walk$walk, h),
           walk[c("n1", "n0", "subj_cluster", "subj_trt", "N_clust", "A_clust", "K")])
  out$cluster_totals <- out[c("wins", "losses")]
  out <- out[c("cluster_totals", "W", "L", "T", "n1", "n0",
               "subj_cluster", "subj_trt", "N_clust", "A_clust", "K", "W_level", "L_level")]
  out$notes <- rec$score_note
  if (walk$late) out <- noting_late_records(out, records_in_window(rec), walk$strict, out$K)
  treatment_result(rec, out)
}

# Twenty equally spaced horizons, the last at the last time in the records.
default_horizons <- function(time) {
  last <- max(time[is.finite(time)], 0)
  if (last <= 0)
    stop("every record lies at time 0, so there is no follow-up to divide: give `horizons =`.",
         call. = FALSE)
  last * seq_len(20) / 20
}

# Positive finite times, returned sorted without repeats.
check_horizons <- function(x, name = "horizons") {
  if (!is.numeric(x) || is.factor(x) || length(x) == 0)
    stop_argument(name, "a vector of positive times", x)
  for (i in seq_along(x)) check_horizon(x[[i]], sprintf("%s[%d]", name, i))
  sort(unique(as.double(x)))
}

print.pelmora_horizons <- function(x, digits = 3, ...) {
  digits <- check_digits(digits)
  labels <- attr(x, "arm_labels")
  level <- attr(x, "conf_level")
  notes <- attr(x, "notes")
  x <- as.data.frame(x)
  # A subset of the columns (x[, c("horizon", "estimate")]) keeps the class
  # but not what the table is made of: it is shown as the data frame it is.
  if (!all(c("horizon", "measure", "estimate", "lower", "upper") %in% names(x))) {
    print(x, digits = digits, ...)
    return(invisible(x))
  }
  cat(sprintf("Win statistics of the treated arm (%s) against control (%s) by horizon\n",
              format_ids(labels[[2]]), format_ids(labels[[1]])))
  cat(sprintf("Comparisons restricted to [0, horizon]; pointwise %g%% intervals\n\n",
              100 * level))
  f <- function(v) ifelse(is.na(v), "NA", formatC(v, digits = digits, format = "f"))
  cell <- paste0(f(x$estimate), ifelse(is.na(x$lower), "",
                                       paste0(" (", f(x$lower), ", ", f(x$upper), ")")))
  horizons <- unique(x$horizon)
  table <- data.frame(Horizon = format(horizons, digits = digits))
  for (m in horizon_measures) {
    if (!m %in% x$measure) next
    table[[measure_labels[[m]]]] <- cell[x$measure == m][match(horizons, x$horizon[x$measure == m])]
  }
  print(table, row.names = FALSE, right = FALSE)
  if (!is.null(notes) && nrow(notes)) {
    cat(sprintf("\nNotes at %d horizon%s (from %s): %s.\n", length(unique(notes$horizon)),
                if (length(unique(notes$horizon)) == 1) "" else "s",
                format(min(notes$horizon), digits = digits),
                paste(unique(notes$note), collapse = "; ")))
  }
  invisible(x)
}

# The three curves side by side, each with its pointwise interval as a band
# and the line of no effect; the win ratio and the win odds on a log axis.
# Arguments in `...` go to each panel's plot() and override its defaults.
plot.pelmora_horizons <- function(x, which = c("win_ratio", "net_benefit", "win_odds"), ...) {
  which <- check_choices(which, "which", horizon_measures)
  level <- attr(x, "conf_level")
  x <- as.data.frame(x)
  old <- graphics::par(mfrow = c(1, length(which)), mar = c(4.2, 4.2, 3, 1),
                       oma = c(1.5, 0, 0, 0))
  on.exit(graphics::par(old))
  for (m in which) {
    d <- x[x$measure == m, , drop = FALSE]
    d <- d[order(d$horizon), , drop = FALSE]
    on_log <- m != "net_benefit"
    shown <- c(d$estimate, d$lower, d$upper)
    shown <- shown[is.finite(shown) & (!on_log | shown > 0)]
    no_effect <- if (on_log) 1 else 0
    ylim <- range(shown, no_effect)
    args <- utils::modifyList(list(
      x = d$horizon, y = d$estimate, type = "n", log = if (on_log) "y" else "",
      xlim = c(0, max(d$horizon)), ylim = ylim, xlab = "Horizon (end of the window)",
      ylab = measure_labels[[m]], main = measure_labels[[m]], cex.main = 1.05,
      las = 1), list(...))
    do.call(graphics::plot, args)
    graphics::abline(h = no_effect, lty = 2, col = "grey45")
    band <- is.finite(d$lower) & is.finite(d$upper) & (!on_log | (d$lower > 0))
    for (run in split(which(band), cumsum(!band)[band])) {
      if (length(run) > 1) {
        graphics::polygon(c(d$horizon[run], rev(d$horizon[run])),
                          c(d$lower[run], rev(d$upper[run])), col = "#1b9e7740", border = NA)
      } else {
        graphics::segments(d$horizon[run], d$lower[run], d$horizon[run], d$upper[run],
                           col = "#1b9e77", lwd = 2)
      }
    }
    graphics::lines(d$horizon, d$estimate, col = "#1b9e77", lwd = 2)
    graphics::points(d$horizon, d$estimate, pch = 19, col = "#1b9e77", cex = 0.8)
  }
  graphics::mtext(sprintf(paste0("Treated against control, comparisons restricted to ",
                                 "[0, horizon]; bands: pointwise %g%% intervals."),
                          100 * level), side = 1, outer = TRUE, cex = 0.8)
  invisible(x)
}

as.data.frame.pelmora_horizons <- function(x, row.names = NULL, optional = FALSE, ...) {
  attr(x, "notes") <- attr(x, "conf_level") <- attr(x, "arm_labels") <- NULL
  class(x) <- "data.frame"
  result_table(x, row.names, optional)
}

# The window line of the printed win statistics.
follow_up_line <- function(horizon) {
  if (is.null(horizon)) return("")
  sprintf("Follow-up window: [0, %s] (later records dropped, later ends censored there)\n",
          format(horizon, digits = 6))
}
