#!/usr/bin/python3
# A notification server on the session bus (org.freedesktop.Notifications) for
# tests. It offers the capabilities named in argv[1] (comma-separated), prints
# each call as one JSON line, and "ready" once it owns the name. A line
# "invoke <id> <action>" on standard input emits ActionInvoked. Ends when
# standard input closes or after 120 s.
import json, sys
from gi.repository import Gio, GLib

XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>
"""

caps = [c for c in sys.argv[1].split(",") if c] if len(sys.argv) > 1 else ["actions", "body"]
loop = GLib.MainLoop()
conn = None
last = 0

def say(o):
    print(json.dumps(o), flush=True)

def call(c, sender, path, iface, method, params, inv):
    global last
    if method == "GetCapabilities":
        inv.return_value(GLib.Variant("(as)", (caps,)))
    elif method == "GetServerInformation":
        inv.return_value(GLib.Variant("(ssss)", ("peer", "test", "1", "1.2")))
    elif method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        nid = replaces if replaces else last + 1
        last = max(last, nid)
        say({"call": "Notify", "app": app, "replaces": replaces, "id": nid, "summary": summary, "body": body,
             "actions": actions})
        inv.return_value(GLib.Variant("(u)", (nid,)))
    elif method == "CloseNotification":
        (nid,) = params.unpack()
        say({"call": "CloseNotification", "id": nid})
        inv.return_value(None)
        c.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                      "NotificationClosed", GLib.Variant("(uu)", (nid, 3)))

def acquired(c, name):
    say("ready")

def bus_acquired(c, name):
    global conn
    conn = c
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    c.register_object("/org/freedesktop/Notifications", info.interfaces[0], call, None, None)

def line(src, cond):
    s = sys.stdin.readline()
    if not s:
        loop.quit()
        return False
    parts = s.split()
    if len(parts) == 3 and parts[0] == "invoke":
        conn.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                         "ActionInvoked", GLib.Variant("(us)", (int(parts[1]), parts[2])))
        conn.flush_sync(None)
        say("invoked")
    return True

Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                 bus_acquired, acquired, lambda c, n: loop.quit())
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, line)
GLib.timeout_add_seconds(120, loop.quit)
loop.run()
