# Simulated power: the lean analysis of each trial against the data-frame
# analysis, its jackknife and re-randomisation statistics against plain-R
# references, and the same numbers whatever the plan.

# The Wald p-values on the analysis scales from win_stats()' covariance.
wald_p_values <- function(ws) {
  e <- ws$estimates
  pw <- e$estimate[e$measure == "p_win"]
  pl <- e$estimate[e$measure == "p_loss"]
  nb <- pw - pl
  grad <- rbind(c(1 / pw, -1 / pl), c(1, -1) / (1 - nb^2), c(2, -2) / (1 - nb^2))
  se <- sqrt(rowSums((grad %*% ws$vcov) * grad))
  theta <- c(log(pw / pl), atanh(nb), 2 * atanh(nb))
  2 * stats::pt(-abs(theta / se), ws$m1 + ws$m0 - 2)
}

# Leave-one-cluster-out jackknife by dropping each cluster's records and
# analysing again, arm by arm.
jackknife_p_values <- function(d, fatal) {
  stats_of <- function(x) coef(suppressWarnings(win_stats(x, fatal = fatal)))
  full <- stats_of(d)
  theta_of <- function(cf) c(log(cf[["win_ratio"]]), atanh(cf[["net_benefit"]]),
                             log(cf[["win_odds"]]))
  clusters <- unique(d[, c("cluster", "arm")])
  v <- 0
  for (a in unique(clusters$arm)) {
    ids <- clusters$cluster[clusters$arm == a]
    th <- t(vapply(ids, function(c) theta_of(stats_of(d[d$cluster != c, ])),
                   numeric(3)))
    v <- v + (length(ids) - 1) / length(ids) * colSums(sweep(th, 2, colMeans(th))^2)
  }
  2 * stats::pt(-abs(theta_of(full) / sqrt(v)), nrow(clusters) - 2)
}

test_that("each simulated trial is analysed as win_stats() analyses simulate_crt()'s records", {
  ns <- asNamespace("Pelmora")
  cases <- list(list(n_clusters = 8, cluster_size = c(1, 6), hazard_ratio = 0.7),
                list(n_clusters = 12, mean_size = 7, size_cv = 0.6, frailty_sd = 1),
                list(n_clusters = 6, cluster_size = c(3, 4), fatal_rate = 0, dropout_rate = 0,
                     event_rate = c(0.9, 0.3, 0.1)))
  for (i in seq_along(cases)) for (seed in 1:4) {
    args <- cases[[i]]
    d <- do.call(simulate_crt, c(args, seed = seed))
    model <- do.call(ns$crt_model, args)
    set.seed(seed)
    res <- ns$analyse_trial(ns$draw_trial(model), list(tests = c("clustered", "jackknife")))
    ws <- suppressWarnings(win_stats(d, fatal = length(model$event_rate) + 1L,
                                     variance = "clustered"))
    cf <- coef(ws)
    label <- sprintf("case %d, seed %d", i, seed)
    expect_equal(res[1:3], unname(cf[c("win_ratio", "net_benefit", "win_odds")]),
                 tolerance = 1e-12, label = label)
    expect_equal(res[4:6], wald_p_values(ws), tolerance = 1e-10, label = label)
    expect_equal(res[7:9], jackknife_p_values(d, length(model$event_rate) + 1L), tolerance = 1e-10, label = label)
  }
})

test_that("the per-cluster routine sums the treatment routine's tallies and refuses what it refuses", {
  # The fuzzer's spoilt trials: whatever the treatment routine refuses, the
  # per-cluster routine refuses with the same message; otherwise its sums are
  # those of the per-subject tallies.
  source(testthat::test_path("..", "fuzz", "fuzz.R"), local = TRUE)
  set.seed(20261217)
  results <- 0
  for (i in 1:400) {
    args <- fuzz_case("tc")
    # Huge cluster labels are the fuzzer's own concern: their per-cluster
    # vectors would take gigabytes here twice over.
    labels <- suppressWarnings(as.numeric(unlist(args$cluster)))
    if (!is.numeric(labels) || any(labels > 1000, na.rm = TRUE)) next
    cols <- unname(args[c("subj", "cluster", "trt", "time", "status", "nsubj", "K")])
    call <- function(entry, ...) tryCatch(suppressWarnings(do.call(.Call, c(list(entry), cols, ...))),
                                         error = function(e) e)
    tc <- call("_Pelmora_win_core_tc_fast_cpp", FALSE, PACKAGE = "Pelmora")
    sums <- call(Pelmora:::C_tc_cluster_sums)
    label <- paste("case", i)
    if (inherits(tc, "error")) {
      expect_identical(if (inherits(sums, "error")) conditionMessage(sums) else "a result",
                       conditionMessage(tc), label = label)
      next
    }
    results <- results + 1
    m <- length(tc$N_clust)
    by_cluster <- function(x) vapply(seq_len(m), function(c) sum(x[tc$subj_cluster == c]), 0)
    m1 <- as.double(sum(tc$A_clust))
    expected <- list(arm = tc$A_clust, size = as.double(tc$N_clust),
                     wins = by_cluster(tc$t_win + tc$c_twin),
                     losses = by_cluster(tc$t_loss + tc$c_tloss),
                     n1 = as.double(tc$n1), n0 = as.double(tc$n0), m1 = m1, m0 = m - m1,
                     W = tc$W, L = tc$L)
    expect_identical(sums, expected, label = label)
  }
  expect_gt(results, 50)
})

