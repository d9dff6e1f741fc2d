library(testthat)
library(sphkern)

test_check("sphkern")
