# The one entry point. Every target installs what is missing first: make run only what running
# needs, the others everything.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 10
CMAKE_GEN := -G Ninja

# Emscripten's tools run on node and take their JavaScript parser from Debian's node packages.
WEB_ENV := NODE_PATH=/usr/share/nodejs

.PHONY: deps run-deps web web-app build test format-check fuzz-build fuzz-smoke fuzz bench run \
	demo package clean

deps:
	@scripts/install-deps

run-deps:
	@scripts/install-deps run

# The app for the browser (WebAssembly) in build-web/site/; kelvaro-server bakes it in.
WEB_CONFIGURE = $(WEB_ENV) emcmake cmake -S . -B build-web $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKELVARO_WEB=ON > /dev/null
web: deps
	$(WEB_CONFIGURE)
	$(WEB_ENV) cmake --build build-web -j $(JOBS)

# The page alone, for make run.
web-app: run-deps
	$(WEB_CONFIGURE)
	$(WEB_ENV) cmake --build build-web -j $(JOBS) --target kelvaro-web

build: deps web
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKELVARO_TESTS=ON
	cmake --build build -j $(JOBS)

# The layout check, the web app, the sanitizer build and every test (the browser's among them),
# then each fuzz target for a few seconds.
test: deps format-check web
	cmake -S . -B build-test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKELVARO_SANITIZE=ON
	cmake --build build-test -j $(JOBS)
	ctest --test-dir build-test --output-on-failure -j $(JOBS) --timeout 600
	@$(MAKE) --no-print-directory fuzz-smoke

# Every C++ source of ours laid out as .clang-format says; nothing is rewritten.
format-check: deps
	@scripts/check-format

fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARO_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)

fuzz-smoke: fuzz-build
	@scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

# Longer fuzz runs: make fuzz FUZZ_SECONDS=600
fuzz: FUZZ_SECONDS = 300
fuzz: fuzz-build
	@scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

bench: build
	@scripts/run-bench build

# The app against a local server: the one make run started before, else the kelvaro-server on
# 127.0.0.1:8080, else one started on 8080 or, when something else holds that port, on a free
# one. Only the app, the server and the page are built, without the tests.
run: web-app
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKELVARO_TESTS=OFF > /dev/null
	cmake --build build -j $(JOBS) --target kelvaro kelvaro-server
	@scripts/run-app $(ARGS)

# Two scripted painters on one canvas through a local server, headless: screenshots and the
# server's picture of the canvas in build/demo/.
demo: build
	@scripts/run-demo build

# Debian packages of the server (with the browser app and the systemd unit) and of the app,
# from the Release build, in build/packages/.
package: build
	cd build && cpack

clean:
	rm -rf build build-test build-fuzz build-web
