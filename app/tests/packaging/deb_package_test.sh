#!/usr/bin/env bash
# The Debian package as a user gets it: built with cpack from a packaging build of its own, unpacked into
# a scratch root, its layout, metadata and dependencies checked, and the installed program run on a
# generated RAW + JPEG pair.
#
#   deb_package_test.sh SOURCE_DIR PACKAGING_BUILD_DIR FIXTUREGEN [COMPILER_LAUNCHER]
#
# The packaging build is kept between runs, so a second run rebuilds only what changed.
set -uo pipefail

source_dir=$1
build_dir=$2
fixturegen=$3
launcher=${4:-}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*"
  exit 1
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/glintrove-deb-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# --- build the package ------------------------------------------------------------------------------------
# The package is built as the README says: Release at the main build's -O2, without debug information
# and without development fallbacks.
configure=(-S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
           "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" -DGLINTROVE_DEV_FALLBACKS=OFF -DGLINTROVE_BUILD_BENCH=OFF)
if [ -n "$launcher" ]; then configure+=(-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" -DCMAKE_C_COMPILER_LAUNCHER="$launcher"); fi
cmake "${configure[@]}" >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; die "configuring the packaging build"; }
cmake --build "$build_dir" -j "$(nproc)" --target glintrove glintrove_pipeline_archive >"$scratch/build.log" 2>&1 ||
  { tail -50 "$scratch/build.log"; die "building the packaging build"; }
rm -f "$build_dir"/glintrove_*.deb
(cd "$build_dir" && cpack -G DEB) >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log"; die "cpack -G DEB"; }

