\name{pelmora_records}
\alias{pelmora_records}
\title{Records checked and coded once, for several analyses}
\description{
Checks a data frame of records and codes its subjects, clusters and arms, as
every analysis does first, and returns the data frame with that checked,
coded form attached. Give the result as \code{data} to \code{win_stats},
\code{win_tallies}, \code{cluster_tallies}, \code{win_permutation_test},
\code{win_by_horizon} or \code{rank_icc}, and they skip the checks and the
coding: on ten million subjects that saves seconds an analysis.
}
\usage{
pelmora_records(data, subject = "subject", cluster = "cluster", arm = "arm",
                time = "time", status = "status", fatal = NULL, treated = NULL,
                strata = NULL, open_follow_up = FALSE)
}
\arguments{
  \item{data}{a data frame of records, one row per record.}
  \item{subject, cluster, arm, time, status, fatal, treated, open_follow_up}{as
    in \code{\link{win_tallies}}; \code{arm = NULL} for records without an
    arm column (\code{cluster_tallies} only).}
  \item{strata}{optional name of the column of randomisation strata, as in
    \code{\link{win_stats}}, checked constant within each cluster.}
}
\details{
The result is \code{data} itself, of class \code{c("pelmora_records",
class(data))}, with the checked, coded records in its attribute
\code{"pelmora_records"}; it goes wherever a data frame of records goes.

An analysis takes the coded form when it reads the same columns in the same
roles with the same \code{fatal}, \code{treated} and \code{open_follow_up}
(an analysis without strata, or without the arm, takes it also from records
checked with them). It reads the data frame afresh, as it would without
\code{pelmora_records}, when the call differs, or when a column it reads has
been changed or replaced, or rows taken or added, since
\code{pelmora_records}: the coded form keeps the columns it was read from and
is used only while the data frame holds those very columns. Either way the
results are identical, to the last bit, to those of the plain data frame.

The checks are those of every analysis, with the same messages in the same
order: a data frame that \code{pelmora_records} refuses, the analyses refuse
with the same error.
}
\value{
\code{data}, of class \code{c("pelmora_records", class(data))}, with the
attribute \code{"pelmora_records"}.
}
\seealso{
\code{\link{win_stats}}, \code{\link{win_tallies}}, \code{\link{win_by_horizon}},
\code{\link{win_permutation_test}}, \code{\link{rank_icc}}.
}
\examples{
d <- simulate_crt(n_clusters = 20, cluster_size = c(20, 40), seed = 1)
records <- pelmora_records(d)
ws <- win_stats(records)
jk <- win_stats(records, variance = "jackknife")
identical(ws, win_stats(d))
}
