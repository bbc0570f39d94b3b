# Entry points for developers and CI. Every target installs what it needs first.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: all bootstrap release test test-tsan run bench fuzz format clean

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

# The same tests built with ThreadSanitizer instead, to look for data races
# (not run in CI: the build alone takes a quarter of an hour). What it reports
# inside the system libraries is named in tests/tsan.supp.
test-tsan: bootstrap
	cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_TSAN=ON -DQUORVANE_BUILD_TESTS=ON
	cmake --build build-tsan -j $(JOBS)
	scripts/run-tests build-tsan $(JOBS)

run: release
	scripts/run-app build

bench: bootstrap
	cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	scripts/run-bench build-bench

# Fuzzes the binary property-list reader for FUZZ_SECONDS, starting from the
# corpus that `make test` also runs (with texts long enough to take the
# reader past each of its memory steps), then for as long the text
# property-list reader, then for as long the two reads of the
# join's cache (streamed and parsed, which must agree), then for as long the
# extension's reads of the cache (streamed in pieces and parsed, which must
# agree too); new findings land in fuzz-out/. The last two read texts up to
# 64 KiB in pieces past the JSON parser's 4 KiB buffer, so texts several
# pieces long.
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	cmake -S fuzz -B build-fuzz $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS)
	mkdir -p fuzz-out/corpus
	build-fuzz/fuzz_binary_plist -max_total_time=$(FUZZ_SECONDS) -max_len=300000 -artifact_prefix=fuzz-out/ \
		fuzz-out/corpus tests/fixtures/plist-corpus
	mkdir -p fuzz-out/text-plist-corpus
	build-fuzz/fuzz_text_plist -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -artifact_prefix=fuzz-out/ \
		fuzz-out/text-plist-corpus
	mkdir -p fuzz-out/cache-tree-corpus
	build-fuzz/fuzz_cache_tree -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -dict=fuzz/cache-tree.dict \
		-artifact_prefix=fuzz-out/ fuzz-out/cache-tree-corpus fuzz/cache-tree-seeds
	mkdir -p fuzz-out/extension-reads-corpus
	build-fuzz/fuzz_extension_reads -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -dict=fuzz/extension-reads.dict \
		-artifact_prefix=fuzz-out/ fuzz-out/extension-reads-corpus fuzz/extension-reads-seeds

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-test build-tsan build-bench build-fuzz
