# Stratified win statistics: pairs formed within a stratum, strata combined
# with Mantel-Haenszel-type weights, variances summed over strata.

# The trials here have no end-of-follow-up records.
win_stats_open <- function(...) win_stats(..., open_follow_up = TRUE)
win_tallies_open <- function(...) win_tallies(..., open_follow_up = TRUE)

test_that("one stratum gives exactly the unstratified analysis", {
  set.seed(71)
  for (i in 1:8) {
    frame <- random_stratified(1)
    for (variance in c("clustered", "jackknife")) {
      plain <- suppressWarnings(win_stats_open(frame, variance = variance))
      one <- suppressWarnings(win_stats_open(frame, strata = "stratum", variance = variance))
      expect_identical(one$estimates, plain$estimates, info = paste(i, variance))
      expect_identical(one$vcov, plain$vcov)
      expect_identical(c(one$W, one$L, one$T, one$df), c(plain$W, plain$L, plain$T, plain$df))
      expect_identical(one$strata$weight, 1)
    }
  }
})

test_that("the stratified estimate weights each stratum's own analysis by n1 n0 / (n1 + n0)", {
  set.seed(72)
  for (i in 1:6) {
    frame <- random_stratified(sample(2:4, 1))
    ws <- suppressWarnings(win_stats_open(frame, strata = "stratum", variance = "clustered"))
    # Reference: each stratum analysed on its own records.
    per <- lapply(split(frame, frame$stratum), function(d)
      suppressWarnings(win_stats_open(d[, names(d) != "stratum"], variance = "clustered")))
    n1 <- vapply(per, `[[`, numeric(1), "n1")
    n0 <- vapply(per, `[[`, numeric(1), "n0")
    w <- n1 * n0 / (n1 + n0)
    w <- w / sum(w)
    p <- vapply(per, function(x) coef(x)[c("p_win", "p_loss", "p_tie")], numeric(3))
    pw <- sum(w * p[1, ]); pl <- sum(w * p[2, ]); pt <- sum(w * p[3, ])
    vc <- Reduce(`+`, Map(function(x, wi) wi^2 * vcov(x), per, w))
    expect_equal(coef(ws), c(p_win = pw, p_loss = pl, p_tie = pt, win_ratio = pw / pl,
                             net_benefit = pw - pl, win_odds = (1 + pw - pl) / (1 - pw + pl)))
    expect_equal(unname(ws$vcov), unname(vc), tolerance = 1e-12)
    nb <- pw - pl
    se_nb <- sqrt(vc[1, 1] + vc[2, 2] - 2 * vc[1, 2]) / (1 - nb^2)
    expect_equal(ws$estimates$se[5], se_nb, tolerance = 1e-12)
    expect_identical(ws$df, sum(vapply(per, `[[`, numeric(1), "df")))
    expect_identical(ws$strata$stratum, names(per))
    expect_equal(ws$strata$weight, unname(w))
    expect_equal(ws$strata$net_benefit, unname(vapply(per, function(x) coef(x)[["net_benefit"]], 1)))
    expect_identical(c(ws$W, ws$L), c(sum(vapply(per, `[[`, 1, "W")), sum(vapply(per, `[[`, 1, "L"))))
    expect_identical(nrow(ws$clusters), length(unique(frame$cluster)))
    out <- capture.output(print(ws))
    expect_true(any(grepl("Stratified: ", out, fixed = TRUE)))
    expect_true(any(grepl("^Strata:", out)))
  }
})

test_that("the stratified jackknife leaves out each cluster and sums over strata and arms", {
  set.seed(73)
  for (i in 1:4) {
    frame <- random_stratified(2)
    ws <- suppressWarnings(win_stats_open(frame, strata = "stratum", variance = "jackknife"))
    theta <- function(w) {
      p <- coef(w)
      c(qlogis(p[["p_win"]]), qlogis(p[["p_loss"]]), qlogis(p[["p_tie"]]), log(p[["win_ratio"]]),
        atanh(p[["net_benefit"]]), log(p[["win_odds"]]))
    }
    first <- frame[!duplicated(frame$cluster), ]
    loo <- t(vapply(first$cluster, function(cl) theta(suppressWarnings(
      win_stats_open(frame[frame$cluster != cl, ], strata = "stratum"))), numeric(6)))
    v <- 0
    for (g in split(seq_len(nrow(first)), paste(first$stratum, first$arm))) {
      x <- loo[g, , drop = FALSE]
      v <- v + (length(g) - 1) / length(g) * colSums(sweep(x, 2, colMeans(x))^2)
    }
    v[!is.finite(v)] <- NA
    expect_equal(ws$estimates$se, sqrt(v), tolerance = 1e-10, info = paste("trial", i))
  }
})

