#!/usr/bin/python3
"""A stand-in StatusNotifierWatcher (and host) on the session bus, for the end-to-end
test of the tray as a StatusNotifierItem: it records what the item publishes and
clicks menu entries on request, as a desktop's tray would.

    fake_sni_watcher.py <report-file> <request-folder>

Writes to the report file: "ready", "item id=<Id> title=<Title>", "menu <label>|<label>..."
(a separator is "-"), "clicked <label>". Clicks the entry whose label is written into
<request-folder>/click (the file is removed once done).
"""

import os
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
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

report_path, request_dir = sys.argv[1], sys.argv[2]
items = []
menu = {}  # label -> (bus name, menu path, id)


def report(line):
    with open(report_path, "a") as out:
        out.write(line + "\n")


def read_item(bus, name, path):
    props = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                          GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), GLib.VariantType("(a{sv})"),
                          Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    report(f"item id={props.get('Id')} title={props.get('Title')}")
    menu_path = props.get("Menu")
    layout = bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                           GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None).unpack()
    labels = []
    for child in layout[1][2]:
        child_id, properties, _ = child
        if properties.get("type") == "separator":
            labels.append("-")
        else:
            label = properties.get("label", "")
            labels.append(label)
            menu[label] = (name, menu_path, child_id)
    report("menu " + "|".join(labels))


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        name, item_path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        items.append(f"{name}{item_path}")
        invocation.return_value(None)
        connection.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                               "StatusNotifierItemRegistered", GLib.Variant("(s)", (items[-1],)))
        GLib.idle_add(lambda: read_item(connection, name, item_path) and False)
    else:
        invocation.return_value(None)


def on_get(connection, sender, path, interface, prop):
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0)}[prop]


def poll_requests(bus):
    request = os.path.join(request_dir, "click")
    if os.path.exists(request):
        label = open(request).read().strip()
        os.remove(request)
        if label in menu:
            name, menu_path, item_id = menu[label]
            bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "Event",
                          GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)), None,
                          Gio.DBusCallFlags.NONE, 5000, None)
            report(f"clicked {label}")
        else:
            report(f"no-entry {label}")
    return True


def on_bus(bus, name):
    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    bus.register_object("/StatusNotifierWatcher", info, on_call, on_get, None)
    GLib.timeout_add(50, poll_requests, bus)


def on_name(bus, name):
    report("ready")


Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda *a: report("name-lost"))
GLib.MainLoop().run()
