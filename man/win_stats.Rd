\name{win_stats}
\alias{win_stats}
\alias{pelmora_wins}
\alias{print.pelmora_wins}
\alias{summary.pelmora_wins}
\alias{print.summary.pelmora_wins}
\alias{coef.pelmora_wins}
\alias{vcov.pelmora_wins}
\alias{confint.pelmora_wins}
\alias{as.data.frame.pelmora_wins}
\alias{plot.pelmora_wins}
\title{Win statistics with cluster-robust inference}
\description{
Win, loss and tie proportions, win ratio, net benefit and win odds of the
treated arm against control, with clustered U-statistic standard errors,
t intervals and a p-value of no effect.
}
\usage{
win_stats(data, subject = "subject", cluster = "cluster", arm = "arm",
          time = "time", status = "status", fatal = NULL, strict = FALSE,
          treated = NULL, conf_level = 0.95, open_follow_up = FALSE,
          horizon = NULL)

\method{print}{pelmora_wins}(x, digits = 3, ...)
\method{summary}{pelmora_wins}(object, ...)
\method{print}{summary.pelmora_wins}(x, digits = 3, ...)
\method{coef}{pelmora_wins}(object, ...)
\method{vcov}{pelmora_wins}(object, ...)
\method{confint}{pelmora_wins}(object, parm, level = object$conf_level, ...)
\method{as.data.frame}{pelmora_wins}(x, row.names = NULL, optional = FALSE, ...)
\method{plot}{pelmora_wins}(x, ...)
}
\arguments{
  \item{data, subject, cluster, arm, time, status, fatal, strict, treated}{the
    records and their columns, as for \code{\link{win_tallies}}.}
  \item{conf_level}{confidence level of the intervals.}
  \item{open_follow_up, horizon}{what a subject without a censoring or death
    record means, and the window of follow-up compared, as for
    \code{\link{win_tallies}} (section \sQuote{End of follow-up and horizon}).}
  \item{x, object}{a \code{"pelmora_wins"} object (or its summary).}
  \item{digits}{digits printed.}
  \item{parm}{names (or positions) of the measures: \code{"p_win"},
    \code{"p_loss"}, \code{"p_tie"}, \code{"win_ratio"},
    \code{"net_benefit"}, \code{"win_odds"}; all by default.}
  \item{level}{confidence level; by default the one of the analysis.}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}; \code{optional} is ignored.}
  \item{...}{ignored by the print, summary, coef, vcov, confint and
    as.data.frame methods; passed to \code{\link{plot.default}} by plot.}
}
\details{
With \eqn{W}, \eqn{L}, \eqn{T} the treated-control pairs won, lost and
undecided, and \eqn{n_1}, \eqn{n_0} the numbers of treated and control subjects:
\eqn{p_w = W/(n_1 n_0)}, \eqn{p_l}, \eqn{p_t} likewise; win ratio
\eqn{p_w/p_l}; net benefit \eqn{p_w - p_l}; win odds
\eqn{(p_w + p_t/2)/(p_l + p_t/2) = (1 + NB)/(1 - NB)}.

\strong{Variance.} Each subject's placement values are its fraction of
pairs won and lost, seen from the treated arm: a treated subject's fractions
of control subjects it beats and loses to; a control subject's fractions of
treated subjects that beat it and that lose to it. The deviations of the
placements from \eqn{p_w} (\eqn{p_l}) are summed within each cluster; with
\eqn{A_k} these sums for treated cluster \eqn{k} and \eqn{B_l} for control
cluster \eqn{l},
\deqn{Var(p_w) = \frac{m_1}{m_1 - 1} \sum_k \frac{(A^w_k)^2}{n_1^2} +
  \frac{m_0}{m_0 - 1} \sum_l \frac{(B^w_l)^2}{n_0^2},}
and \eqn{Var(p_l)}, \eqn{Cov(p_w, p_l)} likewise, where \eqn{m_1},
\eqn{m_0} are the numbers of treated and control clusters. This is the
clustered form of DeLong's estimator, which it equals when every subject is
its own cluster. The net benefit's variance is \eqn{Var(p_w) + Var(p_l) - 2
Cov}; the win ratio's and win odds' follow by the delta method on the log
scale.

\strong{Intervals and test.} Estimate \eqn{\pm q} standard errors, on the log
scale for the win ratio and the win odds, with \eqn{q} the t quantile on
\eqn{m_1 + m_0 - 2} degrees of freedom; the tie proportion's standard error
is that of \eqn{1 - p_w - p_l}. The three effect measures share one null
hypothesis, \eqn{p_w = p_l}, and one two-sided p-value, from \eqn{NB/SE(NB)}
on the same t distribution; the proportions carry none.

\strong{Undefined parts.} With fewer than two clusters in an arm there are no
standard errors, intervals or p-values; with \eqn{W = 0} or \eqn{L = 0} the
win ratio has none; when every pair is decided one way the win odds have
none; when the net benefit's standard error is 0 there is no p-value. The
estimates are still reported, the undefined parts are \code{NA}, and a
warning says why.

\code{summary} adds the per-cluster table: cluster, arm, size and the mean
placement values of its subjects (\code{win_fraction}, \code{loss_fraction},
from the treated arm's side as above; within each arm, their size-weighted
mean is \eqn{p_w}, \eqn{p_l}). \code{plot} draws them, one point per
cluster, by arm, with the overall proportion as a dashed line.
}
\value{
An object of class \code{"pelmora_wins"}, a list with \code{estimates} (a
data frame: \code{measure}, \code{estimate}, \code{se} (on the log scale for
the win ratio and win odds), \code{lower}, \code{upper}, \code{p_value},
\code{scale}), \code{W}, \code{L}, \code{T}, \code{n1}, \code{n0},
\code{m1}, \code{m0}, \code{df}, \code{conf_level}, \code{vcov} (the
covariance matrix of \eqn{p_w}, \eqn{p_l}), \code{clusters} (the per-cluster
table), \code{arm_labels}, \code{notes} (the warnings given) and
\code{tallies} (the \code{\link{win_tallies}} result).

\code{coef} gives the named estimates, \code{confint} a matrix of limits,
\code{as.data.frame} the estimates table, \code{plot} (invisibly) the
per-cluster table it drew.
}
\seealso{\code{\link{win_permutation_test}} for a test that does not rest on
large numbers of clusters; \code{\link{win_by_horizon}} for the statistics
over a grid of follow-up windows.}
\examples{
ws <- win_stats(crt_example)
ws
confint(ws, "win_ratio", level = 0.9)
summary(ws)$clusters[1:5, ]

# Pairs compared over the first 1.5 years of follow-up only.
win_stats(crt_example, horizon = 1.5)
plot(ws)
}
