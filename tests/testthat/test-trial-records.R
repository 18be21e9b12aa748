# trial_records(): from a table of subjects and a table of events to records.

crt_hierarchy <- c("death", "heart-failure hospitalisation", "emergency visit")

# Three subjects: A censored with two events (one of each type), B dead on the
# day of a hospitalisation, C censored after a visit on the day of randomisation.
small_trial <- function() {
  day <- as.Date
  list(subjects = data.frame(id = c("A", "B", "C"), site = c(1, 1, 2), arm = c(0, 0, 1),
                             randomised = day(c("2024-01-10", "2024-02-01", "2024-03-01")),
                             end_of_follow_up = day(c("2024-12-31", "2024-12-31", "2024-12-31")),
                             death = day(c(NA, "2024-06-01", NA)), age = c(61, 74, 58),
                             stringsAsFactors = FALSE),
       events = data.frame(id = c("A", "B", "C", "A"), type = c("visit", "hosp", "visit", "hosp"),
                           date = day(c("2024-03-01", "2024-06-01", "2024-03-01", "2024-02-01")),
                           stringsAsFactors = FALSE))
}
small_hierarchy <- c("death", "hosp", "visit")

build <- function(trial, ...) trial_records(trial$subjects, trial$events, small_hierarchy, ...)

# The value of `expr` and the messages of all the warnings it gave.
with_warnings <- function(expr) {
  messages <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    messages <<- c(messages, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = messages)
}

test_that("the records are each subject's events and one end record, statuses named by the hierarchy", {
  records <- build(small_trial(), carry = "age")
  expected <- data.frame(subject = c("A", "A", "A", "B", "B", "C", "C"),
                         cluster = c(1, 1, 1, 1, 1, 2, 2), arm = c(0, 0, 0, 0, 0, 1, 1),
                         time = c(22, 51, 356, 121, 121, 0, 305),
                         status = factor(c("hosp", "visit", "censored", "hosp", "death", "visit",
                                           "censored"),
                                         levels = c("censored", "visit", "hosp", "death")),
                         age = c(61, 61, 61, 74, 74, 58, 58), stringsAsFactors = FALSE)
  expect_identical(records, expected)

  # The levels' order is the one the analyses read a factor status in: the
  # same tallies as the codes 0 (censored) to 3 (death) typed by hand.
  coded <- records
  coded$status <- as.integer(records$status) - 1L
  expect_identical(coded$status, c(2L, 1L, 0L, 2L, 3L, 1L, 0L))
  expect_identical(win_tallies(records)[c("W", "L", "T", "K")],
                   win_tallies(coded)[c("W", "L", "T", "K")])

  # One type only: death alone, with the events table empty.
  trial <- small_trial()
  alone <- trial_records(trial$subjects, trial$events[0, ], "death", unit = "weeks")
  expect_identical(levels(alone$status), c("censored", "death"))
  expect_identical(alone$time, c(356, 121, 305) / 7)
  expect_identical(as.character(alone$status), c("censored", "death", "censored"))
})

test_that("the bundled tables rebuild crt_example's analysis", {
  records <- trial_records(crt_subjects, crt_events, crt_hierarchy, unit = "years",
                           carry = c("region", "age", "qol"))
  expect_identical(levels(records$status), c("censored", "emergency visit",
                                             "heart-failure hospitalisation", "death"))
  expect_identical(as.integer(records$status) - 1L, crt_example$status)
  expect_identical(as.integer(sub("P", "", records$subject)), crt_example$subject)
  expect_identical(as.integer(sub("S", "", records$cluster)), crt_example$cluster)
  expect_identical(records$arm, crt_example$arm)
  # Dates are kept to the hour: times agree to within half an hour.
  expect_lt(max(abs(records$time - crt_example$time)) * 365.25 * 24, 0.5 + 1e-9)

  built <- win_stats(records)
  original <- win_stats(crt_example)
  expect_identical(built[c("W", "L", "T", "estimates", "vcov")],
                   original[c("W", "L", "T", "estimates", "vcov")])
  # The carried columns serve the analyses' own arguments.
  expect_identical(win_stats(records, strata = "region", score = "qol")$n1, original$n1)
})

