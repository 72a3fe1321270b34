# Helpers shared by run.sh and test.sh. Sourced, not run.

# Debian packages the program needs to build and run.
# libasound2-plugins lets ALSA's default device reach PulseAudio or PipeWire; help2man writes
# the man pages from the built programs; libsndfile reads recordings, libsoxr converts their
# rates, libpng writes waterfall pictures; libpulse-dev records from a chosen sound-server
# source; libmosquitto-dev publishes frames to an MQTT broker (--mqtt); libmpg123-dev decodes
# MP3 with its complaints about damaged frames kept off standard error.
VORK3_RUN_PACKAGES=(g++ cmake make pkg-config qt6-base-dev libgl-dev portaudio19-dev
  libasound2-plugins libcli11-dev fonts-dejavu-core help2man nlohmann-json3-dev
  libsndfile1-dev libsoxr-dev libpng-dev libpulse-dev libmosquitto-dev
  libmpg123-dev)
# Added for making the Debian package: dpkg-shlibdeps (dpkg-dev) and file find its dependencies.
VORK3_PACKAGE_PACKAGES=(dpkg-dev file)
# Added for the tests: GoogleTest, a private sound server, a private MQTT broker (mosquitto)
# and its command-line clients that subscribe and publish, a virtual display and the tools
# that feed them; Google Benchmark, FFTW and KissFFT for the benchmark targets, which CI builds
# too; the checkers of the installed menu entry and bash completion, and what packaging needs;
# clang-format (14 on Debian 12) for the format check.
VORK3_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev libfftw3-dev libkissfft-dev
  pulseaudio pulseaudio-utils mosquitto mosquitto-clients xvfb xauth x11-apps imagemagick
  desktop-file-utils bash-completion
  clang-format "${VORK3_PACKAGE_PACKAGES[@]}")

# The fuzz targets: Clang with libFuzzer and the sanitizer runtimes.
VORK3_FUZZ_PACKAGES=(clang libclang-rt-14-dev)

say() { printf '==> %s\n' "$*"; }

# Installs the named Debian packages that are missing; does nothing when all are present.
install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    say "All ${#} needed packages are installed."
    return 0
  fi
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  say "Installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# configure_and_build DIR [cmake options...]
configure_and_build() {
  local dir=$1
  shift
  say "Configuring $dir $*"
  cmake -S "$VORK3_ROOT" -B "$VORK3_ROOT/$dir" "$@" >/dev/null
  say "Building $dir"
  cmake --build "$VORK3_ROOT/$dir" --parallel "$(nproc)"
}
