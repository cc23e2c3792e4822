# Set-up and main jobs. Both targets install what they need (Debian packages,
# as root) on a fresh machine, configure, build and run.
BUILD      ?= build
ASAN_BUILD ?= build-asan
UBSAN_BUILD ?= build-ubsan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
PACKAGES   := cmake g++ make git pkg-config libgtest-dev libbenchmark-dev libtiff-dev libtiff-tools \
              libpng-dev zlib1g-dev libexpat1-dev libjpeg62-turbo-dev clang libclang-rt-14-dev parallel \
              libimage-exiftool-perl clang-format libjpeg-turbo-progs python3-pil libisal-dev
CMAKE_FLAGS ?=

.PHONY: all deps build asan ubsan run test test-release test-asan test-ubsan format format-check layers-check bench bench-compare fuzz fuzz-build test-fuzz-smoke tsan test-tsan clean

# `make` alone configures and builds everything (as `make build`).
all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  if [ "$$(id -u)" = 0 ]; then SUDO=""; else SUDO=sudo; fi; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTJ_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTJ_WERROR=ON -DTJ_SANITIZE=ON -DTJ_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Main job: write the project's built-in sample images (TIFF, EPS, JPEG), convert
# them to PNG, show what was written and name the folder it is in.
run: build
	$(BUILD)/tiffjfif demo $(BUILD)/demo

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	@nm -D --defined-only $(BUILD)/libtiffjfif.so | awk '{print $$3}' | sort > $(BUILD)/exports.txt; \
	 tr ' ' '\n' < src/api/exports.list | sort > $(BUILD)/exports.want; \
	 diff -u $(BUILD)/exports.want $(BUILD)/exports.txt && echo "exports: exactly the entry points"

test-asan: asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS) --timeout 1200

# clang's undefined-behaviour checks, which also catch calls through function
# pointers of the wrong type.
ubsan: deps
	CC=clang CXX=clang++ cmake -S . -B $(UBSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTJ_WERROR=ON \
	  -DTJ_SANITIZE_CALLS=ON -DTJ_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(UBSAN_BUILD) -j $(JOBS)

test-ubsan: ubsan
	cd $(UBSAN_BUILD) && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 1200

# The C and C++ sources as .clang-format lays them out: `make format` rewrites
# them, `make format-check` (part of `make test`) fails on any difference.
FORMAT_FILES = $(shell git ls-files 'include/*.h' 'src/*.h' 'src/*.cpp' 'host/*.h' 'host/*.cpp' \
                 'tools/*.h' 'tools/*.cpp' 'tests/*.h' 'tests/*.cpp' 'fuzz/*.cpp' 'bench/*.cpp' \
                 'examples/*.c' 2>/dev/null)
format: deps
	clang-format -i $(FORMAT_FILES)

format-check: deps
	@clang-format --dry-run --Werror $(FORMAT_FILES) && echo "format: every source as .clang-format lays it out"

# Every include of the module goes from a folder to one below it.
layers-check:
	@sh tests/check_layers.sh

# Whole test suite: the layout and layering checks, release and sanitizer
# configurations, a fuzz smoke run and the thread-sanitizer step.
test: format-check layers-check test-release test-asan test-ubsan test-fuzz-smoke test-tsan

# Strip decoding against libtiff (Google Benchmark), then JPEG decoding against
# libjpeg-turbo's djpeg and TIFF strip reading against libtiff as whole
# processes (hyperfine). Each step exits non-zero when a target is missed (a
# speed ratio above 1.0, 0.7 for plain LZW, or peak memory growing by 1 MiB or
# more with the image height); all steps run, then `make bench` fails. The PNG
# step times PNG output against libvips and ImageMagick (bench/png/compare.sh).
bench: build
	@for p in libjpeg-turbo-progs hyperfine time libvips-tools imagemagick; do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$p; done
	@status=0; \
	$(BUILD)/tiffjfif_bench || status=1; \
	bench/jpeg/compare.sh $(BUILD) || status=1; \
	bench/tiff/compare.sh $(BUILD) || status=1; \
	bench/props/compare.sh $(BUILD) || status=1; \
	bench/batch/scaling.sh $(BUILD) || status=1; \
	bench/png/compare.sh $(BUILD) || status=1; \
	if [ $$status != 0 ]; then echo "bench: a target was missed (see NOT MET / FAIL above)"; fi; \
	exit $$status

# This build's module against another one (OTHER=path/to/libtiffjfif.so), in one
# run on the bench's images: for checking that a change costs no speed.
bench-compare: build
	@test -n "$(OTHER)" || { echo "usage: make bench-compare OTHER=path/to/libtiffjfif.so"; exit 2; }
	bench/before_after.sh $(BUILD) $(OTHER)

# Coverage-guided fuzzing (clang's libFuzzer with ASan and UBSan), one target
# per path (fuzz/): whole documents (TIFF, TIFF at an offset, JPEG), restores
# of changed save blocks, a file that shrinks while it is read, the property
# readers, the XMP service, the command's PNG and PNM writers. Seeds come from
# ../shared/corpus, tests/crashers and files made by fuzz/seeds.sh.
# `make fuzz` runs every target for FUZZ_SECONDS on FUZZ_PROCESSES processes
# each, all at once, and reports executions and findings (build-fuzz/found);
# `make test-fuzz-smoke` (part of `make test`) runs each target once over
# its seeds and regression files, in seconds.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 120
FUZZ_PROCESSES ?= $(shell n=$$(( $(JOBS) / 6 )); [ $$n -gt 0 ] && echo $$n || echo 1)
fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTJ_FUZZ=ON \
	  -DTJ_TESTS=OFF -DTJ_BENCH=OFF -DTJ_EXAMPLES=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets tiffjfif_tool tiffjfif
	@sh fuzz/seeds.sh $(FUZZ_BUILD) ../shared/corpus $(FUZZ_BUILD)/tiffjfif

fuzz: fuzz-build
	sh fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_PROCESSES)

test-fuzz-smoke: fuzz-build
	sh fuzz/run.sh --smoke $(FUZZ_BUILD)

# ThreadSanitizer (clang): the tests that run streams, the XMP service and
# batch conversions on several threads, and a batch conversion of the shared
# corpus with --jobs.
TSAN_BUILD ?= build-tsan
TSAN_TESTS := ModulePlatform|XmpService|BatchIntoAFolder|ToolOutputs|ToolInterrupted|PngData|ToolPng
tsan: deps
	CC=clang CXX=clang++ cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTJ_WERROR=ON \
	  -DTJ_SANITIZE_THREADS=ON -DTJ_BENCH=OFF -DTJ_EXAMPLES=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tiffjfif_tests tiffjfif_tool tiffjfif

test-tsan: tsan
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:exitcode=66 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -R '$(TSAN_TESTS)'
	sh tests/tsan_batch.sh $(TSAN_BUILD) ../shared/corpus

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(UBSAN_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
