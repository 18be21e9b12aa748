# Records that would give a wrong answer without a word: subjects whose end
# records were cut away before a `horizon =`, records after a subject's end
# of follow-up, a mistyped status taken for the fatal level, a status factor
# whose level order is not the one meant. Each is refused or said, in every
# analysis function, with and without `horizon` and `strata`.

# Eight subjects in four clusters, two strata; "b" and "g" are followed up
# to time 6, after every other record.
checked_frame <- function() {
  data.frame(subject = c("a", "a", "b", "b", "c", "d", "d", "e", "f", "g", "g", "h"),
             cluster = c(1, 1, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4),
             arm = c(1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0),
             time = c(1, 2, 5, 6, 3, 1, 2.5, 4, 2, 5.5, 6, 3.5),
             status = c(1, 0, 2, 3, 0, 2, 3, 0, 0, 1, 0, 3),
             region = c("n", "n", "n", "n", "n", "n", "n", "s", "s", "s", "s", "s"))
}

# Every analysis that reads records, called on `d` with the arguments given:
# with the stratum column or without.
record_analyses <- list(
  win_tallies = function(d, ...) win_tallies(d, ...),
  cluster_tallies = function(d, ...) cluster_tallies(d, ...),
  win_stats = function(d, ...) win_stats(d, ...),
  win_stats_strata = function(d, ...) win_stats(d, strata = "region", ...),
  permutation = function(d, ...) win_permutation_test(d, n_perm = 20, seed = 1, ...),
  permutation_strata = function(d, ...)
    win_permutation_test(d, strata = "region", n_perm = 20, seed = 1, ...)
)

# Without a horizon argument of their own.
whole_analyses <- list(
  rank_icc = function(d, ...) rank_icc(d, ...),
  win_by_horizon = function(d, ...) win_by_horizon(d, c(2, 4, 7), ...),
  win_power = function(d, ...) suppressMessages(win_power(2, cluster_size = 2,
                                                          generate = function(design) d,
                                                          n_sim = 1, tests = "clustered", ...))
)

test_that("records cut by hand are refused with a horizon as without one", {
  d <- checked_frame()
  cut <- d[d$time <= 5.7, ]
  end <- paste0(" Every subject needs one. `horizon =` needs them too: give the uncut ",
                "records, which it cuts at 5.7 itself; if a subject without one is followed ",
                "without end, set `open_follow_up = TRUE`.")
  cases <- list(
    list(cut, list(horizon = 5.7),
         paste0("2 subjects have no end-of-follow-up record (censoring, status 0, or death, ",
                "status 3): subjects b, g.", end)),
    # A subject with all its records after the cut has vanished from the data
    # without a trace; the others are named.
    list(cut[cut$subject != "b", ], list(horizon = 5.7),
         paste0("1 subject has no end-of-follow-up record (censoring, status 0, or death, ",
                "status 3): subject g.", end)),
    list(cut, list(horizon = 5.7, fatal = 3),
         paste0("2 subjects have no end-of-follow-up record (censoring, status 0, or death, ",
                "status 3): subjects b, g.", end))
  )
  for (x in cases) for (f in names(record_analyses))
    expect_error(suppressWarnings(do.call(record_analyses[[f]], c(list(x[[1]]), x[[2]]))),
                 x[[3]], fixed = TRUE, info = paste(f, x[[3]]))

  # The uncut records with the horizon are the analysis meant; a subject
  # followed without end is accepted when the caller says so.
  whole <- win_tallies(d, horizon = 5.7)
  expect_identical(whole$subjects$subject, sort(unique(d$subject)))
  open <- win_tallies(d[d$time <= 5.7 | d$subject == "g", ], horizon = 5.7,
                      open_follow_up = TRUE)
  expect_identical(c(open$W, open$L, open$T), c(whole$W, whole$L, whole$T))
})

test_that("the bundled example cut by hand is refused with its horizon", {
  cut <- crt_example[crt_example$time <= 1, ]
  expect_error(win_stats(cut, horizon = 1),
               "121 subjects have no end-of-follow-up record", fixed = TRUE)
  expect_error(win_stats(cut, horizon = 1), "which it cuts at 1 itself", fixed = TRUE)
  full <- win_stats(crt_example, horizon = 1)
  expect_equal(full$n1 + full$n0, length(unique(crt_example$subject)))
})

