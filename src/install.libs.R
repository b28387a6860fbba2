# The shared library, as R would install it, and the template's headers under include/, so that
# the installed tests can compile the test-only probe template against them.
libs <- file.path(R_PACKAGE_DIR, paste0("libs", R_ARCH))
dir.create(libs, recursive = TRUE, showWarnings = FALSE)
files <- Sys.glob(paste0("*", SHLIB_EXT))
if (file.exists("symbols.rds")) files <- c(files, "symbols.rds")
stopifnot(all(file.copy(files, libs, overwrite = TRUE)))

include <- file.path(R_PACKAGE_DIR, "include")
headers <- list.files(c("kernels", "model", "mspl"), pattern = "\\.hpp$", recursive = TRUE,
                      full.names = TRUE)
for (d in unique(dirname(headers))) dir.create(file.path(include, d), recursive = TRUE, showWarnings = FALSE)
stopifnot(all(file.copy(headers, file.path(include, headers), overwrite = TRUE)))
