# make test     set-up, install, every R and C++ test; last line "N passed, N failed, N skipped"
# make example  set-up, install, and the example fit
# make example-mspl  set-up, install, and ML beside MSPL on separated and rare-event data
.PHONY: test example example-mspl install setup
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
