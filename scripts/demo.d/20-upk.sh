# The package tool: a signed update built from two small installation trees.
set -euo pipefail
upk="$BUILD_DIR/tools/upk/upk"
cd "$DEMO_TMP"

step "Two installation trees: release 1.0 and release 1.1"
mkdir -p v1.0/bin v1.0/share v1.1/bin v1.1/share/doc
head -c 200000 /dev/urandom >v1.0/bin/app
cp v1.0/bin/app v1.1/bin/app
printf 'patched' | dd of=v1.1/bin/app bs=1 seek=1000 conv=notrunc status=none
chmod 755 v1.0/bin/app v1.1/bin/app
echo "old notes" >v1.0/share/notes.txt
echo "welcome to 1.1" >v1.1/share/doc/README
echo "settings=1" >v1.0/share/config
cp v1.0/share/config v1.1/share/config
find v1.0 v1.1 -type f | sort

step "A signing key pair (the secret key file is private)"
"$upk" keygen demo.sec demo.pub
ls -l demo.sec demo.pub

step "upk make-update: a partial update from 1.0 to 1.1, signed"
"$upk" make-update --from v1.0 --to v1.1 --out update.upk \
  --channel release --version 1.1 --key demo.sec

step "upk info: layout, signature entry and product information"
"$upk" info update.upk

step "upk list: the manifest, a patch for bin/app, the added file"
"$upk" list update.upk
"$upk" extract update.upk items --decompress
cat items/updatev2.manifest

step "upk verify against the trusted public key"
"$upk" verify --keys demo.pub update.upk

step "One changed byte and the signature no longer verifies"
cp update.upk tampered.upk
printf 'X' | dd of=tampered.upk bs=1 seek=300 conv=notrunc status=none
if "$upk" verify --keys demo.pub tampered.upk; then
  echo "tampered archive verified: unexpected" >&2
  exit 1
fi

step "upk check: channel and version against an installation at 1.0"
"$upk" check update.upk --channels "release, beta" --installed 1.0
"$upk" check update.upk --channels nightly --installed 1.0 || true
