#!/usr/bin/env bash
# The console tool's mosaic of JPEG and PNG photos from 640 x 480 to 6000 x 8000, against a full
# decode by the same library and the ImageMagick pipeline, with its peak memory.
#
#   bench/photo-ratio.sh [PERF_DIR] [PICTURES_DIR] [--benchmark_OPTION=VALUE ...]
# PERF_DIR holds make_pics.sh and im_mosaic.sh (default: ../shared/perf beside the sources).
# Arguments that begin with -- go to the benchmark program, wherever they stand; for example
# --benchmark_repetitions=5 --benchmark_report_aggregates_only=true for the median and spread.
set -euo pipefail
cd "$(dirname "$0")/.."
positional=() options=()
for argument in "$@"; do
  case $argument in --*) options+=("$argument") ;; *) positional+=("$argument") ;; esac
done
perf=$(realpath "${positional[0]:-../shared/perf}")
pictures=${positional[1]:-${TMPDIR:-/tmp}/velmira-photo-pictures}
[ -f "$pictures/p6000x8000.jpg" ] || IM_BIN=/usr/bin sh "$perf/make_pics.sh" "$pictures"
cmake --preset bench >/dev/null
cmake --build --preset bench --target velmira_photo_bench >/dev/null
IM_BIN=/usr/bin exec build/bench/bench/velmira_photo_bench --pictures="$pictures" --im-mosaic="$perf/im_mosaic.sh" \
  --benchmark_min_time=0.5 "${options[@]}"
