#!/usr/bin/env bash
# Prints the bundled genomes, one path a line, run from the repository root:
# shared/ beside the work tree and the package's own copies, each distinct
# content once.
seen=" "
for f in ../shared/data/*.fa.gz /work/shared/data/*.fa.gz inst/extdata/*.fa.gz; do
  [ -f "$f" ] || continue
  sum=$(cksum < "$f" | cut -d' ' -f1,2)
  case "$seen" in *" $sum "*) continue ;; esac
  seen="$seen$sum "
  echo "$f"
done
