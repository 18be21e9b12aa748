\name{win_permutation_test}
\alias{win_permutation_test}
\alias{print.pelmora_permutation}
\alias{summary.pelmora_permutation}
\alias{print.summary.pelmora_permutation}
\alias{as.data.frame.pelmora_permutation}
\alias{plot.pelmora_permutation}
\title{Cluster re-randomisation test}
\description{
Tests the null hypothesis of no treatment effect by re-assigning the arms to
the clusters as the trial's randomisation could have done (within strata,
or among a given set of admissible allocations) and recomputing a win
statistic for each assignment from a single pooled comparison of all pairs.
}
\usage{
win_permutation_test(data, subject = "subject", cluster = "cluster", arm = "arm",
                     time = "time", status = "status", fatal = NULL,
                     strict = FALSE, treated = NULL,
                     statistic = c("net_benefit", "win_ratio", "win_odds", "score"),
                     strata = NULL, allocations = NULL, n_perm = 9999,
                     max_exact = 1e5, seed = NULL, open_follow_up = FALSE,
                     horizon = NULL, score = NULL, margin = 0, higher_better = TRUE,
                     threads = default_threads(), covariates = NULL, id)

\method{print}{pelmora_permutation}(x, digits = 4, ...)
\method{summary}{pelmora_permutation}(object, ...)
\method{print}{summary.pelmora_permutation}(x, digits = 4, ...)
\method{as.data.frame}{pelmora_permutation}(x, row.names = NULL, optional = FALSE, ...)
\method{plot}{pelmora_permutation}(x, breaks = 40, ...)
}
\arguments{
  \item{data, subject, cluster, arm, time, status, fatal, strict, treated, id}{the
    records and their columns, as for \code{\link{win_tallies}}.}
  \item{statistic}{\code{"net_benefit"} (\eqn{(W - L)/(n_1 n_0)}),
    \code{"win_ratio"} (\eqn{W/L}), \code{"win_odds"}
    (\eqn{(W + T/2)/(L + T/2)}) or \code{"score"} (\eqn{W - L}). With
    \code{strata}, the stratified versions below.}
  \item{strata}{\code{NULL}, or the name of a column giving each cluster's
    randomisation stratum (constant within a cluster). Pair-matched designs
    are strata of two clusters. Every stratum must hold clusters of both
    arms.}
  \item{allocations}{\code{NULL}, or the admissible allocations of a
    constrained randomisation: a 0/1 matrix (1 = treated) with one row per
    cluster, named by the cluster identifiers (in any order), and one column
    per allocation. The test then uses exactly these allocations, each
    once; they must be distinct, each must have clusters of both arms, and
    the observed allocation must be one of them (otherwise the matrix is not
    the set the trial's allocation was drawn from, and the call stops).}
  \item{n_perm}{the number of random assignments drawn when they are not
    enumerated: a whole number from 1 to \eqn{10^7}. Ten million draws give
    the p-value to within 0.0002 (Monte Carlo standard error at
    \eqn{p = 0.5}); larger counts would run for days and are refused at
    once.}
  \item{max_exact}{every admissible assignment is enumerated when there are
    at most this many; otherwise \code{n_perm} are drawn at random. At most
    \eqn{10^7}, for the same reason.}
  \item{seed}{seed of the random draws; the caller's random-number stream is
    left as it was. \code{NULL} draws from the current stream.}
  \item{open_follow_up, horizon}{what a subject without a censoring or death
    record means, and the window of follow-up compared, as for
    \code{\link{win_tallies}} (section \sQuote{End of follow-up and horizon}).}
  \item{score, margin, higher_better}{an optional final score tier, as for
    \code{\link{win_tallies}}.}
  \item{threads}{the number of threads of the pair comparisons and of the
    per-assignment tallies; by default \code{getOption("Pelmora.threads", 1)}.
    Results do not depend on it.}
  \item{covariates}{\code{NULL}, or baseline covariate columns as for
    \code{\link{win_stats}}: the statistic is then the covariate-adjusted
    net benefit, win ratio or win odds (\code{win_stats}' adjusted estimate
    with its default variance), recomputed for every assignment with the
    covariates fixed. Each assignment's per-cluster sums are read off the
    within-stratum blocks of the cluster matrices of one pooled comparison
    (beyond 4,096 clusters, of one pooled comparison per stratum; at most
    16,777,216 cells in the blocks of each matrix, as in 4,096 clusters in
    one stratum), by a compiled routine on \code{threads} threads that also
    makes the assignments; the random ones are dealt
    within strata as \code{\link{win_power}} deals them (a seed gives the
    same draws every time, not those of the unadjusted test). An assignment
    whose covariates cannot adjust (a term constant within every arm), or
    with fewer than two clusters in an arm of a stratum (possible with
    \code{allocations}), counts as extreme. Not for the \code{"score"}
    statistic.}
  \item{x, object}{a \code{"pelmora_permutation"} object (or its summary).}
  \item{digits}{digits printed.}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}.}
  \item{breaks}{passed to \code{\link{hist}} when the distribution is drawn
    as a histogram: a number of cells, break points spanning the values drawn
    (on the log scale for the win ratio and the win odds), the name of a rule
    (\code{"Sturges"}, \code{"Scott"}, \code{"FD"}) or a function.}
  \item{...}{ignored by print and summary; for plot, graphical arguments
    (\code{main}, \code{xlab}, \code{col}, \code{xlim}, ...) that replace
    the defaults.}
}
\details{
The pooled routine (\code{\link{cluster_tallies}}) runs once. For clusters
\eqn{a} and \eqn{b} of sizes \eqn{N_a}, \eqn{N_b} it gives the net score
\eqn{U_{ab}} (pairs won by the subject of \eqn{a} minus pairs lost) and the
undecided pairs \eqn{T_{ab}}. For an assignment with treated clusters
\eqn{A} and control clusters \eqn{B} in a stratum, \eqn{U} being
antisymmetric, \eqn{W - L} is the sum over \eqn{a \in A} of \eqn{a}'s
scores against the clusters of its stratum (the pairs within \eqn{A}
cancel), \eqn{T} is the sum of \eqn{T_{ab}} over \eqn{A \times B}, and
\eqn{W + L = n_1 n_0 - T}. The net benefit, the win odds
(\eqn{(n_1 n_0 + W - L)/(n_1 n_0 - W + L)}) and the score thus cost
\eqn{O(m)} per assignment; the win ratio needs \eqn{T}, at most
\eqn{\min(m_1, m_0)^2/2} look-ups per assignment and stratum. A compiled
routine tallies the assignments in blocks (memory bounded whatever the
number of draws), on \code{threads} threads.

The matrices \eqn{U} and \eqn{T} take \eqn{16 m^2} bytes (3 GB for an
individually randomised trial of 20,000 subjects), so they are used only
where they are small. Each cluster's score is obtained instead from its
subjects' wins and losses against every subject of its stratum (memory
proportional to the subjects), which is all the net benefit, the win odds
and the score need; the win ratio reads \eqn{T} from the matrix while
\eqn{m \le 4096}, and beyond counts each assignment's undecided pairs
afresh with the pair engine (\eqn{O(n \log n)} per assignment on data
without records after the end of follow-up). The counts, hence the
statistics and p-values, are the same either way.

