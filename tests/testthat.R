library(testthat)
library(brantoc)

test_check("brantoc")
