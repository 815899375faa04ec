#!/usr/bin/python3
"""The desktop's side of the tray for the tray tests, on the session bus of the environment.

  sni_host.py watch
      Owns org.kde.StatusNotifierWatcher as a panel does and prints one line per event:
        ready                               it owns the name and listens
        registered SERVICE                  an item registered itself under SERVICE
        layout-updated REVISION PARENT      some menu said its layout changed
        new-tooltip                         some item said its tooltip changed

  sni_host.py call SERVICE WHAT [ARGS...]
      Asks the item at SERVICE as a tray host does and prints the answer as one JSON value
      ({"error": NAME} when the call failed):
        item                     the item's properties; pixmaps as [width, height, hex of bytes]
        menu                     the menu object's properties
        layout PARENT DEPTH [PROPERTY...]
                                 [revision, [id, properties, [children...]]]
        group IDS [PROPERTY...]  GetGroupProperties; IDS comma-separated, or "-" for none
        property ID NAME         GetProperty
        event ID KIND            Event with that event id; null on success
        events IDS               EventGroup of "clicked" on each id; the ids it did not know
        show-group IDS           AboutToShowGroup
        activate                 Activate(0, 0); null on success
"""
import json
import sys

import dbus

ITEM = 'org.kde.StatusNotifierItem'
MENU = 'com.canonical.dbusmenu'
WATCHER = 'org.kde.StatusNotifierWatcher'
PROPS = 'org.freedesktop.DBus.Properties'


def say(*words):
    print(*words, flush=True)


def plain(v):
    if v is None:
        return None
    if isinstance(v, (bytes, bytearray)):
        return v.hex()
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, dict):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, int):
        return int(v)
    return str(v)


def watch():
    import dbus.service
    import dbus.mainloop.glib
    from gi.repository import GLib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    items = []

    class Watcher(dbus.service.Object):
        @dbus.service.method(WATCHER, in_signature='s', sender_keyword='sender')
        def RegisterStatusNotifierItem(self, service, sender=None):
            items.append(str(service))
            say('registered', service)

        @dbus.service.method(WATCHER, in_signature='s')
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.method(PROPS, in_signature='ss', out_signature='v')
        def Get(self, interface, name):
            return self.GetAll(interface)[name]

        @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}')
        def GetAll(self, interface):
            return {'RegisteredStatusNotifierItems': dbus.Array(items, signature='s'),
                    'IsStatusNotifierHostRegistered': True,
                    'ProtocolVersion': dbus.Int32(0)}

    # Listening first: once the name is ours, every later signal is heard.
    bus.add_signal_receiver(lambda revision, parent: say('layout-updated', revision, parent),
                            signal_name='LayoutUpdated', dbus_interface=MENU)
    bus.add_signal_receiver(lambda: say('new-tooltip'), signal_name='NewToolTip',
                            dbus_interface=ITEM)
    watcher = Watcher(bus, '/StatusNotifierWatcher')
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    say('ready')
    GLib.MainLoop().run()
    del watcher, name


def ids(text):
    return dbus.Array([] if text == '-' else [dbus.Int32(int(i)) for i in text.split(',')],
                      signature='i')


def call(service, what, args):
    bus = dbus.SessionBus()
    item = bus.get_object(service, '/StatusNotifierItem', introspect=False)
    if what == 'item':
        return item.GetAll(ITEM, dbus_interface=PROPS, byte_arrays=True)
    if what == 'activate':
        item.Activate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)
        return None
    path = item.Get(ITEM, 'Menu', dbus_interface=PROPS)
    menu = bus.get_object(service, path, introspect=False)
    names = dbus.Array(args[2:] if what == 'layout' else args[1:], signature='s')
    if what == 'menu':
        return menu.GetAll(MENU, dbus_interface=PROPS)
    if what == 'layout':
        return menu.GetLayout(dbus.Int32(int(args[0])), dbus.Int32(int(args[1])), names,
                              dbus_interface=MENU)
    if what == 'group':
        return menu.GetGroupProperties(ids(args[0]), names, dbus_interface=MENU)
    if what == 'property':
        return menu.GetProperty(dbus.Int32(int(args[0])), args[1], dbus_interface=MENU)
    if what == 'event':
        menu.Event(dbus.Int32(int(args[0])), args[1], dbus.Int32(0, variant_level=1),
                   dbus.UInt32(0), dbus_interface=MENU)
        return None
    if what == 'events':
        events = [dbus.Struct((i, 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0)),
                              signature='isvu') for i in ids(args[0])]
        return menu.EventGroup(dbus.Array(events, signature='(isvu)'), dbus_interface=MENU)
    if what == 'show-group':
        return menu.AboutToShowGroup(ids(args[0]), dbus_interface=MENU)
    raise SystemExit('unknown request ' + what)


def main():
    if sys.argv[1] == 'watch':
        watch()
        return
    try:
        answer = plain(call(sys.argv[2], sys.argv[3], sys.argv[4:]))
    except dbus.DBusException as e:
        answer = {'error': e.get_dbus_name()}
    print(json.dumps(answer, ensure_ascii=False, sort_keys=True))


if __name__ == '__main__':
    main()
