#!/usr/bin/python3
# A stand-in for the desktop portal's file chooser (org.freedesktop.portal.FileChooser) on the
# test's session bus. It prints "ready", then each OpenFile request as one JSON line, and answers
# it with the next line it reads: a file URI, or "cancel".
import json
import os
import sys

from gi.repository import Gio, GLib

BUS_NAME = 'org.freedesktop.portal.Desktop'
OBJECT_PATH = '/org/freedesktop/portal/desktop'
INTERFACE = '''
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
'''

waiting = []
pending_input = b''


def request_path(sender, token):
    # The path the caller expects its Response on, as the portal documentation builds it.
    return f'{OBJECT_PATH}/request/{sender[1:].replace(".", "_")}/{token}'


def on_call(connection, sender, _path, _interface, method, parameters, invocation):
    if method != 'OpenFile':
        invocation.return_dbus_error('org.freedesktop.DBus.Error.UnknownMethod', method)
        return
    parent, title, options = parameters.unpack()
    handle = request_path(sender, options.get('handle_token', 'request'))
    invocation.return_value(GLib.Variant('(o)', (handle,)))
    print(json.dumps({'parent_window': parent, 'title': title, 'options': options}, default=repr), flush=True)
    waiting.append((connection, sender, handle))
    answer_waiting()


def on_property(_connection, _sender, _path, _interface, _name):
    return GLib.Variant('u', 3)


def on_input(fd, _condition):
    global pending_input
    chunk = os.read(fd, 4096)
    if not chunk:
        loop.quit()
        return False
    pending_input += chunk
    answer_waiting()
    return True


def answer_waiting():
    global pending_input
    while b'\n' in pending_input and waiting:
        line, pending_input = pending_input.split(b'\n', 1)
        answer = line.decode().strip()
        connection, sender, handle = waiting.pop(0)
        if answer == 'cancel':
            # The portal always sends "uris", empty when cancelled; GTK 3 reads the list without
            # looking whether it came.
            response = GLib.Variant('(ua{sv})', (1, {'uris': GLib.Variant('as', [])}))
        else:
            response = GLib.Variant('(ua{sv})', (0, {'uris': GLib.Variant('as', [answer])}))
        connection.emit_signal(sender, handle, 'org.freedesktop.portal.Request', 'Response', response)


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
bus.register_object(OBJECT_PATH, node.interfaces[0], on_call, on_property, None)
loop = GLib.MainLoop()
# Without the name (or once the bus ends) there is nothing to stand in for.
Gio.bus_own_name_on_connection(bus, BUS_NAME, Gio.BusNameOwnerFlags.NONE,
                               lambda *_: print('ready', flush=True), lambda *_: loop.quit())
GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_input)
loop.run()
