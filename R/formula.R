# The formula entry, beside the data-frame one, in survival's notation:
#
#   win_stats(Surv(time, status) ~ arm + cluster(site) + strata(region), data,
#             id = subject)
#
# Each analysis function opens with the same three lines:
#
#   call <- match.call()
#   if (formula_call(call, environment()))
#     formula_columns(win_stats, call, environment(), parent.frame())
#
# The formula only names the columns: formula_columns() puts the records and
# the names of their columns in the function's own `data`, `subject`,
# `cluster`, ... and the function goes on as for a data frame, every other
# argument as given. So both entries give the same result, and an argument
# added to a function is taken by its formula entry too.

# Whether a call is a formula call: a formula first, or in whichever argument
# it landed when `data =` was named (win_stats(f, data = d) puts f in
# `subject`). `call` is the function's matched call, `frame` its evaluation
# frame. Every argument given is evaluated here, as the function would. A
# plain loop over the given arguments, with no setdiff() or get(): this runs
# on every call of every entry, win_stats()'s own call of win_tallies()
# included.
formula_call <- function(call, frame) {
  given <- names(call)
  for (a in given[-1L]) {
    value <- if (a != "id") frame[[a]]
    if (is.call(value) && inherits(value, "formula")) return(TRUE)
  }
  if ("id" %in% given)
    stop(paste0("`id` names the subject column of a formula call; with a data frame first, ",
                "name it with `subject =`."), call. = FALSE)
  FALSE
}

# The first argument of a formula call that holds the formula.
formula_slot <- function(call, frame) {
  supplied <- setdiff(names(call)[-1], c("", "id"))
  supplied[vapply(supplied, function(a) is.call(frame[[a]]) &&
                                        inherits(frame[[a]], "formula"), NA)][1]
}

# Puts the records named by the formula of a formula call of `fun` in its
# evaluation frame `frame`: `data` becomes the columns the formula names
# (evaluated in the data), `subject`, `cluster`, ... their names. `call` is
# the matched call and `env` the caller's environment (where `id` may be
# found as a string).
formula_columns <- function(fun, call, frame, env) {
  supplied <- setdiff(names(call)[-1], c("", "id"))
  slot <- formula_slot(call, frame)
  formula <- get(slot, envir = frame)
  # The records: `data` itself, or (with the formula first) the argument
  # after it, wherever that landed.
  others <- setdiff(supplied, "data")
  frames <- others[vapply(others, function(a) is.data.frame(get(a, envir = frame)), NA)]
  data_slot <- if (slot != "data") "data" else if (length(frames)) frames[1] else
    if ("subject" %in% others) "subject" else NA_character_
  if (is.na(data_slot) || !data_slot %in% supplied)
    stop("`data` is missing: give the data frame of records after the formula.",
         call. = FALSE)
  data <- get(data_slot, envir = frame)
  check_data(data)
  with_arm <- "arm" %in% names(formals(fun))
  terms <- formula_terms(formula, with_arm)
  given <- intersect(setdiff(supplied, c(slot, data_slot)),
                     c("subject", "cluster", "arm", "time", "status", "strata"))
  if (length(given))
    stop(sprintf("`%s` is given by the %s in a formula call; drop the argument.", given[1],
                 if (given[1] == "subject") "`id` argument" else "formula"), call. = FALSE)

  # Each role's values, evaluated in the data, under the name of its column
  # (or the text of its expression), so the data-frame entry sees the same
  # columns the user would have named.
  roles <- c(list(subject = formula_id(call$id, data, env)), terms)
  columns <- list(data[[roles$subject]])
  names(columns) <- roles$subject
  for (role in setdiff(names(roles), "subject")) {
    expr <- roles[[role]]
    name <- if (is.name(expr)) as.character(expr) else paste(deparse(expr), collapse = " ")
    value <- formula_value(expr, name, data, environment(formula))
    roles[[role]] <- name
    columns[[name]] <- value
  }
  # The score tier's column, named by `score`, comes along as it is.
  score <- if ("score" %in% supplied) get("score", envir = frame)
  if (is.character(score) && length(score) == 1 && score %in% names(data) &&
      !score %in% names(columns))
    columns[[score]] <- data[[score]]
  # So do the adjusting covariates' columns, named by `covariates`.
  covariates <- if ("covariates" %in% supplied) get("covariates", envir = frame)
  if (is.character(covariates))
    for (name in setdiff(intersect(covariates, names(data)), names(columns)))
      columns[[name]] <- data[[name]]
  records <- structure(columns, class = "data.frame", row.names = .set_row_names(nrow(data)))

  if ("strata" %in% names(roles) && !"strata" %in% names(formals(fun)))
    stop("strata() is not available in this function: it takes no `strata` argument.",
         call. = FALSE)
  # The formula's argument and the records' argument, when not `data`, are
  # given back their defaults: the function sees the call it would have had.
  for (a in setdiff(c(slot, data_slot), c("data", names(roles))))
    do.call(delayedAssign, list(a, formals(fun)[[a]], frame, frame))
  list2env(c(list(data = records), roles), envir = frame)
  invisible()
}

