\name{crt_subjects}
\alias{crt_subjects}
\alias{crt_events}
\docType{data}
\title{The example trial as a table of subjects and a table of events}
\description{
The trial of \code{\link{crt_example}} as a trial keeps it: one row per
subject with its site, arm and dates, and one row per non-fatal event with
its type and date. \code{\link{trial_records}} turns them into the records of
\code{crt_example}, with the same analysis.
}
\usage{
crt_subjects
crt_events
}
\format{
\code{crt_subjects}, a data frame of 271 rows, one per subject:
\describe{
  \item{id}{subject identifier, \code{"P001"} to \code{"P271"} (subject 1
    to 271 of \code{crt_example}).}
  \item{site}{cluster, \code{"S01"} to \code{"S30"}.}
  \item{arm}{a factor: \code{"control"} or \code{"treated"}.}
  \item{randomised}{date of randomisation (\code{POSIXct}, UTC), spread over
    2024.}
  \item{end_of_follow_up}{end of follow-up: the last contact, or the death.}
  \item{death}{date of death; \code{NA} for the subjects who did not die.}
  \item{region}{a factor, the clusters' randomisation stratum: five clusters
    of each arm in each of \code{"north"}, \code{"central"} and
    \code{"south"}.}
  \item{age}{age at randomisation (years).}
  \item{qol}{a quality-of-life score, 0 to 100 (higher better), at the end
    of follow-up; \code{NA} for the subjects who died.}
}
\code{crt_events}, a data frame of 511 rows, one per non-fatal event:
\describe{
  \item{id}{the subject, as in \code{crt_subjects}.}
  \item{type}{\code{"heart-failure hospitalisation"} (status 2 of
    \code{crt_example}) or \code{"emergency visit"} (status 1).}
  \item{date}{date of the event (\code{POSIXct}, UTC).}
}
}
\details{
Each time of \code{crt_example} (years) is a date that many years of 365.25
days after randomisation, to the hour. At whole days two times less than a day
apart could fall on one day, and the tie would change the result of a pair;
to the hour every time keeps its order against every other, so
\code{trial_records(..., unit = "years")} gives the tallies and estimates of
\code{crt_example} exactly, with times within half an hour of its own. The
randomisation dates, regions, ages and scores are made up.
}
\source{
Made from \code{crt_example} by the script \file{data-raw/crt_tables.R} of
the package's sources (seed 20240101).
}
\examples{
str(crt_subjects)
table(crt_events$type)
records <- trial_records(crt_subjects, crt_events,
                         c("death", "heart-failure hospitalisation", "emergency visit"),
                         unit = "years")
win_stats(records)$estimates
}
\keyword{datasets}
