\name{crt_example}
\alias{crt_example}
\docType{data}
\title{An example cluster-randomised trial}
\description{
A simulated cluster-randomised trial in record form: 30 clusters of 5 to 15
subjects (271 in all), 15 clusters per arm, two non-fatal event levels and
death, a moderate cluster frailty, and a treatment that lowers every hazard by
a quarter.
}
\usage{crt_example}
\format{
A data frame of 782 records, one row per record:
\describe{
  \item{subject}{subject number.}
  \item{cluster}{cluster number, 1 to 30.}
  \item{arm}{a factor: \code{"control"} or \code{"treated"}.}
  \item{time}{time of the record (years from randomisation).}
  \item{status}{0 censoring, 1 and 2 non-fatal events (2 the more
    important), 3 death.}
}
}
\source{
Made by \code{\link{simulate_crt}} with \code{hazard_ratio = 0.75},
\code{frailty_sd = 0.5} and \code{seed = 20240517} (the script
\file{data-raw/crt_example.R} of the package's sources).
}
\examples{
str(crt_example)
win_stats(crt_example)
}
\keyword{datasets}