# The roles named by a formula Surv(time, status) ~ arm + cluster(site) +
# strata(region), as unevaluated expressions.
formula_terms <- function(formula, with_arm) {
  usage <- if (with_arm) "Surv(time, status) ~ arm + cluster(site)" else
    "Surv(time, status) ~ cluster(site)"
  fail <- function(what) stop(sprintf("the formula %s; write it as %s.", what, usage),
                              call. = FALSE)
  if (length(formula) != 3) fail("has no response")
  lhs <- formula[[2]]
  if (!is.call(lhs) || !(identical(lhs[[1]], quote(Surv)) ||
                          identical(lhs[[1]], quote(survival::Surv))))
    fail("must have Surv(time, status) as its response")
  surv <- match.call(survival::Surv, lhs)
  parts <- setdiff(names(surv)[-1], "")
  if (!setequal(parts, c("time", "time2")) && !setequal(parts, c("time", "event")))
    fail("needs Surv() with exactly two arguments, the time and the status")
  roles <- list(time = surv$time, status = if ("event" %in% parts) surv$event else surv$time2)

  if ("." %in% all.vars(formula[[3]])) fail("names its terms one by one, without '.'")
  rhs <- stats::terms(formula, specials = c("cluster", "strata"))
  if (length(attr(rhs, "offset"))) fail("may not hold an offset()")
  found <- list()
  for (label in attr(rhs, "term.labels")) {
    expr <- str2lang(label)
    special <- if (is.call(expr)) as.character(expr[[1]])[1] else ""
    role <- if (special %in% c("cluster", "strata")) special else "arm"
    if (role %in% names(found)) {
      fail(if (role == "arm") sprintf("has more than one arm term (%s and %s)",
                                      deparse(found$arm), label)
           else sprintf("has more than one %s() term", role))
    }
    if (role != "arm") {
      if (length(expr) != 2) fail(sprintf("needs %s() around one column", role))
      expr <- expr[[2]]
    }
    found[[role]] <- expr
  }
  if (with_arm && is.null(found$arm)) fail("has no arm term")
  if (!with_arm && !is.null(found$arm))
    fail(sprintf("has a term %s, but this function compares every pair whatever its arm",
                 deparse(found$arm)))
  if (is.null(found$cluster)) fail("has no cluster() term")
  c(roles, found[intersect(c("cluster", "arm", "strata"), names(found))])
}

# One role's values: a column of the data, or an expression in its columns.
formula_value <- function(expr, name, data, env) {
  value <- tryCatch(eval(expr, data, env), error = function(e)
    stop(sprintf("the formula's term '%s' cannot be evaluated in data: %s", name,
                 conditionMessage(e)), call. = FALSE))
  if (!is.atomic(value) || length(value) != nrow(data))
    stop(sprintf("the formula's term '%s' must give one value per record (%d); got %s.", name,
                 nrow(data), describe_value(value)), call. = FALSE)
  value
}

# The subject column: `id = subject` (unquoted, a column of data) or
# `id = "subject"`; by default the column "subject", as in the data-frame entry.
formula_id <- function(expr, data, env) {
  if (is.null(expr)) return(check_column(data, "subject", "id"))
  if (is.name(expr) && as.character(expr) %in% names(data)) return(as.character(expr))
  value <- tryCatch(eval(expr, env), error = function(e) NULL)
  if (!is.character(value))
    stop(sprintf("`id` must be a column of data, unquoted or as a string; got %s.",
                 paste(deparse(expr), collapse = " ")), call. = FALSE)
  check_column(data, value, "id")
}
