#!/usr/bin/python3
# A StatusNotifierWatcher and host on the session bus for tests. It owns
# org.kde.StatusNotifierWatcher; when an item registers it reads the item's
# properties and its dbusmenu layout, and prints the tray as one JSON line
#   {"title", "icon", "label", "themePath", "items": [{"label", "type", "enabled", "checked"}]}
# each time it changes (read again shortly after any signal of the item). Prints
# "ready" once it owns the name. A line "click <label>" on standard input sends
# the dbusmenu Event "clicked" to the first row with that label. Ends when
# standard input closes or after 120 s.
import json, sys
from gi.repository import Gio, GLib

XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>
"""

loop = GLib.MainLoop()
conn = None
item = None  # (bus name, object path)
menu_path = None
last = None
pending = False
ids = {}

def say(o):
    print(json.dumps(o), flush=True)

def watcher_call(c, sender, path, iface, method, params, inv):
    global item
    if method == "RegisterStatusNotifierItem":
        (service,) = params.unpack()
        item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        inv.return_value(None)
        c.signal_subscribe(item[0], None, None, None, None, Gio.DBusSignalFlags.NONE, on_signal)
        schedule()
    else:
        inv.return_value(None)

def watcher_prop(c, sender, path, iface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", ["%s%s" % item] if item else [])
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)

def on_signal(*args):
    schedule()

def schedule():
    global pending
    if not pending:
        pending = True
        GLib.timeout_add(100, read)

def flatten(node, out):
    _id, props, children = node
    for ch in children:
        cid, cprops, cch = ch
        row = {"label": cprops.get("label", ""), "type": cprops.get("type", "standard"),
               "enabled": cprops.get("enabled", True)}
        if cprops.get("toggle-type", "") == "checkmark":
            row["checked"] = cprops.get("toggle-state", 0) == 1
        ids.setdefault(row["label"], cid)
        out.append(row)

def read():
    global pending, last, menu_path
    pending = False
    try:
        props = conn.call_sync(item[0], item[1], "org.freedesktop.DBus.Properties", "GetAll",
                               GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), None,
                               Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        menu_path = props.get("Menu", "/")
        rows = []
        ids.clear()
        if menu_path and menu_path != "/":
            layout = conn.call_sync(item[0], menu_path, "com.canonical.dbusmenu", "GetLayout",
                                    GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE,
                                    5000, None).unpack()[1]
            flatten(layout, rows)
        state = {"title": props.get("Title", ""), "icon": props.get("IconName", ""),
                 "label": props.get("XAyatanaLabel", ""), "themePath": props.get("IconThemePath", ""),
                 "items": rows}
    except GLib.Error as e:
        state = {"error": e.message}
    if state != last:
        last = state
        say(state)
    return False

def line(src, cond):
    s = sys.stdin.readline()
    if not s:
        loop.quit()
        return False
    if s.startswith("click "):
        label = s[len("click "):].rstrip("\n")
        if label in ids:
            conn.call_sync(item[0], menu_path, "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (ids[label], "clicked", GLib.Variant("i", 0), 0)), None,
                           Gio.DBusCallFlags.NONE, 5000, None)
            say("clicked")
        else:
            say("no such row")
    return True

def bus_acquired(c, name):
    global conn
    conn = c
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    c.register_object("/StatusNotifierWatcher", info.interfaces[0], watcher_call, watcher_prop, None)

Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                 bus_acquired, lambda c, n: say("ready"), lambda c, n: loop.quit())
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, line)
GLib.timeout_add_seconds(120, loop.quit)
loop.run()
