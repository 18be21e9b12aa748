\name{tidy.pelmora_wins}
\alias{tidy.pelmora_wins}
\alias{glance.pelmora_wins}
\alias{nobs.pelmora_wins}
\alias{tidy.pelmora_permutation}
\alias{glance.pelmora_permutation}
\title{Win statistics as tidy data frames}
\description{
Methods for the generics \code{tidy()} and \code{glance()} (of the
\pkg{generics} package, which \pkg{broom} uses) and \code{\link{nobs}()}:
the estimates one row per measure, the analysis in one row.
}
\usage{
\method{tidy}{pelmora_wins}(x, conf.int = TRUE, conf.level = x$conf_level, ...)
\method{glance}{pelmora_wins}(x, ...)
\method{nobs}{pelmora_wins}(object, ...)
\method{tidy}{pelmora_permutation}(x, ...)
\method{glance}{pelmora_permutation}(x, ...)
}
\arguments{
  \item{x, object}{a result of \code{\link{win_stats}} or, for the last
    two methods, of \code{\link{win_permutation_test}}.}
  \item{conf.int}{whether to give the interval columns.}
  \item{conf.level}{their confidence level; by default that of the analysis.}
  \item{...}{ignored.}
}
\value{
Plain data frames. \code{tidy()}: one row per measure with \code{term}
(\code{"p_win"}, \code{"p_loss"}, \code{"p_tie"}, \code{"win_ratio"},
\code{"net_benefit"}, \code{"win_odds"}), \code{estimate}, \code{std.error},
\code{conf.low}, \code{conf.high}, \code{p.value} and \code{scale}, the scale
on which the standard error is given and the interval built (\code{"log"}
for the win ratio and the win odds).

\code{glance()}: one row with \code{n} (subjects), \code{n_treated},
\code{n_control}, \code{clusters_treated}, \code{clusters_control},
\code{pairs} (treated-control pairs), \code{W}, \code{L}, \code{T} (pairs
won, lost and undecided by the treated subject), \code{df} (degrees of
freedom of the intervals), \code{conf.level}, \code{variance} and the
settings: \code{horizon}, \code{score} (the score column), \code{margin},
\code{higher_better} (each \code{NA} when not used), \code{strata} (the
strata column, \code{NA} without strata) and \code{n_strata}.

A covariate-adjusted result (\code{win_stats(covariates =)}) has six more
rows in \code{tidy()}, the adjusted measures, and two more columns,
\code{adjusted} (\code{FALSE} for the unadjusted rows, \code{TRUE} for
the adjusted ones) and \code{covariates} (the covariate columns, comma
separated); \code{glance()} has the column \code{covariates}.

Every row of \code{tidy()} and \code{glance()}, for either result, also
carries \code{treated} and \code{control}, the labels of the two arms as
the comparison took them, and \code{notes}: the result's notes joined by
\code{"; "} (\code{NA} when there are none), ending with a note when the
treated arm was taken from the level order of a factor arm (for example
\dQuote{the treated arm 'treated' is the second level of factor 'arm'; give
`treated =` to choose}), since an alphabetical order reverses the
comparison when the treated label sorts first.

\code{nobs()}: the number of subjects.

\code{tidy()} of a re-randomisation test: one row with \code{term} (the
statistic), \code{estimate} (its observed value), \code{p.value},
\code{method} and \code{n_perm}. \code{glance()} of a re-randomisation test:
one row with \code{statistic}, \code{observed}, \code{p.value},
\code{method} (\code{"exact"} enumeration, \code{"Monte Carlo"} draws or
the \code{"allocations"} given), \code{n_assignments} (admissible
assignments), \code{n_perm} (assignments used), \code{seed}, \code{mc_se},
\code{smallest_p}, \code{clusters_treated}, \code{clusters_control} and
the settings columns above.
}
\seealso{\code{\link{win_stats}}}
\examples{
ws <- win_stats(crt_example)
tidy(ws)
glance(ws)
nobs(ws)
}
