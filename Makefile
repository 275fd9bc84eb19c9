# make run   - install what is missing, build, start Wirelark
# make test  - install what is missing, build, run every test
# make bench - install what is missing, build, run the benchmarks
# make package - install what is missing, build, make the Debian package build/wirelark_*.deb
# make screenshots - render every screen, light and dark, phone and desktop size, into build/screenshots
#                    (inside a private keyring session, as the password field reads the Secret Service)
BUILD_DIR ?= build
JOBS ?= 2

.PHONY: run test bench package screenshots build configure deps clean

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
