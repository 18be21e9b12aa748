# The comparison rule, K = 3. Each subject is given as its event times at
# levels 3, 2, 1 and its terminal time (NA: none); `result` is the outcome
# for subject a. Each row runs as a two-subject trial through the pooled
# routine, with a in cluster 1 and b in cluster 2, so that the outcome shows
# in S and Umat.
rule_table <- read.table(header = TRUE, text = "
  a3 a2 a1 ta   b3 b2 b1 tb   result
   5 NA NA  5    7 NA NA  7   -1
   7 NA NA  7    5 NA NA  5    1
   5  2 NA  5    5  3 NA  5   -1
   5 NA NA  5   NA NA NA  8   -1
   5 NA NA  5   NA NA NA  5   -1
   5 NA NA  5   NA NA NA  4    0
   5 NA  1  5   NA NA  3  4   -1
  NA  6 NA 10   NA NA NA 10   -1
  NA NA NA 10   NA  2 NA  3    1
  NA NA  4 NA   NA NA  4  9    0
  NA  3 NA NA   NA NA NA  2    0
  NA  2 NA NA    9 NA NA  9    1
   5 NA NA  5   NA  3 NA  9   -1
  NA  6 NA  4   NA  5 NA 10    1
")

# Records that produce the given row of the subject table: one record per
# finite event time, and a censoring record unless the terminal time is the
# death or absent.
subject_records <- function(s, events, terminal) {
  rows <- data.frame(subj = integer(0), status = integer(0), time = numeric(0))
  for (k in 1:3) if (!is.na(events[k])) rows <- rbind(rows, data.frame(subj = s, status = k, time = events[k]))
  if (!is.na(terminal) && is.na(events[3])) rows <- rbind(rows, data.frame(subj = s, status = 0, time = terminal))
  rows
}

two_subjects <- function(a, ta, b, tb) {
  rows <- rbind(subject_records(1, a, ta), subject_records(2, b, tb))
  records(rows$subj, rows$subj, rows$time, rows$status)
}

test_that("the comparison rule decides every case of the table, and its mirror image", {
  for (i in seq_len(nrow(rule_table))) {
    x <- rule_table[i, ]
    a <- c(x$a1, x$a2, x$a3)
    b <- c(x$b1, x$b2, x$b3)
    r <- pooled(two_subjects(a, x$ta, b, x$tb), K = 3L)
    expect_identical(r$S, c(x$result, -x$result) + 0, info = paste("row", i))
    expect_identical(r$Umat, matrix(c(0, -x$result, x$result, 0), 2), info = paste("row", i))
    expect_identical(r$Tmat, matrix(c(0, 1, 1, 0) * (x$result == 0), 2), info = paste("row", i))
    mirror <- pooled(two_subjects(b, x$tb, a, x$ta), K = 3L)
    expect_identical(mirror$S, -r$S + 0, info = paste("mirrored row", i))
  }
})

test_that("with K = 1 only the fatal level is examined", {
  died_vs <- function(censor) records(c(1, 2), c(1, 2), c(5, censor), c(1, 0))
  expect_identical(pooled(died_vs(3))$S, c(0, 0))
  expect_identical(pooled(died_vs(6))$S, c(-1, 1))
})
