# Records checked and coded once (pelmora_records()) against the same
# analyses of the plain data frame, and the compiled passes of reading
# records against the plain-R forms they replace.

# Each analysis that reads records, on `d` (with the stratum column when
# `strata`); warnings are the plain data frame's as well.
coded_analyses <- list(
  win_tallies = function(d, ...) win_tallies(d, ...),
  cluster_tallies = function(d, ...) cluster_tallies(d, ...),
  win_stats = function(d, ...) win_stats(d, ...),
  strata = function(d, ...) win_stats(d, strata = "stratum", ...),
  jackknife = function(d, ...) win_stats(d, variance = "jackknife", ...),
  horizon = function(d, ...) win_stats(d, horizon = 5, ...),
  horizon_strata = function(d, ...) win_stats(d, horizon = 5, strata = "stratum", ...),
  by_horizon = function(d, ...) win_by_horizon(d, c(2, 5, 8), ...),
  permutation = function(d, ...) win_permutation_test(d, n_perm = 50, seed = 3, ...),
  permutation_strata = function(d, ...)
    win_permutation_test(d, strata = "stratum", n_perm = 50, seed = 3, ...),
  rank_icc = function(d, ...) rank_icc(d, ...)
)

quietly <- function(expr) tryCatch(suppressWarnings(expr), error = conditionMessage)

# A small stratified trial with a record after its subject's end of
# follow-up, its subjects numbered 1..n or (`labelled`) named.
coded_trial <- function(seed, labelled = FALSE) {
  d <- simulate_crt(n_clusters = 8, cluster_size = c(3, 12), strata = 2, seed = seed)
  late <- d[d$status == 0, ][1, ]
  late$time <- late$time + 0.1
  late$status <- 1L
  d <- rbind(d, late)
  if (labelled) d$subject <- paste0("s", d$subject)
  d
}

test_that("analyses of checked records are those of the data frame, to the last bit", {
  for (i in 1:12) {
    d <- coded_trial(i, labelled = i %% 2 == 0)
    checked <- list(plain = pelmora_records(d), strata = pelmora_records(d, strata = "stratum"),
                    open = pelmora_records(d, open_follow_up = TRUE))
    for (f in names(coded_analyses)) {
      expected <- quietly(coded_analyses[[f]](d))
      for (k in c("plain", "strata"))
        expect_identical(quietly(coded_analyses[[f]](checked[[k]])), expected,
                         info = paste(i, f, k))
      expect_identical(quietly(coded_analyses[[f]](checked$open, open_follow_up = TRUE)),
                       quietly(coded_analyses[[f]](d, open_follow_up = TRUE)), info = paste(i, f))
    }
  }
})

test_that("checked records are read afresh when the data or the reading differ", {
  d <- coded_trial(7)
  r <- pelmora_records(d)
  # The stored form is what an analysis of unchanged records takes: a marked
  # copy of it shows in the result.
  marked <- r
  stored <- attr(marked, "pelmora_records")
  stored$rec$subject_ids <- -stored$rec$subject_ids
  attr(marked, "pelmora_records") <- stored
  expect_identical(win_tallies(marked)$subjects$subject, -win_tallies(d)$subjects$subject)

  late <- d[d$status == 0, ][1, ]
  late$time <- late$time + 1
  late$status <- 1L
  changes <- list(
    time = function(x) { x$time[1] <- x$time[1] + 0.5; x },
    status = function(x) { x$status[x$status == 2][1] <- 1L; x },
    arm = function(x) { x$arm <- factor(x$arm, rev(levels(x$arm))); x },
    subject = function(x) { x$subject <- x$subject + 1000L; x },
    rows = function(x) x[-(1:3), ],
    added = function(x) rbind(x, late)
  )
  for (change in names(changes)) {
    for (f in c("win_tallies", "win_stats", "cluster_tallies"))
      expect_identical(quietly(coded_analyses[[f]](changes[[change]](r))),
                       quietly(coded_analyses[[f]](changes[[change]](d))), info = change)
  }
  readings <- list(list(fatal = 2), list(fatal = 4), list(treated = "control"),
                   list(strict = TRUE), list(arm = "stratum", treated = 2),
                   list(open_follow_up = TRUE))
  for (args in readings)
    expect_identical(quietly(do.call(win_stats, c(list(r), args))),
                     quietly(do.call(win_stats, c(list(d), args))), info = names(args)[1])
})

test_that("checking records fails as every analysis does", {
  d <- coded_trial(5)
  bad <- list(
    missing = function(x) { x$time[4] <- NA; x },
    negative = function(x) { x$time[2] <- -1; x },
    status = function(x) { x$status[5] <- 9L; x },
    arm = function(x) { x$arm <- as.integer(x$arm) + 1L; x },
    strata = function(x) { x$stratum[1] <- 3L; x },
    end = function(x) x[x$status != 0 | x$subject != x$subject[x$status == 0][1], ]
  )
  for (b in names(bad)) {
    x <- bad[[b]](d)
    message <- quietly(win_stats(x, strata = "stratum"))
    expect_type(message, "character")
    expect_false(grepl("^unused", message), info = b)
    expect_identical(quietly(pelmora_records(x, strata = "stratum")), message, info = b)
  }
  expect_identical(quietly(pelmora_records(d, fatal = 0)), quietly(win_stats(d, fatal = 0)))
  expect_identical(quietly(pelmora_records(list(a = 1))), quietly(win_stats(list(a = 1))))
})

