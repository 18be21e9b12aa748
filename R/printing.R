# Pieces shared by the methods: the print methods' phrases (counts with the
# right plural, which arm was taken as treated and why, the degrees of
# freedom of the intervals or why there are none) and the as.data.frame()
# methods' table.

# "1 cluster", "2 clusters", "0 clusters"; `n` may be a double count.
count_of <- function(n, word, plural = paste0(word, "s")) {
  sprintf("%s %s", format_count(n), if (n == 1) word else plural)
}

format_count <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)

# "Treated: 12 subjects in 1 cluster; control: ..." for any result that
# carries n1, m1, n0, m0.
arm_sizes <- function(x) {
  sprintf("Treated: %s in %s; control: %s in %s", count_of(x$n1, "subject"),
          count_of(x$m1, "cluster"), count_of(x$n0, "subject"), count_of(x$m0, "cluster"))
}

# Which arm was taken as treated, and how: a factor's second level, 1 in a
# 0/1 column, TRUE, or the value named by `treated =`. A trialist reading the
# print must never have to guess the direction of the comparison.
treated_arm <- function(x) {
  rule <- x$treated_rule
  if (is.null(rule) && !is.null(x$tallies)) rule <- x$tallies$treated_rule
  sprintf("Treated arm: %s%s; control arm: %s", format_ids(x$arm_labels[[2]]),
          if (is.null(rule)) "" else paste0(" (", rule, ")"), format_ids(x$arm_labels[[1]]))
}

# "fatal level 3"; with a factor status, the level's name: fatal level "death".
fatal_level <- function(K, level_names = NULL) {
  if (is.null(level_names)) sprintf("fatal level %d", K) else
    sprintf("fatal level \"%s\"", level_names[[K + 1L]])
}

# The score tier as the prints state it: which column, which direction and
# which margin decide the pairs that no level decides. "" without a tier.
score_line <- function(tier) {
  if (is.null(tier)) return("")
  sprintf("Score tier (pairs no level decides): column '%s', %s is better, margin %s\n",
          tier$column, if (tier$higher_better) "higher" else "lower",
          format(tier$margin, digits = 6))
}

# The intervals' reference distribution as printed under the estimates, from
# the degrees of freedom the measures share: whole (all clusters less two per
# stratum) or, from the bias-reduced variance with unequal clusters,
# Satterthwaite's, shown to one decimal.
df_phrase <- function(df) {
  if (anyNA(df) || any(df < 1))
    return("no t intervals (0 degrees of freedom: an arm has fewer than two clusters)")
  df <- df[1]
  shown <- if (df == round(df)) format_count(df) else sprintf("%.1f", df)
  sprintf("t intervals on %s %s", shown, if (df == 1) "degree of freedom" else "degrees of freedom")
}

# A result's table for as.data.frame(), under the row names asked for.
# `optional` (column names left as they are) changes nothing here: the
# columns are named already.
result_table <- function(out, row.names, optional) {
  row.names <- check_row_names(row.names, nrow(out))
  check_flag(optional, "optional")
  if (!is.null(row.names)) rownames(out) <- row.names
  out
}
