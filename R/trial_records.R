# Records from the two tables a trial keeps: one row per subject (site, arm,
# randomisation, end of follow-up, death) and one row per non-fatal event.
# Everything is checked against everything else before a record is written,
# since an event put on the wrong side of a subject's follow-up changes the
# comparison of every pair that subject is in, without any sign of it.

trial_records <- function(subjects, events, hierarchy, id = "id", cluster = "site",
                          arm = "arm", start = "randomised", end = "end_of_follow_up",
                          death = "death", event_id = id, event_type = "type",
                          event_date = "date", carry = NULL,
                          unit = c("days", "weeks", "months", "years"),
                          outside = c("error", "drop")) {
  check_table(subjects, "subjects")
  check_table(events, "events", empty_ok = TRUE)
  hierarchy <- check_strings(hierarchy, "hierarchy")
  if ("censored" %in% hierarchy)
    stop_argument("hierarchy", paste("event types other than \"censored\",",
                                     "the name of the end of follow-up"), "censored")
  carry <- check_strings(carry, "carry", empty_ok = TRUE)
  taken <- intersect(carry, c("subject", "cluster", "arm", "time", "status"))
  if (length(taken))
    stop_argument("carry", paste("columns named other than the records' own",
                                 "(subject, cluster, arm, time, status)"), taken[1])
  unit <- check_choice(unit, "unit", c("days", "weeks", "months", "years"))
  outside <- check_choice(outside, "outside", c("error", "drop"))
  subject_columns <- check_table_columns(
    subjects, c(list(id = id, cluster = cluster, arm = arm, start = start, end = end,
                     death = death), as.list(stats::setNames(carry, rep("carry", length(carry))))),
    "subjects")
  event_columns <- check_table_columns(
    events, list(event_id = event_id, event_type = event_type, event_date = event_date), "events")

  s <- read_subjects(subjects, subject_columns, outside)
  e <- read_events(events, event_columns, s, hierarchy, outside)
  write_records(subjects, s, e, hierarchy, carry, days_per_unit[[unit]])
}

days_per_unit <- c(days = 1, weeks = 7, months = 365.25 / 12, years = 365.25)

# ---- The subject table ---------------------------------------------------

# Each subject's identifier, randomisation and terminal date (death, else the
# end of follow-up) on the dates' own scale, and whether that end is a death.
read_subjects <- function(subjects, columns, outside) {
  table <- named_rows("subjects", subjects)
  ids <- .subset2(subjects, columns[["id"]])
  for (role in c("id", "cluster", "arm", "start")) {
    rows <- which(is.na(.subset2(subjects, columns[[role]])))
    if (length(rows))
      stop_rows(table, rows, ids, sprintf("with a missing %s (column '%s')",
                                               role_words[[role]], columns[[role]]))
  }
  rows <- which(duplicated(ids))
  if (length(rows))
    stop_rows(table, rows, ids, "repeating a subject of an earlier row")

  dates <- read_dates(subjects[columns[c("start", "end", "death")]], "subjects")
  at <- stats::setNames(dates$values, c("start", "end", "death"))
  start <- at$start
  end <- at$end
  died <- at$death
  rows <- which(is.na(end) & is.na(died))
  if (length(rows))
    stop_rows(table, rows, ids, sprintf(
      "with neither an end of follow-up (column '%s') nor a death (column '%s')",
      columns[["end"]], columns[["death"]]))
  for (role in c("end", "death")) {
    rows <- which(at[[role]] < start)
    if (length(rows))
      stop_rows(table, rows, ids, sprintf("with its %s (column '%s') before randomisation",
                                               role_words[[role]], columns[[role]]),
                format(.subset2(subjects, columns[[role]])[rows]))
  }
  rows <- which(died > end)
  if (length(rows)) {
    what <- sprintf("with a death (column '%s') after the end of follow-up (column '%s')",
                    columns[["death"]], columns[["end"]])
    if (outside == "error")
      stop_rows(table, rows, ids, what, format(.subset2(subjects, columns[["death"]])[rows]),
                hint = " Give `outside = \"drop\"` to censor them at the end of follow-up.")
    warn_rows(table, rows, ids, what, "censored at the end of follow-up")
  }
  # A death after the end of follow-up was not seen in it (kept only with
  # `outside = "drop"`): the subject is censored at the end.
  dead <- !is.na(died) & !(died > end & !is.na(end))
  list(ids = ids, start = start, terminal = ifelse(dead, died, end), dead = dead,
       death = died, per_day = dates$per_day, kind = dates$kind, where = dates$where,
       zone = dates$zone, columns = columns)
}

role_words <- c(id = "subject", cluster = "cluster", arm = "arm", start = "randomisation date",
                end = "end of follow-up", death = "death", event_id = "subject",
                event_type = "event type", event_date = "date")

