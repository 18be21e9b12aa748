# The plots take every graphics argument the caller names, and draw the
# degenerate results (an infinite win ratio, a standard error of 0, no
# decided pair) without failing.

draws <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_no_error(suppressWarnings(expr))
}

test_that("graphics arguments reach the drawing calls, each taken once", {
  ws <- win_stats(simulate_crt(n_clusters = 10, seed = 8))
  for (which in c("clusters", "estimates")) {
    draws(plot(ws, which = which, main = "Trial A", col = c("red", "blue"), cex = 1,
               xlim = if (which == "clusters") c(0, 3) else NULL, pch = 19, las = 1))
    draws(plot(ws, which = which, ylab = "fraction", xlab = "x", bty = "n"))
  }
})

test_that("degenerate results are drawn, with the reason written", {
  base <- data.frame(subject = 1:6, cluster = 1:6, arm = rep(1:0, each = 3), time = 1:6)
  trials <- list(
    # Every treated subject dies after every control subject: no losses.
    no_losses = transform(base, time = c(4, 5, 6, 1, 2, 3), status = 1),
    # Nobody dies: every pair tied, standard errors 0.
    all_ties = transform(base, status = 0),
    # One cluster per arm: no interval at all.
    two_clusters = transform(base, cluster = rep(1:2, each = 3), status = c(1, 0, 1, 0, 1, 1))
  )
  for (name in names(trials)) {
    ws <- suppressWarnings(win_stats(trials[[name]], fatal = 1))
    draws(plot(ws))
    draws(plot(ws, which = "estimates"))
  }
  ws <- suppressWarnings(win_stats(trials$no_losses, fatal = 1))
  expect_identical(coef(ws)[["win_ratio"]], Inf)
  expect_identical(Pelmora:::estimate_text(ws$estimates[4, ], 0.95), "infinite (no interval)")
})
