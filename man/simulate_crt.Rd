\name{simulate_crt}
\alias{simulate_crt}
\title{Simulate a cluster-randomised trial with a hierarchical time-to-event outcome}
\description{
Generates the records of a cluster-randomised trial: clusters of random size
randomised to two arms, a shared cluster frailty, death and recurrent
non-fatal events, censoring, and a treatment effect on every hazard.
}
\usage{
simulate_crt(n_clusters = 30, cluster_size = c(5, 15), hazard_ratio = 1,
             frailty_sd = 0.5, fatal_rate = 0.1, event_rate = c(0.5, 0.25),
             follow_up = 3, dropout_rate = 0.05, seed = NULL)
}
\arguments{
  \item{n_clusters}{number of clusters; half of them (the smaller half when
    odd) are treated, chosen at random.}
  \item{cluster_size}{smallest and largest number of subjects in a cluster;
    each cluster's size is drawn uniformly between them.}
  \item{hazard_ratio}{treatment effect: every hazard of a treated subject is
    multiplied by it (below 1, treatment helps).}
  \item{frailty_sd}{standard deviation of the log frailty: each cluster's
    hazards are multiplied by \eqn{\exp(\sigma Z)}, \eqn{Z} standard normal,
    shared by all its subjects and all levels. 0 gives no clustering.}
  \item{fatal_rate}{hazard of death (the fatal level) per unit time.}
  \item{event_rate}{rates of the recurrent non-fatal events, one per level:
    the first is level 1 (the least important); its length sets the fatal
    level to \code{length(event_rate) + 1}.}
  \item{follow_up}{administrative end of follow-up.}
  \item{dropout_rate}{hazard of loss to follow-up before its end.}
  \item{seed}{seed of the random draws; the caller's random-number stream is
    left as it was. \code{NULL} draws from the current stream.}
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
three decimals.
}
\value{
A data frame of records ordered by subject and time: \code{subject} (1..n),
\code{cluster} (1..\code{n_clusters}), \code{arm} (a factor, levels
\code{"control"}, \code{"treated"}), \code{time}, \code{status}. The cluster
frailties are attached as the attribute \code{"frailty"}.
}
\seealso{\code{\link{crt_example}}, made by this function.}
\examples{
trial <- simulate_crt(n_clusters = 10, hazard_ratio = 0.6, seed = 3)
head(trial)
table(trial$status)
}
