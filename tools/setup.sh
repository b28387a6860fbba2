#!/usr/bin/env bash
# Installs what building and testing Tarvelle needs on a fresh Debian machine: the system
# packages (when missing) and the R packages from CRAN (when missing or too old).
# Safe to run again: it installs only what is absent.
set -euo pipefail

need_deb=()
for pkg in cmake g++ make libgtest-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_deb+=("$pkg")
done
if [ ${#need_deb[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_deb[@]}"
fi

# Not --vanilla: the site profile holds the repositories R is configured with.
Rscript --no-init-file - <<'REOF'
# The repositories R is configured with; without one there is nowhere to install from.
repos <- getOption("repos")
if (!length(repos) || all(repos %in% c("@CRAN@", "")))
  stop("no CRAN repository is configured: set options(repos = ...) in Rprofile.site or ~/.Rprofile")
# minimum versions; a newer installed version is kept as it is. ape, lme4 and nlme are oracles of
# the tests (Suggests), as are MASS and nnet (shipped with R, unless R was installed without its
# recommended packages).
want <- c(TMB = "1.9.0", RcppEigen = "0.3.3.9", BH = "1.78.0", numDeriv = "2016.8.1",
          testthat = "3.0.0", Matrix = "1.5.0", ape = "5.0", lme4 = "1.1-30",
          nlme = "3.1-150", MASS = "7.3-50", nnet = "7.3-12")
lib <- Sys.getenv("R_LIBS_USER")
if (!nzchar(lib) || !file.access(.libPaths()[1], 2) == 0) lib <- .libPaths()[1]
have <- function(p) {
  v <- tryCatch(as.character(packageVersion(p)), error = function(e) NA)
  !is.na(v) && package_version(v) >= package_version(want[[p]])
}
todo <- names(want)[!vapply(names(want), have, logical(1))]
if (length(todo)) {
  message("installing from CRAN: ", paste(todo, collapse = ", "))
  install.packages(todo, repos = repos, lib = .libPaths()[1],
                   Ncpus = max(1L, parallel::detectCores() %/% 2L), quiet = TRUE)
}
still <- names(want)[!vapply(names(want), have, logical(1))]
if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
REOF