# ---- The event table -----------------------------------------------------

# The rows of non-fatal events that become records: each row's subject (its
# row of the subject table), date and position in the hierarchy. A row of the
# fatal type is a copy of the subject table's death and is left out, when its
# date is that death's.
read_events <- function(events, columns, s, hierarchy, outside) {
  table <- named_rows("events", events)
  ids <- .subset2(events, columns[["event_id"]])
  for (role in names(columns)) {
    rows <- which(is.na(.subset2(events, columns[[role]])))
    if (length(rows))
      stop_rows(table, rows, ids, sprintf("with a missing %s (column '%s')",
                                             role_words[[role]], columns[[role]]))
  }
  subject <- match(ids, s$ids)
  rows <- which(is.na(subject))
  if (length(rows))
    stop_rows(table, rows, ids, "of subjects not in `subjects`")
  type_raw <- as.character(.subset2(events, columns[["event_type"]]))
  type <- match(type_raw, hierarchy)
  rows <- which(is.na(type))
  if (length(rows))
    stop_rows(table, rows, ids, sprintf("of event types not in `hierarchy` (column '%s')",
                                           columns[["event_type"]]),
              sprintf("\"%s\"", type_raw[rows]))

  date_column <- .subset2(events, columns[["event_date"]])
  date <- read_dates(events[columns["event_date"]], "events", like = s)$values[[1]]
  fatal <- type == 1L
  rows <- which(fatal & (is.na(s$death[subject]) | date != s$death[subject]))
  if (length(rows))
    stop_rows(table, rows, ids, sprintf(
      "of type \"%s\" that are not the subject's death in `subjects` (column '%s')",
      hierarchy[1], s$columns[["death"]]), format(date_column[rows]))

  before <- !fatal & date < s$start[subject]
  after <- !fatal & date > s$terminal[subject]
  after_death <- after & s$dead[subject]
  outside_rows <- list("dated before randomisation" = which(before),
                       "dated after the subject's death" = which(after_death),
                       "dated after the end of follow-up" = which(after & !after_death))
  for (what in names(outside_rows)) {
    rows <- outside_rows[[what]]
    if (!length(rows)) next
    if (outside == "error")
      stop_rows(table, rows, ids, what, format(date_column[rows]),
                hint = " Give `outside = \"drop\"` to leave them out.")
    warn_rows(table, rows, ids, what, "left out")
  }
  keep <- which(!fatal & !before & !after)
  list(subject = subject[keep], date = date[keep], type = type[keep])
}

# ---- Dates ---------------------------------------------------------------

# The date columns as numbers on one scale, all of one kind: calendar dates
# (Date), date-times (POSIXct, in seconds) or day counts (plain numbers, as
# SAS, Stata and spreadsheets keep dates, and difftime). Times are taken as
# differences on that scale before any division, so that a day is the same
# number whichever kind held it. A column of missing values only (a death
# column where nobody died, often logical) is of any kind. `like`, when
# given, holds the kind the columns must share.
#
# Date-times are read as the clock shows them, in one time zone (that of the
# first date-time column of `subjects`): from noon to noon across a change to
# summer time is one day, not 23 hours, so that the same dates held as Date
# or as local date-times give the same times, and two follow-ups of equal
# calendar length tie.
read_dates <- function(table, table_name, like = NULL) {
  values <- list()
  kinds <- character(0)
  where <- character(0)
  zone <- like$zone
  for (name in names(table)) {
    x <- table[[name]]
    kind <- date_kind(x)
    if (is.na(kind))
      stop(sprintf(paste0("column '%s' of `%s` must hold dates (Date), date-times (POSIXct), ",
                          "numbers of days or difftime; it is %s. Convert text with ",
                          "as.Date()."), name, table_name, class(x)[1]), call. = FALSE)
    if (kind == "POSIXct" && is.null(zone)) zone <- time_zone(x)
    values[[name]] <- if (inherits(x, "difftime")) as.numeric(x, units = "days") else
      if (kind == "POSIXct") clock_seconds(x, zone) else as.numeric(unclass(x))
    if (all(is.na(x))) next
    kinds <- c(kinds, kind)
    where <- c(where, sprintf("column '%s' of `%s`", name, table_name))
  }
  if (!is.null(like)) {
    kinds <- c(like$kind, kinds)
    where <- c(like$where, where)
  }
  differ <- which(kinds != kinds[1])
  if (length(differ))
    stop(sprintf(paste0("the dates must be all of one kind: Date, POSIXct, or numbers of days ",
                        "(or difftime); %s holds %s, %s holds %s."), where[1],
                 kind_words[[kinds[1]]], where[differ[1]], kind_words[[kinds[differ[1]]]]),
         call. = FALSE)
  kind <- if (length(kinds)) kinds[1] else "days"
  list(values = values, kind = kind, where = if (length(where)) where[1],
       per_day = if (kind == "POSIXct") 86400 else 1, zone = zone)
}

