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
treated arm against control, with clustered U-statistic or cluster
jackknife standard errors, t intervals and, for each effect measure, a
p-value of no effect on the same scale as its interval; optionally
stratified by the clusters' randomisation strata.
}
\usage{
win_stats(data, subject = "subject", cluster = "cluster", arm = "arm",
          time = "time", status = "status", fatal = NULL, strict = FALSE,
          treated = NULL, conf_level = 0.95, open_follow_up = FALSE,
          horizon = NULL, score = NULL, margin = 0, higher_better = TRUE,
          threads = default_threads(), strata = NULL,
          variance = c("bias_reduced", "clustered", "jackknife"),
          covariates = NULL, id)

\method{print}{pelmora_wins}(x, digits = 3, ...)
\method{summary}{pelmora_wins}(object, ...)
\method{print}{summary.pelmora_wins}(x, digits = 3, ...)
\method{coef}{pelmora_wins}(object, ...)
\method{vcov}{pelmora_wins}(object, ...)
\method{confint}{pelmora_wins}(object, parm, level = object$conf_level, ...)
\method{as.data.frame}{pelmora_wins}(x, row.names = NULL, optional = FALSE, ...)
\method{plot}{pelmora_wins}(x, which = c("clusters", "estimates", "levels"), ...)
}
\arguments{
  \item{data, subject, cluster, arm, time, status, fatal, strict, treated, id}{the
    records and their columns, as for \code{\link{win_tallies}}; \code{data}
    may be a formula (see \code{\link{win_tallies}}, \sQuote{Formula interface}).}
  \item{conf_level}{confidence level of the intervals.}
  \item{strata}{\code{NULL}, or the name of a column holding each cluster's
    randomisation stratum (constant within a cluster). Pairs are then formed
    within a stratum only and the strata combined as described below; every
    stratum needs clusters of both arms.}
  \item{variance}{\code{"bias_reduced"} (the default) for the bias-reduced
    clustered U-statistic variance with Satterthwaite degrees of freedom,
    \code{"clustered"} for the clustered U-statistic variance on \eqn{m - 2}
    degrees of freedom (the former default), \code{"jackknife"}
    for the leave-one-cluster-out jackknife. See \sQuote{Details}.}
  \item{covariates}{\code{NULL}, or the names of baseline covariate columns
    to adjust for (see \sQuote{Covariate adjustment}): subject-level or
    cluster-level, numeric or logical (taken as they are) or factor or
    character (indicators of each level after the first). Every value must
    be present and the same in all records of its subject; a covariate that
    takes one value only, or a term that is constant within every arm (of
    every stratum) or a linear combination of the other terms, is an error,
    as is the jackknife variance. In a formula call the covariates are named
    here too, as strings.}
  \item{open_follow_up, horizon}{what a subject without a censoring or death
    record means, and the window of follow-up compared, as for
    \code{\link{win_tallies}} (section \sQuote{End of follow-up and horizon}).}
  \item{score, margin, higher_better}{an optional final score tier, as for
    \code{\link{win_tallies}}.}
  \item{threads}{the number of threads of the pair comparisons; by default
    \code{getOption("Pelmora.threads", 1)}. Results do not depend on it.}
  \item{x, object}{a \code{"pelmora_wins"} object (or its summary).}
  \item{digits}{digits printed.}
  \item{parm}{names (or positions) of the measures: \code{"p_win"},
    \code{"p_loss"}, \code{"p_tie"}, \code{"win_ratio"},
    \code{"net_benefit"}, \code{"win_odds"}; all by default.}
  \item{level}{confidence level; by default the one of the analysis.}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}; \code{optional} is ignored.}
  \item{which}{the plot: \code{"clusters"}, each cluster's fractions of
    pairs won and lost by the treated subject in two panels on one scale,
    with the overall proportions and their intervals; \code{"estimates"}, the
    win ratio, net benefit and win odds with their intervals, each on its own
    scale around its value of no effect; \code{"levels"}, the pairs decided at
    each level of the hierarchy.}
  \item{...}{ignored by the print, summary, coef, vcov, confint and
    as.data.frame methods. For plot, graphics arguments (\code{main},
    \code{col}, \code{xlim}, \code{cex}, ...) replace the defaults of every
    panel; \code{main} titles the whole figure, and \code{col} or \code{bg} of
    length two colour the clusters by arm (control, treated).}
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
clustered form of DeLong's estimator (Obuchowski 1997), which it equals when
every subject is its own cluster; it is \code{variance = "clustered"}.

