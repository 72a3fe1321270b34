#!/usr/bin/env bash
# End to end with a real MQTT broker: the program publishing to private Mosquitto brokers.
#
#   e2e_mqtt.sh VORK3 FSKGEN
#
# - A recording: its frames on vork3/STATION/frames are its --json lines, in order, each with
#   the station (and the Home Assistant event type); its status ends "offline", retained, and
#   the discovery config names the frames topic.
# - Three stations at once, each with its own frames.
# - The broker stopped for 4 s and restarted while a slowly fed pipe is decoded: one line for
#   the outage and one when it is back, and a persistent subscriber receives every frame.
# - kill -9: the broker publishes the last will, and the status becomes "offline".
# - A wrong password from VORK3_MQTT_PASSWORD: one line, exit code 1, every line on standard
#   output; no password at all: one line saying how to give one; the right one, from a file
#   that others may read, logs in after one warning line.
# - A broker whose access list denies the frames topic, and which drops the connection after
#   each refusal: one line naming the refusal, one outage line, a count of the refused frames,
#   exit code 1.
# - No broker at all: every line on standard output, one line for the outage and one naming
#   the frames not delivered, exit code 1. The wait is shortened to 3 s with
#   VORK3_MQTT_PATIENCE (30 s without it).
#
# Every broker listens on 127.0.0.1 on a free port; every wait is bounded; every process the
# script starts is ended on every path.
set -euo pipefail

VORK3=$(realpath "$1")
FSKGEN=$(realpath "$2")
for tool in mosquitto mosquitto_sub mosquitto_pub mosquitto_passwd timeout; do
  command -v "$tool" >/dev/null || {
    echo "$tool is missing (Debian packages: mosquitto mosquitto-clients)" >&2
    exit 1
  }
done

source "$(dirname "$0")/processes.sh"

accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# free_port: a port on 127.0.0.1 that nothing listens on.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    accepts "$port" || { echo "$port"; return; }
  done
}

