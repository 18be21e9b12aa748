# The main job: analyses the bundled example trial end to end.
source("tools/setup.R")
install_missing("Rcpp")
install_pelmora(".")
suppressPackageStartupMessages(library(Pelmora))

trial <- read.csv(system.file("extdata", "example_trial.csv", package = "Pelmora"))
cat("Example trial:", nrow(trial), "records,", length(unique(trial$subject)), "subjects,",
    length(unique(trial$cluster)), "clusters\n\n")

pooled <- .Call("_Pelmora_win_core_fast_cpp", trial$subject, trial$cluster, trial$time,
                trial$status, 0L, 0L, FALSE)
cat("Pooled tallies\n")
str(pooled)

tc <- .Call("_Pelmora_win_core_tc_fast_cpp", trial$subject, trial$cluster, trial$arm,
            trial$time, trial$status, 0L, 0L, FALSE)
cat("\nTreated versus control: W =", tc$W, " L =", tc$L, " T =", tc$T,
    " n1 =", tc$n1, " n0 =", tc$n0, "\n")
str(tc)
