# Base-graphics plots of the win statistics and of the re-randomisation test.
# Every graphics argument given to plot() reaches the drawing calls: the
# defaults below are only defaults, replaced by whatever the caller names.

plot.pelmora_wins <- function(x, which = c("clusters", "estimates", "levels"), ...) {
  which <- check_choice(which, "which", c("clusters", "estimates", "levels"))
  switch(which,
         clusters = plot_clusters(x, ...),
         estimates = plot_estimates(x, ...),
         levels = plot_levels(x, ...))
}

# The caller's graphics arguments over the defaults, then one drawing call:
# an argument named twice is taken once, from the caller.
draw_with <- function(fun, defaults, given) do.call(fun, utils::modifyList(defaults, given))

# Two panels on one y scale: the fraction of pairs won (left) and lost
# (right) by the treated subject, one point per cluster, the overall
# proportion with its interval as a dashed line and printed beside it.
# `main` titles the pair of panels; `col` and `bg` of length two are taken
# per arm (control, treated); any other argument goes to both panels.
plot_clusters <- function(x, ...) {
  given <- list(...)
  main <- given$main
  given$main <- NULL
  cl <- x$clusters
  old <- graphics::par(mfrow = c(1, 2), mar = c(4, 4, 3, 1),
                       oma = c(2.5, 0, if (is.null(main)) 0 else 2, 0))
  on.exit(graphics::par(old))
  arm_x <- ifelse(cl$arm == x$arm_labels[[2]], 2, 1)
  # Spread the clusters of an arm evenly across a narrow band, so that no two
  # points hide each other and nothing random enters the picture.
  px <- arm_x
  for (a in 1:2) {
    idx <- which(arm_x == a)
    idx <- idx[order(cl$size[idx], decreasing = TRUE)]
    if (length(idx) > 1) px[idx] <- a + seq(-0.2, 0.2, length.out = length(idx))
  }
  per_arm <- function(v) if (length(v) == 2) v[arm_x] else v
  if (!is.null(given$col)) given$col <- per_arm(given$col)
  if (!is.null(given$bg)) given$bg <- per_arm(given$bg)
  est <- x$estimates
  row <- function(m) est[est$measure == m, , drop = FALSE]
  top <- max(cl$win_fraction, cl$loss_fraction, row("p_win")$upper, row("p_loss")$upper,
             row("p_win")$estimate, row("p_loss")$estimate, na.rm = TRUE)
  arm_names <- c(arm_name("Control", x$arm_labels[[1]]), arm_name("Treated", x$arm_labels[[2]]))
  defaults <- list(xlim = c(0.5, 2.5), ylim = c(0, max(top, 0.05) * 1.12), xaxt = "n",
                   xlab = "", ylab = "Fraction of pairs (cluster mean)", cex.main = 1,
                   pch = 21, col = "grey25", bg = c("#d95f02", "#1b9e77")[arm_x],
                   cex = 0.6 + 1.8 * sqrt(cl$size / max(cl$size)))
  label <- cluster_labels(arm_x)
  panel <- function(y, measure, title) {
    draw_with(graphics::plot, c(list(x = px, y = y, main = title), defaults), given)
    graphics::axis(1, at = 1:2, labels = arm_names, padj = 0.5, tick = FALSE)
    r <- row(measure)
    graphics::abline(h = r$estimate, lty = 2, col = "grey40")
    if (!is.na(r$lower)) graphics::abline(h = c(r$lower, r$upper), lty = 3, col = "grey70")
    graphics::mtext(sprintf("all pairs: %s", estimate_text(r, x$conf_level, ci = FALSE)),
                    side = 3, line = 0.2, cex = 0.75, col = "grey20")
    if (any(label))
      graphics::text(px[label], y[label], format_ids(cl$cluster[label]), pos = 4, offset = 0.4,
                     cex = 0.6, col = "grey35", xpd = NA)
  }
  panel(cl$win_fraction, "p_win", "Pairs won by the treated subject")
  panel(cl$loss_fraction, "p_loss", "Pairs lost by the treated subject")
  if (!is.null(main)) graphics::mtext(main, side = 3, outer = TRUE, font = 2, line = 0.5)
  summary_line <- paste(vapply(c("win_ratio", "net_benefit", "win_odds"), function(m)
    paste(measure_labels[[m]], estimate_text(row(m), x$conf_level, ci = FALSE)), ""),
    collapse = ";  ")
  graphics::mtext(summary_line, side = 1, outer = TRUE, cex = 0.8, line = 0.3)
  graphics::mtext(paste0("One point per cluster (area grows with its size); dashed: all pairs, ",
                         "dotted: its interval."), side = 1, outer = TRUE, cex = 0.75, line = 1.3,
                  col = "grey30")
  invisible(cl)
}

