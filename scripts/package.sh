#!/usr/bin/env bash
# Builds the Debian package of varrow into dist/: the release binary in
# /usr/bin, the configuration as the conffile /etc/vrow/config.yml, the
# systemd unit, and the schemas in /usr/share/varrow. Installing it creates
# the system user varrow and enables (does not start) the service. The
# package is checked with lintian; an error fails the build.
#
# Environment: BUILD_DIR (default build-package), or VARROW_BINARY to package
# a binary built already instead of building a release one.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh --packaging

version=$(sed -n 's/^project(varrow VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
revision=1
arch=$(dpkg --print-architecture)
build=${BUILD_DIR:-$root/build-package}
stage=$(mktemp -d /tmp/varrow-package.XXXXXX)
trap 'rm -rf "$stage"' EXIT
pkg=$stage/varrow

binary=${VARROW_BINARY:-}
if [ -z "$binary" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARROW_SANITIZE=OFF -DVARROW_TESTS=OFF -DVARROW_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target varrow
  binary=$build/varrow
fi

install -D -m 0755 -s "$binary" "$pkg/usr/bin/varrow"
install -D -m 0644 config/varrow.yml "$pkg/etc/vrow/config.yml"
install -D -m 0644 config/varrow.service "$pkg/lib/systemd/system/varrow.service"
install -D -m 0644 sql/schema.sql "$pkg/usr/share/varrow/schema.sql"
install -D -m 0644 sql/partitioned-schema.sql "$pkg/usr/share/varrow/partitioned-schema.sql"
install -D -m 0644 README.md "$pkg/usr/share/doc/varrow/README.md"
install -D -m 0644 packaging/copyright "$pkg/usr/share/doc/varrow/copyright"
# The package's own changelog, as Debian requires one.
mkdir -p "$pkg/usr/share/doc/varrow"
cat >"$stage/changelog" <<CHANGELOG
varrow ($version-$revision) bookworm; urgency=medium

  * Package of varrow $version.

 -- varrow maintainers <maintainers@users.noreply.c-seed-0ed1deca.example>  $(date -R -d "@$(git log -1 --format=%ct 2>/dev/null || date +%s)")
CHANGELOG
gzip -9n -c "$stage/changelog" >"$pkg/usr/share/doc/varrow/changelog.Debian.gz"
chmod 0644 "$pkg/usr/share/doc/varrow/changelog.Debian.gz"

# Shared library dependencies as the binary links them.
mkdir -p "$stage/debian"
printf 'Source: varrow\n\nPackage: varrow\nArchitecture: any\n' >"$stage/debian/control"
shlibs=$(cd "$stage" && dpkg-shlibdeps -O -e varrow/usr/bin/varrow 2>/dev/null | sed -n 's/^shlibs:Depends=//p')

mkdir -p "$pkg/DEBIAN"
install -m 0755 packaging/postinst packaging/prerm packaging/postrm "$pkg/DEBIAN/"
echo /etc/vrow/config.yml >"$pkg/DEBIAN/conffiles"
cat >"$pkg/DEBIAN/control" <<CONTROL
Package: varrow
Version: $version-$revision
Architecture: $arch
Maintainer: varrow maintainers <maintainers@users.noreply.c-seed-0ed1deca.example>
Installed-Size: $(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
Depends: $shlibs, adduser
Recommends: postgresql
Suggests: nats-server
Section: admin
Priority: optional
Description: log-collecting service storing into PostgreSQL
 varrow takes log messages over HTTP (POST /log) and NATS, stores each as a
 row of a PostgreSQL table, pushes every stored record to WebSocket watchers
 and answers HTTP queries over what it stored. It reports health, readiness
 and Prometheus metrics on an admin listener and runs as a hardened systemd
 service.
CONTROL
(cd "$pkg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/conffiles" "$pkg/DEBIAN/md5sums"

mkdir -p dist
deb=dist/varrow_${version}-${revision}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
echo "built $deb"
# Errors fail the build; warnings and notes are shown.
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "lintian: no errors"
