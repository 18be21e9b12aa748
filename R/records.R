# Records checked and coded once, for several analyses of the same trial.
#
# Every analysis reads its data frame the same way: the checks of the
# columns, the records and the subjects' end records, and the dense codes of
# subjects, clusters and arms (read_records()). At ten million subjects that
# is seconds an analysis; pelmora_records() does it once and returns the data
# frame itself with the checked, coded form attached, so that it goes
# wherever a data frame of records goes. An analysis given it with the same
# column names and reading (fatal level, treated arm, strata, open
# follow-up) takes the coded form as it stands; any other call reads the data
# frame afresh, as it would without it. Either way the result is the same to
# the last bit.
#
# The coded form holds the columns it was read from, and is taken only while
# the data frame still holds those very columns (identical(), which answers
# at once for the same vector): a column replaced or changed since, or rows
# taken, and the records are read afresh.

pelmora_records <- function(data, subject = "subject", cluster = "cluster", arm = "arm",
                            time = "time", status = "status", fatal = NULL, treated = NULL,
                            strata = NULL, open_follow_up = FALSE) {
  rec <- read_records(data, subject, cluster, time, status, fatal, arm = arm,
                      treated = treated, strata = strata, with_arm = !is.null(arm),
                      open_follow_up = open_follow_up)
  used <- unname(rec$columns)
  # The arguments as read_records() has checked them, which a later call's
  # must equal.
  attr(data, "pelmora_records") <- list(
    fatal = check_number(fatal, "fatal", 1, .Machine$integer.max, whole = TRUE, null_ok = TRUE),
    treated = treated, open_follow_up = open_follow_up,
    columns = lapply(stats::setNames(used, used), function(name) .subset2(data, name)),
    rec = rec)
  if (!inherits(data, "pelmora_records")) class(data) <- c("pelmora_records", class(data))
  data
}

# The coded records attached to `data` by pelmora_records(), when they answer
# this reading of it, as read_records() would return them (with `horizon`);
# NULL otherwise. The arguments are the call's, checked; `columns` its
# column names by role. A call without the arm or the strata that the coded
# form carries gets the form without them, as its own reading would make it.
stored_records <- function(data, columns, fatal, treated, with_arm, open_follow_up,
                           horizon) {
  stored <- attr(data, "pelmora_records", exact = TRUE)
  if (is.null(stored)) return(NULL)
  rec <- stored$rec
  drop <- intersect(c(if (!with_arm) "arm", if (is.na(columns["strata"])) "strata"),
                    names(rec$columns))
  kept <- rec$columns[setdiff(names(rec$columns), drop)]
  if (!identical(kept, columns) || !identical(stored$fatal, fatal) ||
      !identical(stored$treated, treated) || !identical(stored$open_follow_up, open_follow_up))
    return(NULL)
  for (name in unname(kept))
    if (!identical(.subset2(data, name), stored$columns[[name]])) return(NULL)
  if ("arm" %in% drop) rec[c("trt", "arm_labels", "treated_rule", "arm_note")] <- NULL
  if ("strata" %in% drop) rec[c("cluster_stratum", "strata_ids")] <- NULL
  rec$columns <- kept
  rec$horizon <- horizon
  rec
}