# Which clusters get their label: those of an arm with few enough clusters
# to leave room across its band (a dozen); more labels would overprint.
cluster_labels <- function(arm_x) {
  count <- tabulate(arm_x, 2)
  count[arm_x] <= 12
}

# "0.412 (0.371, 0.455)" or with `ci = FALSE` "1.04 (95% CI 0.85 to 1.27)";
# infinite and undefined values said in words.
estimate_text <- function(r, conf_level, ci = TRUE, digits = 3) {
  f <- function(v) if (is.infinite(v)) (if (v > 0) "infinite" else "-infinite") else
    formatC(v, digits = digits, format = "fg", flag = "#")
  if (is.na(r$estimate)) return("not available")
  out <- f(r$estimate)
  if (is.na(r$lower) || is.na(r$upper)) return(paste(out, "(no interval)"))
  if (ci) sprintf("%s (%s, %s)", out, f(r$lower), f(r$upper)) else
    sprintf("%s (%g%% CI %s to %s)", out, 100 * conf_level, f(r$lower), f(r$upper))
}

# A forest-style plot of the three measures, each on its own scale with its
# line of no effect: win ratio and win odds on a log axis around 1, the net
# benefit around 0. An infinite or undefined estimate is written, not drawn.
# Graphics arguments go to every row; `main` titles the whole plot.
plot_estimates <- function(x, ...) {
  given <- list(...)
  main <- if (is.null(given$main)) "Win statistics of the treated arm" else given$main
  given$main <- NULL
  old <- graphics::par(mfrow = c(3, 1), mar = c(3, 9, 1.5, 14), oma = c(1.5, 0, 2.5, 0))
  on.exit(graphics::par(old))
  est <- x$estimates
  for (m in c("win_ratio", "net_benefit", "win_odds")) {
    r <- est[est$measure == m, , drop = FALSE]
    on_log <- m != "net_benefit"
    null <- if (on_log) 1 else 0
    shown <- c(r$estimate, r$lower, r$upper)
    shown <- shown[is.finite(shown) & (!on_log | shown > 0)]
    span <- range(shown, null)
    pad <- if (on_log) exp(c(-1, 1) * max(0.1, 0.08 * diff(log(span)))) else
      c(-1, 1) * max(0.02, 0.08 * diff(span))
    xlim <- if (on_log) span * pad else span + pad
    defaults <- list(x = if (is.finite(r$estimate) && (!on_log || r$estimate > 0)) r$estimate
                     else NA_real_, y = 1, xlim = xlim, ylim = c(0.5, 1.5), log = if (on_log) "x" else "",
                     yaxt = "n", xlab = "", ylab = "", pch = 15, cex = 1.6, col = "black",
                     main = "", bty = "l")
    draw_with(graphics::plot, defaults, given)
    graphics::abline(v = null, lty = 2, col = "grey50")
    if (!is.na(r$lower) && !is.na(r$upper) && r$upper > r$lower)
      graphics::segments(r$lower, 1, r$upper, 1, lwd = 2,
                         col = if (is.null(given$col)) "black" else given$col)
    graphics::mtext(measure_labels[[m]], side = 2, las = 1, line = 1, font = 2)
    graphics::mtext(estimate_text(r, x$conf_level), side = 4, las = 1, line = 1, cex = 0.8)
    if (is.na(defaults$x))
      graphics::text(if (on_log) exp(mean(log(xlim))) else mean(xlim), 1,
                     degenerate_text(r, m), col = "#d95f02", cex = 0.9)
    else if (!is.na(r$se) && r$se == 0)
      graphics::text(r$estimate, 1, "standard error 0", pos = 3, cex = 0.8, col = "grey30")
  }
  graphics::mtext(main, side = 3, outer = TRUE, font = 2, line = 0.8)
  graphics::mtext(sprintf("Estimates with %g%% intervals; dashed: no effect.",
                          100 * x$conf_level), side = 1, outer = TRUE, cex = 0.75, line = 0.3)
  invisible(est[est$measure %in% c("win_ratio", "net_benefit", "win_odds"), , drop = FALSE])
}

