#!/usr/bin/python3
# A file manager's window in small, for the end-to-end tests: it offers the files named on its
# command line as text/uri-list to whatever they are dragged onto. It prints "ready" once shown and
# "drag-end" when a drag ends.
import sys

import gi

gi.require_version('Gdk', '3.0')
gi.require_version('Gtk', '3.0')
from gi.repository import Gdk, Gio, Gtk  # noqa: E402

TITLE = 'tarnell-drag-source'
uris = [Gio.File.new_for_path(name).get_uri() for name in sys.argv[1:]]

window = Gtk.Window(title=TITLE)
window.set_default_size(120, 80)
window.set_keep_above(True)
area = Gtk.EventBox()
area.add(Gtk.Label(label='files'))
window.add(area)

area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
area.drag_source_add_uri_targets()
area.connect('drag-data-get', lambda _widget, _context, selection, _info, _time: selection.set_uris(uris))
area.connect('drag-end', lambda *_: print('drag-end', flush=True))
window.connect('map-event', lambda *_: print('ready', flush=True))
window.connect('destroy', Gtk.main_quit)
window.show_all()
Gtk.main()
