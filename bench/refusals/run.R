# Memory held after refusals: a model of 20,000 rows whose residual-scale vector has the wrong
# length is refused by the template; the same loop on valid input is the baseline. Prints the
# growth of the process's resident memory over 60 calls of each.
#
#   Rscript --no-init-file bench/refusals/run.R [n_rows] [n_calls]

args <- commandArgs(trailingOnly = TRUE)
n_rows <- if (length(args) >= 1) as.integer(args[1]) else 20000L
n_calls <- if (length(args) >= 2) as.integer(args[2]) else 60L
suppressPackageStartupMessages(library(Tarvelle))

rss_mb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", s, value = TRUE))) / 1024
}

set.seed(1)
n_traits <- 4L
trait <- rep_len(seq_len(n_traits) - 1L, n_rows)
site <- rep(seq_len(n_rows / n_traits) - 1L, each = n_traits)
L <- trv_lists(y = rnorm(n_rows), X_fix = outer(trait, seq_len(n_traits) - 1L, `==`) * 1,
               trait_id = trait, site_id = site)
bad <- L
bad$parameters$log_sigma_eps <- c(0, 0)   # one Gaussian family: one entry expected

make <- function(l) TMB::MakeADFun(l$data, l$parameters, map = l$map, DLL = "Tarvelle", silent = TRUE)
msg <- tryCatch({ make(bad); "not refused" }, error = conditionMessage)
cat("refusal:", msg, "\n")

loop <- function(l) {
  invisible(gc())
  before <- rss_mb()
  for (k in seq_len(n_calls)) {
    obj <- tryCatch(make(l), error = function(e) NULL)
    if (!is.null(obj)) TMB::FreeADFun(obj)
    rm(obj)
  }
  invisible(gc())
  rss_mb() - before
}
invisible(loop(L)); invisible(loop(bad))   # warm-up: R's and the allocator's own first growth
cat(sprintf("%d rows, %d calls: valid input %+.1f MB, refused input %+.1f MB\n",
            n_rows, n_calls, loop(L), loop(bad)))
