# Base-graphics plot of the win statistics (the re-randomisation test draws its own, beside it).

plot.pelmora_wins <- function(x, ...) {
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

arm_name <- function(role, label) {
  label <- format_ids(label)
  if (tolower(label) == tolower(role)) role else paste0(role, "\n(", label, ")")
}