\strong{Stratified statistics.} With \code{strata}, only pairs within a
stratum are compared, and stratum \eqn{s} (with \eqn{n_{1s}} treated and
\eqn{n_{0s}} control subjects in the assignment) has the
Mantel-Haenszel-type weight \eqn{w_s = n_{1s} n_{0s}/(n_{1s} + n_{0s})}.
The net benefit is \eqn{\sum_s w_s NB_s / \sum_s w_s}; the win ratio and
the win odds are ratios of weighted proportions,
\eqn{\sum_s w_s p_{win,s} / \sum_s w_s p_{loss,s}} and
\eqn{\sum_s w_s (p_{win,s} + p_{tie,s}/2) / \sum_s w_s (p_{loss,s} + p_{tie,s}/2)};
the score is \eqn{\sum_s (W_s - L_s)}. With one stratum these are the
unstratified statistics exactly. The weights follow the assignment (cluster
sizes differ), as the stratified estimate of the observed trial would.

\strong{Assignments.} Without \code{allocations}, the admissible
assignments keep the number of treated clusters of every stratum:
\eqn{\prod_s {n_s \choose m_{1s}}} of them. When that is at most
\code{max_exact}, all are enumerated (the observed one among them; stratum
by stratum in \code{\link{combn}} order, the first stratum varying fastest)
and the p-value is exact: the fraction of assignments as extreme as the
observed one. Otherwise \code{n_perm} assignments are drawn at random, with
replacement, independently in each stratum, using R's random-number
generator (so \code{\link{set.seed}} and \code{\link{RNGkind}} apply and the
draws depend neither on the threads nor on the block size), and the p-value
is \eqn{(1 + b)/(n_{perm} + 1)}, with \eqn{b} the number of draws as extreme
as the observed assignment, which itself counts once; its Monte Carlo
standard error \eqn{\sqrt{p(1 - p)/n_{perm}}} is printed beside it. With
\code{allocations}, every given allocation is used once and the p-value is
the fraction of them as extreme as the observed one.

