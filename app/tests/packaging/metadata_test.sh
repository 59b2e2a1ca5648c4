#!/usr/bin/env bash
# The desktop entry and the AppStream metainfo as the desktop's own tools read them, and the two agree on
# the program they describe.
#   metadata_test.sh PACKAGING_SOURCE_DIR
# Exit status 77 (reported by CTest as skipped) when a validator is not installed.
set -uo pipefail
dir=$1
id=com.fernwaystudio.glintrove

for tool in desktop-file-validate:desktop-file-utils appstreamcli:appstream; do
  if ! command -v "${tool%%:*}" >/dev/null; then
    echo "SKIPPED: ${tool%%:*} is not installed (Debian package ${tool#*:}; scripts/setup installs it)"
    exit 77
  fi
done

status=0
desktop-file-validate "$dir/$id.desktop" || { echo "FAIL: desktop-file-validate rejects $id.desktop"; status=1; }
appstreamcli validate --no-net --pedantic "$dir/$id.metainfo.xml" ||
  { echo "FAIL: appstreamcli rejects $id.metainfo.xml"; status=1; }

# The metainfo launches this desktop entry, which runs the program and shows the icon that is installed.
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$dir/$id.metainfo.xml" ||
  { echo "FAIL: the metainfo does not launch $id.desktop"; status=1; }
grep -qx "Icon=$id" "$dir/$id.desktop" && [ -f "$dir/$id.svg" ] ||
  { echo "FAIL: the desktop entry's icon is not $id (with $id.svg beside it)"; status=1; }
exit $status
