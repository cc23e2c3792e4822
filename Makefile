# Set-up and main jobs. Both targets install what they need (Debian packages,
# as root) on a fresh machine, configure, build and run.
BUILD      ?= build
ASAN_BUILD ?= build-asan
UBSAN_BUILD ?= build-ubsan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
PACKAGES   := cmake g++ make pkg-config libgtest-dev libbenchmark-dev libtiff-dev libtiff-tools \
              libpng-dev zlib1g-dev libexpat1-dev libjpeg62-turbo-dev clang libclang-rt-14-dev parallel \
              libimage-exiftool-perl clang-format
CMAKE_FLAGS ?=

.PHONY: all deps build asan ubsan run test test-release test-asan test-ubsan format format-check layers-check bench bench-compare fuzz clean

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

# Main job: convert the project's built-in sample images and show what was written.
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
# configurations.
test: format-check layers-check test-release test-asan test-ubsan

# Strip decoding against libtiff (Google Benchmark), then JPEG decoding against
# libjpeg-turbo's djpeg and TIFF strip reading against libtiff as whole
# processes (hyperfine). Each step exits non-zero when a target is missed (a
# speed ratio above 1.0, 0.7 for plain LZW, or peak memory growing by 1 MiB or
# more with the image height); all steps run, then `make bench` fails.
bench: build
	@for p in libjpeg-turbo-progs hyperfine time; do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$p; done
	@status=0; \
	$(BUILD)/tiffjfif_bench || status=1; \
	bench/jpeg/compare.sh $(BUILD) || status=1; \
	bench/tiff/compare.sh $(BUILD) || status=1; \
	bench/props/compare.sh $(BUILD) || status=1; \
	bench/batch/scaling.sh $(BUILD) || status=1; \
	if [ $$status != 0 ]; then echo "bench: a target was missed (see NOT MET / FAIL above)"; fi; \
	exit $$status

# This build's module against another one (OTHER=path/to/libtiffjfif.so), in one
# run on the bench's images: for checking that a change costs no speed.
bench-compare: build
	@test -n "$(OTHER)" || { echo "usage: make bench-compare OTHER=path/to/libtiffjfif.so"; exit 2; }
	bench/before_after.sh $(BUILD) $(OTHER)

# Coverage-guided fuzzing of the TIFF and JPEG paths (clang's libFuzzer), seeded
# with the shared corpus; FUZZ_SECONDS bounds the run.
FUZZ_SECONDS ?= 120
fuzz: deps
	@command -v clang++ >/dev/null || { apt-get install -y -qq clang libclang-rt-14-dev; }
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DTJ_FUZZ=ON -DTJ_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz_tiff
	mkdir -p build-fuzz/seeds build-fuzz/found build-fuzz/corpus
	@for f in ../shared/corpus/*/*.tif ../shared/corpus/*/*.tiff; do \
	  [ -f "$$f" ] && [ $$(stat -c %s "$$f") -lt 200000 ] && { printf '\025\000'; cat "$$f"; } > build-fuzz/seeds/$$(basename "$$f") && \
	  { printf '\015\000'; cat "$$f"; } > build-fuzz/seeds/read-$$(basename "$$f"); \
	done; true
	@# The first byte picks the property readers (TIFF: full reader and XMP service;
	@# each TIFF file twice: strip bytes from the memory view with lines decoded
	@# into memory the host lends, and read ("read-"));
	@# JPEG: basic reader and XMP service); JPEG files as file type 1535 (mode
	@# 0xF7: breaks every 8 lines, a save and a restore)
	@for f in ../shared/corpus/*/*.jpg ../shared/corpus/*/*.jpeg; do \
	  [ -f "$$f" ] && [ $$(stat -c %s "$$f") -lt 200000 ] && { printf '\004\367'; cat "$$f"; } > build-fuzz/seeds/$$(basename "$$f"); \
	done; true
	@# Progressive, arithmetic (sequential and progressive) and one-scan-per-component
	@# forms of a few small corpus photos, made with libjpeg-turbo's tools.
	@command -v cjpeg >/dev/null || apt-get install -y -qq libjpeg-turbo-progs
	@printf '0;\n1;\n2;\n' > build-fuzz/scans.txt; \
	for f in ../shared/corpus/exif-samples/kodak-dc210.jpg ../shared/corpus/exif-samples/nikon-e950.jpg; do \
	  [ -f "$$f" ] || continue; n=$$(basename "$$f" .jpg); \
	  djpeg -scale 1/4 "$$f" > build-fuzz/$$n.ppm 2>/dev/null || continue; \
	  for form in "progressive:-progressive" "arithmetic:-arithmetic" "arith-progressive:-arithmetic -progressive" \
	              "scans:-scans build-fuzz/scans.txt" "progressive-restart:-progressive -restart 1"; do \
	    { printf '\004\367'; cjpeg $${form#*:} build-fuzz/$$n.ppm; } > build-fuzz/seeds/$$n-$${form%%:*}.jpg; \
	  done; \
	done; true
	build-fuzz/fuzz_tiff -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -malloc_limit_mb=4200 -timeout=10 \
	  -artifact_prefix=build-fuzz/found/ build-fuzz/corpus build-fuzz/seeds || true
	@ls build-fuzz/found

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(UBSAN_BUILD)