test_that("the re-randomised statistics are those of the relabelled records", {
  ns <- asNamespace("Pelmora")
  for (strata in 1:2) {
    model <- ns$crt_model(n_clusters = 8, cluster_size = c(2, 5), strata = strata)
    set.seed(strata)
    trial <- ns$draw_trial(model)
    z <- ns$rerandomised_arms(trial, 5)
    expect_identical(z[, 1], trial$cluster_arm)
    got <- ns$rerandomised_statistics(trial, z)
    for (j in seq_len(ncol(z))) {
      relabelled <- data.frame(subject = trial$subj, cluster = trial$cluster,
                               arm = z[trial$cluster, j], time = trial$time,
                               status = trial$status,
                               stratum = trial$cluster_stratum[trial$cluster])
      cf <- coef(suppressWarnings(win_stats(relabelled, fatal = trial$fatal, treated = 1,
                                            strata = if (strata > 1) "stratum")))
      expect_equal(got$win_ratio[j], cf[["win_ratio"]], tolerance = 1e-12)
      expect_equal(got$net_benefit[j], cf[["net_benefit"]], tolerance = 1e-12)
    }
    # Draws keep each stratum's number of treated clusters.
    st <- trial$cluster_stratum
    for (j in seq_len(ncol(z)))
      expect_identical(tapply(z[, j], st, sum), tapply(trial$cluster_arm, st, sum))
  }
})

test_that("each trial's estimates and Wald p-values are win_stats()' to the last bit", {
  # The generator keeps every trial it hands out, in order: under the
  # sequential plan the replicates run one after another in this process.
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  cases <- list(list(clusters_per_arm = 3, cluster_size = c(1, 4), strata = 1),
                list(clusters_per_arm = 6, cluster_size = c(2, 9), strata = 1),
                list(clusters_per_arm = 4, cluster_size = c(1, 3), strata = 2))
  for (case in cases) {
    seen <- new.env()
    seen$trials <- list()
    generate <- function(design) {
      d <- simulate_crt(n_clusters = 2 * design$clusters_per_arm,
                        cluster_size = c(design$size_low, design$size_high),
                        strata = design$strata, hazard_ratio = 0.6, frailty_sd = 0.8)
      seen$trials[[length(seen$trials) + 1L]] <- d
      d
    }
    p <- win_power(clusters_per_arm = case$clusters_per_arm, cluster_size = case$cluster_size,
                   strata = case$strata, generate = generate, fatal = 3, n_sim = 8,
                   tests = c("bias_reduced", "clustered", "jackknife"), seed = 11)
    expect_length(seen$trials, 8)
    for (r in seq_along(seen$trials)) {
      stats_of <- function(variance)
        suppressWarnings(win_stats(seen$trials[[r]], fatal = 3, variance = variance,
                                   strata = if (case$strata > 1) "stratum"))$estimates
      clustered <- stats_of("clustered")
      jackknife <- stats_of("jackknife")
      bias_reduced <- stats_of("bias_reduced")
      label <- sprintf("%d clusters per arm, %d strata, trial %d", case$clusters_per_arm,
                       case$strata, r)
      expect_identical(p$draws[[1]][, r],
                       c(clustered$estimate[4:6], clustered$p_value[4:6],
                         jackknife$p_value[4:6], rep(NA_real_, 3), bias_reduced$p_value[4:6]),
                       label = label)
      # The net benefit and the win odds are one test.
      expect_identical(clustered$p_value[6], clustered$p_value[5], label = label)
      expect_identical(jackknife$p_value[6], jackknife$p_value[5], label = label)
      expect_identical(bias_reduced$p_value[6], bias_reduced$p_value[5], label = label)
    }
  }
})

