# Joins the parts written by validation/inference.R into Markdown tables:
# validation/inference.md (copied into validation/README.md).
#
#   Rscript validation/tables.R
null <- readRDS(file.path("validation", "inference-null.rds"))
effect <- readRDS(file.path("validation", "inference-effect.rds"))
pct <- function(x) ifelse(is.na(x), "-", sprintf("%.1f", 100 * x))
flag <- function(x, low, high) ifelse(!is.na(x) & (x < low | x > high), paste0("**", pct(x), "**"), pct(x))
design <- function(t) sprintf("%s%s", t$design, ifelse(t$strata > 1, sprintf(" (%d strata)", t$strata), ""))

t1 <- null$table
# A later run of the re-randomisation test alone replaces its column.
permutation_file <- file.path("validation", "inference-permutation.rds")
if (file.exists(permutation_file)) {
  perm <- readRDS(permutation_file)
  t1$perm_reject <- perm$table$perm_reject
  null$n_perm_trials <- perm$n_perm_trials
  null$stratified_permutation <- perm$stratified_permutation
}
size <- c(
  "| design | clusters | frailty SD | NB clustered | WR clustered | WO clustered | NB jackknife | WR jackknife | WO jackknife | re-randomisation |",
  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %d | %.1f | %s | %s | %s | %s | %s | %s | %s |", design(t1), t1$n_clusters,
          t1$frailty_sd, flag(t1$cl_reject_net_benefit, .035, .065),
          flag(t1$cl_reject_win_ratio, .035, .065), flag(t1$cl_reject_win_odds, .035, .065),
          flag(t1$jk_reject_net_benefit, .035, .065), flag(t1$jk_reject_win_ratio, .035, .065),
          flag(t1$jk_reject_win_odds, .035, .065), flag(t1$perm_reject, .035, .065)))

coverage <- function(t, prefix) {
  m <- c("p_win", "p_loss", "p_tie", "win_ratio", "net_benefit", "win_odds")
  cells <- sapply(m, function(k) flag(t[[paste0(prefix, "_cover_", k)]], .935, .965))
  c("| design | clusters | frailty SD | win | loss | tie | win ratio | net benefit | win odds |",
    "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    sprintf("| %s | %d | %.1f | %s |", design(t), t$n_clusters, t$frailty_sd,
            apply(cells, 1, paste, collapse = " | ")))
}

lines <- c(
  sprintf(paste0("Type-I error (%%) of tests at the 5%% level under no effect: %d trials per row for the ",
                 "Wald tests, %d for the re-randomisation test (999 Monte Carlo draws%s). ",
                 "Bold: outside 3.5-6.5%%."),
          null$n_trials, null$n_perm_trials,
          if (null$stratified_permutation) ", within strata in the stratified design" else
            "; the stratified design was re-randomised over all clusters, ignoring strata"),
  "", size, "",
  sprintf("Coverage (%%) of 95%% intervals under no effect, clustered variance (default), %d trials per row. Bold: outside 93.5-96.5%%.",
          null$n_trials), "", coverage(t1, "cl"), "",
  "The same, jackknife variance:", "", coverage(t1, "jk"), "",
  sprintf("Coverage (%%) of the true values under a hazard ratio of 0.6 (true values from one trial of 20,000 clusters per frailty and design), clustered variance, %d trials per row:",
          effect$n_trials), "", coverage(effect$table, "cl"), "",
  "The same, jackknife variance:", "", coverage(effect$table, "jk"), "",
  sprintf("Run time: %.0f minutes (no effect) and %.0f minutes (effect), seeds %d and %d.",
          null$minutes, effect$minutes, null$seed, effect$seed))
writeLines(lines, file.path("validation", "inference.md"))
writeLines(lines)
