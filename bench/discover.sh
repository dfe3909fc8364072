#!/usr/bin/env bash
# mDNS discovery: two mdns_probe instances in two network namespaces joined by a veth pair
# (192.0.2.1 and 192.0.2.2) are started together; the figure is the median, over the runs,
# of the time until both have reported the other (the later of the two). The comparison,
# from the same runs, is the median start-up alone (until discovery runs); the first query
# is due 0.70 to 0.77 s after start. Needs root for `ip netns`. Last line:
#   discover: median <ms> ms from start until each reports the other over <n> runs (start-up alone: <ms> ms)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench discover}"
probe="$build/tools/mdns_probe/mdns_probe"
runs="${1:-7}"
tag="tb$$"
a="${tag}a" b="${tag}b"
tmp=$(mktemp -d)
cleanup() {
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
ip netns add "$a"
ip netns add "$b"
ip link add "${tag}va" netns "$a" type veth peer name "${tag}vb" netns "$b"
for side in a:192.0.2.1 b:192.0.2.2; do
  n="${tag}${side%%:*}" dev="${tag}v${side%%:*}"
  ip -n "$n" link set lo up
  ip -n "$n" addr add "${side#*:}/24" dev "$dev"
  ip -n "$n" link set "$dev" up
  ip -n "$n" route add default dev "$dev"
done

found=() ready=()
for r in $(seq "$runs"); do
  ip netns exec "$a" "$probe" >"$tmp/a$r" 2>/dev/null &
  pa=$!
  ip netns exec "$b" "$probe" >"$tmp/b$r" 2>/dev/null &
  pb=$!
  for _ in $(seq 400); do  # 20 s at most
    grep -q '^discovered' "$tmp/a$r" && grep -q '^discovered' "$tmp/b$r" && break
    sleep 0.05
  done
  kill "$pa" "$pb" 2>/dev/null || true
  wait "$pa" "$pb" 2>/dev/null || true
  ta=$(awk '/^discovered/ {print $NF; exit}' "$tmp/a$r")
  tb=$(awk '/^discovered/ {print $NF; exit}' "$tmp/b$r")
  if [ -z "$ta" ] || [ -z "$tb" ]; then
    echo "run $r: the probes did not find each other" >&2
    exit 1
  fi
  found+=($((ta > tb ? ta : tb)))
  ready+=($(awk '/^ready/ {print $2; exit}' "$tmp/a$r"))
  echo "run $r: $ta ms / $tb ms" >&2
done
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
echo "discover: median $(median "${found[@]}") ms from start until each reports the other over $runs runs" \
  "(start-up alone: $(median "${ready[@]}") ms)"
