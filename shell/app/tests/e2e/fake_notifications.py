#!/usr/bin/python3
"""A stand-in desktop notification service (org.freedesktop.Notifications) on the
session bus, for the end-to-end test of the shell's notifications: it records each
Notify call and, on request, reports that the user picked an action, as a desktop's
notification bubble would.

    fake_notifications.py <report-file> <request-folder>

Writes to the report file: "ready", then one JSON object per Notify call
({"id", "app", "summary", "body", "actions", "hints"}). When <request-folder>/invoke
holds "<id> <action key>", emits ActionInvoked for it (the file is removed once done).
"""

import json
import os
import sys

from gi.repository import Gio, GLib

SERVICE_XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>
"""

PATH = "/org/freedesktop/Notifications"
INTERFACE = "org.freedesktop.Notifications"
report_path, request_dir = sys.argv[1], sys.argv[2]
last_id = 0


def report(line):
    with open(report_path, "a") as out:
        out.write(line + "\n")


def on_call(connection, sender, path, interface, method, params, invocation):
    global last_id
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body", "body-markup", "actions"],)))
    elif method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        last_id += 1
        report(json.dumps({"id": last_id, "app": app, "summary": summary, "body": body, "actions": actions,
                           "hints": {k: str(v) for k, v in hints.items()}}))
        invocation.return_value(GLib.Variant("(u)", (last_id,)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("fake", "molavestra", "1", "1.2")))
    else:
        invocation.return_value(None)


def poll_requests(bus):
    request = os.path.join(request_dir, "invoke")
    if os.path.exists(request):
        notification, key = open(request).read().split(maxsplit=1)
        os.remove(request)
        bus.emit_signal(None, PATH, INTERFACE, "ActionInvoked", GLib.Variant("(us)", (int(notification), key.strip())))
        bus.emit_signal(None, PATH, INTERFACE, "NotificationClosed", GLib.Variant("(uu)", (int(notification), 2)))
        report(f"invoked {notification} {key.strip()}")
    return True


def on_bus(bus, name):
    info = Gio.DBusNodeInfo.new_for_xml(SERVICE_XML).interfaces[0]
    bus.register_object(PATH, info, on_call, None, None)
    GLib.timeout_add(50, poll_requests, bus)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, on_bus,
                 lambda *a: report("ready"), lambda *a: report("name-lost"))
GLib.MainLoop().run()
