library(testthat)
library(Tarvelle)
test_check("Tarvelle")