\strong{Bias-reduced variance (the default).} An arm's proportion is the
size-weighted mean of its clusters' mean placements, so its sum of squared
cluster sums is that of a regression on an intercept with clustered errors,
and the sums of large clusters, which the mean pulls towards itself, are too
small. The bias-reduced (CR2) correction of Bell and McCaffrey (2002)
divides each cluster's sum by \eqn{\sqrt{1 - h_k}}, where \eqn{h_k =
N_k / n_1} is the leverage of a cluster of \eqn{N_k} subjects in an arm of
\eqn{n_1}:
\deqn{Var(p_w) = \sum_k \frac{(A^w_k)^2}{(1 - h_k)\, n_1^2} +
  \sum_l \frac{(B^w_l)^2}{(1 - h_l)\, n_0^2}.}
With equal cluster sizes \eqn{1/(1 - h_k) = m_1/(m_1 - 1)} and the two
variances agree. The reference distribution is t with Satterthwaite's
(1946) degrees of freedom for the sum of the groups' contributions: each arm
\eqn{g} of each stratum \eqn{s} has Bell and McCaffrey's degrees of freedom
\eqn{\nu_g = (\textrm{tr}\, M)^2 / \textrm{tr}(M^2)} under a working model
of independent subjects, where \eqn{M = \textrm{diag}(a) - b b' / N},
\eqn{a_k = N_k / (1 - h_k)}, \eqn{b_k = N_k / \sqrt{1 - h_k}} and \eqn{N}
the arm's subjects (so \eqn{\nu_g = m_g - 1} with equal sizes, fewer with
unequal ones), and a share \eqn{l_g = w_s^2 \sum_k N_k^2 / N^2} of the
variance, its contribution when each cluster's placement sum varies as its
size squared (\eqn{w_s} the stratum's weight below); then
\deqn{df = \frac{(\sum_g l_g)^2}{\sum_g l_g^2 / \nu_g},}
as in Welch's two-sample test. The shares come from the design, not from
the data, as Bell and McCaffrey's own degrees of freedom do (Imbens and
Kolesar 2016): shares estimated from three clusters a group are so noisy
that they bias the degrees of freedom downwards, and the intervals of
stratified designs then covered up to 98\%. Every measure has these degrees
of freedom (the estimates table's \code{df} column); with equal cluster
sizes they are all clusters less two per stratum. In simulations of up to 4 strata, 3 to 30
clusters per arm, equal and unequal cluster sizes and gamma and lognormal
frailties, its tests kept their level where the clustered variance on
\eqn{m - 2} degrees of freedom and the jackknife did not (see
\file{validation/inference.md}). The net benefit's variance is \eqn{Var(p_w) + Var(p_l) - 2
Cov}; the win ratio's and win odds' follow by the delta method on the log
scale.

\strong{Jackknife.} With \code{variance = "jackknife"} each measure
\eqn{\theta} is recomputed on its analysis scale (below) without each cluster
\eqn{c} in turn. This is exact and needs no new comparison: removing cluster
\eqn{c} removes exactly the pairs its subjects are in, so \eqn{W_{(-c)} = W -
W_c}, \eqn{L_{(-c)} = L - L_c}, \eqn{T_{(-c)} = T - T_c} and \eqn{n_{1(-c)}
= n_1 - N_c} (treated \eqn{c}) or \eqn{n_{0(-c)} = n_0 - N_c} (control),
where \eqn{W_c} are the pairs won by the treated arm that involve a subject
of \eqn{c}. The two-sample (arm-wise) form is used:
\deqn{Var(\hat\theta) = \sum_{g} \frac{m_g - 1}{m_g} \sum_{c \in g}
  (\hat\theta_{(-c)} - \bar\theta_g)^2,}
