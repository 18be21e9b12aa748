\name{simulate_crt}
\alias{simulate_crt}
\title{Simulate a cluster-randomised trial with a hierarchical time-to-event outcome}
\description{
Generates the records of a cluster-randomised trial: clusters of random size
randomised to two arms (within strata if asked), a shared cluster frailty,
death and recurrent non-fatal events, censoring, and a treatment effect on
every hazard.
}
\usage{
simulate_crt(n_clusters = 30, cluster_size = c(5, 15), hazard_ratio = 1,
             frailty_sd = 0.5, fatal_rate = 0.1, event_rate = c(0.5, 0.25),
             follow_up = 3, dropout_rate = 0.05, seed = NULL,
             mean_size = NULL, size_cv = 0, rank_icc = NULL, strata = 1,
             max_records = 5e7)
}
\arguments{
  \item{n_clusters}{number of clusters; half of them (the smaller half when
    odd) are treated, chosen at random (within each stratum when
    \code{strata > 1}).}
  \item{cluster_size}{smallest and largest number of subjects in a cluster;
    each cluster's size is drawn uniformly between them. Not used when
    \code{mean_size} is given.}
  \item{hazard_ratio}{treatment effect: every hazard of a treated subject is
    multiplied by it (below 1, treatment helps). Finite and above 0.}
  \item{frailty_sd}{standard deviation of the log frailty: each cluster's
    hazards are multiplied by \eqn{\exp(\sigma Z)}, \eqn{Z} standard normal,
    shared by all its subjects and all levels. 0 gives no clustering.}
  \item{fatal_rate}{hazard of death (the fatal level) per unit time; 0 means
    no deaths.}
  \item{event_rate}{rates of the recurrent non-fatal events, one per level:
    the first is level 1 (the least important); its length sets the fatal
    level to \code{length(event_rate) + 1}. A rate of 0 gives no events at
    that level.}
  \item{follow_up}{administrative end of follow-up (finite, above 0).}
  \item{dropout_rate}{hazard of loss to follow-up before its end; 0 means no
    drop-out.}
  \item{seed}{seed of the random draws; the caller's random-number stream is
    left as it was. \code{NULL} draws from the current stream.}
  \item{mean_size, size_cv}{instead of \code{cluster_size}: the mean cluster
    size and the coefficient of variation of the sizes (as sample-size
    methods for cluster-randomised trials give them). Sizes are gamma draws
    with that mean and CV, rounded to whole numbers and at least 1, so the
    realised mean and CV are close to (not exactly) the given ones when
    the mean is small; \code{size_cv = 0} gives every cluster
    \code{round(mean_size)} subjects.}
  \item{rank_icc}{instead of \code{frailty_sd}: a target rank intracluster
    correlation (see Details); the frailty SD that gives it is found
    numerically and returned as the attribute \code{"frailty_sd"}.}
  \item{strata}{number of randomisation strata. Clusters 1, 2, \ldots fall
    into strata 1, 2, \ldots, \code{strata}, 1, 2, \ldots in turn and arms
    are randomised within each stratum; with more than one stratum the
    result has a \code{stratum} column.}
  \item{max_records}{largest expected number of records allowed. The
    expected number given the cluster sizes and frailties is checked before
    the subjects are drawn, so that an impossible request (say
    \code{event_rate = 1e6}) stops at once with an error instead of running
    out of memory.}
}
\details{
For a subject with frailty \eqn{u} (of its cluster) and hazard multiplier
\eqn{h} (\code{hazard_ratio} if treated, else 1): death comes at an
exponential time of rate \code{fatal_rate} \eqn{u h}; censoring at
\eqn{\min(}\code{follow_up}, an exponential time of rate
\code{dropout_rate}\eqn{)}, independent of everything else. The subject is
followed until the earlier of the two, which gives one death record (status
\code{fatal}) or one censoring record (status 0). Over that follow-up, the
non-fatal events of level \eqn{k} are a Poisson process of rate
\code{event_rate[k]} \eqn{u h}, each event one record. Times are rounded to
three decimals. A rate of 0 makes no draw at all (no deaths, no drop-out, no
events at that level).

The random draws come in a fixed order: arms, sizes, frailties, deaths,
drop-outs, then each non-fatal level; with \code{cluster_size} and one
stratum a seed gives the same trial as earlier versions.

\strong{Rank ICC.} The rank intracluster correlation of the model is the
intracluster correlation of each subject's mid-rank placement (the share of
other subjects it beats plus half the share it ties with, by the
hierarchical comparison) in the control arm; \code{\link{rank_icc}}
estimates the same quantity from data. It depends on the frailty and on
every rate of the model (ties dilute it). For a target value, the frailty
SD is found by root finding on the rank ICC of one large reference
population of the model without treatment effect (5,000 clusters of 20
subjects, each subject's first event at every level, unrounded times),
whose random draws are fixed (a seed of its own; the caller's stream is left
alone), so that the map from frailty SD to rank ICC is smooth and
increasing. Its Monte Carlo error is about 0.001 to 0.003 in the rank ICC.
The calibration takes a few seconds. A target above what a frailty SD of 4
gives is an error.
}
\value{
A data frame of records ordered by subject and time: \code{subject} (1..n),
\code{cluster} (1..\code{n_clusters}), \code{arm} (a factor, levels
\code{"control"}, \code{"treated"}), \code{time}, \code{status}, and
\code{stratum} when \code{strata > 1}. The cluster frailties are attached
as the attribute \code{"frailty"}; with \code{rank_icc}, the calibrated
frailty SD as \code{"frailty_sd"}.
}
\seealso{\code{\link{crt_example}}, made by this function;
\code{\link{win_power}}, which analyses many trials of this model.}
\examples{
trial <- simulate_crt(n_clusters = 10, hazard_ratio = 0.6, seed = 3)
head(trial)
table(trial$status)
# Sizes from a mean and CV; no drop-out.
trial <- simulate_crt(n_clusters = 10, mean_size = 20, size_cv = 0.4,
                      dropout_rate = 0, seed = 3)
}
