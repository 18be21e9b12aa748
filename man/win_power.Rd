\name{win_power}
\alias{win_power}
\alias{print.pelmora_power}
\alias{as.data.frame.pelmora_power}
\alias{plot.pelmora_power}
\title{Simulated power of the win-statistics tests for cluster-randomised designs}
\description{
Simulates many trials of each design in a grid (clusters per arm, cluster
sizes, strata) from a data-generating model, analyses each, and returns the
power of the tests of no effect of the win ratio, net benefit and win odds:
Wald tests with the bias-reduced (the analysis's default), the clustered or
the jackknife variance (as
\code{\link{win_stats}} computes them), and the cluster re-randomisation
test. Replicates run through \pkg{future.apply}, so \code{future::plan()}
decides where they run; progress is reported through \pkg{progressr}.
}
\usage{
win_power(clusters_per_arm = c(10, 20, 30), cluster_size = NULL,
          mean_size = NULL, size_cv = 0, strata = 1, model = list(),
          generate = NULL, fatal = NULL, n_sim = 1000, alpha = 0.05,
          tests = c("bias_reduced", "clustered", "jackknife", "rerandomisation"),
          n_perm = 199, seed = NULL, chunk_size = 50, covariates = NULL)

\method{print}{pelmora_power}(x, digits = 3, ...)
\method{as.data.frame}{pelmora_power}(x, row.names = NULL, optional = FALSE, ...)
\method{plot}{pelmora_power}(x, measure = "net_benefit", ...)
}
\arguments{
  \item{clusters_per_arm}{numbers of clusters in each arm (the design has
    twice as many clusters).}
  \item{cluster_size}{a range \code{c(smallest, largest)}, or a list of
    ranges, of uniformly drawn cluster sizes (default \code{c(5, 15)}).}
  \item{mean_size, size_cv}{instead of \code{cluster_size}: mean cluster
    sizes and coefficients of variation (gamma-distributed sizes, see
    \code{\link{simulate_crt}}); every combination is a design.}
  \item{strata}{numbers of randomisation strata: arms are randomised within
    strata and the analysis is stratified (pairs within strata, strata
    combined with weights \eqn{n_1 n_0 / (n_1 + n_0)}).}
  \item{model}{a named list of model arguments of
    \code{\link{simulate_crt}}: \code{hazard_ratio}, \code{frailty_sd} or
    \code{rank_icc}, \code{fatal_rate}, \code{event_rate},
    \code{follow_up}, \code{dropout_rate}, \code{max_records}; missing
    ones take \code{simulate_crt()}'s defaults. A \code{rank_icc} is turned
    into a frailty SD once, for every design.}
  \item{generate}{instead of \code{model}: a function of one design (a list
    with \code{clusters_per_arm}, \code{size_low}, \code{size_high},
    \code{mean_size}, \code{size_cv}, \code{strata}) that returns the
    records of one trial in the long format (columns \code{subject},
    \code{cluster}, \code{arm}, \code{time}, \code{status}, and
    \code{stratum} when the design has strata). It should draw from R's
    random-number stream (not set its own seed) so that \code{seed} governs
    it. Its records are checked as user data is.}
  \item{fatal}{the fatal level of \code{generate}'s records (by default the
    largest status of each trial); the built-in model knows its own.}
  \item{n_sim}{number of simulated trials per design.}
  \item{alpha}{two-sided level of the tests.}
  \item{tests}{which tests: \code{"bias_reduced"}, \code{"clustered"} and
    \code{"jackknife"} (Wald tests with each variance of
    \code{\link{win_stats}}; \code{"bias_reduced"} is its default) and
    \code{"rerandomisation"}.}
  \item{n_perm}{random re-randomisations per trial for the
    re-randomisation test (Monte Carlo p-value).}
  \item{seed}{seed of the whole study. The same seed gives the same numbers
    whatever the plan and the number of workers. \code{NULL} draws the
    streams from the current random-number state.}
  \item{covariates}{\code{NULL}, or names of baseline covariate columns of
    the trials that \code{generate} returns (constant within a subject):
    each trial is then also analysed adjusted for them, as
    \code{win_stats(covariates =)} with the bias-reduced variance, reported
    as the test \code{"adjusted"} (printed \code{adj_}); a trial whose
    covariates cannot adjust has an undefined p-value. Needs
    \code{generate}.}
  \item{chunk_size}{replicates per unit of work (one random-number stream
    and one progress step each). Part of what a seed means: the same seed
    with another \code{chunk_size} gives other trials.}
  \item{x}{a \code{pelmora_power} result.}
  \item{digits}{digits of the printed power.}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}.}
  \item{measure}{the measure whose power \code{plot} draws: \code{"win_ratio"},
    \code{"net_benefit"} or \code{"win_odds"}.}
  \item{...}{passed to \code{\link[graphics]{plot.default}} by \code{plot};
    ignored by the other methods.}
}
\details{
\strong{Analysis of each trial.} The Wald tests are those of
\code{\link{win_stats}}, computed by the same code: each trial's estimates
and p-values are those \code{win_stats()} gives for its records, to the last
bit. Each measure on its analysis scale (log win ratio,
atanh net benefit, log win odds): the bias-reduced clustered variance with
Satterthwaite degrees of freedom, the clustered U-statistic variance by the
delta method on \eqn{m - 2s} degrees of freedom (\eqn{m} clusters, \eqn{s}
strata), or the leave-one-cluster-out jackknife on the analysis scale on
\eqn{m - 2s} degrees of freedom. The re-randomisation test re-draws the arms of the clusters
\code{n_perm} times (within strata) and compares the observed net benefit
(and win ratio) with the re-randomised ones, two-sided, p-value
\eqn{(1 + \#\{as\ extreme\}) / (n_{perm} + 1)}, an assignment counting as
extreme as \code{\link{win_permutation_test}} counts it (an undefined
statistic counts as extreme; with no losses at all the observed win ratio is
infinite and only infinite or undefined re-randomised ones count); the win
odds is a monotone function of the net benefit, so its test is that of the
net benefit. A p-value that cannot be computed (a Wald test's with no wins
or no losses for the win ratio, or with fewer than two clusters in an arm;
a re-randomisation test's when the observed statistic is undefined) counts
as no rejection; their number is reported.

Each simulated trial of the built-in model goes from its records (already
coded 1..n and 1..m) straight to the library's treatment-versus-control
routine (and the pooled routine for the re-randomisation test) and to
per-cluster sums; the checks meant for user data are skipped. The trials
are exactly those \code{simulate_crt()} draws from the same random-number
state.

\strong{Random numbers and parallel runs.} The replicates of each design are
cut into chunks of \code{chunk_size}; the chunks of all designs are handed
to \code{future.apply::future_lapply()} with \code{future.seed = seed}, which
gives every chunk its own L'Ecuyer-CMRG stream, fixed by the seed and the
chunk's position alone. Chunks are the same whatever the plan, so
\code{plan(sequential)}, \code{plan(multisession, workers = 2)} or a cluster
give identical results. Workers must have \pkg{Pelmora} installed.

\strong{Workers on one machine.} With \code{plan(multisession)} every
future's messages go through a local socket, and with Nagle's algorithm on
(R's default) each waits about 40 ms for a delayed acknowledgement: a
fixed cost per future that a short study feels. Setting
\code{options(socketOptions = "no-delay")} before \code{future::plan()}
starts the workers removes it (their side already has it).

\strong{Progress.} One progress step per chunk through
\code{progressr::progressor()}; silent unless the user enables progress
handlers, for example \code{progressr::handlers(global = TRUE)}.
}
\value{
An object of class \code{pelmora_power}: \code{results} (one row per design,
test and measure: the design's columns, \code{test}, \code{measure},
\code{power}, its Monte Carlo standard error \code{mcse}
\eqn{= \sqrt{p(1-p)/n_{sim}}}, \code{undefined}, \code{n_sim}),
\code{estimates} (mean and median estimate of each measure per design),
\code{designs}, the settings, \code{seconds} (elapsed) and \code{draws} (per
design, the matrix of estimates and p-values of every trial).
\code{as.data.frame} returns \code{results}; \code{plot} draws power against
clusters per arm, one line per test (and per size and strata setting), with
bars of two Monte Carlo standard errors.
}
\seealso{\code{\link{win_sample_size}} for the analytic approximation,
\code{\link{simulate_crt}} for the model.}
\examples{
p <- win_power(clusters_per_arm = c(6, 12), cluster_size = c(5, 10),
               model = list(hazard_ratio = 0.6), n_sim = 40,
               tests = "clustered", seed = 1)
p
plot(p)
\dontrun{
options(socketOptions = "no-delay")
future::plan(future::multisession, workers = 2)
progressr::handlers(global = TRUE)
p <- win_power(clusters_per_arm = c(10, 20, 30), mean_size = 20,
               size_cv = 0.4, model = list(hazard_ratio = 0.75,
               rank_icc = 0.05), n_sim = 2000, seed = 1)
}
}