test_that("strata that cannot be analysed are errors or warnings that name them", {
  frame <- data.frame(subject = 1:12, cluster = rep(1:6, each = 2), arm = rep(c(0, 1), 6),
                      time = c(5, 2, 7, 4, 1, 6, 3, 8, 2, 9, 4, 4), status = 1)
  frame$arm <- rep(c(0, 1, 0, 1, 1, 1), each = 2)
  frame$stratum <- rep(c("A", "A", "A", "A", "B", "B"), each = 2)
  cases <- list(
    list(frame, "every stratum needs both arms; stratum B has one arm only."),
    list(transform(frame, stratum = c(rep("A", 11), "B")),
         "column 'stratum' (strata) must be constant within a cluster; cluster 6"),
    list(transform(frame, stratum = c(NA, frame$stratum[-1])),
         "column 'stratum' has a missing value in row 1"),
    list(transform(frame, arm = c(0, 1, frame$arm[-(1:2)])),
         "Treatment not constant within cluster (invalid CRT). Cluster 1.")
  )
  for (x in cases)
    expect_error(win_stats_open(x[[1]], strata = "stratum"), x[[2]], fixed = TRUE, info = x[[2]])
  expect_error(win_stats_open(frame, strata = "site"), "column 'site' (strata) not found in data.",
               fixed = TRUE)
  expect_error(win_stats_open(frame, variance = "bootstrap"), "`variance` must be one of",
               fixed = TRUE)

  # A stratum without deaths still reads death as the whole data's fatal
  # level, not as its own largest status.
  deaths <- transform(frame, arm = rep(c(0, 1, 0, 1, 0, 1), each = 2))
  deaths$stratum[deaths$cluster %in% 3:4] <- "B"
  deaths$status <- ifelse(deaths$stratum == "B", 1, 2)
  # Subject 5 has two events of level 1: two deaths, were 1 the fatal level.
  deaths <- rbind(deaths, transform(deaths[deaths$subject == 5, ], time = 0.5))
  ws <- suppressWarnings(win_stats_open(deaths, strata = "stratum"))
  b <- deaths[deaths$stratum == "B", ]
  expect_identical(unlist(ws$tallies$B[c("W", "L", "T")]),
                   unlist(win_tallies_open(b, fatal = 2)[c("W", "L", "T")]))
  expect_error(win_tallies_open(b), "multiple fatal", fixed = TRUE)

  # One cluster of an arm in a stratum leaves no variance there.
  frame$arm <- rep(c(0, 1, 0, 1, 0, 1), each = 2)
  said <- character()
  ws <- withCallingHandlers(win_stats_open(frame, strata = "stratum"), warning = function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_true(any(startsWith(said, "fewer than two clusters in the treated arm of stratum B")))
  expect_true(all(is.na(ws$estimates$se)))
})

test_that("fewer than three clusters in an arm of a stratum is noted, with the re-randomisation test named", {
  per_stratum <- c(4, 6)
  for (n in per_stratum) {
    d <- simulate_crt(n_clusters = 2 * n, strata = 2, seed = 5)
    notes <- character()
    ws <- withCallingHandlers(win_stats(d, strata = "stratum"), warning = function(w) {
      notes <<- c(notes, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    few <- grepl("no Wald test keeps its level", ws$notes, fixed = TRUE)
    expect_identical(any(few), n == 4, info = n)
    expect_identical(notes, ws$notes)
    if (n == 4) {
      expect_match(ws$notes[few], "^only 2 clusters in the (treated|control) arm of stratum [12]: ")
      expect_match(ws$notes[few], "win_permutation_test()", fixed = TRUE)
      expect_match(glance(ws)$notes, ws$notes[few], fixed = TRUE)
    } else {
      # The arm factor's level order chose the treated arm, and glance() says so.
      expect_identical(glance(ws)$notes,
                       "the treated arm 'treated' is the second level of factor 'arm'; give `treated =` to choose")
    }
  }
})

test_that("the stratified levels table sums the strata's pairs level by level", {
  set.seed(74)
  names3 <- c("censored", "visit", "admission", "death")
  for (i in 1:8) {
    frame <- random_stratified(sample(2:3, 1))
    with_score <- i %% 2 == 0
    named <- i %% 3 == 0
    subjects <- sort(unique(frame$subject))
    score <- sample(c(NA, 0:4), length(subjects), TRUE)
    frame$q <- score[match(frame$subject, subjects)]
    # Reference: the plain-R tallies of each stratum's pairs, summed by level.
    wins <- losses <- c(`3` = 0, `2` = 0, `1` = 0, score = 0)
    undecided <- 0
    for (s in unique(frame$stratum)) {
      part <- frame[frame$stratum == s, ]
      own <- sort(unique(part$subject))
      trial <- records(match(part$subject, own), part$cluster, part$time, part$status,
                       part$arm)
      ref <- ref_tc(trial, K = 3L, score = if (with_score) score[match(own, subjects)],
                    levels = TRUE)
      wins[names(ref$W_level)] <- wins[names(ref$W_level)] + ref$W_level
      losses[names(ref$L_level)] <- losses[names(ref$L_level)] + ref$L_level
      undecided <- undecided + ref$T
    }
    status <- sort(unique(c(frame$status[frame$status > 0], 3L)), decreasing = TRUE)
    keys <- c(as.character(status), if (with_score) "score")
    pairs <- c(wins[keys] + losses[keys], undecided)
    total <- sum(pairs)
    level <- c(ifelse(status == 3, "fatal (status 3)", paste("status", status)),
               if (with_score) "score", "undecided")
    if (named) level[seq_along(status)] <- names3[status + 1]
    want <- data.frame(level = level, status = c(as.integer(status), if (with_score) NA, NA),
                       wins = unname(c(wins[keys], 0)), losses = unname(c(losses[keys], 0)),
                       pairs = unname(pairs), win_share = unname(c(wins[keys], 0)) / total,
                       loss_share = unname(c(losses[keys], 0)) / total,
                       share = unname(pairs) / total, stringsAsFactors = FALSE)
    if (named) frame$status <- factor(names3[frame$status + 1], levels = names3)
    ws <- suppressWarnings(win_stats_open(frame, strata = "stratum",
                                          score = if (with_score) "q"))
    expect_identical(ws$levels, want, info = i)
    expect_identical(c(sum(ws$levels$wins), sum(ws$levels$losses)), c(ws$W, ws$L), info = i)
  }
})

test_that("the print states the score tier and the treated arm, stratified or not", {
  d <- simulate_crt(n_clusters = 8, seed = 6)
  d$region <- ifelse(d$cluster %% 2 == 0, "north", "south")
  d$q <- d$subject %% 4
  cases <- list(
    list(list(score = "q"),
         "Score tier (pairs no level decides): column 'q', higher is better, margin 0"),
    list(list(score = "q", margin = 1.5, higher_better = FALSE),
         "Score tier (pairs no level decides): column 'q', lower is better, margin 1.5"),
    list(list(arm = "group", treated = "treated"),
         "Treated arm: treated (named by `treated =` in column 'group'); control arm: control"),
    list(list(arm = "group", treated = "control"),
         "Treated arm: control (named by `treated =` in column 'group'); control arm: treated"))
  d$group <- as.character(d$arm)
  for (x in cases) for (strata in list(NULL, "region")) {
    ws <- suppressWarnings(do.call(win_stats, c(list(d, strata = strata), x[[1]])))
    expect_output(print(ws), x[[2]], fixed = TRUE, info = paste(x[[2]], strata))
  }
  expect_false(any(grepl("Score tier", capture.output(print(win_stats(d))))))
})
