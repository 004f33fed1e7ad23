#!/usr/bin/env bash
# Byte-for-byte comparison of two builds of the filter: the TSPL and every BMP page dump of
# each job, over every halftone type, both printer models, ZIP and raw, and a few options.
#   bench/compare_outputs.sh OLD_FILTER NEW_FILTER RASTERGEN
# The dumps go to a folder of this run bound over /var/spool/cups/tmp in a private mount
# namespace, never into the machine's folder. Ends non-zero at the first difference.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
old=$(realpath "${1:?usage: compare_outputs.sh OLD_FILTER NEW_FILTER RASTERGEN}")
new=$(realpath "${2:?usage: compare_outputs.sh OLD_FILTER NEW_FILTER RASTERGEN}")
gen=$(realpath "${3:?usage: compare_outputs.sh OLD_FILTER NEW_FILTER RASTERGEN}")

if [[ -z ${VEL_COMPARE_INSIDE:-} ]]; then
  [[ -d /var/spool/cups/tmp ]] || { echo "compare_outputs.sh: no /var/spool/cups/tmp to cover" >&2; exit 2; }
  if [[ $(id -u) -eq 0 ]]; then ns=(unshare -m --propagation private); else ns=(unshare -rm --propagation private); fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/vel-compare-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir "$work/spool"
  VEL_COMPARE_INSIDE=$work "${ns[@]}" /bin/sh -c 'mount --bind "$0/spool" /var/spool/cups/tmp && exec "$@"' \
    "$work" bash "$0" "$@"
  exit $?
fi

work=$VEL_COMPARE_INSIDE
spool=/var/spool/cups/tmp
# Runs one filter on one job; leaves its output and its dumps, named by kind and counter.
run_one() {
  local filter=$1 ppd=$2 options=$3 raster=$4 into=$5 status=0 f base
  mkdir -p "$into"
  rm -f "$spool"/*
  PPD=$ppd "$filter" 1 user title 1 "$options" "$raster" >"$into/out.tspl" 2>/dev/null || status=$?
  echo "$status" >"$into/status"
  for f in "$spool"/*.bmp; do
    [[ -e $f ]] || continue
    base=$(basename "$f")
    # origin_<date and time>_<n>.bmp -> origin_<n>.bmp: the time differs between runs.
    mv "$f" "$into/$(sed -E 's/^([a-z]+)_.*_([0-9]+)\.bmp$/\1_\2.bmp/' <<<"$base")"
  done
}

halftones=(None FloydSteinberg Ordered Burkes Stucki JarvisJudiceNinke Sierra StevensonArce Tattoo Tattoo_X8)
jobs=0
# Resolution, page size in dots and model; the odd size gives rows with pad bytes and bits.
for config in 203:812x1218:LV-730QF 300:1200x1800:LV-850MK 203:803x1001:LV-730QF; do
  IFS=: read -r dpi size model <<<"$config"
  raster="$work/job.ras"
  # Two pages of different kinds in one job, so that the dump counter and CLS run on.
  "$gen" --kind label --dpi "$dpi" --size "$size" --pages 1 "$work/label.ras"
  "$gen" --kind photo --dpi "$dpi" --size "$size" --pages 1 "$work/photo.ras"
  cat "$work/label.ras" >"$raster"
  tail -c +5 "$work/photo.ras" >>"$raster"  # the second file without its sync word
  ppd="$root/driver/$model.ppd"
  option_sets=()
  for h in "${halftones[@]}"; do
    option_sets+=("HalftoneType=$h ZIP=True" "HalftoneType=$h ZIP=False")
  done
  option_sets+=("MirrorImage=True NegativeImage=True Brightness=20"
                "HalftoneType=Tattoo NegativeImage=True PageOffsetX=Custom.1.5 PageOffsetY=Custom.-2"
                "HalftoneType=Stucki Origin=Rotation180 PageOffsetX=Custom.-3 ZIP=False")
  for options in "${option_sets[@]}"; do
    jobs=$((jobs + 1))
    run_one "$old" "$ppd" "$options" "$raster" "$work/old"
    run_one "$new" "$ppd" "$options" "$raster" "$work/new"
    if ! diff -r -q "$work/old" "$work/new" >/dev/null; then
      echo "DIFFERENT at $config, options '$options':" >&2
      diff -r -q "$work/old" "$work/new" >&2 || true
      exit 1
    fi
    printf '%s %-78s same: %s bytes of TSPL, %s dumps\n' "$config" "$options" \
      "$(stat -c %s "$work/new/out.tspl")" "$(find "$work/new" -name '*.bmp' | wc -l)"
    rm -rf "$work/old" "$work/new"
  done
done
echo "all $jobs jobs give the same bytes"
