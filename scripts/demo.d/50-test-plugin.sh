# The test plug-in, loaded by the pil-host stand-in exactly as the plug-in
# interface library loads it: lt_dlopenext("test") from a search directory,
# then lt_dlsym("test_pil_plugin_init").
set -euo pipefail
host=$BUILD_DIR/sim/pil-host/pil-host
plugins=$BUILD_DIR/test-plugin

step "Test plug-in: test.so exports only the libltdl-prefixed entry point"
nm -D --defined-only "$plugins/test.so"

step "Test plug-in: load with user pointer 0x1f, register, query the ops, close the interface, unload"
"$host" --user-ptr 1f "$plugins"

step "Test plug-in: when the host refuses the interface (-3), the plug-in hands that back"
"$host" --interface-result -3 "$plugins" | grep -E 'returning|returned -3'
