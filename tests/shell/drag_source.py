"""A small GTK window at a given place whose button can be dragged like a file from a file manager:
it offers the given paths as a text/uri-list (an argument holding "://" is offered as the URI it is).
Prints "ready" once it is on screen."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

x, y = int(sys.argv[1]), int(sys.argv[2])
uris = [p if "://" in p else GLib.filename_to_uri(p, None) for p in sys.argv[3:]]

window = Gtk.Window(title="drag source")
button = Gtk.Button(label="drag me")
button.set_size_request(160, 100)
window.add(button)
button.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY | Gdk.DragAction.MOVE)
button.drag_source_add_uri_targets()
button.connect("drag-data-get", lambda w, ctx, data, info, time: data.set_uris(uris))
window.connect("destroy", Gtk.main_quit)
window.move(x, y)


def shown(*_):
    print("ready", flush=True)


window.connect("map-event", shown)
window.show_all()
Gtk.main()
