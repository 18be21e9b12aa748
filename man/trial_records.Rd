\name{trial_records}
\alias{trial_records}
\title{Records from a table of subjects and a table of events}
\description{
Builds the records every analysis of the package reads (one row per record:
subject, cluster, arm, time, status) from the two tables a trial keeps: one
row per subject with its site, arm and dates of randomisation, end of
follow-up and death, and one row per non-fatal event with its type and date.
Times are counted from each subject's randomisation, each subject gets one
end record (its death, else its censoring at the end of follow-up), and the
statuses are named after the event types. Every inconsistency between the two
tables is an error that names the table, the rows and the subjects.
}
\usage{
trial_records(subjects, events, hierarchy, id = "id", cluster = "site",
              arm = "arm", start = "randomised", end = "end_of_follow_up",
              death = "death", event_id = id, event_type = "type",
              event_date = "date", carry = NULL,
              unit = c("days", "weeks", "months", "years"),
              outside = c("error", "drop"))
}
\arguments{
  \item{subjects}{a data frame, one row per subject.}
  \item{events}{a data frame, one row per non-fatal event; it may have no
    rows.}
  \item{hierarchy}{the event types in order of importance, the fatal one
    first: for example \code{c("death", "heart-failure hospitalisation",
    "emergency visit")}. The fatal event is read from the \code{death}
    column of \code{subjects}; the others are the values of the
    \code{event_type} column of \code{events}.}
  \item{id, cluster, arm}{columns of \code{subjects}: the subject's
    identifier, its cluster (site) and its arm, all without missing
    values. The arm is copied as it is; the analyses read it as they read
    any arm column (see \code{\link{win_tallies}}).}
  \item{start, end, death}{date columns of \code{subjects}: randomisation
    (never missing), the end of follow-up (missing only when the subject
    died) and death (missing when the subject did not die, so that a column
    of missing values only means that nobody died).}
  \item{event_id, event_type, event_date}{columns of \code{events}: the
    subject (as in the \code{id} column), the event type (one of
    \code{hierarchy}) and the date.}
  \item{carry}{names of further columns of \code{subjects} (a stratum, a
    follow-up score, baseline covariates) copied onto each of the subject's
    records, for the analyses' \code{strata} and \code{score} arguments.
    Missing values are copied as they are.}
  \item{unit}{the unit of the times: \code{"days"}, \code{"weeks"},
    \code{"months"} (365.25 / 12 days) or \code{"years"} (365.25 days).}
  \item{outside}{what to do with what lies outside a subject's follow-up:
    events before randomisation or after its end (the death, else the end
    of follow-up), and deaths after the end of follow-up. \code{"error"}
    (the default) stops; \code{"drop"} leaves such events out and censors
    such subjects at the end of follow-up, with a warning that counts them
    and names the first few.}
}
\details{
\strong{Dates.} The date columns of both tables must be of one kind: all
\code{Date}, all date-times (\code{POSIXct}), or all day counts (plain
numbers, as SAS, Stata and spreadsheets keep dates, whatever their origin,
or \code{difftime}, read in its own unit). Each time is the difference
between a date and the subject's randomisation, taken before any division,
so that the same dates held in any of these kinds give the same times.
Date-times are read as the clock shows them in the time zone of the first
date-time column of \code{subjects} (the session's when it names none):
from noon to noon across a change to or from summer time is one day, not 23
or 25 hours, and midnight on each date gives the times of the dates. Text
dates are an error: convert them with \code{as.Date()} first.

\strong{Follow-up.} A subject is followed from randomisation to its death,
when it has a death date, else to its end of follow-up. Events on the day of
randomisation or on the last day of follow-up belong to it; an event on the
day of death comes before the death. A row of the fatal type in
\code{events} (a copy of a death, as some event tables keep) is left out
when it has the date of the subject's death in \code{subjects}, and is an
error otherwise.

\strong{Checks.} Errors: a subject listed twice in \code{subjects}; a
missing identifier, cluster, arm or randomisation date; neither an end of
follow-up nor a death; an end of follow-up or death before randomisation; an
event of a subject not in \code{subjects}, of a type not in
\code{hierarchy}, or without a date; and, unless \code{outside = "drop"},
anything outside follow-up. Each message shows the first three rows at
fault, with their subjects (identifiers longer than 20 characters cut), and
how many more there are.
}
\value{
A data frame of records, sorted by subject and time, with columns
\code{subject}, \code{cluster} and \code{arm} (the values of the \code{id},
\code{cluster} and \code{arm} columns), \code{time} (from randomisation, in
\code{unit}), \code{status} and the \code{carry} columns. \code{status} is a
factor whose levels are \code{"censored"}, the non-fatal types from the least
important up, and the fatal type last: the order in which the analyses read
a factor status (censoring first, the fatal event last), so the result goes
to \code{\link{win_stats}} and the other analyses as it is.
}
\seealso{
\code{\link{crt_subjects}} for example tables; \code{\link{win_stats}}.
}
\examples{
records <- trial_records(crt_subjects, crt_events,
                         c("death", "heart-failure hospitalisation", "emergency visit"),
                         carry = c("region", "qol"), unit = "years")
head(records)
levels(records$status)
win_stats(records, strata = "region", score = "qol")

# Dates as day counts (here from 1970-01-01; any origin will do).
subjects <- data.frame(id = 1:2, site = 1:2, arm = c("control", "treated"),
                       randomised = c(19723, 19730), end_of_follow_up = c(20088, 20095),
                       death = c(19900, NA))
events <- data.frame(id = c(1, 2, 2), type = c("visit", "visit", "admission"),
                     date = c(19800, 19750, 19801))
trial_records(subjects, events, c("death", "admission", "visit"))
}
