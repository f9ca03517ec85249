#!/usr/bin/python3
# Prints each com.canonical.Unity.LauncherEntry.Update seen on the session bus
# as one JSON line; "ready" (as JSON) once it listens. Ends after argv[1] signals or 20 s.
import json, sys
from gi.repository import Gio, GLib

want = int(sys.argv[1])
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
loop = GLib.MainLoop()
seen = 0

def on_update(conn, sender, path, iface, name, params):
    global seen
    app, props = params.unpack()
    print(json.dumps({"app": app, "props": props}), flush=True)
    seen += 1
    if seen >= want:
        loop.quit()

bus.signal_subscribe(None, "com.canonical.Unity.LauncherEntry", "Update", None, None,
                     Gio.DBusSignalFlags.NONE, on_update)
bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
              None, None, Gio.DBusCallFlags.NONE, -1, None)
print(json.dumps("ready"), flush=True)
GLib.timeout_add_seconds(20, loop.quit)
loop.run()
