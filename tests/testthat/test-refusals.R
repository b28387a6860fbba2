# Refusals raised while the template runs unwind the evaluation before R sees them: the messages
# are the same at every stage, R carries on, and no refused evaluation leaves its state behind
# (the memory they held is measured in bench/refusals/).

refusal_depth <- function() .Call("trv_refusal_depth_now", PACKAGE = "Tarvelle")

refusal_lists <- function() {
  set.seed(2)
  site <- rep(0:9, each = 2); trait <- rep(0:1, 10)
  L <- trv_lists(y = rnorm(20), X_fix = outer(trait, 0:1, `==`) * 1, trait_id = trait, site_id = site)
  trv_map_unused(trv_site_blocks(L, d_B = 1))
}
make_obj <- function(L) TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random,
                                       DLL = "Tarvelle", silent = TRUE)

test_that("refusals at every stage of an evaluation keep their messages and leave nothing behind", {
  L <- refusal_lists()
  ref <- make_obj(L)
  f0 <- ref$fn(ref$par)
  edit_data <- function(...) { v <- list(...); function(l) { l$data[names(v)] <- v; l } }
  cases <- list(
    list(stage = "data intake (a sparse item)",
         edit = function(l) {
           l$data$A_proj <- Matrix::sparseMatrix(i = 1, j = 1, x = 1, dims = c(2L, 2L), repr = "T")
           l$data$A_proj@i <- 5L
           l
         },
         msg = "Tarvelle_multi: A_proj entry 1 has (i, j) = (5, 0) outside Dim 2 x 2"),
    list(stage = "estimator", edit = edit_data(estimator_id = 7),
         msg = "Tarvelle_multi: estimator_id must be 0 (ML), 1 (MSPL), or 2 (internal penalty-off MSPL)"),
    list(stage = "row ids", edit = edit_data(site_id = c(rep(0:9, each = 2)[-20], 10)),
         msg = "Tarvelle_multi: site_id"),
    list(stage = "residual scale", edit = function(l) { l$parameters$log_sigma_eps <- c(0, 0); l },
         msg = "Tarvelle_multi: log_sigma_eps shape does not match active Gaussian/lognormal families"),
    list(stage = "families", edit = edit_data(family_id_vec = c(rep(0, 19), 30)),
         msg = "Tarvelle_multi: unknown family_id"),
    list(stage = "TMB's own reading of the lists", edit = function(l) { l$data$y <- NULL; l },
         msg = "Error when reading the variable: 'y'"))
  for (cs in cases) {
    # (TMB warns before its own reading error)
    expect_error(suppressWarnings(make_obj(cs$edit(L))), cs$msg, fixed = TRUE, label = cs$stage)
    expect_identical(refusal_depth(), 0L, label = cs$stage)
    # the valid model is untouched, in a fresh object and in the one made before
    expect_identical(make_obj(L)$fn(ref$par), f0, label = cs$stage)
    expect_identical(ref$fn(ref$par), f0, label = cs$stage)
  }
  # refused in a later evaluation of the double template (data edited under an object)
  obj <- make_obj(L)
  rep0 <- obj$report()
  obj$env$data$estimator_id <- 7
  expect_error(obj$report(), "Tarvelle_multi: estimator_id must be 0 (ML)", fixed = TRUE)
  expect_identical(refusal_depth(), 0L)
  obj$env$data$estimator_id <- 0
  expect_identical(obj$report(), rep0)
  # a refusal after an R error of TMB's own inside the template is raised as before
  expect_error(suppressWarnings(make_obj(cases[[6]]$edit(L))), "Error when reading the variable")
  expect_error(make_obj(cases[[4]]$edit(L)), cases[[4]]$msg, fixed = TRUE)
  expect_identical(refusal_depth(), 0L)
})
