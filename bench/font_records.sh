#!/bin/bash
# build_font_infos against fc-scan over the same font files, one thread each,
# previews written to a tmpfs data root. Usage: font_records.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:-build-bench}
rounds=${2:-3}
bin="$build/bench/build_font_infos_bench"
work=$(mktemp -d /dev/shm/font-records-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

find /usr/share/fonts/truetype/dejavu /usr/share/fonts/truetype/inter-vf /usr/share/fonts/opentype/cantarell \
  /usr/share/fonts/opentype/noto -type f \( -name '*.ttf' -o -name '*.otf' -o -name '*.ttc' \) | sort > "$work/list"
# Warm the page cache so that both readers see the same files in memory.
xargs -a "$work/list" cat > /dev/null

# A Mac home as the working directory, so the source tag needs no console-user query.
mkdir -p "$work/mac/Users/bench/work"
peak() { grep 'Maximum resident' "$1" | awk '{print $NF}'; }

(cd "$work/mac/Users/bench/work" && ROOT_PATH="$work/root" FONTDOCK_MAC_ROOT="$work/mac" \
  /usr/bin/time -v "$OLDPWD/$bin" "$work/list" "$rounds" 2> "$work/ours.time") | tee "$work/ours.out"

start=$(date +%s.%N)
for r in $(seq "$rounds"); do xargs -a "$work/list" -d '\n' fc-scan --format '%{family}\n' > /dev/null; done
end=$(date +%s.%N)
/usr/bin/time -v xargs -a "$work/list" -d '\n' fc-scan --format '%{family}\n' > /dev/null 2> "$work/fc.time"

files=$(wc -l < "$work/list")
fc_secs=$(echo "$end - $start" | bc -l)
ours_secs=$(awk '{for(i=1;i<=NF;i++) if($i=="seconds") print $(i+1)}' "$work/ours.out")
echo "fc-scan: files $files rounds $rounds seconds $fc_secs files/s $(echo "$files * $rounds / $fc_secs" | bc -l | cut -c1-8)"
echo "peak memory KiB: build_font_infos $(peak "$work/ours.time"), fc-scan $(peak "$work/fc.time")"
echo "time ratio build_font_infos / fc-scan: $(echo "$ours_secs / $fc_secs" | bc -l | cut -c1-6)"
echo "preview files written: $(ls "$work/root/pathSvg" | wc -l)"
