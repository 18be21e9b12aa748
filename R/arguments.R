# The argument checkers that every exported function uses where an argument
# enters. Each returns the value in the form the caller works with (an integer
# for a whole number, a logical for a flag) or stops with a message that names
# the argument and says what it must be and what it got.

stop_argument <- function(name, must, got) {
  stop(sprintf("`%s` must be %s; got %s.", name, must, describe_value(got)), call. = FALSE)
}

# A short, printable account of a value for an error message: never a
# 324-digit number or a whole data frame.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  if (is.data.frame(x)) return(sprintf("a data frame of %d rows", nrow(x)))
  if (is.list(x)) return(sprintf("a list of length %d", length(x)))
  if (!is.atomic(x)) return(sprintf("an object of class %s", class(x)[1]))
  if (length(x) == 0) return(sprintf("an empty %s vector", typeof(x)))
  if (length(x) > 1) return(sprintf("%d values", length(x)))
  if (is.factor(x)) x <- as.character(x)
  if (is.character(x)) return(if (is.na(x)) "NA" else sprintf("\"%s\"", x))
  format(x, digits = 6)
}

# TRUE or FALSE, nothing else: "yes", NA or 1:2 are errors, not FALSE.
check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) stop_argument(name, "TRUE or FALSE", x)
  x
}

# One number within [lower, upper] (bounds open where asked); with `whole`,
# a whole number returned as an integer when it fits one. The message is
# built only when the check fails: this runs on every call of every entry.
check_number <- function(x, name, lower = -Inf, upper = Inf, lower_open = FALSE,
                         upper_open = FALSE, whole = FALSE, finite = TRUE, null_ok = FALSE) {
  if (is.null(x) && null_ok) return(NULL)
  if (!is.numeric(x) || is.factor(x) || length(x) != 1 || is.na(x) ||
      (finite && !is.finite(x)) || (whole && is.finite(x) && x != round(x)) ||
      x < lower || x > upper || (lower_open && x == lower) || (upper_open && x == upper))
    stop_argument(name, paste0(if (whole) "one whole number" else "one number",
                               number_range(lower, upper, lower_open, upper_open)), x)
  if (whole && abs(x) <= .Machine$integer.max) as.integer(x) else as.double(x)
}

number_range <- function(lower, upper, lower_open, upper_open) {
  if (is.finite(lower) && is.finite(upper)) {
    if (lower_open && upper_open) return(sprintf(" between %s and %s (exclusive)",
                                                 format(lower), format(upper)))
    if (!lower_open && !upper_open) return(sprintf(" from %s to %s", format(lower),
                                                   format(upper)))
    return(sprintf(" in %s%s, %s%s", if (lower_open) "(" else "[", format(lower),
                   format(upper), if (upper_open) ")" else "]"))
  }
  if (is.finite(lower)) return(if (lower_open) sprintf(" above %s", format(lower)) else
    sprintf(", %s or more", format(lower)))
  if (is.finite(upper)) return(if (upper_open) sprintf(" below %s", format(upper)) else
    sprintf(", %s or less", format(upper)))
  ""
}

# A confidence level strictly between 0 and 1.
check_level <- function(x, name = "conf_level") {
  check_number(x, name, 0, 1, lower_open = TRUE, upper_open = TRUE)
}

# NULL (no seed) or one whole number that set.seed() takes as it stands.
check_seed <- function(x, name = "seed") {
  check_number(x, name, -.Machine$integer.max, .Machine$integer.max, whole = TRUE,
               null_ok = TRUE)
}

# Digits for printing: a whole number from 1 to 15.
check_digits <- function(x, name = "digits") check_number(x, name, 1, 15, whole = TRUE)

# Number of threads for the pair engines: a whole number, 1 or more.
check_threads <- function(x, name = "threads") {
  check_number(x, name, 1, 1024, whole = TRUE)
}