test_that("the bundled tables are the ones their script makes", {
  skip_if_not(dir.exists(testthat::test_path("..", "..", "data-raw")), "data-raw not at hand")
  made <- new.env()
  sys.source(testthat::test_path("..", "..", "data-raw", "crt_tables.R"), envir = made)
  expect_identical(mget(c("crt_subjects", "crt_events"), made),
                   list(crt_subjects = crt_subjects, crt_events = crt_events))
})

test_that("Date, POSIXct, difftime and numeric dates give the same records", {
  trial <- small_trial()
  origin <- as.Date("2023-06-01")
  as_kind <- list(POSIXct = function(x) as.POSIXct(x),
                  days = function(x) as.numeric(x),
                  difftime = function(x) {
                    x <- x - origin
                    units(x) <- "hours"
                    x
                  })
  convert <- function(trial, to) {
    for (column in c("randomised", "end_of_follow_up", "death"))
      trial$subjects[[column]] <- to(trial$subjects[[column]])
    trial$events$date <- to(trial$events$date)
    trial
  }
  # Date-times on local clocks across changes to and from summer time (the
  # trial runs from June 2023 to May 2024): midnight or noon on each date
  # is a whole number of days from randomisation, as with the dates. An
  # events table holding the same instants in another zone reads alike.
  clock <- function(zone, at = "00:00") {
    function(x) as.POSIXct(ifelse(is.na(x), NA, paste(format(x), at)), tz = zone)
  }
  as_kind <- c(as_kind, list(London = clock("Europe/London"),
                             New_York_noon = clock("America/New_York", "12:00"),
                             session = clock("")))
  in_utc <- function(trial) {
    trial$events$date <- structure(trial$events$date, tzone = "UTC")
    trial
  }
  for (unit in c("days", "weeks", "months", "years")) {
    reference <- build(trial, unit = unit)
    for (kind in names(as_kind))
      expect_identical(build(convert(trial, as_kind[[kind]]), unit = unit), reference,
                       info = paste(kind, unit))
    expect_identical(build(in_utc(convert(trial, as_kind$London)), unit = unit), reference,
                     info = paste("London, events in UTC", unit))
  }
  expect_identical(build(trial, unit = "months")$time, c(22, 51, 356, 121, 121, 0, 305) /
                     (365.25 / 12))

  # A death column where nobody died is often logical NA: it fits any kind.
  trial$subjects$death <- NA
  expect_identical(build(convert(trial, as_kind$POSIXct))$status,
                   build(trial)$status)
})

# The small trial with one change, and the message it must give: values of
# a column set, a column converted, or a row of events added.
spoiled <- function(table, column, rows, value, message) {
  trial <- small_trial()
  trial[[table]][[column]][rows] <- value
  list(trial = trial, message = message)
}
converted <- function(table, column, to, message) {
  trial <- small_trial()
  trial[[table]][[column]] <- to(trial[[table]][[column]])
  list(trial = trial, message = message)
}
added_event <- function(id, type, date, message) {
  trial <- small_trial()
  trial$events <- rbind(trial$events, data.frame(id = id, type = type, date = as.Date(date)))
  list(trial = trial, message = message)
}