over the arms \eqn{g} (within each stratum when stratified), with
\eqn{m_g} clusters and \eqn{\bar\theta_g} the mean of their leave-one-out
values (Arvesen 1969; Efron and Stein 1981 on the jackknife's tendency to
over-estimate). It is referred to t on \eqn{m - 2S} degrees of freedom
(\eqn{S} strata); in simulations with strata or unequal cluster sizes its
tests exceeded their level (see \file{validation/inference.md}).

\strong{Scales, intervals and tests.} Each effect measure has one analysis
scale on which its standard error, interval and test are formed: the net
benefit on the Fisher-z scale \eqn{\textrm{atanh}(NB)}, with delta-method
variance \eqn{Var(NB)/(1 - NB^2)^2}, the interval mapped back with
\eqn{\tanh} so that it stays inside \eqn{(-1, 1)}; the win ratio and win
odds on the log scale, \eqn{Var(\log WR) = Var(p_w)/p_w^2 + Var(p_l)/p_l^2 -
2 Cov/(p_w p_l)} and \eqn{Var(\log WO) = 4 Var(NB)/(1 - NB^2)^2}. The interval
is \eqn{\hat\theta \pm q\, SE(\hat\theta)} mapped back, with \eqn{q} the t
quantile on the measure's degrees of freedom (above), and the two-sided p-value of no effect (\eqn{\theta = 0}
on every analysis scale) is \eqn{2 P(t > |\hat\theta| / SE)} on the same
distribution. So each p-value is below \eqn{1 - } \code{conf_level} exactly
when its interval leaves out the no-effect value. Since \eqn{\log WO = 2\,
\textrm{atanh}(NB)}, the net benefit and win odds are one test: the win
odds' p-value is the net benefit's, computed once (to the last bit). The
win, loss and tie proportions carry no p-value; their intervals are formed
on the logit scale, \eqn{\textrm{logit}(\hat p) \pm q\, SE} with
\eqn{SE = SE(\hat p) / (\hat p (1 - \hat p))} (the delta method; the jackknife
leaves the clusters out on the logit scale itself), and mapped back, so
that they stay inside (0, 1) however few the clusters: on the natural scale
a trial of two clusters per arm can give a win proportion's interval of
(0.13, 1.13). A proportion of exactly 0 or 1 (no ties when every pair is
decided) has no standard error and no interval on that scale (\code{NA}).
The covariance in \code{vcov} stays that of the proportions themselves.
Variances that rounding leaves a hair below 0 are taken as 0.

\strong{Strata.} With \code{strata}, each stratum \eqn{s} is analysed on
its own pairs, giving \eqn{p_{ws}}, \eqn{p_{ls}}, \eqn{p_{ts}}, and the
strata are combined with Mantel-Haenszel-type weights
\deqn{w_s = \frac{n_{1s} n_{0s}}{n_{1s} + n_{0s}}, \qquad p_w = \frac{\sum_s
  w_s p_{ws}}{\sum_s w_s}}
(likewise \eqn{p_l}, \eqn{p_t}), and the stratified win ratio, net benefit
and win odds are formed from these as above (the stratified win ratio of
Dong et al. 2018). Strata are independent, so the covariance of
\eqn{(p_w, p_l)} is \eqn{\sum_s (w_s / \sum w)^2} times each stratum's own
clustered covariance; the jackknife leaves out each cluster from its own
stratum and sums over the stratum-arms. Either needs two clusters of each
arm in every stratum; with fewer (for example pair-matched designs) the
standard errors are \code{NA} with a warning, and
\code{\link{win_permutation_test}} is the analysis to use. With fewer than
three clusters of an arm in some stratum the estimates come with a note (and a
warning) that no Wald test keeps its level there: the smallest designs
simulated were three clusters per arm per stratum. With one stratum
the result equals the unstratified one exactly. The result gains
\code{strata}, a per-stratum table.

