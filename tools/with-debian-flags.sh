#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command with the compiler and linker flags that Debian's packaging
# passes to a build, with every hardening feature on: CMake reads CXXFLAGS
# and LDFLAGS, but not CPPFLAGS, so those go into CXXFLAGS.
#   usage: tools/with-debian-flags.sh COMMAND...
#   tools/with-debian-flags.sh cmake --workflow --preset debian
set -eu
DEB_BUILD_MAINT_OPTIONS=hardening=+all
export DEB_BUILD_MAINT_OPTIONS
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS LDFLAGS
exec "$@"