# One of the given strings, as match.arg() would take it, with a message that
# lists the choices.
check_choice <- function(x, name, choices) {
  if (identical(x, choices)) return(choices[1])
  if (!is.character(x) || length(x) != 1 || is.na(x))
    stop_argument(name, paste0("one of ", paste0("\"", choices, "\"", collapse = ", ")), x)
  hit <- pmatch(x, choices)
  if (is.na(hit))
    stop_argument(name, paste0("one of ", paste0("\"", choices, "\"", collapse = ", ")), x)
  choices[hit]
}

# One or more of the given strings, each as check_choice() takes it, without
# repeats.
check_choices <- function(x, name, choices) {
  if (!length(x))
    stop_argument(name, paste0("one or more of ", paste0("\"", choices, "\"", collapse = ", ")),
                  x)
  unique(vapply(x, check_choice, "", name = name, choices = choices, USE.NAMES = FALSE))
}

# Row names for a table of `n` rows, as as.data.frame() takes them: NULL
# (the table's own) or one distinct name per row.
check_row_names <- function(x, n, name = "row.names") {
  if (is.null(x)) return(NULL)
  if (!is.atomic(x) || length(x) != n || anyNA(x) || anyDuplicated(x))
    stop_argument(name, sprintf("NULL or %s, distinct and not NA", count_of(n, "row name")), x)
  x
}

# Names (or positions) of some of `choices`, as confint()'s `parm` takes them.
check_parm <- function(x, choices, name = "parm") {
  must <- sprintf("names or positions of %s", paste0("\"", choices, "\"", collapse = ", "))
  if (is.numeric(x) && length(x) && !anyNA(x) && all(x == round(x) & x >= 1 &
                                                      x <= length(choices)))
    return(choices[x])
  if (!is.character(x) || !length(x) || anyNA(x)) stop_argument(name, must, x)
  unknown <- setdiff(x, choices)
  if (length(unknown)) stop_argument(name, must, unknown[1])
  x
}

# A data frame of records with at least one row.
check_data <- function(data, name = "data") {
  if (!is.data.frame(data))
    stop(sprintf("`%s` must be a data frame of records; got %s.", name, describe_value(data)),
         call. = FALSE)
  if (.row_names_info(data, 2L) == 0)
    stop(sprintf("`%s` has no records (zero rows).", name), call. = FALSE)
  data
}

# The name of one column of `data` for a role (subject, cluster, ...); NULL is
# allowed only for optional roles.
check_column <- function(data, x, role, optional = FALSE) {
  if (is.null(x) && optional) return(NULL)
  if (!is.character(x) || length(x) != 1 || is.na(x) || !nzchar(x))
    stop(sprintf("`%s` must name one column of data; got %s.", role, describe_value(x)),
         call. = FALSE)
  # .subset2(): the column itself, without `[[.data.frame`'s dispatch; a
  # data frame's columns are never NULL, so NULL is a name not found.
  column <- .subset2(data, x)
  if (is.null(column))
    stop(sprintf("column '%s' (%s) not found in data.", x, role), call. = FALSE)
  if (!is.atomic(column) || is.matrix(column))
    stop(sprintf("column '%s' (%s) must be an atomic vector.", x, role), call. = FALSE)
  x
}

# The default number of threads for the pair engines: one, unless the user
# asks for more with options(Pelmora.threads = n). R packages do not take
# every core unasked; results never depend on the number of threads.
default_threads <- function() {
  check_threads(getOption("Pelmora.threads", 1L), "getOption(\"Pelmora.threads\")")
}

# Numbers within [lower, upper] (bounds open where asked), at least `least`
# of them; with `whole`, whole numbers. The message shows the first value
# that fails, not the whole vector.
check_numbers <- function(x, name, lower = -Inf, upper = Inf, lower_open = FALSE,
                          upper_open = FALSE, whole = FALSE, least = 1) {
  must <- paste0(if (whole) "whole numbers" else "finite numbers",
                 number_range(lower, upper, lower_open, upper_open))
  if (!is.numeric(x) || is.factor(x) || length(x) < least) stop_argument(name, must, x)
  bad <- which(is.na(x) | !is.finite(x) | x < lower | x > upper |
                 (lower_open & x == lower) | (upper_open & x == upper) |
                 (whole & is.finite(x) & x != round(x)))
  if (length(bad)) stop_argument(name, must, x[[bad[1]]])
  x
}

