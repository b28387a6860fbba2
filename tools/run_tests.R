# Runs the R tests of the package and writes the counts of tests (test_that blocks) to the file
# given as the first argument: passed failed skipped.
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else file.path("build", "r-counts")
suppressPackageStartupMessages(library(testthat))
library(Tarvelle)
res <- testthat::test_dir("tests/testthat", reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE, stop_on_warning = FALSE, load_package = "none")
df <- as.data.frame(res)
failed <- sum(df$failed > 0 | df$error)
skipped <- sum(df$skipped & !(df$failed > 0 | df$error))
passed <- nrow(df) - failed - skipped
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
writeLines(paste(passed, failed, skipped), out)
