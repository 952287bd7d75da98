# The updater's round trip: an application at 1.0 starts the updater with its
# own pid and itself as the callback and exits; the updater waits for it,
# applies the signed update and starts it again, now at 1.1. Then a tampered
# update is refused and the installation is left as it was.
set -euo pipefail
upk="$BUILD_DIR/tools/upk/upk"
cd "$DEMO_TMP"
mkdir -p updater-demo && cd updater-demo

release() { # release VERSION DIR
  mkdir -p "$2/bin" "$2/share"
  cat >"$2/bin/app" <<APP
#!/bin/sh
# A small application: prints its version; with "update" it hands over to
# the updater and exits.
here=\$(cd "\$(dirname "\$0")/.." && pwd)
echo "app \$(cat "\$here/share/version")"
if [ "\${1:-}" = update ]; then
  "\$here/bin/updater" "\$here/../update" "\$here" \$\$ "\$here" "\$here/bin/app" &
  exit 0
fi
APP
  chmod 755 "$2/bin/app"
  echo "$1" >"$2/share/version"
}

step "Release 1.0 and 1.1 of an application, and a signing key"
release 1.0 v1.0
release 1.1 v1.1
"$upk" keygen release.sec release.pub >/dev/null
mkdir -p update
"$upk" make-update --from v1.0 --to v1.1 --out update/update.upk --key release.sec

step "The installation: the application with the updater and its trusted keys in bin/"
cp -a v1.0 app
cp "$BUILD_DIR/updater/updater" "$BUILD_DIR/updater/updater.ini" "$BUILD_DIR/updater/updater.png" app/bin/
cp release.pub app/bin/updater.keys
find app -type f | sort

xvfb_pid=
if command -v Xvfb >/dev/null; then
  Xvfb -displayfd 1 -screen 0 640x480x24 -nolisten tcp >xvfb.display 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -s xvfb.display ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 xvfb.display)"
  trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
  echo "(the progress window goes to Xvfb on $DISPLAY)"
else
  unset DISPLAY
fi

step "The application starts the update and exits; the updater restarts it"
app/bin/app update
for _ in $(seq 100); do
  grep -q 'succeeded\|failed' update/update.status 2>/dev/null && break
  sleep 0.1
done
sleep 0.5
echo "status: $(cat update/update.status)"
app/bin/app | grep -q 'app 1.1'
app/bin/app
sed -n '1,4p;$p' update/update.log

step "A tampered update is refused before anything changes"
cp -a app app.before
"$upk" make-update --from v1.1 --to v1.0 --out update/update.upk --key release.sec >/dev/null
printf 'X' | dd of=update/update.upk bs=1 seek=200 conv=notrunc status=none
if app/bin/updater update app; then
  echo "tampered update applied: unexpected" >&2
  exit 1
fi
echo "status: $(cat update/update.status)"
grep 'signature check failed' update/update.log
diff -r app.before app && echo "installation unchanged"