Two-sided: \emph{as extreme} means as far from no effect or farther, the
distance being \eqn{|x|} for the net benefit and the score and
\eqn{|\log x|} for the win ratio and the win odds (an assignment with an
undefined statistic counts as extreme). The win odds being an increasing
function of the net benefit, their p-values agree.

Long runs report progress through \pkg{progressr}: nothing is shown unless
progress handlers are enabled, e.g. with
\code{progressr::handlers(global = TRUE)}.

Every count is held in a double, exact up to \eqn{2^{53}}.
}
\value{
An object of class \code{"pelmora_permutation"}, a list with
\code{statistic}, \code{observed}, \code{p_value}, \code{mc_se} (Monte Carlo
standard error, \code{NA} when exact), \code{as_extreme} (the count
\eqn{b}), \code{distribution} (the statistic of every enumerated or drawn
assignment, in order, or of the first million when there are more),
\code{method} (\code{"exact"}, \code{"Monte Carlo"} or
\code{"allocations"}), \code{n_assignments} (admissible assignments),
\code{n_perm} (assignments used), \code{seed}, \code{W} and \code{L} of the
observed assignment (pairs within strata), \code{m1}, \code{m0},
\code{clusters} (cluster, size, treated, stratum), \code{strata} (per
stratum: clusters, treated clusters, subjects, treated subjects and the
observed weight; \code{NULL} without strata), \code{arm_labels},
\code{smallest_p} (the smallest p-value the test can give: \eqn{1/(n_{perm}
+ 1)} by Monte Carlo; otherwise the share of assignments as extreme as the
most extreme one, at least \eqn{2/n} in a 1:1 design, whose assignments
come in mirror-image pairs), \code{horizon}, \code{score_tier} and
\code{strata_column} (the settings, \code{NULL} when not used) and
\code{notes} (when \code{smallest_p} is above 0.05, a note, also given as a
warning, that the test cannot reject at that level; the notes on records
after an end of follow-up and on subjects without a score, as in
\code{\link{win_tallies}}). The print states the assignments, the treated
arm, the score tier and the window of follow-up.

\code{summary} adds the quantiles of the distribution and the strata table;
\code{as.data.frame} gives one row (statistic, observed, p-value, Monte Carlo
standard error, count as extreme, method, numbers of assignments, strata).
\code{plot} draws the distribution as a histogram, or as spikes at each
value when it takes at most 30 distinct values, the win ratio and win odds
on the log scale with their axis labelled in natural units, the observed
value as a solid line and its mirror image as a dashed one (an arrow at the
edge when it is infinite).
}
\seealso{\code{\link{win_stats}}, \code{\link{cluster_tallies}}}
\examples{
pt <- win_permutation_test(crt_example, n_perm = 999, seed = 1)
pt
summary(pt)
plot(pt)

# Few clusters: every assignment is enumerated.
small <- crt_example[crt_example$cluster <= 8, ]
win_permutation_test(small, statistic = "win_ratio")

# Pair-matched: five treated clusters each paired with a control cluster.
arm_of <- tapply(as.character(crt_example$arm), crt_example$cluster, unique)
keep <- c(names(arm_of)[arm_of == "treated"][1:5], names(arm_of)[arm_of == "control"][1:5])
matched <- crt_example[crt_example$cluster \%in\% keep, ]
matched$pair <- ave(matched$cluster, matched$arm, FUN = function(cl) match(cl, unique(cl)))
win_permutation_test(matched, strata = "pair", statistic = "win_ratio")
}
