# Everyday targets over CMake and Ninja. Each one installs what is missing first.
BUILD ?= build
CMAKE_FLAGS ?=
QEMU ?= qemu-system-x86_64
RUN_APPEND ?= console=ttyS0
RUN_QEMU_FLAGS ?= -machine q35 -cpu max -smp 2 -m 512M

.PHONY: all deps build run test bench clean

all: build

deps:
	@scripts/install-deps --check >/dev/null 2>&1 || scripts/install-deps

$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	ninja -C $(BUILD)

# The production image with a shell on its serial console: `reboot -f` or ctrl-a x ends it.
run: build
	scripts/shell-archive $(BUILD)/shell.cpio
	$(QEMU) $(RUN_QEMU_FLAGS) -nographic -no-reboot -kernel $(BUILD)/orvex.img \
		-initrd $(BUILD)/shell.cpio -append "$(RUN_APPEND)"

test: deps
	python3 testing/run

bench: deps
	python3 testing/run --bench

clean:
	rm -rf $(BUILD) $(BUILD)-clang
