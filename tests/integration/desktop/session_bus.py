#!/usr/bin/env python3
"""A tiny desktop session bus for the tests: the notification service and a tray host's StatusNotifierWatcher,
each writing what it receives as JSON lines into the file named by the first argument."""
import json
import sys

from gi.repository import Gio, GLib

OUT = sys.argv[1]
XML = """<node>
<interface name="org.freedesktop.Notifications">
 <method name="Notify">
  <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
  <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
  <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
 </method>
 <method name="GetCapabilities"><arg type="as" direction="out"/></method>
 <method name="GetServerInformation">
  <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
 </method>
 <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface>
<interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
 <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
 <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 <property name="ProtocolVersion" type="i" access="read"/>
 <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface>
</node>"""
NODE = Gio.DBusNodeInfo.new_for_xml(XML)
items = []
count = [0]


def write(rec):
    with open(OUT, "a", encoding="utf-8") as f:
        f.write(json.dumps(rec, ensure_ascii=False) + "\n")


def on_call(conn, sender, path, iface, method, params, inv):
    args = params.unpack()
    if method == "Notify":
        count[0] += 1
        app, _, icon, summary, body, _, hints, _ = args
        write({"kind": "notify", "app": app, "icon": icon, "summary": summary, "body": body,
               "hints": {k: str(v) for k, v in hints.items()}})
        inv.return_value(GLib.Variant("(u)", (count[0],)))
    elif method == "GetCapabilities":
        inv.return_value(GLib.Variant("(as)", (["body", "sound"],)))
    elif method == "GetServerInformation":
        inv.return_value(GLib.Variant("(ssss)", ("test", "zf", "1", "1.2")))
    elif method == "RegisterStatusNotifierItem":
        # An item names either its object path (on the caller's connection) or a bus name of its own.
        service = args[0]
        path = service if service.startswith("/") else "/StatusNotifierItem"
        items.append(sender + path)
        write({"kind": "item", "sender": sender, "path": path})
        inv.return_value(None)
    else:
        inv.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def on_bus(conn, name):
    conn.register_object("/org/freedesktop/Notifications", NODE.interfaces[0], on_call, None, None)
    conn.register_object("/StatusNotifierWatcher", NODE.interfaces[1], on_call, on_get, None)


def on_name(conn, name):
    write({"kind": "name", "name": name})


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, on_bus, on_name, None)
Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, None, on_name, None)
GLib.MainLoop().run()
