library(testthat)
library(Pelmora)

test_check("Pelmora")