test_that("records after a subject's end of follow-up are counted, warned of and noted", {
  d <- checked_frame()
  add <- function(...) {
    extra <- data.frame(...)
    extra$region <- c("n", "n", "s", "s")[extra$cluster]
    rbind(d, extra)
  }
  note <- function(n, subjects, ids) {
    one <- grepl("^1 record", n)
    sprintf(paste0("%s of %s %s after the subject's end of follow-up (censoring or death) and ",
                   "%s (%s); `strict = TRUE` refuses such records"), n, subjects,
            if (one) "lies" else "lie",
            if (one) "is used as it stands" else "are used as they stand", ids)
  }
  cases <- list(
    # An event after censoring; an event after death; two subjects.
    list(add(subject = "a", cluster = 1, arm = 1, time = 3, status = 1), list(),
         note("1 record", "1 subject", "subject a")),
    list(add(subject = c("d", "d", "h"), cluster = c(2, 2, 4), arm = 0, time = c(4, 5, 4),
             status = c(1, 2, 1)), list(),
         note("3 records", "2 subjects", "subjects d, h")),
    # With a horizon, only the records the window keeps count.
    list(add(subject = c("d", "h"), cluster = c(2, 4), arm = 0, time = c(2.8, 5), status = 1),
         list(horizon = 4), note("1 record", "1 subject", "subject d"))
  )
  for (x in cases) {
    for (f in names(record_analyses)) {
      info <- paste(f, x[[3]])
      warned <- character()
      res <- withCallingHandlers(
        do.call(record_analyses[[f]], c(list(x[[1]]), x[[2]])),
        warning = function(w) {
          warned <<- c(warned, conditionMessage(w))
          invokeRestart("muffleWarning")
        })
      # Said once, whatever the number of strata.
      expect_identical(sum(warned == x[[3]]), 1L, info = info)
      expect_identical(res$notes[1], x[[3]], info = info)
      expect_error(do.call(record_analyses[[f]], c(list(x[[1]]), x[[2]], strict = TRUE)),
                   "Found a record after the subject's terminal time (strict=TRUE).",
                   fixed = TRUE, info = info)
    }
  }
  late_d <- cases[[2]][[1]]
  expect_warning(icc <- rank_icc(late_d), cases[[2]][[3]], fixed = TRUE)
  expect_identical(icc$notes, cases[[2]][[3]])
  expect_output(print(icc), paste0("Note: ", cases[[2]][[3]], "."), fixed = TRUE)
  # By horizon: once, as at the last horizon, which sees them all; each
  # horizon's notes say what it saw.
  warned <- character()
  wh <- withCallingHandlers(win_by_horizon(late_d, c(2, 4.5, 7)), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_identical(warned[grepl("strict", warned)], cases[[2]][[3]])
  notes <- attr(wh, "notes")
  notes <- notes[grepl("strict", notes$note), ]
  expect_identical(notes$note[notes$horizon == 4.5],
                   note("2 records", "2 subjects", "subjects d, h"))
  expect_identical(notes$note[notes$horizon == 7], cases[[2]][[3]])
  expect_false(any(notes$horizon == 2))
  # No such record, no such note; the first five subjects and how many more.
  expect_identical(win_tallies(d)$notes, character())
  many <- rbind(d, data.frame(subject = c("a", "c", "e", "f", "h", "d", "g"),
                              cluster = c(1, 2, 3, 3, 4, 2, 4), arm = c(1, 0, 1, 1, 0, 0, 0),
                              time = 9, status = 1, region = "n"))
  expect_warning(win_tallies(many),
                 note("7 records", "7 subjects", "subjects a, c, d, e, f and 2 more"),
                 fixed = TRUE)
})

test_that("a status far above the others is not taken for the fatal level unasked", {
  d <- checked_frame()
  at <- function(rows, status) {
    d$status[rows] <- status
    d
  }
  fix <- function(from, to, missing, rows, fatal_given)
    sprintf(paste0("column 'status' (status) jumps from %d to %d: no status %s occurs, so ",
                   "status %d, taken as the fatal level because it is the largest, may be ",
                   "mistyped. It is in %s. Correct %s if it is mistyped; if it is the fatal ",
                   "level, give `fatal = %d`."), from, to, missing, to, rows,
            if (grepl(",", rows)) "those rows" else "that row", to)
  cases <- list(
    # One death coded 9: every real death would become a non-fatal event.
    list(at(12, 9), fix(3, 9, "4 to 8", "row 12 (subject h)")),
    list(at(c(4, 7, 12), 7), fix(2, 7, "3 to 6", "rows 4 (subject b), 7 (subject d), 12 (subject h)")),
    # No status 2 among statuses 0, 1 and 3.
    list(at(c(3, 6), 1), fix(1, 3, "2", "rows 4 (subject b), 7 (subject d), 12 (subject h)"))
  )
  horizons <- list(list(), list(horizon = 4))
  for (x in cases) {
    for (f in names(record_analyses)) for (h in horizons)
      expect_error(do.call(record_analyses[[f]], c(list(x[[1]]), h)), x[[2]], fixed = TRUE,
                   info = paste(f, length(h), x[[2]]))
    for (f in names(whole_analyses))
      expect_error(whole_analyses[[f]](x[[1]]), x[[2]], fixed = TRUE, info = paste(f, x[[2]]))
  }
  # Given as the fatal level, the status is the fatal level.
  wt <- win_tallies(cases[[1]][[1]], fatal = 9, open_follow_up = TRUE)
  expect_identical(wt$K, 9L)
  # Censoring and one event status: the event is death whatever its number.
  only <- data.frame(subject = 1:4, cluster = 1:4, arm = c(0, 1, 0, 1), time = 1:4,
                     status = c(0, 5, 5, 0))
  expect_identical(win_tallies(only)$K, 5L)
})

test_that("a fatal level taken from the data is named in failures, with strata too", {
  # No death in the data: status 2 is a recurrent event, taken for death.
  d <- checked_frame()
  d$status[d$status == 3] <- 0
  hint <- paste("The fatal level was taken as 2, the largest status present; if status 2 is",
                "not death, give the fatal level with `fatal =`.")
  for (f in names(record_analyses)) for (h in list(list(), list(horizon = 5))) {
    err <- tryCatch(do.call(record_analyses[[f]], c(list(d), h)), error = conditionMessage)
    expect_identical(err, paste("A subject has both censor(0) and fatal(K) records (invalid).",
                                "Subject b.", hint), info = f)
  }
  # A failing record of one stratum is named by its row of the whole data.
  two <- rbind(checked_frame(), data.frame(subject = "h", cluster = 4, arm = 0, time = 4,
                                           status = 3, region = "s"))
  for (f in c("win_stats", "win_stats_strata"))
    expect_error(record_analyses[[f]](two),
                 "A subject has multiple fatal (K) records (invalid). Subject h (row 13).",
                 fixed = TRUE, info = f)
})

test_that("a status factor in an order not meant is shown as read", {
  d <- checked_frame()
  # factor() sorts "Admission" first, where censoring belongs.
  d$status <- factor(c("Censored", "Admission", "Stroke", "Death")[d$status + 1])
  read_as <- paste0(" Column 'status' (status) is a factor, read in the order of its levels: ",
                    "\"Admission\" = 0 (censoring), \"Censored\" = 1, \"Death\" = 2, ",
                    "\"Stroke\" = 3 (fatal). If that order is not meant, give the levels in ",
                    "order, censoring first and the fatal event last, with factor(..., levels = ).")
  ends <- paste0("4 subjects have no end-of-follow-up record (censoring, status 0, or death, ",
                 "status 3): subjects c, e, f, h. Every subject needs one.")
  for (f in names(record_analyses)) for (h in list(list(), list(horizon = 4))) {
    err <- tryCatch(do.call(record_analyses[[f]], c(list(d), h)), error = conditionMessage)
    expect_match(err, ends, fixed = TRUE, info = f)
    expect_match(err, paste0("`open_follow_up = TRUE`.", read_as), fixed = TRUE, info = f)
  }
  # With end records left to the library, its failure says how the levels were read:
  # two admissions of "c" are two censorings.
  twice <- rbind(d, data.frame(subject = "c", cluster = 2, arm = 0, time = 1:2,
                               status = "Admission", region = "n"))
  expect_error(win_tallies(twice, open_follow_up = TRUE),
               paste0("A subject has multiple censor (0) records (invalid). Subject c (row 14).",
                      read_as), fixed = TRUE)
  # In the order meant, the analysis is that of the numeric statuses.
  d$status <- factor(d$status, levels = c("Censored", "Admission", "Stroke", "Death"))
  expect_identical(win_tallies(d)[c("W", "L", "T")], win_tallies(checked_frame())[c("W", "L", "T")])
})

test_that("a status factor of numerals is read as its numbers say, or refused", {
  d <- checked_frame()
  numbers <- win_tallies(d)[c("W", "L", "T")]
  # In the numbers' order, "0" first: read as the codes.
  expect_identical(win_tallies(transform(d, status = factor(status)))[c("W", "L", "T")], numbers)
  # Levels in another order, or without censoring first: refused, with how
  # they would be read.
  cases <- list(
    list(c("3", "2", "1", "0"), "\"3\", \"2\", \"1\", \"0\", in this order", "as 0, 1, 2, 3,"),
    list(c("0", "1", "10", "2", "3"), "\"0\", \"1\", \"10\", \"2\", \"3\"", "as 0, 1, 2, 3, 4,"),
    list(c("1", "2", "3"), "\"1\", \"2\", \"3\", in this order", "as 0, 1, 2,"))
  for (case in cases) {
    x <- d
    x$status <- factor(as.character(x$status), levels = case[[1]])
    if (!"0" %in% case[[1]]) x <- x[x$status %in% case[[1]], ]
    for (f in c("win_stats", "win_tallies", "pelmora_records")) {
      err <- tryCatch(get(f)(x), error = conditionMessage)
      expect_match(err, paste0("column 'status' (status) is a factor whose levels are the ",
                               "numbers ", case[[2]]), fixed = TRUE, info = f)
      expect_match(err, case[[3]], fixed = TRUE, info = f)
    }
  }
})

test_that("subjects without a score are counted and named in every result's notes", {
  d <- checked_frame()
  # The note as the plain statement of the rule: the subjects whose score is
  # NA, in the order of their identifiers, the first five shown.
  expected <- function(d) {
    none <- sort(unique(d$subject[is.na(d$q)]))
    if (!length(none)) return(character())
    shown <- paste(utils::head(none, 5), collapse = ", ")
    if (length(none) > 5) shown <- sprintf("%s and %d more", shown, length(none) - 5)
    sprintf(paste0("%d subject%s no score (NA in column 'q'): the score tier decides none ",
                   "of %s pairs (subject%s %s)"), length(none),
            if (length(none) == 1) " has" else "s have", if (length(none) == 1) "its" else "their",
            if (length(none) == 1) "" else "s", shown)
  }
  score_of <- c(a = 1, b = 2, c = 2, d = 1, e = 3, f = 0, g = 1, h = 2)
  cases <- list(none = character(), one = "c", two = c("h", "a"),
                all = names(score_of))
  for (case in names(cases)) {
    s <- score_of
    s[cases[[case]]] <- NA
    d$q <- unname(s[d$subject])
    want <- expected(d)
    for (f in names(record_analyses)) {
      info <- paste(case, f)
      res <- suppressWarnings(record_analyses[[f]](d, score = "q"))
      expect_identical(res$notes[res$notes %in% want | grepl("score", res$notes)], want,
                       info = info)
      if (length(want)) expect_output(print(res), paste0("Note: ", want, "."), fixed = TRUE,
                                      info = info)
      # No score tier, no such note.
      plain <- suppressWarnings(record_analyses[[f]](d))
      expect_false(any(grepl("score", plain$notes)), info = info)
    }
    wh <- suppressWarnings(win_by_horizon(d, c(2, 7), score = "q"))
    expect_identical(unique(attr(wh, "notes")$note[grepl("score", attr(wh, "notes")$note)]),
                     want, info = case)
    ws <- suppressWarnings(win_stats(d, score = "q"))
    if (length(want)) expect_true(grepl(want, glance(ws)$notes, fixed = TRUE), info = case)
  }
  # A missing score is no fault of the data: noted, never warned of.
  d$q <- unname(score_of[d$subject])
  d$q[d$subject == "b"] <- NA
  expect_no_warning(win_tallies(d, score = "q"))
})

test_that("rank_icc() names the subjects it leaves without a placement", {
  set.seed(4)
  for (i in 1:6) {
    trial <- random_trial(sample(30:60, 1), 3, n_clusters = 8, grid = 1, strict = TRUE,
                          p_censor = 0.7)
    d <- trial_frame(trial)
    # The control arm kept to one cluster: its subjects have nobody of their
    # arm in another cluster to be placed against.
    control <- sort(unique(d$cluster[d$arm == 0]))
    d <- d[d$arm == 1 | d$cluster == control[1], ]
    res <- rank_icc(d)
    unplaced <- sort(unique(d$subject[d$arm == 0]))
    shown <- paste(utils::head(unplaced, 5), collapse = ", ")
    if (length(unplaced) > 5) shown <- sprintf("%s and %d more", shown, length(unplaced) - 5)
    note <- sprintf(paste0("%d subject%s no placement (no subject of %s arm in another ",
                           "cluster) and %s left out of the estimate (subject%s %s)"),
                    length(unplaced), if (length(unplaced) == 1) " has" else "s have",
                    if (length(unplaced) == 1) "its" else "their",
                    if (length(unplaced) == 1) "is" else "are",
                    if (length(unplaced) == 1) "" else "s", shown)
    expect_identical(res$notes[grepl("placement", res$notes)], note, info = i)
    expect_identical(sum(is.na(res$placements)), length(unplaced), info = i)
  }
  full <- rank_icc(trial_frame(random_trial(40, 3, n_clusters = 8, strict = TRUE,
                                            p_censor = 0.7)))
  expect_false(any(grepl("placement", full$notes)))
})
