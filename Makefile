# make test     set-up, install, every R and C++ test; last line "N passed, N failed, N skipped"
# make example  set-up, install, and the example fit
# make example-mspl  set-up, install, and ML beside MSPL on separated and rare-event data
# make check    set-up, R CMD build, then R CMD check --no-manual of the tarball (in build/); fails
#               on an ERROR or a WARNING
.PHONY: test example example-mspl install setup check
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
setup:
	bash tools/setup.sh
test:
	bash tools/run_all_tests.sh
install: setup
	mkdir -p build && printf 'CXXFLAGS = -O2 -g0\nCXX17FLAGS = -O2 -g0\n' > build/Makevars.test
	R_MAKEVARS_USER=$(CURDIR)/build/Makevars.test R CMD INSTALL --preclean --no-test-load .
	rm -f src/*.o src/*.so
example: install
	Rscript --vanilla inst/example/example_fit.R
example-mspl: install
	Rscript --vanilla inst/example/example_mspl.R
check: setup
	mkdir -p build && printf 'CXXFLAGS = -O2 -g0\nCXX17FLAGS = -O2 -g0\n' > build/Makevars.test
	rm -rf build/Tarvelle.Rcheck build/Tarvelle_$(VERSION).tar.gz
	cd build && R CMD build --no-build-vignettes ..
	cd build && R_MAKEVARS_USER=$(CURDIR)/build/Makevars.test _R_CHECK_FORCE_SUGGESTS_=false \
	  R CMD check --no-manual Tarvelle_$(VERSION).tar.gz
	! grep -E '^Status: .*(ERROR|WARNING)' build/Tarvelle.Rcheck/00check.log
