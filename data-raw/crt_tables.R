# Makes data/crt_subjects.rda and data/crt_events.rda: the trial of
# crt_example as a trial keeps it, a table of subjects and a table of
# non-fatal events, with dates in place of times. Subjects are randomised over
# 2024; each record's time (years) becomes a date-time that many years of
# 365.25 days after randomisation, to the hour. Whole days would not do: two
# times of crt_example less than a day apart would fall on one day, and the
# tie would change one pair's result. To the hour, every time keeps its order
# against every other, so trial_records(..., unit = "years") gives the same
# analysis as crt_example. The region (the clusters' stratum), the age and
# the follow-up quality-of-life score are made up here.
# Run from the package root:  Rscript data-raw/crt_tables.R
run_as_script <- sys.nframe() == 0L
if (run_as_script) {
  source("tools/setup.R")
  install_missing("Rcpp")
  invisible(install_pelmora("."))
}

make_crt_tables <- function(trial) {
  ends <- trial[trial$status %in% c(0, 3), ]
  ends <- ends[order(ends$subject), ]
  n <- nrow(ends)
  dead <- ends$status == 3
  treated <- ends$arm == "treated"
  after <- function(from, years) from + 3600 * round(years * 365.25 * 24)

  randomised <- as.POSIXct("2024-01-01", tz = "UTC") + 86400 * sample(0:365, n, replace = TRUE)
  # Five clusters of each arm in each region, so that every stratum has both.
  clusters <- unique(ends[c("cluster", "arm")])
  region <- character(nrow(clusters))
  for (a in levels(clusters$arm)) {
    mine <- clusters$arm == a
    region[mine] <- sample(rep_len(c("north", "central", "south"), sum(mine)))
  }
  age <- round(stats::rnorm(n, 70, 9))
  qol <- round(pmin(100, pmax(0, stats::rnorm(n, 62 + 4 * treated, 18))))

  subjects <- data.frame(
    id = sprintf("P%03d", ends$subject), site = sprintf("S%02d", ends$cluster), arm = ends$arm,
    randomised = randomised, end_of_follow_up = after(randomised, ends$time),
    death = after(randomised, ends$time),
    region = factor(region[match(ends$cluster, clusters$cluster)],
                    levels = c("north", "central", "south")),
    age = age, qol = ifelse(dead, NA, qol), stringsAsFactors = FALSE)
  subjects$death[!dead] <- NA

  events <- trial[trial$status %in% 1:2, ]
  at <- match(events$subject, ends$subject)
  events <- data.frame(
    id = subjects$id[at],
    type = c("emergency visit", "heart-failure hospitalisation")[events$status],
    date = after(randomised[at], events$time), stringsAsFactors = FALSE)
  list(subjects = subjects, events = events)
}

# The caller's random stream is left as it was: the test suite sources this.
had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
if (had_seed) saved_seed <- get(".Random.seed", envir = globalenv())
set.seed(20240101)
tables <- make_crt_tables(Pelmora::crt_example)
if (had_seed) assign(".Random.seed", saved_seed, envir = globalenv()) else
  rm(".Random.seed", envir = globalenv())
crt_subjects <- tables$subjects
crt_events <- tables$events
if (run_as_script) {
  save(crt_subjects, file = "data/crt_subjects.rda", compress = "xz")
  save(crt_events, file = "data/crt_events.rda", compress = "xz")
  cat("data/crt_subjects.rda:", nrow(crt_subjects), "subjects;",
      "data/crt_events.rda:", nrow(crt_events), "events\n")
}
