\name{win_by_horizon}
\alias{win_by_horizon}
\alias{print.pelmora_horizons}
\alias{plot.pelmora_horizons}
\alias{as.data.frame.pelmora_horizons}
\title{Win statistics over follow-up}
\description{
The win ratio, net benefit and win odds of the treated arm against control,
with their intervals, at a grid of horizons: at each horizon \eqn{\tau}
every pair is compared over \eqn{[0, \tau]} only, exactly as
\code{win_stats(data, horizon = tau, strata = , variance = )} would compare
it.
}
\usage{
win_by_horizon(data, horizons = NULL, subject = "subject", cluster = "cluster",
               arm = "arm", time = "time", status = "status", fatal = NULL,
               strict = FALSE, treated = NULL, conf_level = 0.95,
               open_follow_up = FALSE, score = NULL, margin = 0,
               higher_better = TRUE, threads = default_threads(), strata = NULL,
               variance = c("bias_reduced", "clustered", "jackknife"), id)

\method{print}{pelmora_horizons}(x, digits = 3, ...)
\method{plot}{pelmora_horizons}(x, which = c("win_ratio", "net_benefit", "win_odds"), ...)
\method{as.data.frame}{pelmora_horizons}(x, row.names = NULL, optional = FALSE, ...)
}
\arguments{
  \item{data, subject, cluster, arm, time, status, fatal, strict, treated, id}{the
    records and their columns, as for \code{\link{win_tallies}}; \code{data}
    may be a formula (see \code{\link{win_tallies}}, \sQuote{Formula interface}).}
  \item{horizons}{positive times; by default 20 equally spaced horizons, the
    last at the last time in the records. Taken sorted, without repeats.}
  \item{conf_level}{confidence level of the pointwise intervals.}
  \item{open_follow_up}{if \code{TRUE}, a subject without a censoring or death
    record is followed without end (up to each horizon); by default such a
    subject is an error, as in \code{\link{win_stats}} without a horizon.}
  \item{score, margin, higher_better}{an optional final score tier, as for
    \code{\link{win_tallies}}; the same score serves every horizon.}
  \item{threads}{the number of threads of the pair comparisons; by default
    \code{getOption("Pelmora.threads", 1)}. Results do not depend on it.}
  \item{strata}{\code{NULL}, or the name of a column holding each cluster's
    randomisation stratum, as for \code{\link{win_stats}}: at every horizon
    pairs are formed within a stratum only and the strata combined with
    weights \eqn{n_1 n_0/(n_1 + n_0)}.}
  \item{variance}{the variance of the intervals and tests at every horizon,
    as for \code{\link{win_stats}}: \code{"bias_reduced"} (the default),
    \code{"clustered"} or \code{"jackknife"}.}
  \item{x}{a \code{"pelmora_horizons"} object.}
  \item{digits}{digits printed.}
  \item{which}{the measures drawn, one panel each.}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}; \code{optional} is ignored.}
  \item{...}{ignored by print and as.data.frame; passed to
    \code{\link{plot.default}} for each panel by plot, where they override its
    defaults (\code{xlab}, \code{main}, \code{ylim}, ...).}
}
\details{
Each horizon is the analysis of \code{\link{win_stats}} with that
\code{horizon}: records after it dropped, subjects whose censoring or death
lies later censored at it (see \code{\link{win_tallies}}, section
\sQuote{End of follow-up and horizon}), the same strata and the same
\code{variance}, so the same standard errors and t intervals: each
horizon's rows are those of \code{win_stats(data, horizon = tau, strata =
strata, variance = variance)}, which are those of \code{win_stats()} on the
records cut at \eqn{\tau} by hand. The records are checked and coded once,
and cut once, at the last horizon. Where the sort-and-count engine would
run (many pairs, every event at or before its subject's end of follow-up),
all horizons are counted in one sweep over time: cut at \eqn{\tau}, a pair
\eqn{(a, b)} is decided by its event times up to
\eqn{\min(t_a, t_b, \tau)} alone (\eqn{t_a} and \eqn{t_b} their ends of
follow-up), the later event (or none) winning at
the most important level where they differ, so each subject's standing
changes only where one of its events or its end of follow-up is passed.
Elsewhere each horizon compares the pairs of the cut records afresh. Either
way the counts are those of each horizon's own analysis. Unlike
\code{win_stats(horizon = )}, which is given a window the records may have
been cut at, the grid here is not a cut of the data, so every subject needs
its end record unless \code{open_follow_up = TRUE}.

The intervals are pointwise: each covers its own horizon's value with the
stated probability, not the whole curve at once. At early horizons, with few
events, some are undefined (no wins or no losses leave the win ratio without
one); these are \code{NA} and the reasons are kept in the attribute
\code{"notes"} rather than raised as warnings.

\strong{Progress.} One progress step per horizon through
\code{progressr::progressor()}; nothing is shown unless progress handlers
are enabled, for example with \code{progressr::handlers(global = TRUE)}.
}
\value{
An object of class \code{c("pelmora_horizons", "data.frame")}, one row per
horizon and measure (the long form, which plots and tabulates without
reshaping): \code{horizon}, \code{measure} (\code{"win_ratio"},
\code{"net_benefit"}, \code{"win_odds"}), \code{estimate}, \code{se} (on the
log scale for the win ratio and win odds), \code{lower}, \code{upper},
\code{p_value} (of no effect, from the net benefit), \code{scale}, and the
pairs \code{wins}, \code{losses} and \code{ties} at that horizon. Attributes:
\code{conf_level}, \code{arm_labels}, and \code{notes}, a data frame of
\code{horizon} and \code{note}. \code{as.data.frame} drops the class and the
attributes.

The plot draws one panel per measure: the estimates against the horizon
with their pointwise intervals as a band and the line of no effect, the win
ratio and the win odds on a log axis. It returns the data frame invisibly.
}
\seealso{\code{\link{win_stats}}, \code{\link{win_tallies}}}
\examples{
wh <- win_by_horizon(crt_example, horizons = c(0.5, 1, 1.5, 2, 2.5, 3))
wh
plot(wh)
subset(as.data.frame(wh), measure == "net_benefit")
# A stratified trial, with the jackknife variance at every horizon
st <- simulate_crt(n_clusters = 12, cluster_size = c(4, 8), strata = 2, seed = 3)
win_by_horizon(st, c(1, 2, 3), strata = "stratum", variance = "jackknife")
}
