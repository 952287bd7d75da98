#!/usr/bin/env python3
"""Checks the addon's HAL device information file by evaluating it.

  check_deviceinfo.py FDI --table TRANSPORT_CPP
      the file must be well-formed, and the devices for which it appends
      ups-hal-addon to info.addons (and files as a battery) must be exactly
      the vendor/product pairs of the addon's table of known bridges
  check_deviceinfo.py FDI --device VVVV:PPPP
      prints the properties the file gives that USB device, one
      KEY=TYPE:VALUE line each (the form hald-sim --property takes); exits 1
      when the file does not start the addon for it

The evaluation follows HAL's rules for the elements the file may use: a
<match> whose key holds the given value runs the rules inside it, <merge>
sets a property, <append> adds to a string list. Any other element is an
error, so that the file stays within what this check understands.
"""

import re
import sys
import xml.etree.ElementTree as ET

ADDON = "ups-hal-addon"
CATEGORY = "battery"
MATCH_VALUES = ("string", "int")


def fail(message):
    print(f"check_deviceinfo: {message}", file=sys.stderr)
    sys.exit(1)


def load(path):
    try:
        root = ET.parse(path).getroot()
    except (ET.ParseError, OSError) as error:
        fail(f"{path}: {error}")
    if root.tag != "deviceinfo" or root.get("version") != "0.2":
        fail(f'{path}: the root is not <deviceinfo version="0.2">')
    devices = list(root)
    if not devices or any(d.tag != "device" for d in devices):
        fail(f"{path}: <deviceinfo> holds anything but <device> elements")
    return devices


def matches(rule, props):
    kinds = [k for k in MATCH_VALUES if k in rule.attrib]
    if "key" not in rule.attrib or len(kinds) != 1 or len(rule.attrib) != 2:
        fail(f"a <match> needs a key and one of {MATCH_VALUES}: {rule.attrib}")
    kind, want = kinds[0], rule.get(kinds[0])
    have = props.get(rule.get("key"))
    if have is None or have[0] != kind:
        return False
    if kind == "int":
        return have[1] == int(want, 0)
    return have[1] == want


def apply_rules(element, props):
    for rule in element:
        if rule.tag == "match":
            if matches(rule, props):
                apply_rules(rule, props)
        elif rule.tag == "merge":
            kind = rule.get("type")
            if kind not in ("string", "int"):
                fail(f"<merge> of type {kind!r}")
            text = (rule.text or "").strip()
            props[rule.get("key")] = (kind, int(text, 0) if kind == "int" else text)
        elif rule.tag == "append":
            if rule.get("type") != "strlist":
                fail(f"<append> of type {rule.get('type')!r}")
            old = props.get(rule.get("key"), ("strlist", []))
            if old[0] != "strlist":
                fail(f"<append> to {rule.get('key')}, which is no string list")
            props[rule.get("key")] = ("strlist", old[1] + [(rule.text or "").strip()])
        else:
            fail(f"unexpected element <{rule.tag}>")


def evaluate(devices, subsystem, vendor, product):
    """The properties after the rules, for a USB object with these IDs."""
    prefix = "usb_device" if subsystem == "usb_device" else "usb"
    props = {
        "info.subsystem": ("string", subsystem),
        f"{prefix}.vendor_id": ("int", vendor),
        f"{prefix}.product_id": ("int", product),
    }
    for device in devices:
        apply_rules(device, props)
    return props


def starts_addon(props):
    addons = props.get("info.addons", ("strlist", []))[1]
    if ADDON not in addons:
        return False
    if addons.count(ADDON) != 1:
        fail(f"{ADDON} appended {addons.count(ADDON)} times")
    if props.get("info.category") != ("string", CATEGORY):
        fail(f"info.category is {props.get('info.category')}, not the string {CATEGORY!r}")
    return True


def known_devices(transport_cpp):
    text = open(transport_cpp, encoding="utf-8").read()
    table = re.search(r"known_devices\[\]\s*=\s*\{(.*?)\n\};", text, re.S)
    if not table:
        fail(f"{transport_cpp}: no known_devices table")
    rows = re.findall(r"\{\s*(0x[0-9a-fA-F]+),\s*(0x[0-9a-fA-F]+),\s*exchange_\w+\s*\}",
                      table.group(1))
    if not rows:
        fail(f"{transport_cpp}: no rows in known_devices")
    return {(int(v, 16), int(p, 16)) for v, p in rows}


def mentioned_ids(devices):
    ids = set()
    for device in devices:
        for rule in device.iter("match"):
            if "int" in rule.attrib:
                ids.add(int(rule.get("int"), 0))
    return ids


def check_table(devices, transport_cpp):
    table = known_devices(transport_cpp)
    # Matching is by equality, so every ID the file or the table names, and
    # one that neither names, cover every outcome.
    ids = mentioned_ids(devices) | {v for v, _ in table} | {p for _, p in table} | {0x0099}
    started = {(v, p) for v in ids for p in ids
               if starts_addon(evaluate(devices, "usb_device", v, p))}
    if started != table:
        extra = sorted(started - table)
        missing = sorted(table - started)
        fail(f"pairs not in the table: {fmt(extra)}; table pairs left out: {fmt(missing)}")
    # The addon is started for the device object, not for its interfaces.
    for v, p in sorted(table):
        if starts_addon(evaluate(devices, "usb", v, p)):
            fail(f"the addon is started for the interface of {v:04x}:{p:04x}")
    print(f"check_deviceinfo: {len(table)} vendor/product pairs, the same as the known-device table")


def fmt(pairs):
    return ", ".join(f"{v:04x}:{p:04x}" for v, p in pairs) or "none"


def print_device(devices, ids):
    m = re.fullmatch(r"([0-9a-fA-F]{4}):([0-9a-fA-F]{4})", ids)
    if not m:
        fail(f"not a VVVV:PPPP pair: {ids}")
    props = evaluate(devices, "usb_device", int(m.group(1), 16), int(m.group(2), 16))
    if not starts_addon(props):
        fail(f"the file does not start {ADDON} for {ids}")
    for key in ("info.addons", "info.category"):
        kind, value = props[key]
        if kind == "strlist":
            kind, value = "string", " ".join(value)
        print(f"{key}={kind}:{value}")


def main(argv):
    if len(argv) != 4 or argv[2] not in ("--table", "--device"):
        print(__doc__, file=sys.stderr)
        return 2
    devices = load(argv[1])
    if argv[2] == "--table":
        check_table(devices, argv[3])
    else:
        print_device(devices, argv[3])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
