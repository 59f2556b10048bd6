# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# One job of tools/release.sh, which sources this file and calls
#   job PRESET static|dynamic
# It configures the preset afresh in the scratch directory, builds the
# program, runs the hardening check for its target, installs what each
# package holds into a staging tree and packs it: a dynamic build as a
# .deb (the native one as an .rpm too, Windows' as a .zip), a static one as
# a portable tarball.  A failure leaves LOG.failed beside the job's log,
# saying what failed, and ends the job.
#
# From tools/release.sh: RECORD_DEMO_ROOT, RECORD_DEMO_VERSION,
# RECORD_DEMO_WORK, RECORD_DEMO_STAGING and SOURCE_DATE_EPOCH.

failed() {
	echo "$name: $*" >"$log.failed"
	exit 1
}

# step WHAT COMMAND...: runs COMMAND with its output in the job's log.
step() {
	what=$1
	shift
	"$@" >>"$log" 2>&1 || failed "$what failed"
}

# The build's compiler or strip.
toolchain() {
	sed -n "s/^$1 //p" "$tree/packaging/toolchain"
}

# Every directory 0755, every file 0644 or, if executable, 0755, and every
# time stamp the commit's: what a tree holds, not how it was made.
normalise() {
	find "$1" -type d -exec chmod 0755 {} +
	find "$1" -type f -perm -u+x -exec chmod 0755 {} +
	find "$1" -type f ! -perm -u+x -exec chmod 0644 {} +
	find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# install_components DESTDIR PREFIX COMPONENT...: installs, stripped.
install_components() {
	destdir=$1
	prefix=$2
	shift 2
	for component in "$@"; do
		step "installing $component" env DESTDIR="$destdir" cmake \
			--install "$tree" --prefix "$prefix" --component "$component" \
			--strip
	done
}

# The compiler's name for itself goes too, as dh_strip leaves it out.
drop_comment() {
	step "stripping .comment" "$(toolchain strip)" \
		--remove-section=.comment --remove-section=.note "$1"
}

# What the .deb depends on: the package that holds the C library, at least
# at the version that the executable needs.  dpkg-shlibdeps finds the
# package in the C library's shlibs or symbols file; for a foreign CPU it
# reads the cross package's shlibs, which names the target's own package
# (libc6.1:alpha) at the cross package's version, so the version is the
# newest GLIBC_ symbol version the executable asks for.
# Run in a subshell: it changes directory.
debian_depends() {
	executable=$1
	cd "$tree/packaging" || exit 1
	if [ "$preset" = test ]; then
		found=$(dpkg-shlibdeps -O "$executable" 2>>"$log") ||
			failed "dpkg-shlibdeps cannot read $executable"
		echo "${found#shlibs:Depends=}"
		return
	fi
	# Where the C library and its loader lie: as the toolchain's libc.so
	# linker script names them.
	directories=""
	script=$("$(toolchain compiler)" -print-file-name=libc.so)
	libraries=$(sed -n 's/.*GROUP//p' "$script" | grep -o '[^ ()]*\.so\.[0-9.]*')
	while read -r library; do
		directories="$directories -l$(dirname "$library")"
	done <<EOF
$libraries
EOF
	# shellcheck disable=SC2086 # one word per directory
	found=$(DEB_HOST_ARCH=$arch dpkg-shlibdeps $directories -O \
		"$executable" 2>>"$log") ||
		failed "dpkg-shlibdeps cannot read $executable"
	package=${found#shlibs:Depends=}
	package=${package%% *}
	package=${package%%:*}
	newest=$(readelf -VW "$executable" | sed -n 's/.*Name: GLIBC_\([0-9.]*\).*/\1/p' |
		sort -t . -k 1,1n -k 2,2n -k 3,3n | tail -n 1)
	if [ -z "$package" ] || [ -z "$newest" ]; then
		failed "cannot tell the C library package that $executable needs"
	fi
	echo "$package (>= $newest)"
}

pack_deb() {
	pkg=$RECORD_DEMO_WORK/packages/$name
	deb=record-demo_${version}_$arch.deb
	install_components "$pkg" / deb
	drop_comment "$pkg/usr/bin/record-demo"
	depends=$(debian_depends "$pkg/usr/bin/record-demo")
	normalise "$pkg"
	# dpkg-gencontrol writes the fields in dpkg's order and works out
	# Installed-Size by dpkg's own rule, over what the package installs:
	# DEBIAN/ does not exist yet.
	control=$RECORD_DEMO_WORK/control-$name
	dpkg-gencontrol -c"$tree/packaging/debian/control" \
		-l"$tree/packaging/debian/changelog" \
		-f"$RECORD_DEMO_WORK/files-$name" -P"$pkg" -O"$control" \
		-DArchitecture="$arch" -V"shlibs:Depends=$depends" >>"$log" 2>&1 ||
		failed "dpkg-gencontrol failed"
	mkdir "$pkg/DEBIAN"
	mv "$control" "$pkg/DEBIAN/control"
	(cd "$pkg" && find usr -type f | LC_ALL=C sort | xargs md5sum) \
		>"$pkg/DEBIAN/md5sums" || failed "md5sum failed"
	normalise "$pkg"
	step "dpkg-deb" dpkg-deb --root-owner-group -Zxz --threads-max=1 \
		--build "$pkg" "$RECORD_DEMO_WORK/$deb"
	step "lintian (any tag fails, informational ones too)" lintian -I \
		--fail-on error,warning,info "$RECORD_DEMO_WORK/$deb"
	mv "$RECORD_DEMO_WORK/$deb" "$RECORD_DEMO_STAGING/"
}

pack_rpm() {
	buildroot=$RECORD_DEMO_WORK/packages/$name-rpm
	install_components "$buildroot" / rpm
	drop_comment "$buildroot/usr/bin/record-demo"
	normalise "$buildroot"
	rpms=$RECORD_DEMO_WORK/rpms
	# Everything rpmbuild makes stays in the scratch directory, whatever
	# HOME is.
	step "rpmbuild" rpmbuild -bb --target x86_64 \
		--define "_topdir $RECORD_DEMO_WORK/rpmbuild" \
		--define "_rpmdir $rpms" --define "_build_name_fmt %{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}.rpm" \
		--buildroot "$buildroot" "$tree/packaging/rpm/record-demo.rpmbuild"
	rpm=$rpms/record-demo-$version-1.x86_64.rpm
	[ -f "$rpm" ] || failed "rpmbuild made no $(basename "$rpm")"
	step "rpmlint (errors fail)" rpmlint \
		-c "$RECORD_DEMO_ROOT/tools/rpmlint.toml" "$rpm"
	mv "$rpm" "$RECORD_DEMO_STAGING/"
}

# The portable tarball and the .zip unpack into one directory named like
# the archive.
pack_portable() {
	top=record-demo-$version-linux-$arch
	parent=$RECORD_DEMO_WORK/packages/$name
	install_components "" "$parent/$top" portable
	drop_comment "$parent/$top/bin/record-demo"
	normalise "$parent"
	(cd "$parent" && tar --sort=name --format=gnu --owner=root:0 \
		--group=root:0 --mtime="@$SOURCE_DATE_EPOCH" -cf - "$top") |
		gzip -9n >"$RECORD_DEMO_STAGING/$top.tar.gz" ||
		failed "packing $top.tar.gz failed"
}

pack_zip() {
	top=record-demo-$version-windows-x64
	parent=$RECORD_DEMO_WORK/packages/$name
	install_components "" "$parent/$top" zip
	normalise "$parent"
	# A zip records local times: the release's own TZ makes them UTC.
	(cd "$parent" && find "$top" | LC_ALL=C sort |
		zip -q -X -@ "$RECORD_DEMO_WORK/$top.zip") ||
		failed "packing $top.zip failed"
	mv "$RECORD_DEMO_WORK/$top.zip" "$RECORD_DEMO_STAGING/"
}

job() {
	preset=$1
	variant=$2
	name=$preset-$variant
	version=$RECORD_DEMO_VERSION
	tree=$RECORD_DEMO_WORK/trees/$name
	log=$RECORD_DEMO_WORK/logs/$name.log
	echo "release: building $name" >&2
	static=""
	[ "$variant" = static ] && static=-DRECORD_DEMO_STATIC=ON
	# shellcheck disable=SC2086 # no option is no word
	step "configuring" cmake --preset "$preset" -B "$tree" $static
	docs=record-demo-docs
	# shellcheck disable=SC2086 # the targets are words
	step "building" cmake --build "$tree" --target record-demo $docs
	step "the hardening check for $preset" ctest --test-dir "$tree" \
		-R '^(elf|pe)_hardening$' --no-tests=error --output-on-failure

	case $preset in
	windows-*)
		pack_zip
		return
		;;
	esac
	triplet=$("$(toolchain compiler)" -dumpmachine)
	arch=$(dpkg-architecture -t "$triplet" -qDEB_HOST_ARCH 2>/dev/null) ||
		failed "dpkg-architecture does not know $triplet"
	case $preset:$arch in
	test:amd64 | "linux-$arch:$arch") ;;
	test:*) failed "the native build is for $arch: a release is made on amd64, whose native build gives the amd64 .deb and the x86_64 .rpm" ;;
	*) failed "the preset $preset builds for $arch; a target's preset is named linux-ARCH" ;;
	esac
	if [ "$variant" = static ]; then
		pack_portable
	else
		pack_deb
		[ "$preset" != test ] || pack_rpm
	fi
}
