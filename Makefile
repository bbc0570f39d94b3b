# Entry points for developers and CI. Every target installs what it needs first.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: all bootstrap release test run bench fuzz format clean

all: release

bootstrap:
	@scripts/bootstrap

release: bootstrap
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_TESTS=OFF
	cmake --build build -j $(JOBS)

# Tests run with AddressSanitizer and UndefinedBehaviorSanitizer, inside a private
# D-Bus session so the keyring tests reach a real Secret Service.
test: bootstrap
	cmake -S . -B build-test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON -DQUORVANE_BUILD_TESTS=ON
	cmake --build build-test -j $(JOBS)
	scripts/run-tests build-test $(JOBS)

run: release
	scripts/run-app build

bench: bootstrap
	cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	scripts/run-bench build-bench

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-test build-bench build-fuzz
