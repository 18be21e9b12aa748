# Identifiers and rows as messages and printed tables show them.
#
# 64-bit integer identifiers (bit64's integer64) are doubles whose eight bytes
# hold the integer's bits. Without bit64 loaded R reads them as the doubles
# those bits make (4.475295e+293, or NaN for a negative identifier), and
# unique() and sort() drop their class. They are read here from the bits
# themselves, so that no dependency on bit64 is needed to code or to show
# them.

is_integer64 <- function(x) inherits(x, "integer64")

# The two 32-bit halves of each identifier's bits, unsigned, as doubles.
integer64_halves <- function(x) {
  words <- readBin(writeBin(as.double(unclass(x)), raw(), endian = "little"), "integer",
                   n = 2L * length(x), endian = "little")
  # readBin reads the half 0x80000000 as NA_integer_.
  unsigned <- function(w) ifelse(is.na(w), 2^31, ifelse(w < 0, w + 2^32, as.double(w)))
  list(high = unsigned(words[c(FALSE, TRUE)]), low = unsigned(words[c(TRUE, FALSE)]))
}

# bit64 stores its NA as the most negative integer, -2^63.
integer64_missing <- function(x) {
  h <- integer64_halves(x)
  h$high == 2^31 & h$low == 0
}

# The decimal text of each identifier, exactly: the magnitude is divided by
# 10^5 while it is 2^53 or more (each step exact in doubles: the remainder
# times 2^32 stays below 2^53), the rest printed whole.
integer64_text <- function(x) {
  h <- integer64_halves(x)
  negative <- h$high >= 2^31
  # A negative value's magnitude is 2^64 less its bits.
  high <- ifelse(negative, ifelse(h$low > 0, 2^32 - 1 - h$high, 2^32 - h$high), h$high)
  low <- ifelse(negative & h$low > 0, 2^32 - h$low, h$low)
  groups <- rep("", length(x))
  while (any(big <- high >= 2^21)) {
    part <- (high[big] %% 1e5) * 2^32 + low[big]
    high[big] <- high[big] %/% 1e5
    low[big] <- part %/% 1e5
    groups[big] <- paste0(sprintf("%05.0f", part %% 1e5), groups[big])
  }
  text <- paste0(ifelse(negative, "-", ""), sprintf("%.0f", high * 2^32 + low), groups)
  text[negative & h$high == 2^31 & h$low == 0] <- NA_character_
  text
}

# Dense codes of integer64 identifiers in the order of their values, and the
# identifiers themselves (their class kept, so that with bit64 loaded they
# are bit64's again).
integer64_codes <- function(x) {
  h <- integer64_halves(x)
  text <- integer64_text(x)
  first <- which(!duplicated(text))
  signed_high <- h$high - ifelse(h$high >= 2^31, 2^32, 0)
  first <- first[order(signed_high[first], h$low[first])]
  list(code = match(text, text[first]),
       ids = structure(as.double(unclass(x))[first], class = class(x)))
}

# Identifiers at some positions, their class kept: `[` keeps an integer64
# vector's class only through bit64's own method, which needs bit64 loaded.
ids_at <- function(x, i) {
  if (is_integer64(x)) structure(unclass(x)[i], class = oldClass(x)) else x[i]
}

# Several vectors of identifiers as one, as unlist() joins them, integer64
# ones kept integer64.
join_ids <- function(ids) {
  joined <- unlist(ids, use.names = FALSE)
  if (is_integer64(ids[[1]])) class(joined) <- oldClass(ids[[1]])
  joined
}

# Rows of a data frame, integer64 columns kept as they are.
data_rows <- function(data, rows) {
  part <- data[rows, , drop = FALSE]
  for (j in which(vapply(data, is_integer64, logical(1))))
    part[[j]] <- ids_at(.subset2(data, j), rows)
  part
}

# A table for print(): integer64 columns as their decimal text, which
# format() shows as the doubles of their bits unless bit64 is loaded.
printable_ids <- function(table) {
  for (j in which(vapply(table, is_integer64, logical(1))))
    table[[j]] <- format_ids(.subset2(table, j))
  table
}

# ---- Rows ----------------------------------------------------------------

# A data frame's row names when they are its own (given, or left by taking
# a subset of rows), NULL when they are the automatic 1..n.
own_row_names <- function(data) {
  if (.row_names_info(data) < 0L) return(NULL)
  .row_names_info(data, 0L)
}

# "row 12", or where the rows are named, the name: "row 'P-17'" (a subset's
# numbered rows as numbers, "row 7", as print() shows them).
row_label <- function(row_names, row) {
  if (is.null(row_names)) return(sprintf("row %d", row))
  name <- row_names[row]
  if (is.numeric(name)) sprintf("row %d", as.integer(name)) else
    sprintf("row '%s'", short_ids(name))
}