test_that("a seed gives the same power under any plan and number of workers", {
  # Workers are fresh R processes, which cannot load a build instrumented by
  # the sanitizers without their runtime preloaded; the plain test run covers
  # this.
  skip_if(nzchar(Sys.getenv("PELMORA_SANITIZED")), "multisession workers under the sanitizers")
  args <- list(clusters_per_arm = c(3, 4), cluster_size = c(2, 4), strata = c(1, 2),
               model = list(hazard_ratio = 0.5), n_sim = 30, chunk_size = 7, n_perm = 19,
               seed = 99)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  a <- do.call(win_power, args)
  future::plan(future::multisession, workers = 2)
  b <- do.call(win_power, args)
  future::plan(future::sequential)
  expect_identical(a$draws, b$draws)
  expect_identical(as.data.frame(a), as.data.frame(b))
  # A different seed gives other trials; the caller's stream is left alone.
  set.seed(5)
  before <- runif(1)
  set.seed(5)
  c2 <- do.call(win_power, utils::modifyList(args, list(seed = 100)))
  expect_identical(runif(1), before)
  expect_false(identical(a$draws, c2$draws))
})

test_that("a user's generating function gives the trials of the built-in model", {
  built_in <- win_power(clusters_per_arm = 4, cluster_size = c(2, 6), strata = 2,
                        model = list(hazard_ratio = 0.6, frailty_sd = 0.8), n_sim = 12,
                        n_perm = 9, seed = 3)
  generate <- function(design) simulate_crt(n_clusters = 2 * design$clusters_per_arm,
                                            cluster_size = c(design$size_low, design$size_high),
                                            strata = design$strata, hazard_ratio = 0.6,
                                            frailty_sd = 0.8)
  user <- win_power(clusters_per_arm = 4, cluster_size = c(2, 6), strata = 2,
                    generate = generate, fatal = 3, n_sim = 12, n_perm = 9, seed = 3)
  expect_identical(user$draws, built_in$draws)
})

test_that("power results have one row per design, test and measure, with their MC error", {
  p <- win_power(clusters_per_arm = c(3, 5), mean_size = 4, size_cv = c(0, 0.5),
                 model = list(hazard_ratio = 0.5), n_sim = 20, tests = c("clustered", "rerandomisation"),
                 n_perm = 19, seed = 1)
  r <- as.data.frame(p)
  expect_identical(nrow(r), 4L * 2L * 3L)
  expect_true(all(r$power >= 0 & r$power <= 1))
  expect_equal(r$mcse, sqrt(r$power * (1 - r$power) / 20))
  expect_output(print(p), "Simulated power")
  path <- tempfile(fileext = ".png")
  grDevices::png(path)
  expect_silent(plot(p))
  grDevices::dev.off()
  unlink(path)
})

test_that("bad designs and settings get clear errors", {
  cases <- list(
    list(list(clusters_per_arm = c(3, 0)),
         "`clusters_per_arm` must be whole numbers, 1 or more; got 0."),
    list(list(clusters_per_arm = c(4, 2), strata = 3),
         "`clusters_per_arm` must be at least `strata` in every design: each stratum needs a cluster in each arm (design 2 has 3 strata); got 2."),
    list(list(strata = c(1, NA)), "`strata` must be whole numbers, 1 or more; got NA."),
    list(list(mean_size = 5, size_cv = c(0, -1)),
         "`size_cv` must be finite numbers, 0 or more; got -1."),
    list(list(cluster_size = "5-15"),
         "`cluster_size` must be a range c(smallest, largest) or a list of ranges; got \"5-15\"."),
    list(list(n_sim = 0), "`n_sim` must be one whole number, 1 or more; got 0."),
    list(list(alpha = 1), "`alpha` must be one number between 0 and 1 (exclusive); got 1."),
    list(list(tests = c("clustered", "wald")),
         "`tests` must be one of \"bias_reduced\", \"clustered\", \"jackknife\", \"rerandomisation\"; got \"wald\"."),
    list(list(model = list(hazard = 2)),
         "`model` must be a named list of simulate_crt() model arguments (hazard_ratio, frailty_sd, rank_icc, fatal_rate, event_rate, follow_up, dropout_rate, max_records); got \"hazard\"."),
    list(list(model = list(2)), "`model` must be a named list of simulate_crt() model arguments"),
    list(list(model = list(fatal_rate = -1)), "`fatal_rate` must be one number, 0 or more; got -1."),
    list(list(generate = 1), "`generate` must be a function; got 1."),
    list(list(generate = function(design) NULL, model = list(hazard_ratio = 2)),
         "give either `model` or `generate`, not both."),
    list(list(fatal = 0), "`fatal` must be one whole number, 1 or more; got 0."),
    list(list(cluster_size = c(2, 3), mean_size = 5), "give either `cluster_size`"),
    list(list(seed = 1.5), "`seed` must be one whole number"),
    list(list(clusters_per_arm = c(10, 100), n_perm = 1e6), paste(
      "the re-randomisation test of a trial of 200 clusters with `n_perm` = 1,000,000 would",
      "hold 7.5 GB at once in each worker: use fewer draws (`n_perm`) or fewer clusters, or",
      "leave \"rerandomisation\" out of `tests`.")))
  for (case in cases)
    expect_error(do.call(win_power, c(case[[1]], n_sim = if (is.null(case[[1]]$n_sim)) 2)),
                 case[[2]], fixed = TRUE)
})
