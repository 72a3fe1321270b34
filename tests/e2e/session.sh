# Shared by the end-to-end tests and benchmarks of sound and window: on top of processes.sh, a
# private X display and a private PulseAudio server. Sourced, not run.
#
# After sourcing: WORK, PIDS, fail, wait_until and wait_exit as processes.sh gives them;
# start_display sets DISPLAY (and XVFB_PID);
# start_sound_server starts a server (SERVER_PID) with a null sink "e2e_sink" whose monitor, through the
# remap source "e2e_mic", is the default source; and a second input that is not the default:
# what is played to "e2e_radio_sink" is recorded from the source "e2e_radio" ("Radio Receiver").

for tool in pulseaudio pactl paplay Xvfb; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing (Debian packages: pulseaudio pulseaudio-utils xvfb)" >&2
    exit 1
  fi
done

source "$(dirname "${BASH_SOURCE[0]}")/processes.sh"

# No user's sound server, and none started on demand by the client library.
mkdir -m 700 "$WORK/xdg" "$WORK/state" "$WORK/home"
export HOME="$WORK/home"
export XDG_RUNTIME_DIR="$WORK/xdg"
export PULSE_STATE_PATH="$WORK/state"
export PULSE_COOKIE="$WORK/state/cookie"
export PULSE_SERVER="unix:$WORK/xdg/pulse/native"
printf 'autospawn = no\n' >"$WORK/client.conf"
export PULSE_CLIENTCONFIG="$WORK/client.conf"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM

# Xvfb picks a free display number itself and writes it to file descriptor 5.
# without_signs_of_life FILE: FILE without the lines --listen gives when it starts listening,
# when audio first arrives and when a stream connects, for checks about the other lines.
without_signs_of_life() {
  grep -v -e '^vork3: listening on ' -e '^vork3: audio arrives from ' -e '^vork3: connected to ' \
    "$1" || true
}

start_display() {
  # -noreset: the server would otherwise reset (and refuse clients for a moment) each time its
  # last client leaves.
  Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp -noreset 5>"$WORK/display" >"$WORK/xvfb.err" 2>&1 &
  XVFB_PID=$!
  PIDS+=("$XVFB_PID")
  wait_until 15 "Xvfb to choose a display" test -s "$WORK/display"
  export DISPLAY=":$(head -n 1 "$WORK/display")"
}

start_sound_server() {
  cat >"$WORK/default.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=e2e_sink norewinds=1
load-module module-remap-source source_name=e2e_mic master=e2e_sink.monitor
load-module module-null-sink sink_name=e2e_radio_sink norewinds=1
load-module module-remap-source source_name=e2e_radio master=e2e_radio_sink.monitor source_properties="device.description='Radio Receiver'"
set-default-sink e2e_sink
set-default-source e2e_mic
PA
  pulseaudio -n -F "$WORK/default.pa" --daemonize=no --exit-idle-time=-1 --disable-shm=yes \
    --use-pid-file=no --log-target=stderr >"$WORK/pulse.log" 2>&1 &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  wait_until 15 "PulseAudio to answer" pactl info
}

# wait_for_recording SECONDS: until vork3 has a recording stream on the server (the remap
# source has one of its own on the monitor, so the program's name is what counts).
wait_for_recording() {
  wait_until "$1" "vork3 to record" sh -c \
    "pactl list source-outputs | grep -q 'application.process.binary = \"vork3\"'"
}
