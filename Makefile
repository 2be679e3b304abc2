# One entry point for setting up, building and testing.
#   make demo   - set everything up and run the example solve
#   make test   - set everything up and run every test suite
SHELL := bash
VPY := .venv/bin/python
JOBS ?= $(shell nproc)
CMAKE_PY = -DPython_EXECUTABLE=$(CURDIR)/$(VPY) -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir)

.PHONY: all env install demo test test-cpp test-asan test-python test-gpu bench clean

all: install

env:
	scripts/setup_env.sh

# The module as users get it: real CUDA build when nvcc is there.
install: env
	$(VPY) -m pip install -q --disable-pip-version-check --no-build-isolation .

demo: install
	$(VPY) examples/demo.py

# Emulated-device build: C++ tests and the module the GPU tests import.
build/emu/.configured: CMakeLists.txt src/gpu/CMakeLists.txt | env
	cmake -S . -B build/emu -DZELKOR_GPU_EMULATOR=ON -DZELKOR_BUILD_TESTS=ON $(CMAKE_PY) >/dev/null
	touch $@

test-cpp: build/emu/.configured
	cmake --build build/emu -j$(JOBS)
	ctest --test-dir build/emu --output-on-failure -j$(JOBS)

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: env
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELKOR_SANITIZE=ON \
	  -DZELKOR_GPU_EMULATOR=ON -DZELKOR_BUILD_TESTS=ON -DZELKOR_BUILD_MODULE=OFF >/dev/null
	cmake --build build/asan -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build/asan --output-on-failure -j$(JOBS)

# Everything but the device tests, against the installed package; includes
# the type check of the installed stubs (tests/python/test_packaging.py).
test-python: install
	$(VPY) -m pytest tests/python --ignore=tests/python/gpu -q

test-gpu: test-cpp
	PYTHONPATH=$(CURDIR)/build/emu $(VPY) -m pytest tests/python/gpu tests/python/test_concurrency.py -q

test: test-cpp test-asan test-python test-gpu

BENCH_CPP := $(patsubst bench/%.cpp,build/emu/%,$(wildcard bench/*.cpp))
BENCH_PY := $(wildcard bench/bench_solve.py bench/bench_host.py bench/bench_multigrid.py bench/bench_accuracy.py)

bench: install build/emu/.configured
	cmake --build build/emu -j$(JOBS)
	set -e; for b in $(BENCH_CPP); do echo "== $$b"; $$b; done
	set -e; for b in $(BENCH_PY); do echo "== $$b"; $(VPY) $$b; done

clean:
	rm -rf build