debs=("$build_dir"/glintrove_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || die "cpack wrote no glintrove_*.deb (${debs[*]})"
deb=${debs[0]}
echo "package: $deb ($(stat -c %s "$deb") bytes)"

# --- layout -----------------------------------------------------------------------------------------------
root=$scratch/root
dpkg -x "$deb" "$root" || die "dpkg -x"
program=$root/usr/lib/glintrove/glintrove
archive=$root/usr/lib/glintrove/resources/binaries/glintrove-hdr-pipeline.zip
desktop=$root/usr/share/applications/com.fernwaystudio.glintrove.desktop
icon=$root/usr/share/icons/hicolor/scalable/apps/com.fernwaystudio.glintrove.svg
metainfo=$root/usr/share/metainfo/com.fernwaystudio.glintrove.metainfo.xml
manual=$root/usr/share/man/man1/glintrove.1.gz
completion=$root/usr/share/bash-completion/completions/glintrove

# --- control fields ---------------------------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
program_version=$("$root/usr/bin/glintrove" --version | awk '{print $NF}')
[ "$(field Package)" = glintrove ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$program_version" ] || fail "Version is '$(field Version)', the program says '$program_version'"
[ "$(field Section)" = graphics ] || fail "Section is '$(field Section)'"
[ "$(field Maintainer)" = "Fernway Studio <support@fernwaystudio.com>" ] || fail "Maintainer is '$(field Maintainer)'"
[ "$(field Description | head -1)" = "Glintrove desktop app shell" ] || fail "Description starts '$(field Description | head -1)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"

depends=$(field Depends)
echo "Depends: $depends"
# Package names in Depends, one per line (alternatives split, version constraints dropped).
depends_names=$(echo "$depends" | tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/^ +//; s/ +$//' | sed '/^$/d')
for needed in libwebkit2gtk-4.1-0 libraw20 libimage-exiftool-perl; do
  grep -qx "$needed" <<<"$depends_names" || fail "Depends does not name $needed"
done

[ -x "$program" ] && file -b "$program" | grep -q '^ELF' || fail "no program at usr/lib/glintrove/glintrove"
[ -L "$root/usr/bin/glintrove" ] && [ "$(readlink "$root/usr/bin/glintrove")" = ../lib/glintrove/glintrove ] ||
  fail "usr/bin/glintrove is not a link to ../lib/glintrove/glintrove"
[ -f "$archive" ] || fail "no pipeline archive at usr/lib/glintrove/resources/binaries/"
[ -f "$desktop" ] && desktop-file-validate "$desktop" || fail "desktop entry missing or invalid"
[ -f "$icon" ] && file -b "$icon" | grep -q 'SVG' || fail "icon missing or not SVG"
# validate-tree also finds the desktop entry the metainfo launches, in the same tree.
[ -f "$metainfo" ] && appstreamcli validate-tree --no-net "$root" >"$scratch/appstream.log" 2>&1 ||
  { cat "$scratch/appstream.log"; fail "metainfo missing, invalid or launching a desktop entry the package lacks"; }
release=$(grep -o '<release version="[^"]*"' "$metainfo" | head -1 | sed 's/.*="//; s/"$//')
[ "$release" = "$program_version" ] || fail "the metainfo's newest release is '$release', the program is $program_version"
# The manual page renders without warnings; the bash completion loads and completes batch options.
[ -f "$manual" ] && [ -z "$(zcat "$manual" | groff -man -Tutf8 -ww -z 2>&1)" ] || fail "manual page missing or warned about"
[ -f "$completion" ] &&
  [ "$(bash -c 'source "$1"; COMP_WORDS=(glintrove batch shoot --fla); COMP_CWORD=3; _glintrove; echo "${COMPREPLY[*]}"' _ "$completion")" = --flavor ] ||
  fail "bash completion missing or not completing --fla to --flavor"
# Nothing else is shipped: a stray install rule would show up here.
unexpected=$(cd "$root" && find . \( -type f -o -type l \) | sed 's|^\./||' | grep -vxF -e usr/bin/glintrove \
  -e usr/lib/glintrove/glintrove -e usr/lib/glintrove/resources/binaries/glintrove-hdr-pipeline.zip \
  -e usr/share/applications/com.fernwaystudio.glintrove.desktop \
  -e usr/share/icons/hicolor/scalable/apps/com.fernwaystudio.glintrove.svg \
  -e usr/share/metainfo/com.fernwaystudio.glintrove.metainfo.xml -e usr/share/man/man1/glintrove.1.gz \
  -e usr/share/bash-completion/completions/glintrove)
[ -z "$unexpected" ] || fail "unexpected files in the package: $unexpected"

# --- the shipped programs: no build-machine folders, every library's package in Depends ----------------------
unpacked=$scratch/pipeline
mkdir -p "$unpacked" && (cd "$unpacked" && unzip -q "$archive") || fail "the pipeline archive does not unpack"
shipped=("$program" "$unpacked"/glintrove-hdr-pipeline/glintrove-hdr-pipeline
         "$unpacked"/glintrove-hdr-pipeline/binaries/ultrahdr_app)
real_source=$(cd "$source_dir" && pwd -P)
real_build=$(cd "$build_dir" && pwd -P)
for elf in "${shipped[@]}"; do
  name=${elf#"$scratch"/}
  [ -x "$elf" ] || { fail "$name is missing or not executable"; continue; }
  for folder in "$source_dir" "$real_source" "$build_dir" "$real_build"; do
    if strings -n 8 "$elf" | grep -qF "$folder"; then fail "$name contains the build machine's folder $folder"; fi
  done
  for soname in $(objdump -p "$elf" | awk '$1 == "NEEDED" {print $2}'); do
    library=$(ldd "$elf" | awk -v s="$soname" '$1 == s {print $3}')
    [ -n "$library" ] && [ -e "$library" ] || { fail "$name: $soname is not found on this system"; continue; }
    owner=""
    for candidate in "$library" "$(readlink -f "$library")" "${library#/usr}" "/usr$library"; do
      owner=$(dpkg -S "$candidate" 2>/dev/null | head -1 | cut -d: -f1) && [ -n "$owner" ] && break
    done
    [ -n "$owner" ] || { fail "$name: no installed package holds $library"; continue; }
    grep -qx "$owner" <<<"$depends_names" || fail "$name loads $soname from $owner, which Depends does not name"
  done
done

# --- the installed program on a generated pair --------------------------------------------------------------
shoot=$scratch/shoot
"$fixturegen" pair --out "$shoot" --stem IMG_0001 >"$scratch/fixturegen.log" 2>&1 ||
  { cat "$scratch/fixturegen.log"; die "fixturegen pair"; }
env XDG_DATA_HOME="$scratch/data" "$root/usr/bin/glintrove" batch "$shoot" >"$scratch/batch.log" 2>&1
status=$?
cat "$scratch/batch.log"
[ $status -eq 0 ] || fail "glintrove batch ended with status $status"
output=$shoot/"UltraHDR Output"/IMG_0001_ultraHDR.jpg
if [ -f "$output" ]; then
  [ "$(head -c 2 "$output" | od -An -tx1 | tr -d ' ')" = ffd8 ] || fail "the output does not start a JPEG"
  grep -aq 'hdrgm:Version' "$output" || fail "the output carries no gain-map metadata"
else
  fail "no output at $output"
fi
# The pipeline came out of the installed archive (a packaged build has no other place to find it).
compgen -G "$scratch/data/com.fernwaystudio.glintrove/sidecars/*/glintrove-hdr-pipeline/glintrove-hdr-pipeline" >/dev/null ||
  fail "the installed archive was not unpacked into the data directory"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package checks passed"
