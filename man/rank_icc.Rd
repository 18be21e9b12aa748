\name{rank_icc}
\alias{rank_icc}
\alias{print.pelmora_rank_icc}
\title{Rank intracluster correlation from pilot data}
\description{
Estimates the rank intracluster correlation of a hierarchical time-to-event
outcome, with its standard error, from records in the long format: the
correlation that drives the design effect of clustered win statistics
(\code{\link{win_sample_size}}).
}
\usage{
rank_icc(data, subject = "subject", cluster = "cluster", arm = "arm",
         time = "time", status = "status", fatal = NULL, strict = FALSE,
         treated = NULL, conf_level = 0.95, strata = NULL)

\method{print}{pelmora_rank_icc}(x, digits = 3, ...)
}
\arguments{
  \item{data, subject, cluster, time, status, fatal, strict, treated}{the
    records and their columns, as for \code{\link{win_tallies}}.}
  \item{arm}{the arm column; \code{NULL} for data of one group (a pilot
    without randomisation).}
  \item{conf_level}{level of the normal-theory interval.}
  \item{strata}{\code{NULL}, or the name of a column holding each cluster's
    randomisation stratum (constant within a cluster): the rank intracluster
    correlation within strata, as a stratified design plans it (see
    Details).}
  \item{x}{a \code{pelmora_rank_icc} result.}
  \item{digits}{digits of the printed values.}
  \item{...}{ignored.}
}
\details{
Each subject's placement \eqn{u} is the share of the subjects of its own
arm in other clusters that it beats, plus half the share it ties with, by
the hierarchical comparison of the library (placements within arms keep a
treatment effect out of the correlation; own-cluster subjects are left out
so that a cluster's members are not compared with each other). The
estimate is the one-way analysis-of-variance intracluster correlation of
the placements, clusters nested in arms:
\deqn{\hat\rho = (MSB - MSW)/(MSB + (n_0 - 1) MSW),}
with \eqn{MSB} the between-cluster mean square around the arm means on
\eqn{k - a} degrees of freedom (\eqn{k} clusters, \eqn{a} arms), \eqn{MSW}
the within-cluster mean square on \eqn{N - k}, and \eqn{n_0 = (N - \sum_a
\sum_{c \in a} N_c^2 / N_a)/(k - a)}. Its standard error is the
leave-one-cluster-out jackknife of \eqn{\hat\rho} with the placements held
fixed; the interval is \eqn{\hat\rho \pm z\,SE}.

\strong{Within strata.} With \code{strata}, a subject's placement is
formed within its own stratum: the share of the subjects of its own arm in
other clusters of the same stratum that it beats, plus half the share it
ties with, the pairs a stratified analysis (\code{\link{win_stats}} with
\code{strata}) compares. The clusters are nested in the \eqn{g} groups of
an arm within a stratum, and the same one-way estimate is pooled over them:
\eqn{MSB} around each group's mean on \eqn{k - g} degrees of freedom,
\eqn{MSW} on \eqn{N - k}, and \eqn{n_0 = (N - \sum_g \sum_{c \in g}
N_c^2 / N_g)/(k - g)}, so that differences between strata, like the
treatment effect, stay out of the correlation. The jackknife leaves out
one cluster at a time, as without strata. Each arm of each stratum needs
at least two clusters for its subjects to have placements, and \eqn{k -
g} must be at least 2. With one stratum the estimate is the unstratified
one.

Also returned: the tie probability among the compared pairs and the
variance of the placements (total mean square), the inputs \code{p_tie} and
\code{var_placement} of \code{win_sample_size()}. The number of library
calls is one per arm (per stratum) plus one per cluster.

\strong{Progress.} The jackknife reports one progress step per cluster
through \code{progressr::progressor()}; nothing is shown unless progress
handlers are enabled, for example with
\code{progressr::handlers(global = TRUE)}.
}
\value{
An object of class \code{pelmora_rank_icc}: \code{icc}, \code{se},
\code{lower}, \code{upper}, \code{conf_level}, \code{p_tie},
\code{var_placement}, \code{n}, \code{clusters}, \code{mean_size},
\code{size_cv}, \code{arms} and \code{placements} (per subject, in the order
of the sorted subject identifiers; \code{NA} for a subject with no subject
of its arm, and stratum, in another cluster, left out of the estimate),
\code{notes} (records after an end of follow-up; the subjects left without
a placement, counted, with the first few named); with \code{strata}, also
\code{strata}, the number of strata.
}
\seealso{\code{\link{win_sample_size}}, \code{\link{simulate_crt}} (whose
\code{rank_icc} argument targets the same quantity).}
\examples{
rank_icc(crt_example)
st <- simulate_crt(n_clusters = 16, cluster_size = c(4, 8), strata = 2, seed = 3)
rank_icc(st, strata = "stratum")
}