# start_broker NAME [USER PASSWORD]: a broker with persistence (for the persistent
# subscriber across a restart), its port in NAME_PORT; restart_broker NAME starts it again.
# With ACL set, its lines are the broker's access list.
start_broker() {
  local name=$1 port
  port=$(free_port)
  {
    echo "listener $port 127.0.0.1"
    echo "persistence true"
    echo "persistence_location $WORK/$name-db/"
    echo "max_queued_messages 0"
    echo "log_dest file $WORK/$name.log"
    # Run as root, the broker would become the user "mosquitto", who cannot write here.
    [ "$(id -u)" != 0 ] || echo "user root"
    if [ $# -ge 3 ]; then
      mosquitto_passwd -c -b "$WORK/$name.passwd" "$2" "$3" >/dev/null
      echo "allow_anonymous false"
      echo "password_file $WORK/$name.passwd"
    else
      echo "allow_anonymous true"
    fi
    if [ -n "${ACL:-}" ]; then
      printf '%s\n' "$ACL" >"$WORK/$name.acl"
      echo "acl_file $WORK/$name.acl"
    fi
  } >"$WORK/$name.conf"
  mkdir -p "$WORK/$name-db"
  printf -v "${name}_PORT" %s "$port"
  restart_broker "$name"
}
restart_broker() {
  local name=$1 port_var="${1}_PORT"
  mosquitto -c "$WORK/$name.conf" 2>>"$WORK/$name.log" &
  printf -v "${name}_PID" %s $!
  PIDS+=($!)
  wait_until 10 "the broker $name" accepts "${!port_var}"
}
stop_broker() {
  local pid_var="${1}_PID"
  kill -TERM "${!pid_var}"
  wait_exit "${!pid_var}" 10
}

# subscribe NAME PORT TOPIC [mosquitto_sub options]: a subscriber for at most 60 s, printing
# "topic payload" lines to NAME.sub, ready when this returns. LOGIN: the user and password
# options of the broker, if it asks for them.
LOGIN=""
subscribe() {
  local name=$1 port=$2 topic=$3
  shift 3
  # shellcheck disable=SC2086 # LOGIN is words
  timeout 60 mosquitto_sub -h 127.0.0.1 -p "$port" $LOGIN -v -q 1 -t "$topic" -t "ready/$name" "$@" \
    >"$WORK/$name.sub" 2>&1 &
  PIDS+=($!)
  # Ready once it has received a message of its own.
  wait_until 10 "subscriber $name" \
    bash -c "mosquitto_pub -h 127.0.0.1 -p $port $LOGIN -q 1 -t ready/$name -m x >/dev/null 2>&1;
             grep -q '^ready/$name ' '$WORK/$name.sub'"
}

# payloads NAME TOPIC: the payloads on TOPIC, in the order they arrived.
payloads() {
  awk -v topic="$2" '$1 == topic { sub(/^[^ ]* /, ""); print }' "$WORK/$1.sub"
}

FRAME_A=01101001110100101101011000111010
FRAME_B=01101001110100101101011000110110
# A recording of 60 frames, about 6 s of audio; the lines alternate between two codes.
"$FSKGEN" -b "$FRAME_A" -b "$FRAME_B" -r 30 -f wav -o "$WORK/rec.wav"
# The same frames as raw samples, for the pipe fed slowly.
"$FSKGEN" -b "$FRAME_A" -b "$FRAME_B" -r 30 -f raw -o "$WORK/rec.raw"
"$VORK3" --json "$WORK/rec.wav" >"$WORK/expected.json"
"$VORK3" "$WORK/rec.wav" >"$WORK/expected.txt"
[ "$(wc -l <"$WORK/expected.txt")" -eq 60 ] || fail "the recording does not give 60 lines"

start_broker main

# --- a recording --------------------------------------------------------------------------------
subscribe rec "$main_PORT" 'vork3/e2e1/#'
subscribe ha "$main_PORT" 'homeassistant/#'
timeout 60 "$VORK3" --json --mqtt "mqtt://127.0.0.1:$main_PORT" --station e2e1 --ha-discovery \
  "$WORK/rec.wav" >"$WORK/rec.out" 2>"$WORK/rec.err" || fail "the recording run failed"
cmp -s "$WORK/rec.out" "$WORK/expected.json" || fail "standard output changed with --mqtt"
[ ! -s "$WORK/rec.err" ] || fail "the recording run wrote to standard error"
wait_until 10 "the last frame of e2e1" bash -c \
  "[ \$(awk '\$1 == \"vork3/e2e1/frames\"' '$WORK/rec.sub' | wc -l) -ge 60 ]"
wait_until 10 "the offline status of e2e1" bash -c \
  "grep -q '^vork3/e2e1/status offline' '$WORK/rec.sub'"
payloads rec vork3/e2e1/frames | sed 's/,"station":"e2e1","event_type":"frame"}$/}/' \
  >"$WORK/rec.frames"
cmp -s "$WORK/rec.frames" "$WORK/expected.json" ||
  fail "the frames on vork3/e2e1/frames are not the lines of --json"
[ "$(payloads rec vork3/e2e1/status | tr '\n' ' ')" = "online offline " ] ||
  fail "e2e1's status was not online, then offline"
grep -q '"frames_printed":60' <(payloads rec vork3/e2e1/stats) || fail "no stats at the end"
grep -q '"state_topic":"vork3/e2e1/frames"' <(payloads ha homeassistant/event/vork3_e2e1/config) ||
  fail "no Home Assistant config with the frames topic"

# --- three stations at once ---------------------------------------------------------------------
subscribe three "$main_PORT" 'vork3/+/frames'
pids=()
for station in north south west; do
  "$VORK3" --mqtt "mqtt://127.0.0.1:$main_PORT" --station "$station" "$WORK/rec.wav" \
    >"$WORK/$station.out" 2>"$WORK/$station.err" &
  pids+=($!)
  PIDS+=($!)
done
for pid in "${pids[@]}"; do
  wait_exit "$pid" 60
  [ "$EXIT_CODE" = 0 ] || fail "a station ended with $EXIT_CODE"
done
for station in north south west; do
  cmp -s "$WORK/$station.out" "$WORK/expected.txt" || fail "$station's standard output changed"
  wait_until 10 "the frames of $station" bash -c \
    "[ \$(awk '\$1 == \"vork3/$station/frames\"' '$WORK/three.sub' | wc -l) -ge 60 ]"
  payloads three "vork3/$station/frames" | sed 's/.*"line":"\([^"]*\)".*/\1/' \
    >"$WORK/$station.lines"
  cmp -s "$WORK/$station.lines" "$WORK/expected.txt" || fail "$station's frames differ"
done

# --- the broker stopped and restarted while a pipe is decoded ---------------------------------
# A persistent session (clean session off, QoS 1) that the broker keeps across its restart.
subscribe live "$main_PORT" 'vork3/live/frames' -c -i e2e-persistent
mkfifo "$WORK/pipe"
"$VORK3" --mqtt "mqtt://127.0.0.1:$main_PORT" --station live - <"$WORK/pipe" \
  >"$WORK/live.out" 2>"$WORK/live.err" &
live_pid=$!
PIDS+=($live_pid)
exec 4>"$WORK/pipe"
# 12 pieces of about 0.5 s of audio each, fed every 0.4 s; the broker is away from the 4th to
# the 14th, 4 s.
size=$(stat -c %s "$WORK/rec.raw")
piece=$(((size / 12 + 1) / 2 * 2))
for k in $(seq 0 11); do
  dd if="$WORK/rec.raw" bs="$piece" skip="$k" count=1 status=none >&4
  [ "$k" != 2 ] || { sleep 0.5; stop_broker main; }
  sleep 0.4
done
exec 4>&-
restart_broker main
wait_exit "$live_pid" 40
[ "$EXIT_CODE" = 0 ] || fail "the live run ended with $EXIT_CODE"
cmp -s "$WORK/live.out" "$WORK/expected.txt" || fail "the live run's standard output changed"
grep -q "^vork3: MQTT broker 127.0.0.1:$main_PORT unreachable (.*); frames are queued$" \
  "$WORK/live.err" || fail "no line for the outage"
grep -q "^vork3: MQTT broker 127.0.0.1:$main_PORT is back" "$WORK/live.err" ||
  fail "no line for the broker's return"
# Raw standard input also gets a note on how it is read, which is not the publisher's.
[ "$(grep -v '^vork3: note: ' "$WORK/live.err" | grep -c .)" = 2 ] ||
  fail "more than two lines for one outage"
wait_until 15 "every frame at the persistent subscriber" bash -c \
  "[ \$(awk '\$1 == \"vork3/live/frames\"' '$WORK/live.sub' | sort -u | wc -l) -ge 60 ]"
# QoS 1 delivers at least once: a frame in flight when the broker went may come twice, but the
# first arrivals are the lines in order.
payloads live vork3/live/frames | awk '!seen[$0]++' | sed 's/.*"line":"\([^"]*\)".*/\1/' \
  >"$WORK/live.lines"
cmp -s "$WORK/live.lines" "$WORK/expected.txt" || fail "the persistent subscriber missed frames"

# --- the last will after kill -9 ----------------------------------------------------------------
mkfifo "$WORK/pipe2"
"$VORK3" --mqtt "mqtt://127.0.0.1:$main_PORT" --station killed - <"$WORK/pipe2" \
  >"$WORK/killed.out" 2>"$WORK/killed.err" &
killed_pid=$!
PIDS+=($killed_pid)
exec 5>"$WORK/pipe2"
status_is() {
  [ "$(timeout 5 mosquitto_sub -h 127.0.0.1 -p "$main_PORT" -t vork3/killed/status -C 1)" = "$1" ]
}
wait_until 10 "the status online" status_is online
kill -KILL "$killed_pid"
{ wait "$killed_pid"; } 2>/dev/null || true
wait_until 10 "the status offline from the last will" status_is offline
exec 5>&-

# --- logins -------------------------------------------------------------------------------------
start_broker guarded ann right
STATUS=0
VORK3_MQTT_PASSWORD=not-9-right timeout 60 "$VORK3" --mqtt "mqtt://ann@127.0.0.1:$guarded_PORT" \
  "$WORK/rec.wav" >"$WORK/wrong.out" 2>"$WORK/wrong.err" || STATUS=$?
[ "$STATUS" = 1 ] || fail "a wrong password ended with $STATUS, not 1"
cmp -s "$WORK/wrong.out" "$WORK/expected.txt" || fail "a wrong password lost lines"
[ "$(grep -c . "$WORK/wrong.err")" = 1 ] || fail "a wrong password is not one line"
grep -q "refused the login" "$WORK/wrong.err" || fail "the refusal does not say so"
! grep -q not-9-right "$WORK/wrong.err" || fail "the password was printed"
STATUS=0
env -u VORK3_MQTT_PASSWORD timeout 60 "$VORK3" --mqtt "mqtt://ann@127.0.0.1:$guarded_PORT" \
  "$WORK/rec.wav" >"$WORK/none.out" 2>"$WORK/none.err" || STATUS=$?
[ "$STATUS" = 1 ] || fail "no password ended with $STATUS, not 1"
cmp -s "$WORK/none.out" "$WORK/expected.txt" || fail "no password lost lines"
[ "$(grep -c . "$WORK/none.err")" = 1 ] || fail "no password is not one line"
grep -q "refused the login: no password was given; give it in VORK3_MQTT_PASSWORD" \
  "$WORK/none.err" || fail "no password does not say how to give one: $(cat "$WORK/none.err")"
LOGIN="-u ann -P right"
subscribe guarded "$guarded_PORT" 'vork3/ok/frames'
LOGIN=""
printf 'right\n' >"$WORK/password"
chmod 644 "$WORK/password"
timeout 60 "$VORK3" --mqtt "mqtt://ann@127.0.0.1:$guarded_PORT" --station ok \
  --mqtt-password-file "$WORK/password" "$WORK/rec.wav" >"$WORK/right.out" 2>"$WORK/right.err" ||
  fail "the right password from a file failed"
[ "$(cat "$WORK/right.err")" = "vork3: the MQTT password file $WORK/password is open to other \
users (mode 0644): chmod 600 $WORK/password" ] ||
  fail "a password file others may read is not one warning: $(cat "$WORK/right.err")"
wait_until 10 "the frames of the right login" bash -c \
  "[ \$(grep -c '^vork3/ok/frames ' '$WORK/guarded.sub') -ge 60 ]"

# --- frames the broker refuses ------------------------------------------------------------------
# The login is allowed, the frames topic is not. This broker (max_queued_messages 0) also drops
# the connection after refusing: one outage, a refusal, counts, and exit code 1.
ACL=$'topic readwrite vork3/denied/status\ntopic readwrite vork3/denied/stats'
start_broker denying
ACL=""
STATUS=0
VORK3_MQTT_PATIENCE=8 timeout 60 "$VORK3" --mqtt "mqtt://127.0.0.1:$denying_PORT" \
  --station denied "$WORK/rec.wav" >"$WORK/denied.out" 2>"$WORK/denied.err" || STATUS=$?
[ "$STATUS" = 1 ] || fail "refused frames ended with $STATUS, not 1"
cmp -s "$WORK/denied.out" "$WORK/expected.txt" || fail "refused frames lost lines"
grep -qx "vork3: the MQTT broker 127.0.0.1:$denying_PORT refused the frames on \
vork3/denied/frames: not authorized" "$WORK/denied.err" ||
  fail "no line naming the refusal: $(cat "$WORK/denied.err")"
grep -qx "vork3: [1-9][0-9]* of 60 frames were refused by the MQTT broker 127.0.0.1:$denying_PORT" \
  "$WORK/denied.err" || fail "no count of the refused frames: $(cat "$WORK/denied.err")"
[ "$(grep -c 'unreachable' "$WORK/denied.err")" -le 1 ] ||
  fail "a broker that keeps dropping the connection is more than one outage line"
[ "$(grep -c . "$WORK/denied.err")" -le 5 ] ||
  fail "refused frames gave more than five lines: $(cat "$WORK/denied.err")"

# --- no broker ----------------------------------------------------------------------------------
port=$(free_port)
STATUS=0
start=$SECONDS
VORK3_MQTT_PATIENCE=3 timeout 60 "$VORK3" --mqtt "mqtt://127.0.0.1:$port" "$WORK/rec.wav" \
  >"$WORK/nobroker.out" 2>"$WORK/nobroker.err" || STATUS=$?
[ "$STATUS" = 1 ] || fail "no broker ended with $STATUS, not 1"
[ $((SECONDS - start)) -lt 45 ] || fail "no broker took 45 s or more"
cmp -s "$WORK/nobroker.out" "$WORK/expected.txt" || fail "no broker lost lines"
grep -q "^vork3: MQTT broker 127.0.0.1:$port unreachable (connection refused); frames are queued$" \
  "$WORK/nobroker.err" || fail "no line for the unreachable broker"
grep -q "^vork3: 60 of 60 frames were not delivered to the MQTT broker 127.0.0.1:$port$" \
  "$WORK/nobroker.err" || fail "no line naming the frames not delivered"
[ "$(grep -c . "$WORK/nobroker.err")" = 2 ] || fail "no broker gave more than two lines"

echo "e2e_mqtt: all passed"