# ---- The compiled passes -----------------------------------------------------------

# The note on records after their subject's end of follow-up as R formed it.
late_note_by_hand <- function(rec, fatal) {
  is_end <- rec$status == 0L | rec$status == fatal
  end_time <- rep(Inf, length(rec$subject_ids))
  end_time[rec$subj[is_end]] <- rec$time[is_end]
  late <- rec$time > end_time[rec$subj]
  if (!any(late)) return(character())
  who <- sort(unique(rec$subj[late]))
  sprintf(paste0("%s of %s lie%s after the subject's end of follow-up (censoring or death) ",
                 "and %s used as %s stand%s (subject%s %s); `strict = TRUE` refuses such records"),
          Pelmora:::count_of(sum(late), "record"), Pelmora:::count_of(length(who), "subject"),
          if (sum(late) == 1) "s" else "", if (sum(late) == 1) "is" else "are",
          if (sum(late) == 1) "it" else "they", if (sum(late) == 1) "s" else "",
          if (length(who) == 1) "" else "s", Pelmora:::first_ids(rec$subject_ids[who]))
}

first_missing_by_hand <- function(x) {
  bad <- which(is.na(x))
  if (length(bad)) as.double(bad[1]) else 0
}

test_that("the compiled passes over the records give what plain R gives", {
  set.seed(99)
  for (i in 1:300) {
    n <- sample(1:40, 1)
    K <- sample(1:4, 1)
    trial <- random_trial(n, K, grid = sample(c(0, 1), 1))
    # Several end records per subject, some of them late, on a grid.
    rec <- list(subj = trial$subj, time = trial$time, status = trial$status,
                subject_ids = paste0("s", seq_len(max(trial$subj))))
    fatal <- max(trial$status, 1L)
    expect_identical(Pelmora:::late_records_note(rec, fatal), late_note_by_hand(rec, fatal),
                     info = i)

    x <- sample(0:6, n, TRUE)
    top <- sample(1:7, 1)
    for (v in list(x, as.double(x)))
      expect_identical(.Call(Pelmora:::C_highest_below, v, as.double(top)),
                       { below <- v[v < top]; if (length(below)) max(below) else 0 }, info = i)

    values <- list(sample(c(1:3, NA), n, TRUE), sample(c(1.5, NA, NaN, Inf), n, TRUE),
                   sample(c("a", NA), n, TRUE), sample(c(TRUE, FALSE, NA), n, TRUE),
                   factor(sample(c("x", "y", NA), n, TRUE)),
                   as.Date("2020-01-01") + sample(c(1, NA), n, TRUE))
    for (v in values)
      expect_identical(Pelmora:::first_missing(v), first_missing_by_hand(v), info = i)

    arm <- sample(c(0, 1, sample(c(0, 1, 2, 0.5, -1), 1)), n, TRUE)
    for (v in list(arm, as.integer(arm)))
      expect_identical(.Call(Pelmora:::C_all_zero_one, v), all(v == 0 | v == 1), info = i)

    f <- factor(sample(letters[1:3], n, TRUE), levels = letters[1:3])
    expect_identical(.Call(Pelmora:::C_codes_from_zero, f), as.integer(f) - 1L)

    # Each subject's score from its first record, and the first record that
    # disagrees (NA and NaN both missing, equal to each other only); mostly
    # constant within subjects, so that both outcomes occur.
    subjects <- max(trial$subj)
    own <- sample(c(0, 2.5, -1, NA, NaN), subjects, TRUE)
    for (v in list(own[trial$subj], replace(own[trial$subj], sample(n, 1), 7),
                   as.integer(own[trial$subj] * 2))) {
      first_row <- match(seq_len(subjects), trial$subj)
      first <- v[first_row][trial$subj]
      bad <- which(!ifelse(is.na(v), is.na(first), !is.na(first) & v == first))
      expect_identical(.Call(Pelmora:::C_subject_values, trial$subj, subjects, v),
                       list(value = as.double(v[first_row]),
                            row = if (length(bad)) as.double(bad[1]) else 0), info = i)
    }

    for (ids in list(sample(n), sample(n, n, TRUE), sample(n) + 5L, c(sample(n), n + 2L))) {
      ids <- as.integer(ids)
      expect_identical(Pelmora:::dense_codes(ids),
                       list(code = match(ids, sort(unique(ids))), ids = sort(unique(ids))),
                       info = i)
    }
  }
  expect_identical(.Call(Pelmora:::C_all_zero_one, c("0", "1")), NA)
  # Labels 1..n without a gap are their own codes, the column itself.
  ids <- sample(1000L)
  expect_identical(Pelmora:::dense_codes(ids)$code, ids)
})
