test_that("the probe evaluates a kernel in both builds", {
  expect_equal(probe_double("log_inv_logit", matrix(0)), log(0.5))
  expect_equal(probe_tape("log_inv_logit", matrix(0)), log(0.5))
})