\strong{Undefined parts.} With fewer than two clusters in an arm (of any
stratum) there are no standard errors, intervals or p-values; with
\eqn{W = 0} or \eqn{L = 0} the win ratio has none; when every pair is
decided one way the net benefit and win odds have none; a measure whose
standard error is 0 has no p-value; with the jackknife, a measure that is
not finite without some cluster has no standard error. The
estimates are still reported, the undefined parts are \code{NA}, and a
warning says why.

\code{summary} adds the per-cluster table: cluster, arm, size and the mean
placement values of its subjects (\code{win_fraction}, \code{loss_fraction},
from the treated arm's side as above; within each arm, their size-weighted
mean is \eqn{p_w}, \eqn{p_l}). \code{plot} draws them, one point per
cluster, by arm, with the overall proportion as a dashed line;
\code{plot(x, which = "levels")} draws the level table as stacked bars of
the shares of pairs won and lost at each level.

The level table (\code{levels}) is printed below the estimates: the pairs
won and lost by the treated subject at each level, fatal level first, then
the non-fatal levels from the most important down, the score tier, and the
undecided pairs.
}
\section{Covariate adjustment}{
With \code{covariates}, the measures are also given adjusted for chance
imbalance of the arms in prognostic baseline covariates, by
randomisation-based covariance adjustment (Koch et al. 1998; Weideman et
al. 2024 for win ratios and win odds in individually randomised trials),
here from the per-cluster sums of the clustered variance. Let \eqn{X_c} be
the covariate sums of cluster \eqn{c} (one column per term), \eqn{N_c} its
size, \eqn{\bar x_g} the mean of its arm \eqn{g} in its stratum \eqn{s},
and \eqn{w_s} the stratum weights above. The pooled difference of the arms'
covariate means is \eqn{d = \sum_s w_s (\bar x_{1s} - \bar x_{0s})}; its
expectation is 0 under randomisation. Beside each cluster's placement sums
its covariate deviations \eqn{e_c = X_c - N_c \bar x_g} enter the rows
\eqn{u_c = w_s / n_g (\textrm{placement sums}, \pm e_c)} (plus for a treated
cluster, minus for a control one), whose cross-products, with the same
small-sample correction as the chosen variance (the leverage
\eqn{1/(1 - N_c/n_g)} or \eqn{m/(m-1)}), give the covariance \eqn{V} of
\eqn{(p_w, p_l, p_t, d)}. For each measure \eqn{f} on its analysis scale,
with gradient \eqn{g} in the proportions,
\deqn{f_{adj} = f - b'd, \quad b = V_{dd}^{-1} V_{dp} g,}{f_adj = f - b'd, b = V_dd^-1 V_dp g,}
\deqn{var(f_{adj}) \approx g'V_{pp}g - g'V_{pd}V_{dd}^{-1}V_{dp}g,}{var(f_adj) ~ g'V_pp g - g'V_pd V_dd^-1 V_dp g,}
the sum over clusters of the squared residuals \eqn{r_c = (g, -b)'u_c}.
Since \eqn{b} is estimated from the same clusters, the residuals are
smaller than the errors, as in a regression on \eqn{k} more columns
(\eqn{k} covariate terms, \eqn{M} clusters, \eqn{S} strata), and
\eqn{b}'s own error adds to the estimate's through \eqn{d}:
\eqn{f_{adj} - \theta \approx \sum_c (1 - a_c)\epsilon_c}{f_adj - theta ~ sum_c (1 - a_c) eps_c}
with \eqn{a_c = d'V_{dd}^{-1}e_c/(1 - N_c/n_g)}{a_c = d'V_dd^-1 e_c / (1 - N_c/n_g)}
(\eqn{e_c} here the scaled deviation row). The bias-reduced variance sums
\eqn{(1 - a_c)^2 r_c^2/(1 - h_c)}, where
\eqn{h_c = N_c/n_g + q_c} is the cluster's whole leverage, in its arm's
mean and in the covariates, \eqn{q_c = e_c'(\sum e e')^{-1} e_c} on the
scaled deviations (kept below 0.99; the \eqn{q_c} add up to \eqn{k}) (the
HC2 variance of a regression coefficient, Bell and McCaffrey 2002), and
refers the test to Bell and McCaffrey's degrees of freedom of this
variance for the whole design (Pustejovsky and Tipton 2018):
\eqn{(\textrm{tr}\, B\Omega)^2/\textrm{tr}(B\Omega)^2}{(tr B Omega)^2 / tr((B Omega)^2)}
for the variance written as \eqn{y'By} in the clusters' sums \eqn{y}, with
\eqn{\Omega = \textrm{diag}(N_c)}{Omega = diag(N_c)} (independent
subjects; above 500 clusters, Satterthwaite's degrees of freedom over the
arms' shares less \eqn{k});
the clustered variance is multiplied by
\eqn{(M - 2S)/(M - 2S - k)} on \eqn{M - 2S - k} degrees of freedom.
The estimand is the unadjusted one: \eqn{d} has mean 0, so the
adjustment only removes the part of the estimate's chance error that the
covariates' imbalance predicts, and the variance falls by the share of the
measure's variance that the covariates explain. Strata are adjusted once,
on their pooled mean differences. The adjusted win ratio, net benefit and
win odds are mapped back from their own adjusted scales (so the adjusted
win odds and net benefit agree, and the adjusted win ratio need not be the
ratio of the adjusted proportions); the adjusted proportions are adjusted on
their natural scale. \code{win_permutation_test(covariates =)} gives the
re-randomisation test of the adjusted statistic. The validation (size of
the Wald tests, coverage of the unadjusted estimand, variance ratios) is in
the package's \file{validation/covariates.md}: with one to three
covariates, in 24 designs of 6 to 30 clusters per arm or of 2 and 4 strata
with 3 and 5 clusters per arm in each, the adjusted Wald tests rejected
2.2--6.2\% at the 5\% level (2,000 trials a design).

The printed result shows each tested measure unadjusted and adjusted with
the adjusted interval, p-value and variance ratio (adjusted / unadjusted);
\code{tidy()} adds the adjusted rows (column \code{adjusted}) and
\code{glance()} names the covariates. \code{coef}, \code{confint},
\code{vcov} and \code{as.data.frame} stay with the unadjusted measures.
}
\value{
An object of class \code{"pelmora_wins"}, a list with \code{estimates} (a
data frame: \code{measure}, \code{estimate}, \code{se} (on the log scale for
the win ratio and win odds, the atanh scale for the net benefit, the logit
scale for the proportions), \code{lower}, \code{upper}, \code{p_value},
\code{scale}: \code{"logit"}, \code{"log"} or \code{"atanh"}, \code{df}: the
degrees of freedom of its interval and test), \code{W}, \code{L}, \code{T}, \code{n1}, \code{n0},
\code{m1}, \code{m0} (doubles, summed over strata), \code{df} (the net benefit's
degrees of freedom), \code{conf_level},
\code{variance}, \code{vcov} (the
covariance matrix of \eqn{p_w}, \eqn{p_l}), \code{clusters} (the per-cluster
table, with a \code{stratum} column when stratified), \code{levels} (wins
and losses by the level that decided them, as described for
\code{\link{win_tallies}}: wins add up to \code{W}, losses to \code{L};
when stratified, the strata's tables summed level by level, shares of all
pairs recomputed from the sums), \code{level_names} and \code{score_tier}
(as in \code{\link{win_tallies}}), \code{strata_column} (the name of the
strata column, or \code{NULL}), \code{strata} (with \code{strata}: per
stratum its sizes, pair counts, weight and estimates; otherwise
\code{NULL}), \code{arm_labels}, \code{notes} (the warnings given, first
that on records after a subject's end of follow-up, and the count of
subjects without a score when a score tier is used) and
\code{tallies} (the \code{\link{win_tallies}} result, or a list of them
named by stratum). With \code{covariates}, also \code{adjusted}: a list of
\code{covariates} (the columns), \code{terms} (their numeric terms),
\code{estimates} (the adjusted measures, as \code{estimates}),
\code{difference} (\eqn{d} by term), \code{coefficients} (\eqn{b}, one
row per measure) and \code{variance_ratio} (adjusted over unadjusted
variance, by measure).

\code{coef} gives the named estimates, \code{confint} a matrix of limits,
\code{as.data.frame} the estimates table, \code{plot} (invisibly) the
per-cluster table it drew.
}
\references{
Bell RM, McCaffrey DF (2002). Bias reduction in standard errors for linear
regression with multi-stage samples. \emph{Survey Methodology} 28, 169--181.

Obuchowski NA (1997). Nonparametric analysis of clustered ROC curve data.
\emph{Biometrics} 53, 567--578.

Imbens GW, Kolesar M (2016). Robust standard errors in small samples: some
practical advice. \emph{Review of Economics and Statistics} 98, 701--712.

Satterthwaite FE (1946). An approximate distribution of estimates of
variance components. \emph{Biometrics Bulletin} 2, 110--114.

Pustejovsky JE, Tipton E (2018). Small-sample methods for cluster-robust
variance estimation and hypothesis testing in fixed effects models.
\emph{Journal of Business and Economic Statistics} 36, 672--683.

DeLong ER, DeLong DM, Clarke-Pearson DL (1988). Comparing the areas under two
or more correlated receiver operating characteristic curves: a nonparametric
approach. \emph{Biometrics} 44, 837--845.

Dong G, Qiu J, Wang D, Vandemeulebroecke M (2018). The stratified win ratio.
\emph{Journal of Biopharmaceutical Statistics} 28, 778--796.

Arvesen JN (1969). Jackknifing U-statistics. \emph{Annals of Mathematical
Statistics} 40, 2076--2100.

Efron B, Stein C (1981). The jackknife estimate of variance. \emph{Annals of
Statistics} 9, 586--596.

Koch GG, Tangen CM, Jung JW, Amara IA (1998). Issues for covariance
analysis of dichotomous and ordered categorical data from randomized
clinical trials and non-parametric strategies for addressing them.
\emph{Statistics in Medicine} 17, 1863--1892.

Weideman AMK, Kowalewski EK, Koch GG (2024). Randomization-based covariance
adjustment of win ratios and win odds for randomized multi-visit studies
with ordinal outcomes. \emph{Journal of Statistical Research} 58, 33--48.

Fisher RA (1915). Frequency distribution of the values of the correlation
coefficient in samples from an indefinitely large population.
\emph{Biometrika} 10, 507--521.
}
\seealso{\code{\link{win_permutation_test}} for a test that does not rest on
large numbers of clusters; \code{\link{win_by_horizon}} for the statistics
over a grid of follow-up windows.}
\examples{
ws <- win_stats(crt_example)
ws
confint(ws, "win_ratio", level = 0.9)
summary(ws)$clusters[1:5, ]

# Adjusted for a baseline covariate (made up here: the example data have
# none), beside the unadjusted measures.
set.seed(1)
d <- crt_example
d$age <- round(rnorm(max(d$subject), 60, 8))[d$subject]
win_stats(d, covariates = "age")

# Pairs compared over the first 1.5 years of follow-up only.
win_stats(crt_example, horizon = 1.5)
plot(ws)
ws$levels
plot(ws, which = "levels")
}
