# Sourced by the benchmark scripts.
# The default corpus: the four packaged font sets.
FONT_SETS=(/usr/share/fonts/truetype/dejavu /usr/share/fonts/truetype/inter-vf
           /usr/share/fonts/opentype/cantarell /usr/share/fonts/opentype/noto)
# The load average printed beside every round.
load() { cut -d' ' -f1-3 /proc/loadavg; }
