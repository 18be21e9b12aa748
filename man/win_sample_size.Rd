\name{win_sample_size}
\alias{win_sample_size}
\alias{print.pelmora_sample_size}
\alias{as.data.frame.pelmora_sample_size}
\title{Analytic sample size and power of win statistics in cluster-randomised trials}
\description{
The number of clusters per arm that gives a target power to the Wald tests
of the win ratio, net benefit and win odds (or their power for given
numbers of clusters), from the target effect, the tie probability, the rank
intracluster correlation and the mean and coefficient of variation of the
cluster sizes.
}
\usage{
win_sample_size(win_ratio = NULL, net_benefit = NULL, win_odds = NULL,
                p_tie = NULL, rank_icc = NULL, mean_size, size_cv = 0,
                power = 0.8, alpha = 0.05, clusters_per_arm = NULL,
                var_placement = NULL, strata = 1, max_clusters = 1e5,
                r_squared = 0, covariate_terms = 0)

\method{print}{pelmora_sample_size}(x, digits = 3, ...)
\method{as.data.frame}{pelmora_sample_size}(x, row.names = NULL, optional = FALSE, ...)
}
\arguments{
  \item{win_ratio, net_benefit, win_odds}{the target effect, one of the
    three (treated against control).}
  \item{p_tie}{probability that a treated-control pair is tied.}
  \item{rank_icc}{rank intracluster correlation, a number or a
    \code{\link{rank_icc}} estimate from pilot data (which then also supplies
    \code{p_tie} and \code{var_placement} unless they are given).}
  \item{mean_size, size_cv}{mean cluster size and coefficient of variation
    of the sizes (standard deviation over mean).}
  \item{power}{target power.}
  \item{alpha}{two-sided level.}
  \item{clusters_per_arm}{if given, the power for these numbers of clusters
    per arm instead of the number needed.}
  \item{var_placement}{variance of a subject's mid-rank placement under no
    effect; by default from \code{p_tie} (see Details).}
  \item{strata}{number of strata of the analysis (degrees of freedom).}
  \item{max_clusters}{largest number of clusters per arm searched.}
  \item{r_squared, covariate_terms}{a planned covariate-adjusted analysis
    (\code{win_stats(covariates =)}): the share of the net benefit's
    variance that the covariates explain (the adjusted variance is
    \eqn{1 - R^2} of the unadjusted one; the \code{variance_ratio} of a
    pilot's \code{adjusted} result is \eqn{1 - R^2}), and the number of
    covariate terms, which the adjusted analysis charges for: with \eqn{k}
    terms and \eqn{m} clusters per arm the variance is multiplied by
    \eqn{(2m - 2S)/(2m - 2S - k)}, what the adjusted analysis's leverage
    correction adds on average, and the degrees of freedom lose \eqn{k}
    (\eqn{S} strata). Both 0 (the default) plan the unadjusted analysis.
    The adjusted analysis takes its degrees of freedom from the covariates
    it is given, and with few clusters they can fall by more than \eqn{k}
    (most with extreme covariate values): a plan of few clusters per arm is
    best checked by simulation, \code{win_power(covariates =)}.}
  \item{x}{a \code{pelmora_sample_size} result.}
  \item{digits}{digits of the printed power.}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}.}
  \item{...}{ignored.}
}
\details{
\strong{Effect.} With \eqn{p_w}, \eqn{p_l} and \eqn{p_t} the probabilities
that a treated-control pair is won, lost and tied (\eqn{p_w + p_l + p_t =
1}), the win ratio is \eqn{p_w/p_l}, the net benefit \eqn{\Delta = p_w -
p_l} and the win odds \eqn{(p_w + p_t/2)/(p_l + p_t/2) = (1 + \Delta)/(1 -
\Delta)}. Given the tie probability, any one determines the others: from a
win ratio \eqn{R}, \eqn{\Delta = (1 - p_t)(R - 1)/(R + 1)}.

\strong{Variance of the net benefit.} Let \eqn{u} be a subject's mid-rank
placement against the other arm (the share of its subjects it beats plus
half the share it ties with) and \eqn{\phi = 2u - 1}. The estimated net
benefit is a two-sample U-statistic whose first-order (Hajek) projection is
\eqn{\hat\Delta - \Delta \approx \bar\phi_1 - \bar\phi_0}: the mean of
\eqn{\phi} over the treated subjects minus that over the control subjects,
centred. Under no effect both have variance \eqn{4\sigma_u^2}. Subjects of
one cluster are correlated, with intracluster correlation \eqn{\rho} of the
placements (the rank ICC); the variance of a mean of \eqn{n} subjects in
clusters of mean size \eqn{\bar m} and size coefficient of variation
\eqn{CV} is \eqn{\sigma^2/n} times the design effect
\deqn{DE = 1 + ((1 + CV^2)\bar m - 1)\rho}{DE = 1 + ((1 + CV^2) mbar - 1) rho}
(Eldridge, Ashby and Kerry 2006, for unequal cluster sizes and an
estimator that weights every subject equally, as the win statistics do;
with \eqn{CV = 0} it is the familiar \eqn{1 + (\bar m - 1)\rho}). With
\eqn{m} clusters per arm, \eqn{n = m\bar m} subjects per arm:
\deqn{Var(\hat\Delta) \approx 8\sigma_u^2\, DE / (m \bar m).}{Var(NB) = 8 var_u DE / (m mbar).}

\strong{Placement variance and ties.} Without ties \eqn{u} is uniform and
\eqn{\sigma_u^2 = 1/12}. Ties are modelled as one class of mutually tied
outcomes (typically: event-free to the end of follow-up) of probability
\eqn{q}, so that \eqn{p_t = q^2}; the mid-rank placement then has variance
\eqn{(1 - q^3)/12} (the variance of mid-ranks with a tied group, as in the
tie correction of the Wilcoxon test), that is \eqn{\sigma_u^2 = (1 -
p_t^{3/2})/12}. Ties from early censoring do not form such a class; with
pilot data, \code{\link{rank_icc}} estimates \eqn{\sigma_u^2} directly and
it can be given as \code{var_placement}.

\strong{Tests.} The Wald tests of \code{\link{win_stats}}, each on its
analysis scale, with variances by the delta method under no effect (where
\eqn{p_w = p_l = (1 - p_t)/2}): \eqn{SE(\log\hat R) = 2\,SE(\hat\Delta)/(1 -
p_t)}, \eqn{SE(\mathrm{atanh}\,\hat\Delta) = SE(\hat\Delta)},
\eqn{SE(\log \widehat{WO}) = 2\,SE(\hat\Delta)}. The non-centrality is the
effect on the scale over its standard error, \eqn{\delta}, and the power is
that of a two-sided t test with non-centrality \eqn{\delta} on the degrees
of freedom that the default analysis of \code{\link{win_stats}} (the
bias-reduced variance) will have: each arm of each stratum has Bell and
McCaffrey's degrees of freedom for its cluster sizes, taken as the expected
order statistics of a gamma distribution with the planned mean and CV
(\eqn{m/s - 1} when all sizes are equal), and the \eqn{2s} arms add theirs
up (\eqn{2m - 2s} with equal sizes); the power comes from the non-central t
distribution. The number of clusters per arm is the smallest with at least
the target power. The variance is taken under no effect (as in sample-size
formulas for the win ratio of independent subjects, e.g. Yu and Ganju
2022); for strong effects the true variance is smaller and the
approximation conservative.

\strong{Where it holds.} It relies on many clusters (the projection and the
cluster-level central limit theorem), on a common rank ICC in both arms,
and on the tie model. \code{validation/power.R} compares it with
\code{\link{win_power}} over a grid; the table is in \file{validation/README.md}.
The plan is only as good as its inputs: taken from one simulated trial of
1,000 clusters, the net benefit and rank ICC of the worked design of
\file{validation/design.md} planned 68 clusters per arm where means over
40 trials of 4,000 clusters plan 83, and 68 give 75\% power, not 80\%.
}
\value{
An object of class \code{pelmora_sample_size}: \code{table} (per measure:
\code{clusters_per_arm}, \code{subjects_per_arm}, \code{power}),
\code{effect} (the effect on all three scales), \code{design_effect},
\code{var_placement} and the inputs. \code{as.data.frame} returns
\code{table}.
}
\references{
Eldridge SM, Ashby D, Kerry S (2006). Sample size for cluster randomized
trials: effect of coefficient of variation of cluster size and analysis
method. \emph{International Journal of Epidemiology} 35(5), 1292--1300.

Yu RX, Ganju J (2022). Sample size formula for a win ratio endpoint.
\emph{Statistics in Medicine} 41(6), 950--963.
}
\seealso{\code{\link{rank_icc}} for the inputs from pilot data,
\code{\link{win_power}} for simulated power.}
\examples{
# Clusters per arm for a win ratio of 1.3 with 30% ties.
win_sample_size(win_ratio = 1.3, p_tie = 0.3, rank_icc = 0.05,
                mean_size = 20, size_cv = 0.4)
# Power for 10 to 30 clusters per arm, inputs from pilot data.
pilot <- rank_icc(crt_example)
win_sample_size(win_ratio = 1.3, rank_icc = pilot, mean_size = 20,
                clusters_per_arm = c(10, 20, 30))
}
