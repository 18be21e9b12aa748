test_that("the library registers exactly its two routines, the interface its own", {
  library_routines <- getDLLRegisteredRoutines("Pelmora")
  interface_routines <- getDLLRegisteredRoutines("pelmora_interface")
  for (routines in list(library_routines, interface_routines)) {
    expect_length(routines$.C, 0)
    expect_length(routines$.Fortran, 0)
    expect_length(routines$.External, 0)
  }
  arguments <- function(calls) vapply(calls, function(r) r$numParameters, 0L)
  expect_identical(arguments(library_routines$.Call),
                   c("_Pelmora_win_core_fast_cpp" = 7L, "_Pelmora_win_core_tc_fast_cpp" = 8L))
  expect_identical(arguments(interface_routines$.Call),
                   c(pooled_tallies = 10L, tc_tallies = 11L, rerandomise = 10L,
                     adjusted_rerandomise = 12L, horizon_walk = 11L, horizon_tallies = 2L,
                     horizon_cluster_tallies = 2L, rerandomisation_subjects = 12L,
                     tc_cluster_sums = 7L, dense_integer_codes = 1L, end_records = 4L,
                     first_missing = 1L, late_records = 5L, subject_values = 3L, highest_below = 2L,
                     all_zero_one = 1L, codes_from_zero = 1L, cluster_arms = 3L,
                     cluster_totals = 7L, levels_table = 7L))
  expect_identical(unclass(getLoadedDLLs()[["pelmora_interface"]])[["dynamicLookup"]], FALSE)
  expect_false(is.loaded("R_init_pelmora_interface", PACKAGE = "pelmora_interface"))
  expect_false(is.loaded("C_tc_tallies", PACKAGE = "pelmora_interface"))
})

test_that("names resolve only through the registration", {
  dll <- getLoadedDLLs()[["Pelmora"]]
  expect_false(is.loaded("R_init_Pelmora", PACKAGE = "Pelmora"))
  expect_false(is.loaded("win_core_fast_cpp", PACKAGE = "Pelmora"))
  expect_true(is.loaded("_Pelmora_win_core_fast_cpp", PACKAGE = "Pelmora"))
  expect_error(.Call("_Pelmora_win_core_fast_cpp", 1L, 1L, 1, 1L, 0L, 0L, PACKAGE = "Pelmora"),
               "7")
  expect_error(.Call("win_core_fast_cpp", 1L, 1L, 1, 1L, 0L, 0L, FALSE, PACKAGE = "Pelmora"))
  expect_identical(unclass(dll)[["dynamicLookup"]], FALSE)
})

test_that("arguments are converted as R's standard coercions do", {
  ints <- pooled(records(c(1, 2, 2), c(1, 2, 2), c(5, 7, 3), c(2, 1, 0)))
  dbls <- .Call(getNativeSymbolInfo("_Pelmora_win_core_fast_cpp", "Pelmora"), c(1, 2, 2),
                c(1, 2, 2), c(5L, 7L, 3L),
                c(2, 1, 0), 0, 0, FALSE)
  expect_identical(dbls, ints)

  five <- records(1:5, 1:5, 1:5, rep(1, 5))
  six <- records(1:6, 1:6, 1:6, rep(1, 6))
  expect_identical(pooled(five, nsubj = 5.9), pooled(five, nsubj = 5L))
  expect_error(pooled(six, nsubj = 5.9), "subj must be in 1..nsubj.", fixed = TRUE)
  expect_identical(pooled(six, nsubj = NA), pooled(six))
  expect_identical(pooled(six, K = NA), pooled(six))
  expect_identical(pooled(six, K = NA_real_)$K, 1L)

  late <- records(c(1, 1, 2), c(1, 1, 2), c(5, 6, 1), c(0, 1, 0))
  strict_message <- "Found a record after the subject's terminal time (strict=TRUE)."
  expect_error(pooled(late, K = 2L, strict = NA), strict_message, fixed = TRUE)
  expect_error(pooled(late, K = 2L, strict = 1), strict_message, fixed = TRUE)
  expect_type(pooled(late, K = 2L, strict = 0), "list")
})

test_that("unconvertible arguments are refused before the core runs", {
  ok <- records(1:2, 1:2, c(1, 2), c(1, 1))
  refusals <- list(
    list(subj = c("1", "2")),
    list(time = c("1", "2")),
    list(cluster = list(1L, 2L)),
    list(nsubj = integer(0)),
    list(nsubj = c(2L, 2L)),
    list(K = numeric(0)),
    list(strict = logical(0)),
    list(strict = c(TRUE, FALSE))
  )
  for (change in refusals) {
    args <- modifyList(c(ok, list(nsubj = 0L, K = 0L, strict = FALSE)), change)
    expect_error(do.call(.Call, c("_Pelmora_win_core_fast_cpp", unname(args), PACKAGE = "Pelmora")),
                 regexp = "Not compatible|Expecting a single value")
  }
})

test_that("inputs of more than 2147483647 records are refused, not overflowed", {
  h <- harness()
  expect_silent(h$harness_check_record_count(2147483647))
  expect_error(h$harness_check_record_count(2147483648),
               "Too many records: at most 2147483647 records are supported.", fixed = TRUE)
})