# A function (NULL too, where allowed).
check_function <- function(x, name, null_ok = FALSE) {
  if (is.null(x) && null_ok) return(NULL)
  if (!is.function(x)) stop_argument(name, "a function", x)
  x
}

# A list whose every element is named with one of `allowed`; `what` says
# what the elements are.
check_named_list <- function(x, name, allowed, what) {
  must <- sprintf("a named list of %s (%s)", what, paste(allowed, collapse = ", "))
  if (!is.list(x) || (length(x) && is.null(names(x))))
    stop_argument(name, must, x)
  unknown <- setdiff(names(x), allowed)
  if (length(unknown)) stop_argument(name, must, unknown[1])
  x
}

# Two ways of giving one thing: at most one of them. `given` holds, for each
# way, whether it was given, named by the way as the message shows it.
check_not_both <- function(given) {
  if (sum(given) > 1)
    stop(sprintf("give either %s or %s, not both.", names(given)[1], names(given)[2]),
         call. = FALSE)
  invisible(given)
}

# An argument without a default that the computation cannot do without;
# `what` says what it carries.
check_given <- function(x, name, what) {
  if (is.null(x)) stop(sprintf("`%s` (%s) is needed.", name, what), call. = FALSE)
  x
}

# Exactly one of several arguments given: `given` as for check_not_both(),
# `what` what each of them gives.
check_one_given <- function(given, what) {
  if (sum(given) != 1) {
    ways <- names(given)
    stop(sprintf("give one %s: %s or %s.", what, paste(ways[-length(ways)], collapse = ", "),
                 ways[length(ways)]), call. = FALSE)
  }
  invisible(given)
}

# One whole number, `lowest` or more; one finite rate (or time, or standard
# deviation), 0 or more, or above 0 where 0 means nothing.
check_whole <- function(x, name, lowest) check_number(x, name, lower = lowest, whole = TRUE)

check_rate <- function(x, name, zero = TRUE) check_number(x, name, lower = 0, lower_open = !zero)
# A data frame, with rows unless `empty_ok` (a trial's table of events may
# hold none).
check_table <- function(x, name, empty_ok = FALSE) {
  if (!is.data.frame(x)) stop_argument(name, "a data frame", x)
  if (!empty_ok && .row_names_info(x, 2L) == 0)
    stop(sprintf("`%s` has no rows.", name), call. = FALSE)
  x
}

# Distinct, non-empty strings: at least one, or none at all with `empty_ok`.
check_strings <- function(x, name, empty_ok = FALSE) {
  must <- if (empty_ok) "distinct non-empty strings" else "one or more distinct non-empty strings"
  if (is.null(x) && empty_ok) return(character(0))
  if (!is.character(x) || (!length(x) && !empty_ok) || anyNA(x) || !all(nzchar(x)) ||
      anyDuplicated(x))
    stop_argument(name, must, x)
  x
}

# Column names given for roles of `table` (a named vector, role = argument
# name): each role one string naming an atomic column of the table called
# `table_name`. Roles may repeat (`carry` names several columns).
check_table_columns <- function(table, columns, table_name) {
  for (i in seq_along(columns)) {
    x <- columns[[i]]
    must <- sprintf("the name of a column of `%s`", table_name)
    if (!is.character(x) || length(x) != 1 || is.na(x) || is.null(.subset2(table, x)))
      stop_argument(names(columns)[i], must, x)
    column <- .subset2(table, x)
    if (!is.atomic(column) || is.matrix(column))
      stop_argument(names(columns)[i], paste(must, "holding an atomic vector"), x)
  }
  unlist(columns)
}
