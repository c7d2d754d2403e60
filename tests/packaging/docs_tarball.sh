#!/usr/bin/env bash
# scripts/docs-tarball, which the release puts beside the bare binaries: the
# tarball holds, under tarnwick-VERSION/, the documents the packages install
# (the README without its source-tree blocks, every guide, the example, the
# copyright file, the launchd agent), the man page and the systemd unit as
# written; its links lead to files in it; and it comes out the same twice.
# usage: docs_tarball.sh SOURCE_DIR BUILD_DIR VERSION
source "$(dirname "$0")/lib.sh"
src=$1 build=$2 version=$3

tarball=$("$src/scripts/docs-tarball" "$build" "$scratch/out") || fail "scripts/docs-tarball failed"
[ "$(basename "$tarball")" = "tarnwick-$version-docs.tar.gz" ] || fail "unexpected tarball name $(basename "$tarball")"
mkdir "$scratch/unpacked"
tar -xzf "$tarball" -C "$scratch/unpacked"
top=$scratch/unpacked/tarnwick-$version
expected=$(with_guides "tarnwick-$version/README.md
tarnwick-$version/copyright
tarnwick-$version/local.tarnwick.plist
tarnwick-$version/tarnwick.1
tarnwick-$version/tarnwick.conf.example
tarnwick-$version/tarnwick.service" "$src" "tarnwick-$version")
actual=$(list_tree "$scratch/unpacked")
[ "$actual" = "$expected" ] || fail "the tarball's files differ from the expected ones:
$(diff <(echo "$expected") <(echo "$actual") || true)"

# check_documents wants the man page where a package puts it, compressed.
mkdir "$scratch/man1"
gzip -9n -c "$top/tarnwick.1" >"$scratch/man1/tarnwick.1.gz"
cmp -s "$src/man/tarnwick.1" "$top/tarnwick.1" || fail "tarnwick.1 is not man/tarnwick.1"
cmp -s "$src/contrib/tarnwick.service" "$top/tarnwick.service" || fail "tarnwick.service is not contrib/tarnwick.service"
check_documents "$src" "$top" "$scratch/man1"

"$src/scripts/docs-tarball" "$build" "$scratch/again" >/dev/null || fail "scripts/docs-tarball failed the second time"
cmp -s "$tarball" "$scratch/again/$(basename "$tarball")" || fail "two runs of scripts/docs-tarball gave different bytes"
echo "ok: $(basename "$tarball") holds the README, $(guide_paths "$src" . | wc -l) guides, the man page and the service files; its links resolve"
