\name{win_tallies}
\alias{win_tallies}
\alias{cluster_tallies}
\alias{print.pelmora_tallies}
\alias{print.pelmora_cluster_tallies}
\title{Tallies of wins, losses and undecided pairs from records}
\description{
Checks a data frame of records, codes its subjects and clusters densely, and
calls the library: \code{win_tallies} compares every treated subject with
every control subject; \code{cluster_tallies} compares every pair of
subjects, whatever their arm, and tallies the outcomes by pair of clusters.
}
\usage{
win_tallies(data, subject = "subject", cluster = "cluster", arm = "arm",
            time = "time", status = "status", fatal = NULL, strict = FALSE,
            treated = NULL, open_follow_up = FALSE, horizon = NULL, score = NULL,
            margin = 0, higher_better = TRUE, threads = default_threads(), id)

cluster_tallies(data, subject = "subject", cluster = "cluster", time = "time",
                status = "status", fatal = NULL, strict = FALSE,
                open_follow_up = FALSE, horizon = NULL, score = NULL, margin = 0,
                higher_better = TRUE, threads = default_threads(), id)

\method{print}{pelmora_tallies}(x, ...)

\method{print}{pelmora_cluster_tallies}(x, ...)
}
\arguments{
  \item{data}{a data frame of records, one row per record, any number of
    records per subject; or a formula, see \sQuote{Formula interface}.}
  \item{id}{in a formula call only: the subject column, unquoted or as a
    string; by default the column \code{"subject"}.}
  \item{subject, cluster}{names of the columns that identify the subject and
    its cluster: any atomic type (numbers with gaps, character, factor).}
  \item{arm}{name of the column of the randomised arm: 0/1 (1 treated),
    logical (\code{TRUE} treated), a two-level factor (its second level
    treated unless \code{treated} says otherwise), or any two values with
    \code{treated} naming the treated one (required for character columns).}
  \item{time}{name of the numeric column of record times (finite, 0 or more).}
  \item{status}{name of the column of record statuses: 0 censoring, 1 to
    \code{fatal} - 1 non-fatal event levels in increasing importance,
    \code{fatal} death; or a factor (see \sQuote{Formula interface}).}
  \item{fatal}{the fatal level; by default the largest status present. Taken
    from the data, it must follow the non-fatal levels: statuses 0, 1, 2, 3
    and 9 (no 4 to 8) stop with the rows of status 9, which may be mistyped;
    give \code{fatal} if it is the fatal level.}
  \item{strict}{if \code{TRUE}, a record after its subject's censoring or
    death is an error. If \code{FALSE}, such records are used as they stand,
    and a warning and the result's \code{notes} say how many, of how many
    subjects, and name the first subjects.}
  \item{treated}{the value of the \code{arm} column that marks treated subjects.}
  \item{open_follow_up}{if \code{TRUE}, a subject without a censoring or death
    record is followed without end; by default such a subject is an error.}
  \item{horizon}{\code{NULL}, or a positive time \eqn{\tau}: every pair is
    compared over \eqn{[0, \tau]} only (see \sQuote{End of follow-up and
    horizon}).}
  \item{score}{optional name of a numeric column holding one score per
    subject (a quality-of-life or functional measure, say), the same on every
    record of the subject; \code{NA} where a subject has none. It adds a last
    tier to the comparison: see Details.}
  \item{margin}{the smallest difference of scores that decides a pair, a
    number 0 or more: a score must be better by more than \code{margin}.}
  \item{higher_better}{\code{TRUE} when a higher score is better, \code{FALSE}
    when a lower one is.}
  \item{threads}{the number of threads the pair comparisons use. By default
    \code{getOption("Pelmora.threads", 1)}: one, unless set with
    \code{options(Pelmora.threads = n)}. Results do not depend on it, to the
    last count.}
  \item{x}{a result of \code{win_tallies} or \code{cluster_tallies}.}
  \item{...}{ignored.}
}
\details{
Each subject contributes at most one censoring record or one death record,
and any number of non-fatal event records. A pair of subjects is decided by
death first, then by the non-fatal levels from the most important down, each
by the time of the first event at that level, counting only what both
subjects were followed long enough to see.

\strong{Score tier.} With \code{score}, a pair that no level decides goes to
the subject whose score is better by more than \code{margin}: subject
\eqn{a} wins when \code{score[a] - score[b] > margin} (with
\code{higher_better = FALSE}, when \code{score[b] - score[a] > margin}),
exactly this floating-point comparison; a pair with a missing score stays
undecided. The tier enters every tally: the per-subject and per-cluster
counts, the pooled matrices behind \code{\link{win_permutation_test}}, and
the level table.

\strong{Levels.} \code{win_tallies} counts the treated subjects' wins and
losses by the level that decided them (see \code{levels} below).

Subjects are coded 1..n and clusters 1..m in the order of their sorted
identifiers (a factor's level order), so the size of the results follows the
number of clusters, never the size of a label.

Bad input gives an error that names the column, and where it can be found,
the row and the subject: a missing column, a missing value, a non-numeric
time, a status outside 0..\code{fatal}. Failures that the library detects
(say, two censoring records of one subject) keep the library's message,
followed by the subject (and row) or cluster they concern.
}
\section{End of follow-up and horizon}{
Every subject must have exactly one end-of-follow-up record: its censoring
record (status 0) or its death (status \code{fatal}). A subject without one
would be taken as followed without end, and would win every pair in which
the other subject has an event; from a data frame this is almost always a
data error, or rows filtered away (\code{data[data$status > 0, ]} drops the
censoring records, \code{data[data$time <= 1.5, ]} the censoring and the
deaths after 1.5). So by default the analysis stops with the number of such
subjects and the first few identifiers, with a horizon as without one. With
\code{open_follow_up = TRUE} such a subject is followed without end, as the
library reads it. Two end records of one subject are an error in any case.
A factor status is read in the order of its levels, and \code{factor()}
sorts them alphabetically: with levels \code{"Admission"},
\code{"Censored"}, \code{"Death"}, admissions would be censorings. Messages
about end records then show how each level was read. A factor whose levels
are numerals (status codes made a factor on the way in) is read only when
its first level is \code{"0"} and the numbers rise from level to level, so
that each level stands for the code it shows; otherwise (\code{factor()}
puts \code{"10"} before \code{"2"}; a reader may keep the order in which
codes first appear) the analysis stops and asks for the codes as numbers.

\code{horizon = tau} restricts every comparison to the window
\eqn{[0, \tau]}, and gives exactly the analysis of the records cut by hand:
records after \eqn{\tau} are dropped, and a subject whose censoring or
death lies after \eqn{\tau}, or who has no end record at all, is censored
at \eqn{\tau}. A death, event or censoring at exactly \eqn{\tau} stays.
The horizon is to be given on the uncut records: records cut by hand lose
the end records of the subjects followed beyond the cut, which is an error
as without a horizon (with \code{open_follow_up = TRUE}, a subject followed
without end is followed up to \eqn{\tau}), and a subject whose records were
all filtered away is not in the data at all. Every subject keeps its
place, also one whose records all lie after \eqn{\tau} (it is censored at
\eqn{\tau}). When \code{fatal} is not given, the fatal level is the
largest status among all records, not only those in the window. Checks of
the records (two end records of a subject, a record in two clusters, ...)
apply to the records as given, and messages name the rows of \code{data}.
}
\section{Formula interface}{
Each analysis function (\code{win_tallies}, \code{cluster_tallies},
\code{\link{win_stats}}, \code{\link{win_permutation_test}},
\code{\link{win_by_horizon}}) also takes a
formula in the notation of the \pkg{survival} package, followed by the data:
\preformatted{win_stats(Surv(time, status) ~ arm + cluster(site) + strata(region),
          data, id = subject)}
The response \code{Surv(time, status)} names the record times and statuses,
the one plain term the arm (none for \code{cluster_tallies}),
\code{cluster()} the cluster and \code{strata()} the randomisation stratum,
for the functions that take \code{strata}; \code{id} names the subject.
Terms are columns of \code{data} or expressions in them. Every other
argument is passed on as given, and the result is exactly that of the
data-frame call with the same columns. \code{Surv()} is not evaluated, so
the statuses keep this package's coding (0 censoring, 1 to \code{fatal} - 1
non-fatal events, \code{fatal} death) and \pkg{survival} need not be
attached.

A status column may also be a factor, in either call: its first level is
censoring, its last the fatal event and the levels between the non-fatal
events in increasing importance, so the fatal level is the number of levels
less one.
}
\value{
\code{win_tallies}: an object of class \code{"pelmora_tallies"}, a list with
\item{W, L, T}{numbers of treated-control pairs won by the treated subject,
  lost by it, and undecided.}
\item{n1, n0, m1, m0}{numbers of treated and control subjects and clusters.}
\item{K}{the fatal level in force.}
\item{horizon}{the horizon, or \code{NULL}.}
\item{notes}{the count of records after a subject's end of follow-up, when
  \code{strict = FALSE} met some (also given as a warning), and with a score
  tier the count of subjects without a score (\code{NA}), whose pairs the
  tier cannot decide, with the first few of them; otherwise empty.}
\item{level_names}{with a factor status, its levels (the name of status 0,
  1, ..., \code{K}); otherwise \code{NULL}.}
\item{score_tier}{with \code{score}, a list of \code{column},
  \code{margin} and \code{higher_better}; otherwise \code{NULL}.}
\item{subjects}{a data frame, one row per subject: \code{subject},
  \code{cluster}, \code{arm} (as in the data), \code{treated} (1 or 0), and
  the counts \code{t_win}, \code{t_loss} (control subjects that a treated
  subject beats, loses to) and \code{c_twin}, \code{c_tloss} (treated
  subjects that beat, lose to a control subject).}
\item{clusters}{a data frame, one row per cluster: \code{cluster}, \code{arm},
  \code{treated}, \code{size}.}
\item{levels}{a data frame, one row per level in the order the comparison
  visits them: the fatal level first, then the non-fatal levels that occur in
  the records from the most important down, then \code{"score"} when there is
  a score tier, and last \code{"undecided"}. Columns: \code{level} (a label:
  with a factor status the level's name, such as \code{"death"}; otherwise
  \code{"fatal (status 3)"}, \code{"status 2"}),
  \code{status}, \code{wins} and \code{losses} (pairs won and lost by the
  treated subject at that level; they add up to \code{W} and \code{L}),
  \code{pairs} (decided at that level; undecided in the last row, so they add
  up to all pairs), and \code{win_share}, \code{loss_share}, \code{share}:
  the same as fractions of all treated-control pairs.}
\item{arm_labels}{the arm values of control and treated, in that order.}

\code{cluster_tallies}: an object of class \code{"pelmora_cluster_tallies"}, a list with
\item{clusters}{a data frame: \code{cluster}, \code{size} and \code{S}, the
  cluster's wins minus losses over all pairs with subjects of other clusters.}
\item{Umat, Tmat}{m-by-m matrices with the cluster identifiers as dimnames:
  \code{Umat[a, b]} is wins minus losses of subjects of cluster \code{a}
  against those of \code{b}; \code{Tmat[a, b]} the number of undecided pairs
  between them.}
\item{subjects}{a data frame: \code{subject}, \code{cluster}.}
\item{K}{the fatal level in force.}
\item{horizon}{the horizon, or \code{NULL}.}
\item{notes}{the count of records after a subject's end of follow-up, when
  \code{strict = FALSE} met some (also given as a warning); otherwise empty.}
}
\seealso{\code{\link{win_stats}}, \code{\link{win_permutation_test}},
  \code{\link{win_by_horizon}}}
\examples{
tallies <- win_tallies(crt_example)
tallies
head(tallies$subjects)

pooled <- cluster_tallies(crt_example)
pooled$Umat[1:4, 1:4]

# Identifiers of any type: character subjects, labels with gaps.
records <- data.frame(subject = c("ann", "ann", "bob", "cy", "dee"),
                      cluster = c(101, 101, 101, 205, 205),
                      arm = c("new", "new", "new", "usual", "usual"),
                      time = c(2, 5, 4, 3, 6), status = c(1, 0, 2, 2, 0))
win_tallies(records, treated = "new")$subjects

# Follow-up up to time 3 only: bob's death at 4 and dee's censoring at 6
# become censoring at 3; ann's event at 2 and cy's death at 3 stay.
win_tallies(records, treated = "new", horizon = 3)$subjects
}
