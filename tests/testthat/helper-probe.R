# The test-only probe template: compiled once per test run (cached across runs by the hash of its
# sources) and loaded into this R session.

test_dir_path <- function() {
  d <- getOption("tarvelle.test_dir")
  if (!is.null(d)) return(d)
  testthat::test_path()
}

repo_root <- function() normalizePath(file.path(test_dir_path(), "..", ".."))

# The template's headers: the source tree's src/ when the tests run there, else the copy that the
# installed package carries under include/ (R CMD check runs the tests without the source tree).
src_dir <- function() {
  s <- file.path(repo_root(), "src")
  if (dir.exists(file.path(s, "kernels"))) return(s)
  inst <- system.file("include", package = "Tarvelle")
  if (nzchar(inst) && dir.exists(file.path(inst, "kernels"))) return(inst)
  stop("the template's headers are in neither ", s, " nor the installed package's include/")
}

.probe <- new.env()

# The headers the probe includes; editing any other header does not force a recompile.
probe_sources <- function() {
  s <- src_dir()
  c(list.files(file.path(s, "kernels"), pattern = "\\.hpp$", full.names = TRUE),
    list.files(file.path(s, "mspl"), pattern = "\\.hpp$", full.names = TRUE),
    file.path(s, "model", "ids.hpp"), file.path(s, "model", "refusal.hpp"),
    list.files(file.path(s, "mspl", "basis"), pattern = "\\.hpp$", full.names = TRUE))
}

probe_dll <- function() {
  if (!is.null(.probe$name)) return(.probe$name)
  srcs <- c(file.path(test_dir_path(), "probe", "probe.cpp"),
            probe_sources())
  # every source counts in the key (a key cut short would miss later headers)
  key <- substr(digest_string(paste(tools::md5sum(srcs), collapse = "")), 1, 12)
  dir <- file.path(test_dir_path(), "_probe", key)
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  cpp <- file.path(dir, "probe.cpp")
  so <- file.path(dir, paste0("probe", .Platform$dynlib.ext))
  if (!file.exists(so)) {
    file.copy(srcs[1], cpp, overwrite = TRUE)
    inc <- paste0("-I", shQuote(src_dir()), " -I", shQuote(system.file("include", package = "BH")))
    TMB::compile(cpp, flags = "-O2 -g0 -std=gnu++17", CPPFLAGS = inc, libtmb = FALSE,
                 framework = "TMBad")
  }
  dyn.load(so)
  .probe$so <- so
  .probe$name <- "probe"
  .probe$name
}

digest_string <- function(s) {
  f <- tempfile(); on.exit(unlink(f)); writeLines(s, f); unname(tools::md5sum(f))
}

# An objective over the function `fn` with argument matrix `args` (one call per row). `X` is a
# data matrix and `theta` a further parameter vector, read by the modes that use them.
probe_obj <- function(fn, args, iarg = 0L, ivec = 0L, dvec = 0, ADreport = FALSE,
                      X = matrix(0, 0, 0), theta = numeric(0), random = NULL) {
  args <- as.matrix(args)
  TMB::MakeADFun(
    data = list(fn = fn, iarg = as.integer(iarg), ivec = as.integer(ivec), dvec = as.numeric(dvec),
                X = as.matrix(X)),
    parameters = list(args = args, theta = as.numeric(theta)), random = random,
    DLL = probe_dll(), ADreport = ADreport, silent = TRUE)
}

# The half log-determinant 1/2 log det(X' diag(exp(v)) X) as an objective over v, recorded at `at`.
logdet_obj <- function(X, at, ...) probe_obj("half_logdet", matrix(at, ncol = 1), X = X, ...)

# Values from the double build of the template.
probe_double <- function(fn, args, ...) {
  obj <- probe_obj(fn, args, ...)
  obj$report()$values
}

# Values from the recorded tape, recorded at `at` (default: the same arguments) and evaluated at
# `args`.
probe_tape <- function(fn, args, at = args, ...) {
  obj <- probe_obj(fn, at, ADreport = TRUE, ...)
  as.numeric(obj$fn(as.numeric(as.matrix(args))))
}

# Partial derivatives of each row's value with respect to its own arguments, from the tape
# recorded at `at`, evaluated at `args`; a matrix of the shape of `args`.
probe_grad <- function(fn, args, at = args, ...) {
  args <- as.matrix(args)
  obj <- probe_obj(fn, at, ...)
  matrix(obj$gr(as.numeric(args)), nrow(args))
}

# Operator names on the tape of a probe object (one entry per operator).
probe_op_names <- function(obj) {
  trimws(TMB:::tape_print(obj$env$ADFun$ptr, method = "op", DLL = obj$env$DLL, i = 0L,
                          name = 1L, address = 0L, input_size = 0L, output_size = 0L))
}

# Accurate references built from R's own functions.
ref_log1mexp <- function(x) ifelse(x > -log(2), log(-expm1(x)), log1p(-exp(x)))
ref_log1mexp_neg_exp <- function(x) {
  u <- exp(x)
  ifelse(u < log(2), log(-expm1(-u)), log1p(-exp(-u)))
}

# Prints the tapes of a probe objective (the objective, and the gradient that obj$he records) as C source in a child R
# process, so that an abort kills the child only. Returns the child's exit status and output.
probe_print_source <- function(fn, args, X = matrix(0, 0, 0)) {
  probe_dll()
  f <- tempfile(fileext = ".rds"); on.exit(unlink(f))
  saveRDS(list(so = .probe$so, fn = fn, args = as.matrix(args), X = as.matrix(X)), f)
  code <- sprintf(paste(
    "a <- readRDS('%s'); dyn.load(a$so)",
    "obj <- TMB::MakeADFun(data = list(fn = a$fn, iarg = 0L, ivec = 0L, dvec = 0, X = a$X),",
    "  parameters = list(args = a$args, theta = numeric(0)), DLL = 'probe', silent = TRUE)",
    "invisible(obj$he(obj$par))",
    "for (p in list(obj$env$ADFun$ptr, obj$env$ADGrad$ptr))",
    "  invisible(TMB:::tape_print(p, method = 'src', DLL = 'probe'))",
    "cat('printed\\n')", sep = "\n"), f)
  script <- tempfile(fileext = ".R"); on.exit(unlink(script), add = TRUE)
  writeLines(code, script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--no-init-file", script),
                                  stdout = TRUE, stderr = TRUE))
  list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"), out = out)
}
