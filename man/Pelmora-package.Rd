\name{Pelmora-package}
\alias{Pelmora-package}
\alias{Pelmora}
\docType{package}
\title{Win Statistics for Cluster-Randomised Trials with Hierarchical Time-to-Event Outcomes}
\description{
Compares every pair of subjects of a cluster-randomised trial by a hierarchy
of time-to-event endpoints (death first, then non-fatal events from the most
to the least important) and turns the tallies of wins, losses and undecided
pairs into win statistics with cluster-robust inference.

The functions, in the order of an analysis:
\itemize{
  \item \code{\link{win_tallies}} and \code{\link{cluster_tallies}}: records in, tallies out;
  \item \code{\link{win_stats}}: win, loss and tie proportions, win ratio, net
    benefit and win odds with clustered standard errors, intervals and p-values;
  \item \code{\link{win_permutation_test}}: the cluster re-randomisation test;
  \item \code{\link{pelmora_records}}: records checked and coded once, for
    several analyses of a large trial;
  \item \code{\link{simulate_crt}} and \code{\link{crt_example}}: simulated trials.
}
}
\examples{
ws <- win_stats(crt_example)
ws
plot(ws)
}
\keyword{package}