degenerate_text <- function(r, measure) {
  if (is.na(r$estimate)) return("not available")
  if (is.infinite(r$estimate)) return("infinite: no losses, so no interval")
  if (r$estimate == 0) return("zero: no wins, so no interval")
  "not shown"
}

arm_name <- function(role, label) {
  label <- format_ids(label)
  if (tolower(label) == tolower(role)) role else paste0(role, "\n(", label, ")")
}

# Stacked bars, one per level in the order the comparison visits them (fatal
# level first, the score tier last): the shares of all treated-control pairs
# that the treated subject won and lost at that level. The undecided share is
# written below. Graphics arguments go to barplot().
plot_levels <- function(x, ...) {
  lv <- x$levels
  if (is.null(lv))
    stop("plot(which = \"levels\") needs the tallies by level, which these results do not hold.",
         call. = FALSE)
  decided <- lv[lv$level != "undecided", , drop = FALSE]
  shares <- rbind(Wins = decided$win_share, Losses = decided$loss_share)
  colnames(shares) <- sub(" (", "\n(", decided$level, fixed = TRUE)
  old <- graphics::par(mar = c(5, 4.5, 4, 1))
  on.exit(graphics::par(old))
  top <- max(colSums(shares), 1e-9)
  defaults <- list(height = shares, col = c("#1b9e77", "#d95f02"), border = NA,
                   ylim = c(0, top * 1.25), ylab = "Share of all pairs",
                   main = "Pairs decided at each level", cex.names = 0.85,
                   legend.text = c("won by the treated subject", "lost by the treated subject"),
                   args.legend = list(x = "topright", bty = "n", cex = 0.85))
  mids <- draw_with(graphics::barplot, defaults, list(...))
  graphics::text(mids, colSums(shares), sprintf("%.1f%%", 100 * colSums(shares)), pos = 3,
                 cex = 0.8, col = "grey30")
  undecided <- lv$share[lv$level == "undecided"]
  graphics::mtext(sprintf("Undecided by every level: %.1f%% of pairs", 100 * undecided),
                  side = 1, line = 3.5, cex = 0.8)
  invisible(lv)
}

plot.pelmora_permutation <- function(x, breaks = 40, ...) {
  on_log <- x$statistic == "win_ratio"
  values <- if (on_log) log(x$distribution) else x$distribution
  observed <- if (on_log) log(x$observed) else x$observed
  values <- values[is.finite(values)]
  label <- c(net_benefit = "Net benefit", win_ratio = "Log win ratio",
             score = "Score (wins minus losses)")[[x$statistic]]
  graphics::hist(values, breaks = breaks, col = "grey85", border = "grey60",
                 xlim = range(values, observed, -observed), xlab = label,
                 main = sprintf("Re-randomisation distribution (%s, %.0f assignments)",
                                x$method, x$n_perm), ...)
  graphics::abline(v = observed, col = "#d95f02", lwd = 2.5)
  graphics::abline(v = -observed, col = "#d95f02", lwd = 1.5, lty = 2)
  graphics::mtext(sprintf("observed %s (solid line; dashed: its mirror), two-sided p = %s",
                          format(observed, digits = 3), format(x$p_value, digits = 3)),
                  side = 3, line = 0.2, cex = 0.85, col = "#d95f02")
  invisible(x)
}
