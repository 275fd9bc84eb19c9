# make run   - install what is missing, build, start Wirelark
# make test  - install what is missing, build, run every test
# make bench - install what is missing, build, run the benchmarks
# make package - install what is missing, build, make the Debian package build/wirelark_*.deb
# make test-sanitizers - the test suite built with AddressSanitizer (LeakSanitizer included) and
#                        UndefinedBehaviorSanitizer in build-sanitizers; any report fails the run
# make screenshots - render every screen, light and dark, phone and desktop size, into build/screenshots
#                    (inside a private keyring session, as the password field reads the Secret Service)
BUILD_DIR ?= build
JOBS ?= 2

.PHONY: run test test-sanitizers bench package screenshots build configure deps clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/wirelark

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

SANITIZER_DIR ?= build-sanitizers
SANITIZER_JOBS ?= 3
# UBSan reports stay recoverable, as its suppressions apply to those only; halt_on_error=1
# stops the process at the first one all the same.
SANITIZER_FLAGS = -fsanitize=address,undefined -fno-omit-frame-pointer
# A report stops the process with a failing status, so the test that ran it fails; leaks are
# checked at every exit. tests/sanitizers/*.supp name the only findings ignored, each with
# why it is no fault of Wirelark's code. The suites that open the window record whole allocation stacks (Qt has no
# frame pointers), so that lsan.supp can name Qt Quick's own caches and nothing else; the
# others keep the fast unwinder, which the timing of their servers needs.
SANITIZER_WINDOW_SUITES = ^(tst_window|tst_wirelarkapp|tst_contrast|screen_contrast_light|screen_contrast_dark|tst_repeatscreen|tst_responderscreen|tst_sessionsview)$$
SANITIZER_ASAN = halt_on_error=1:detect_leaks=1
SANITIZER_ENV = UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$(CURDIR)/tests/sanitizers/ubsan.supp \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0

test-sanitizers: deps
	@cmake -S . -B $(SANITIZER_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		"-DCMAKE_CXX_FLAGS=$(SANITIZER_FLAGS)" \
		"-DCMAKE_EXE_LINKER_FLAGS=$(SANITIZER_FLAGS)" "-DCMAKE_SHARED_LINKER_FLAGS=$(SANITIZER_FLAGS)"
	@cmake --build $(SANITIZER_DIR) -j $(SANITIZER_JOBS)
	cd $(SANITIZER_DIR) && $(SANITIZER_ENV) ASAN_OPTIONS=$(SANITIZER_ASAN) \
		ctest --output-on-failure -j $(JOBS) -E '$(SANITIZER_WINDOW_SUITES)'
	cd $(SANITIZER_DIR) && $(SANITIZER_ENV) ASAN_OPTIONS=$(SANITIZER_ASAN):fast_unwind_on_malloc=0 \
		ctest --output-on-failure -j $(JOBS) -R '$(SANITIZER_WINDOW_SUITES)'

bench: build
	@cmake --build $(BUILD_DIR) --target bench

package: build
	cd $(BUILD_DIR) && cpack -G DEB

screenshots: build
	@rm -rf $(BUILD_DIR)/screenshots
	tests/with-keyring env QT_QUICK_CONTROLS_MATERIAL_THEME=Light $(BUILD_DIR)/tests/wirelark_screenshots $(BUILD_DIR)/screenshots
	tests/with-keyring env QT_QUICK_CONTROLS_MATERIAL_THEME=Dark $(BUILD_DIR)/tests/wirelark_screenshots $(BUILD_DIR)/screenshots

clean:
	rm -rf $(BUILD_DIR)