test_that("inconsistent tables are errors naming the table, the rows and the subjects", {
  cases <- list(
    spoiled("events", "date", 4, "2023-12-30", "`events` has 1 row dated before randomisation: row 4 (subject A, 2023-12-30). Give `outside = \"drop\"` to leave them out."),
    spoiled("events", "date", 3, "2025-01-02", "`events` has 1 row dated after the end of follow-up: row 3 (subject C, 2025-01-02). Give `outside = \"drop\"` to leave them out."),
    spoiled("events", "date", 2, "2024-06-02", "`events` has 1 row dated after the subject's death: row 2 (subject B, 2024-06-02)."),
    spoiled("subjects", "end_of_follow_up", 3, "2024-02-01", "`subjects` has 1 row with its end of follow-up (column 'end_of_follow_up') before randomisation: row 3 (subject C, 2024-02-01)."),
    spoiled("subjects", "death", 2, "2024-01-31", "`subjects` has 1 row with its death (column 'death') before randomisation: row 2 (subject B, 2024-01-31)."),
    spoiled("subjects", "death", 2, "2025-03-01", "`subjects` has 1 row with a death (column 'death') after the end of follow-up (column 'end_of_follow_up'): row 2 (subject B, 2025-03-01). Give `outside = \"drop\"` to censor them at the end of follow-up."),
    spoiled("events", "type", c(1, 3), c("stroke", "Visit"), "`events` has 2 rows of event types not in `hierarchy` (column 'type'): row 1 (subject A, \"stroke\"), row 3 (subject C, \"Visit\")."),
    spoiled("subjects", "id", 3, "A", "`subjects` has 1 row repeating a subject of an earlier row: row 3 (subject A)."),
    spoiled("events", "id", 2, "D", "`events` has 1 row of subjects not in `subjects`: row 2 (subject D)."),
    spoiled("events", "date", 2, NA, "`events` has 1 row with a missing date (column 'date'): row 2 (subject B)."),
    spoiled("events", "id", 2, NA, "`events` has 1 row with a missing subject (column 'id'): row 2 (no subject)."),
    spoiled("events", "type", 1, NA, "`events` has 1 row with a missing event type (column 'type'): row 1 (subject A)."),
    spoiled("subjects", "randomised", 1, NA, "`subjects` has 1 row with a missing randomisation date (column 'randomised'): row 1 (subject A)."),
    spoiled("subjects", "end_of_follow_up", 1:2, NA, "`subjects` has 1 row with neither an end of follow-up (column 'end_of_follow_up') nor a death (column 'death'): row 1 (subject A)."),
    spoiled("subjects", "arm", 2, NA, "`subjects` has 1 row with a missing arm (column 'arm'): row 2 (subject B)."),
    spoiled("subjects", "site", 3, NA, "`subjects` has 1 row with a missing cluster (column 'site'): row 3 (subject C)."),
    added_event("A", "death", "2024-05-05", "`events` has 1 row of type \"death\" that are not the subject's death in `subjects` (column 'death'): row 5 (subject A, 2024-05-05)."),
    added_event("B", "death", "2024-05-31", "`events` has 1 row of type \"death\" that are not the subject's death in `subjects` (column 'death'): row 5 (subject B, 2024-05-31)."),
    converted("events", "date", as.POSIXct, "the dates must be all of one kind: Date, POSIXct, or numbers of days (or difftime); column 'randomised' of `subjects` holds dates (Date), column 'date' of `events` holds date-times (POSIXct)."),
    converted("subjects", "death", as.numeric, "column 'death' of `subjects` holds numbers of days."),
    converted("events", "date", format, "column 'date' of `events` must hold dates (Date), date-times (POSIXct), numbers of days or difftime; it is character. Convert text with as.Date().")
  )
  for (case in cases) expect_error(build(case$trial), case$message, fixed = TRUE)
})

test_that("the first few offending rows are shown, with long identifiers cut", {
  trial <- small_trial()
  long <- strrep("0123456789", 5)
  trial$events <- data.frame(id = c(long, "E", "F", "G", "H"), type = "visit",
                             date = as.Date("2024-04-01"))
  expect_error(build(trial), paste0("`events` has 5 rows of subjects not in `subjects`: ",
                                    "row 1 (subject 01234567890123456...), row 2 (subject E), ",
                                    "row 3 (subject F) and 2 more."), fixed = TRUE)
})

