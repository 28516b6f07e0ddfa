#!/usr/bin/env bash
# Makes the long sources of the looping player's benchmark in DIR (default
# build/bench-sources): varied speech, the shipped recording at many speeds
# and pitches end to end (about 375 s, so that no stretch repeats), and
# a steady drone whose frames are nearly all alike (300 s).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$here/build/bench-sources}"
recording=/usr/share/SuperCollider/sounds/a11wlk01.wav
mkdir -p "$dir"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if [ ! -f "$dir/speech-varied.wav" ]; then
  parts=()
  n=0
  for speed in 0.72 0.79 0.86 0.93 1.0 1.07 1.14 1.21 1.28 1.35; do
    for cents in -500 -300 -100 100 300 500 700 900 1100; do
      part="$work/part$n.wav"
      sox "$recording" -r 44100 -b 16 "$part" speed "$speed" pitch "$cents" rate 44100
      parts+=("$part")
      n=$((n + 1))
    done
  done
  sox "${parts[@]}" -b 16 "$dir/speech-varied.wav"
fi

if [ ! -f "$dir/drone.wav" ]; then
  sox -n -r 44100 -b 16 -c 1 "$dir/drone.wav" synth 300 sawtooth 110 sawtooth 165.5 sawtooth 220.3 \
    remix - gain -n -6
fi
soxi -D "$dir/speech-varied.wav" "$dir/drone.wav"
