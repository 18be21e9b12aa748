# Makes data/crt_example.rda, the bundled example trial: 30 clusters of 5 to
# 15 subjects, two non-fatal levels (1, 2) and death (3), a moderate cluster
# frailty, and a treatment that lowers every hazard by a quarter.
# Run from the package root:  Rscript data-raw/crt_example.R
run_as_script <- sys.nframe() == 0L
if (run_as_script) {
  source("tools/setup.R")
  install_missing("Rcpp")
  invisible(install_pelmora("."))
}
crt_example <- Pelmora::simulate_crt(n_clusters = 30, cluster_size = c(5, 15),
                                     hazard_ratio = 0.75, frailty_sd = 0.5,
                                     fatal_rate = 0.1, event_rate = c(0.5, 0.25),
                                     follow_up = 3, dropout_rate = 0.05, seed = 20240517)
attr(crt_example, "frailty") <- NULL
if (run_as_script) {
  save(crt_example, file = "data/crt_example.rda", compress = "xz")
  cat("data/crt_example.rda:", nrow(crt_example), "records,",
      length(unique(crt_example$subject)), "subjects,",
      length(unique(crt_example$cluster)), "clusters\n")
}