# A date-time column's time zone: "" (the session's) when it names none.
time_zone <- function(x) {
  zone <- attr(x, "tzone")
  if (is.null(zone) || is.na(zone[1])) "" else zone[1]
}

# Seconds on the clock of time zone `zone` since its 1970-01-01 00:00: the
# instant plus the zone's offset from UTC at that instant.
clock_seconds <- function(x, zone) {
  seconds <- as.numeric(unclass(x))
  local <- as.POSIXlt(x, tz = zone)
  offset <- local$gmtoff
  if (is.null(offset) || anyNA(offset[!is.na(seconds)])) {
    # Where the platform gives no offset, the clock read back as UTC.
    shown <- format(local, "%Y-%m-%d %H:%M:%OS6")
    return(as.numeric(as.POSIXct(shown, tz = "UTC", format = "%Y-%m-%d %H:%M:%OS")))
  }
  seconds + offset
}

date_kind <- function(x) {
  if (inherits(x, "Date")) return("Date")
  if (inherits(x, "POSIXct")) return("POSIXct")
  if (inherits(x, "difftime") || (is.numeric(x) && !is.object(x))) return("days")
  if (is.logical(x) && all(is.na(x))) return("days")
  NA_character_
}

kind_words <- c(Date = "dates (Date)", POSIXct = "date-times (POSIXct)",
                days = "numbers of days")

# ---- The records ---------------------------------------------------------

# Each subject's events and its one end record, sorted by subject and time
# (an event on the day of death before the death), statuses named by the
# hierarchy: censoring, the non-fatal types from the least important up,
# the fatal type last, the order every analysis reads a factor status in.
write_records <- function(subjects, s, e, hierarchy, carry, days) {
  n <- length(s$ids)
  K <- length(hierarchy)
  row <- c(e$subject, seq_len(n))
  date <- c(e$date, s$terminal)
  # Types 2..K of the hierarchy are levels K-1..1; death is K, censoring 0.
  level <- c(K + 1L - e$type, ifelse(s$dead, K, 0L))
  is_end <- rep(c(FALSE, TRUE), c(length(e$subject), n))
  time <- (date - s$start[row]) / s$per_day
  if (days != 1) time <- time / days
  o <- order(s$ids[row], time, is_end, method = "radix")
  row <- row[o]
  columns <- list(subject = s$ids[row],
                  cluster = .subset2(subjects, s$columns[["cluster"]])[row],
                  arm = .subset2(subjects, s$columns[["arm"]])[row],
                  time = time[o],
                  status = factor(level[o], levels = 0:K,
                                  labels = c("censored", rev(hierarchy[-1]), hierarchy[1])))
  for (name in carry) columns[[name]] <- .subset2(subjects, name)[row]
  structure(columns, row.names = .set_row_names(length(row)), class = "data.frame")
}

# ---- Messages ------------------------------------------------------------

# "`events` has 2 rows dated before randomisation: row 4 (subject P002,
# 2023-12-30), row 9 (subject P017, 2024-02-01)." The first few rows only,
# long identifiers cut, so that the message stays readable whatever the
# size of the table.
rows_listed <- function(table, rows, ids, what, details = NULL, done = "", shown = 3L) {
  first <- utils::head(rows, shown)
  subject <- ifelse(is.na(ids[first]), "no subject", paste("subject", short_ids(ids[first])))
  about <- if (is.null(details)) subject else
    paste0(subject, ", ", utils::head(details, shown))
  listed <- paste(sprintf("%s (%s)", row_label(attr(table, "row_names"), first), about),
                  collapse = ", ")
  if (length(rows) > shown) listed <- paste0(listed, " and ", length(rows) - shown, " more")
  sprintf("`%s` has %s %s%s: %s.", table, count_of(length(rows), "row"), what, done, listed)
}

# The name of a table as messages give it, with the table's own row names
# (R/identifiers.R) for the rows they list.
named_rows <- function(name, table) structure(name, row_names = own_row_names(table))

stop_rows <- function(table, rows, ids, what, details = NULL, hint = "") {
  stop(rows_listed(table, rows, ids, what, details), hint, call. = FALSE)
}

# The rows an analysis goes on without (or reads otherwise), counted, for
# `outside = "drop"`.
warn_rows <- function(table, rows, ids, what, done) {
  warning(rows_listed(table, rows, ids, what, done = paste0(", ", done)), call. = FALSE)
}
