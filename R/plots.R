# Base-graphics plots of the win statistics and of the re-randomisation test.

plot.pelmora_wins <- function(x, which = c("clusters", "levels"), ...) {
  which <- check_choice(which, "which", c("clusters", "levels"))
  if (which == "levels") return(plot_levels(x, ...))
  cl <- x$clusters
  old <- graphics::par(mfrow = c(1, 2), mar = c(4, 4, 3, 1), oma = c(1.5, 0, 0, 0))
  on.exit(graphics::par(old))
  arm_x <- ifelse(cl$arm == x$arm_labels[[2]], 2, 1)
  # Spread the clusters of an arm evenly across a narrow band, so that no two
  # points hide each other and nothing random enters the picture.
  px <- arm_x
  for (a in 1:2) {
    idx <- which(arm_x == a)
    if (length(idx) > 1) px[idx] <- a + seq(-0.18, 0.18, length.out = length(idx))
  }
  cex <- 0.6 + 1.8 * sqrt(cl$size / max(cl$size))
  arm_names <- c(arm_name("Control", x$arm_labels[[1]]), arm_name("Treated", x$arm_labels[[2]]))
  panel <- function(y, overall, title) {
    graphics::plot(px, y, xlim = c(0.5, 2.5), ylim = c(0, max(1e-9, y, overall) * 1.08),
                   xaxt = "n", xlab = "", ylab = "Fraction of pairs (cluster mean)",
                   main = title, cex.main = 1, pch = 21, bg = ifelse(arm_x == 2, "#1b9e77", "#d95f02"),
                   cex = cex, ...)
    graphics::axis(1, at = 1:2, labels = arm_names, padj = 0.5, tick = FALSE)
    graphics::abline(h = overall, lty = 2, col = "grey40")
    # Between the two arms, where no point lies.
    graphics::text(1.5, overall, sprintf("all pairs\n%.3f", overall), pos = 3, cex = 0.8,
                   col = "grey30")
  }
  est <- coef(x)
  panel(cl$win_fraction, est[["p_win"]], "Pairs won by the treated subject")
  panel(cl$loss_fraction, est[["p_loss"]], "Pairs lost by the treated subject")
  graphics::mtext("One point per cluster; point area grows with cluster size.",
                  side = 1, outer = TRUE, cex = 0.8)
  invisible(cl)
}

# Stacked bars, one per level in the order the comparison visits them: the
# shares of all treated-control pairs that the treated subject won and lost
# at that level.
plot_levels <- function(x, ...) {
  lv <- x$levels
  decided <- lv[lv$level != "undecided", , drop = FALSE]
  shares <- rbind(Wins = decided$win_share, Losses = decided$loss_share)
  colnames(shares) <- sub(" (", "\n(", decided$level, fixed = TRUE)
  old <- graphics::par(mar = c(5, 4.5, 4, 1))
  on.exit(graphics::par(old))
  top <- max(colSums(shares), 1e-9)
  mids <- graphics::barplot(shares, col = c("#1b9e77", "#d95f02"), border = NA,
                            ylim = c(0, top * 1.25), ylab = "Share of all pairs",
                            main = "Pairs decided at each level", cex.names = 0.85,
                            legend.text = c("won by the treated subject",
                                            "lost by the treated subject"),
                            args.legend = list(x = "topright", bty = "n", cex = 0.85), ...)
  graphics::text(mids, colSums(shares), sprintf("%.1f%%", 100 * colSums(shares)), pos = 3,
                 cex = 0.8, col = "grey30")
  undecided <- lv$share[lv$level == "undecided"]
  graphics::mtext(sprintf("Undecided by every level: %.1f%% of pairs", 100 * undecided),
                  side = 1, line = 3.5, cex = 0.8)
  invisible(lv)
}

arm_name <- function(role, label) {
  label <- format_ids(label)
  if (tolower(label) == tolower(role)) role else paste0(role, "\n(", label, ")")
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
