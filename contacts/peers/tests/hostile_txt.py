#!/usr/bin/python3
# Publishes "_telvaro._tcp" services whose TXT data no copy of the program would send, through
# the Avahi daemon on the system bus (DBUS_SYSTEM_BUS_ADDRESS), then waits to be killed.
# Prints "published" once all are committed.
import plistlib
import sys
import time

import dbus

hostile = {
    "hostile-dict": [plistlib.dumps({"name": "Eve\n1\nS"}, fmt=plistlib.FMT_BINARY)],
    "hostile-xml-dict": [plistlib.dumps({"n": "Eve"}, fmt=plistlib.FMT_XML)],
    "hostile-garbage": [bytes(range(1, 200))],
    "hostile-255-bytes": [b"\xff" * 255],
    "hostile-two-strings": [plistlib.dumps("Eve\n1\nS", fmt=plistlib.FMT_BINARY), b"x=y"],
    "hostile-control": [plistlib.dumps("Eve\n1\x1b\nS", fmt=plistlib.FMT_BINARY)],
}

bus = dbus.SystemBus()
server = dbus.Interface(bus.get_object("org.freedesktop.Avahi", "/"), "org.freedesktop.Avahi.Server")
group = dbus.Interface(bus.get_object("org.freedesktop.Avahi", server.EntryGroupNew()),
                       "org.freedesktop.Avahi.EntryGroup")
port = int(sys.argv[1]) if len(sys.argv) > 1 else 7000
for name, strings in hostile.items():
    txt = dbus.Array([dbus.Array([dbus.Byte(b) for b in s], signature="y") for s in strings],
                     signature="ay")
    # interface -1 (any), protocol 0 (IPv4), flags 0, default domain and host
    group.AddService(-1, 0, dbus.UInt32(0), name, "_telvaro._tcp", "", "", dbus.UInt16(port), txt)
group.Commit()
print("published", flush=True)
while True:
    time.sleep(60)
