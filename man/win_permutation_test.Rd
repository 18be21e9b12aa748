\name{win_permutation_test}
\alias{win_permutation_test}
\alias{print.pelmora_permutation}
\alias{plot.pelmora_permutation}
\title{Cluster re-randomisation test}
\description{
Tests the null hypothesis of no treatment effect by re-assigning the arms to
the clusters, keeping the number of treated clusters, and recomputing a win
statistic for each assignment from a single pooled comparison of all pairs.
}
\usage{
win_permutation_test(data, subject = "subject", cluster = "cluster", arm = "arm",
                     time = "time", status = "status", fatal = NULL,
                     strict = FALSE, treated = NULL,
                     statistic = c("net_benefit", "win_ratio", "score"),
                     n_perm = 9999, seed = NULL, open_follow_up = FALSE,
                     horizon = NULL, score = NULL, margin = 0, higher_better = TRUE,
                     threads = default_threads(), id)

\method{print}{pelmora_permutation}(x, digits = 4, ...)
\method{plot}{pelmora_permutation}(x, breaks = 40, ...)
}
\arguments{
  \item{data, subject, cluster, arm, time, status, fatal, strict, treated, id}{the
    records and their columns, as for \code{\link{win_tallies}}.}
  \item{score, margin, higher_better}{an optional final score tier, as for
    \code{\link{win_tallies}}.}
  \item{threads}{the number of threads of the pair comparisons; by default
    \code{getOption("Pelmora.threads", 1)}. Results do not depend on it.}
  \item{statistic}{\code{"net_benefit"} (\eqn{(W - L)/(n_1 n_0)}),
    \code{"win_ratio"} (\eqn{W/L}) or \code{"score"} (\eqn{W - L}, the sum of
    the pooled scores \code{S} over the treated clusters).}
  \item{n_perm}{the largest number of assignments enumerated; above it,
    the number of random assignments drawn.}
  \item{seed}{seed of the random draws; the caller's random-number stream is
    left as it was. \code{NULL} draws from the current stream.}
  \item{open_follow_up, horizon}{what a subject without a censoring or death
    record means, and the window of follow-up compared, as for
    \code{\link{win_tallies}} (section \sQuote{End of follow-up and horizon}).}
  \item{x}{a \code{"pelmora_permutation"} object.}
  \item{digits}{digits printed.}
  \item{breaks}{passed to \code{\link{hist}}.}
  \item{...}{ignored by print; passed to \code{\link{hist}} by plot.}
}
\details{
The pooled routine (\code{\link{cluster_tallies}}) runs once. For clusters
\eqn{a} and \eqn{b} of sizes \eqn{N_a}, \eqn{N_b}, the pairs won by
subjects of \eqn{a} over those of \eqn{b} number
\eqn{(N_a N_b - Tmat[a, b] + Umat[a, b])/2} and those lost
\eqn{(N_a N_b - Tmat[a, b] - Umat[a, b])/2}, so every assignment's \eqn{W},
\eqn{L} and statistic follow without comparing a pair again.

When \code{choose(m, m1)} (all assignments of \eqn{m_1} treated among
\eqn{m} clusters) is at most \code{n_perm}, every assignment is enumerated,
the observed one among them, and the p-value is the fraction of them as
extreme as the observed one. Otherwise \code{n_perm} assignments are drawn at
random (with replacement among assignments), and the p-value is
\eqn{(1 + b)/(n_{perm} + 1)}, with \eqn{b} the number of draws as extreme as
the observed assignment, which itself counts once.

Two-sided: \emph{as extreme} means as far from no effect or farther, the
distance being \eqn{|x|} for the net benefit and the score and
\eqn{|\log x|} for the win ratio (a draw with an undefined ratio counts as
extreme).
}
\value{
An object of class \code{"pelmora_permutation"}, a list with
\code{statistic}, \code{observed}, \code{p_value}, \code{distribution} (the
statistic of every enumerated or drawn assignment), \code{method}
(\code{"exact"} or \code{"Monte Carlo"}), \code{n_assignments} (all
possible), \code{n_perm} (used), \code{seed}, \code{W} and \code{L} of the
observed assignment, \code{m1}, \code{m0}, \code{clusters} (cluster, size,
treated) and \code{arm_labels}. \code{plot} draws the distribution as a
histogram (the win ratio on the log scale) with the observed value as a solid
line and its mirror image as a dashed one.
}
\seealso{\code{\link{win_stats}}}
\examples{
pt <- win_permutation_test(crt_example, n_perm = 999, seed = 1)
pt
plot(pt)

# Few clusters: every assignment is enumerated.
small <- crt_example[crt_example$cluster <= 8, ]
win_permutation_test(small, statistic = "win_ratio")
}