test_that("outside = \"drop\" leaves out what lies outside follow-up, with a counted warning", {
  trial <- small_trial()
  trial$events <- rbind(trial$events,
                        data.frame(id = c("A", "C", "C", "B", "B"), type = "visit",
                                   date = as.Date(c("2023-01-01", "2024-01-01", "2024-02-29",
                                                    "2024-06-02", "2024-01-05"))))
  expect_error(build(trial), "`events` has 4 rows dated before randomisation", fixed = TRUE)
  dropped <- with_warnings(build(trial, outside = "drop"))
  expect_identical(dropped$warnings, c(
    paste0("`events` has 4 rows dated before randomisation, left out: row 5 (subject A), ",
           "row 6 (subject C), row 7 (subject C) and 1 more."),
    "`events` has 1 row dated after the subject's death, left out: row 8 (subject B)."))
  expect_identical(dropped$value, build(small_trial()))

  # A death after the end of follow-up was not seen in it: the subject is
  # censored at the end, and its events up to the end are kept.
  trial <- small_trial()
  trial$subjects$death[2] <- as.Date("2025-02-01")
  trial$events$date[2] <- as.Date("2024-12-31")
  censored <- with_warnings(build(trial, outside = "drop"))
  expect_identical(censored$warnings, paste0(
    "`subjects` has 1 row with a death (column 'death') after the end of follow-up (column ",
    "'end_of_follow_up'), censored at the end of follow-up: row 2 (subject B)."))
  b <- censored$value[censored$value$subject == "B", ]
  expect_identical(as.character(b$status), c("hosp", "censored"))
  expect_identical(b$time, c(334, 334))
})

test_that("a copy of a death in the events table is taken as that death", {
  trial <- small_trial()
  copied <- trial
  copied$events <- rbind(trial$events,
                         data.frame(id = "B", type = "death", date = as.Date("2024-06-01")))
  expect_identical(build(copied), build(trial))
})

test_that("arguments are checked where they enter", {
  trial <- small_trial()
  # The arguments given in place of the small trial's, and the message.
  rejected <- function(..., message) list(args = list(...), message = message)
  cases <- list(
    rejected(hierarchy = c("death", "censored"), message = "`hierarchy` must be event types other than \"censored\""),
    rejected(hierarchy = c("death", "hosp", "hosp"), message = "`hierarchy` must be one or more distinct non-empty strings; got 3 values."),
    rejected(hierarchy = character(0), message = "`hierarchy` must be one or more distinct non-empty strings"),
    rejected(carry = "arm", message = "`carry` must be columns named other than the records' own"),
    rejected(carry = "weight", message = "`carry` must be the name of a column of `subjects`; got \"weight\"."),
    rejected(cluster = "hospital", message = "`cluster` must be the name of a column of `subjects`; got \"hospital\"."),
    rejected(event_date = "when", message = "`event_date` must be the name of a column of `events`; got \"when\"."),
    rejected(unit = "fortnights", message = "`unit` must be one of \"days\", \"weeks\", \"months\", \"years\""),
    rejected(outside = "keep", message = "`outside` must be one of \"error\", \"drop\"; got \"keep\"."),
    rejected(subjects = trial$subjects[0, ], message = "`subjects` has no rows."),
    rejected(events = as.list(trial$events), message = "`events` must be a data frame; got a list of length 3.")
  )
  for (case in cases) {
    args <- list(subjects = trial$subjects, events = trial$events, hierarchy = small_hierarchy)
    args[names(case$args)] <- case$args
    expect_error(do.call(trial_records, args), case$message, fixed = TRUE)
  }
})

test_that("rows are named as the tables name them", {
  trial <- small_trial()
  trial$events <- data.frame(id = c("X", "Y"), type = "visit", date = as.Date("2024-04-01"))
  cases <- list(list(trial$events, "row 1 (subject X), row 2 (subject Y)"),
                list(`rownames<-`(trial$events, c("e-1", "e-2")),
                     "row 'e-1' (subject X), row 'e-2' (subject Y)"),
                list(rbind(trial$events[1, ], trial$events)[-1, ],
                     "row 2 (subject X), row 3 (subject Y)"))
  for (x in cases) {
    trial$events <- x[[1]]
    expect_error(build(trial), paste0("`events` has 2 rows of subjects not in `subjects`: ",
                                      x[[2]], "."), fixed = TRUE)
  }
})
