#!/usr/bin/python3
"""The settings window's Webcam and Bluetooth pages as a user sees them, against real services:
the real olvane on Xvfb (the World of ui_e2e.py) with the demo phone in full mode, a private
PipeWire sound server on the world's session bus (the webcam's camera host and the virtual
microphone show up there as nodes), and python3-dbusmock's BlueZ on a private system bus with
two paired phones. Both pages are driven in Russian and then in English; screenshots of each
land in SHOTS_DIR. Then, in English, the pages' other states: the camera host program missing,
refusing, and a mode file that cannot be written; a phone switched on while the adapter is off,
and no paired phone. Last, the program is killed, killed with its camera host, and stopped while
its webcam runs: nothing of the webcam may be left behind.

  devices_e2e.py OLVANE PHONE_SIM SHOTS_DIR
"""
import os
import re
import shutil
import signal
import subprocess
import sys

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', 'support'))
from sound_server import SoundServer  # noqa: E402
from ui_e2e import World, check, failures, wait_for  # noqa: E402

PHONE = 'Olvane Demo Phone'
CAMERA_NODE = 'olvane_camera'
MIC_NODE = 'olvane_microphone'
# The two paired phones, listed by name: Galaxy first. Pixel is the one switched.
GALAXY = ('AA:BB:CC:00:00:02', 'Galaxy S24')
PIXEL = ('AA:BB:CC:00:00:01', 'Pixel 8')
A2DP_SOURCE = '0000110a-0000-1000-8000-00805f9b34fb'
PHONE_CLASS = 5898764  # an Android phone's class of device, as the mock's PairDevice wants
ADAPTER = '/org/bluez/hci0'
MOCK = 'org.freedesktop.DBus.Mock'
TRANSPORT = 'org.bluez.MediaTransport1'
# The mock's Device1.ConnectProfile does nothing unless given a body: a phone that never
# answers. This one answers by connecting, as a phone in reach does.
CONNECTS = "self.UpdateProperties('org.bluez.Device1', {'Connected': dbus.Boolean(True)})"

TEXTS = {
    'ru': dict(
        webcam='Веб-камера', bluetooth='Звук по Bluetooth',
        installed='Виртуальная камера установлена', unsupported='Нет поддержки виртуальной камеры',
        not_created='виртуальная камера не создалась', on='Включить', off='Выключить',
        running='работает', check='Проверить камеру', create_mic='Создать микрофон',
        with_camera='Передавать вместе с камерой', remove_mic='Удалить микрофон',
        bt_off='выключено', bt_waiting='включено, ждёт телефон', bt_playing='звук идёт сюда',
        connect='Подключить',
        turned_off='Выключено.', unavailable='Недоступно: ', refresh='Обновить',
        # The phone of the Russian run never answers; the English run's connects.
        connect_profile=None,
        enabled='Включено, но телефон не ответил: включите на нём Bluetooth'),
    'en': dict(
        webcam='Webcam', bluetooth='Bluetooth sound',
        installed='The virtual camera is installed', unsupported='No virtual camera support',
        not_created="the virtual camera wasn't created", on='Turn on', off='Turn off',
        running='running', check='Test the camera', create_mic='Create the microphone',
        with_camera='Send along with the camera', remove_mic='Remove the microphone',
        bt_off='off', bt_waiting='on, waiting for the phone', bt_playing='sound plays here',
        connect='Connect', not_installed="The virtual camera isn't installed",
        needs_update='The virtual camera needs an update', install='Install',
        no_program="Didn't work: no olvane-vcam next to the program",
        not_writable="Didn't work: the folder %s cannot be written",
        taken='the virtual camera is already taken by another copy of Olvane',
        no_devices='No paired devices that can send sound.',
        bt_is_off="Didn't work: Bluetooth is off — switch it on in the settings",
        turned_off='Turned off.', unavailable='Unavailable: ', refresh='Refresh',
        connect_profile=CONNECTS,
        enabled='Connected — play some music on the phone.'),
}


def device_path(address):
    return ADAPTER + '/dev_' + address.replace(':', '_')


def channel_file(runtime_dir):
    """The webcam's frame channel in /dev/shm, named as frame::Mapping::channel_name does."""
    h = 2166136261
    for c in runtime_dir.encode():
        h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    return '/dev/shm/OlvaneVirtualCamera2-%d-%08x' % (os.geteuid(), h)


class Bluez:
    """A private system bus with the mock BlueZ on it, started and stopped within the world."""

    def __init__(self, world):
        self.world = world
        conf = world.path('system-bus.conf')
        with open(conf, 'w') as f:
            f.write('<busconfig><type>system</type><listen>unix:path=%s</listen>'
                    '<auth>EXTERNAL</auth><policy context="default">'
                    '<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>'
                    '<allow own="*"/></policy></busconfig>' % world.path('system_bus_socket'))
        bus = world.spawn(['dbus-daemon', '--config-file=' + conf, '--print-address=1',
                           '--nofork'], stdout=subprocess.PIPE)
        self.address = bus.stdout.readline().decode().strip()
        world.env['DBUS_SYSTEM_BUS_ADDRESS'] = self.address
        self.bus = dbus.bus.BusConnection(self.address)
        self.mock = None

    def running(self):
        return self.bus.name_has_owner('org.bluez')

    def start(self, connect_profile, phones=(PIXEL, GALAXY)):
        """The mock with an adapter and `phones` paired; `connect_profile` is the body of the
        phones' ConnectProfile (None: the mock's, which never connects)."""
        self.mock = self.world.spawn(['/usr/bin/python3', '-m', 'dbusmock', '--system',
                                      '--template', 'bluez5'],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self.running, 'the mock BlueZ on the system bus')
        self.mock_call('/', 'AddAdapter', 'hci0', 'computer')
        for address, name in phones:
            self.mock_call('/', 'AddDevice', 'hci0', address, name)
            self.mock_call('/', 'PairDevice', 'hci0', address, dbus.UInt32(PHONE_CLASS))
            if connect_profile:
                self.object(device_path(address)).AddMethod(
                    'org.bluez.Device1', 'ConnectProfile', 's', '', connect_profile,
                    dbus_interface=MOCK)

    def stop(self):
        """Ends the mock, if it runs, and waits until its name has left the bus."""
        if self.mock is None or self.mock.poll() is not None:
            return
        self.mock.terminate()
        self.mock.wait(timeout=10)
        wait_for(lambda: not self.running(), 'the mock BlueZ to leave the bus')

    def object(self, path):
        return self.bus.get_object('org.bluez', path)

    def mock_call(self, path, method, *args):
        return self.object(path).get_dbus_method(method, 'org.bluez.Mock')(*args)

    def profile_calls(self, address):
        calls = self.object(device_path(address)).GetMethodCalls('ConnectProfile',
                                                                 dbus_interface=MOCK)
        return [str(args[0]) for _, args in calls]

    def plays(self, address):
        """The phone connects and BlueZ sets up its sound stream, announcing it."""
        self.mock_call('/', 'ConnectDevice', 'hci0', address)
        path = device_path(address) + '/sep1/fd0'
        props = dbus.Dictionary({'Device': dbus.ObjectPath(device_path(address)),
                                 'State': dbus.String('active')}, signature='sv')
        root = self.object('/')
        root.AddObject(path, TRANSPORT, props, dbus.Array([], signature='(ssss)'),
                       dbus_interface=MOCK)
        root.EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesAdded', 'oa{sa{sv}}',
                        [dbus.ObjectPath(path), dbus.Dictionary({TRANSPORT: props},
                                                                signature='sa{sv}')],
                        dbus_interface=MOCK)


# ---- what the window shows ----

def lines(world):
    return world.texts().splitlines()


def line_with(world, text):
    return next((line for line in lines(world) if text in line), None)


def webcam_running(world, t):
    """Whether the phone's card says its webcam runs (its buttons, then the word)."""
    return any(line.startswith('[ %s ] ' % t['off']) and line.endswith(' ' + t['running'])
               for line in lines(world))


def state(world, name):
    """What the Bluetooth page's row of `name` says after the name."""
    row = line_with(world, name)
    return row.split(name, 1)[1].strip() if row else ''


def has_item(world, label):
    return any(i[4] == label for i in world.items())


def frames(world):
    try:
        with open(world.path('seen', 'settings.items'), encoding='utf-8') as f:
            for line in f:
                if line.startswith('frames '):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


def scroll_to_end(world, label):
    """Turns the wheel down over the page until `label` moves no more: the page's end."""
    at = (600, 300)
    world.xdotool('mousemove', '--window', world.window(), str(at[0]), str(at[1]))
    wait_for(lambda: world.pointer() == at, 'the pointer over the page')
    for _ in range(20):
        before = world.item(label)[:2]
        seen = frames(world)
        world.xdotool('click', '5')
        wait_for(lambda: frames(world) > seen + 1, 'the page drawn after a wheel turn')
        if world.item(label)[:2] == before:
            return
    raise AssertionError('the page does not end')


def no_cyrillic(world, language, where):
    if language == 'en':
        found = re.findall('[а-яА-ЯёЁ]+', world.texts())
        check(not found, 'no Russian on %s in English: %r' % (where, found))


def log(world):
    try:
        with open(world.path('state', 'Olvane', 'olvane.log'), encoding='utf-8') as f:
            return f.read()
    except FileNotFoundError:
        return ''


def shown(world, condition, what, patience=15):
    """Waits for what the window shows; on a time-out prints what it did show."""
    try:
        return wait_for(condition, what, patience)
    except AssertionError:
        print(world.texts(), world.items(), sep='\n')
        raise


# ---- the pages ----

def webcam_page(world, server, t, shots, language):
    world.click(t['webcam'])
    shown(world, lambda: t['installed'] in world.texts() and PHONE in world.texts() and
          has_item(world, t['on']), 'the camera ready and the phone\'s card with its button')

    # The phone's camera as the webcam: the camera host offers its node while it runs.
    def webcam(on):
        world.click(t['on'] if on else t['off'])
        shown(world, lambda: has_item(world, t['off' if on else 'on']) and
              not has_item(world, t['on' if on else 'off']) and webcam_running(world, t) == on,
              'the webcam %s' % ('running' if on else 'off'))
        check(server.await_node(CAMERA_NODE, present=on),
              'the camera node %s %s' % (CAMERA_NODE, 'is offered' if on else 'goes'))
    webcam(True)
    # A running webcam can be tried in the desktop's camera program (a stand-in here).
    ran = world.path('camera-app-ran')
    if os.path.exists(ran):
        os.remove(ran)
    world.click(t['check'])
    wait_for(lambda: os.path.exists(ran), 'the camera program started')
    webcam(False)

    # The virtual microphone, made before the webcam starts: the webcam then sends the phone's
    # microphone into it.
    world.click(t['create_mic'])
    shown(world, lambda: has_item(world, t['with_camera']) and has_item(world, t['remove_mic']),
          'the microphone\'s check box and its Remove')
    check(server.await_node(MIC_NODE), 'the microphone node %s is there' % MIC_NODE)
    webcam(True)
    wait_for(lambda: 'webcam: phone microphone → Olvane microphone' in log(world),
             'the phone\'s microphone in the virtual microphone')
    scroll_to_end(world, t['off'])
    world.shot(os.path.join(shots, '%s-webcam-on.png' % language))
    no_cyrillic(world, language, 'the Webcam page')
    webcam(False)

    world.click(t['remove_mic'])
    shown(world, lambda: has_item(world, t['create_mic']) and not has_item(world, t['remove_mic'])
          and not has_item(world, t['with_camera']), 'the microphone\'s card as before')
    check(server.await_node(MIC_NODE, present=False), 'the microphone node goes')

    # Without a sound server the page says so within a few seconds (it checks once a second),
    # and the phone's button does nothing.
    server.stop_daemons()
    shown(world, lambda: t['unsupported'] in world.texts(), 'the camera unsupported', patience=5)
    turned_on = log(world).count('webcam on')
    world.click(t['on'])
    # A pressed button acts within a frame; the page draws one a second.
    after = frames(world)
    wait_for(lambda: frames(world) >= after + 2, 'two more frames')
    check(not has_item(world, t['off']) and not webcam_running(world, t) and
          t['not_created'] not in world.texts() and log(world).count('webcam on') == turned_on,
          'the webcam\'s button does nothing without a sound server: %r' % lines(world))


def bluetooth_page(world, bluez, t, shots, language):
    world.click(t['bluetooth'])
    # Sorted by name, both off.
    shown(world, lambda: line_with(world, PIXEL[1]) and line_with(world, GALAXY[1]),
          'the two paired phones')
    names = [n for line in lines(world) for n in (GALAXY[1], PIXEL[1]) if n in line]
    check(names == [GALAXY[1], PIXEL[1]], 'the phones sorted by name: %r' % names)
    for _, name in (GALAXY, PIXEL):
        check(state(world, name).startswith(t['bt_off']),
              '%s is off: %r' % (name, line_with(world, name)))

    # The lower Turn on is Pixel's.
    world.scroll_to_item((0, 0, 0, 0, t['on']))
    shown(world, lambda: t['enabled'] in world.texts(), 'the result of turning Pixel on')
    check(state(world, PIXEL[1]).startswith(t['bt_waiting']),
          'Pixel waits for its phone: %r' % line_with(world, PIXEL[1]))
    check(has_item(world, t['connect']), 'a phone that is not playing can be connected again')
    check(state(world, GALAXY[1]).startswith(t['bt_off']),
          'Galaxy stays off: %r' % line_with(world, GALAXY[1]))
    check(bluez.profile_calls(PIXEL[0]) == [A2DP_SOURCE] and not bluez.profile_calls(GALAXY[0]),
          'BlueZ is asked for Pixel\'s A2DP source only')

    bluez.plays(PIXEL[0])
    shown(world, lambda: state(world, PIXEL[1]).startswith(t['bt_playing']),
          'Pixel\'s sound playing here')
    world.shot(os.path.join(shots, '%s-bluetooth-phones.png' % language))
    no_cyrillic(world, language, 'the Bluetooth page')

    world.click(t['off'])
    shown(world, lambda: t['turned_off'] in world.texts(), 'Pixel turned off')
    check(state(world, PIXEL[1]).startswith(t['bt_off']),
          'Pixel is off again: %r' % line_with(world, PIXEL[1]))

    # BlueZ gone: a refresh says the list is unavailable.
    bluez.stop()
    world.click(t['refresh'])
    shown(world, lambda: line_with(world, t['unavailable']), 'the list unavailable')


def webcam_setup_states(world, server, t):
    """The camera's set-up card and the phones' card in their other states: the host program
    missing beside the program, then a host that refuses (another copy of Olvane has the
    camera), then a mode file that cannot be written."""
    if 'pipewire' not in server.procs:
        server.start_daemons()
    # The program and what it needs beside it, without the camera host program.
    bare = world.path('bare')
    os.makedirs(bare)
    for name in ('olvane', 'server.jar'):
        here, there = os.path.join(os.path.dirname(world.olvane), name), os.path.join(bare, name)
        try:
            os.link(here, there)
        except OSError:
            shutil.copy2(here, there)
    program, world.olvane = world.olvane, os.path.join(bare, 'olvane')
    try:
        world.start('en')
        world.click(t['webcam'])
        shown(world, lambda: t['not_installed'] in world.texts(), 'the camera not installed')
        world.click(t['install'])
        shown(world, lambda: t['no_program'] in world.texts(), 'why it cannot be installed')

        host = os.path.join(bare, 'olvane-vcam')
        with open(host, 'w') as f:
            f.write('#!/bin/sh\necho "olvane-vcam is already running" >&2\nexit 3\n')
        os.chmod(host, 0o755)
        shown(world, lambda: t['installed'] in world.texts(), 'the camera ready with its host')
        world.click(t['on'])
        shown(world, lambda: t['taken'] in world.texts(), 'why the webcam did not start')
        check(not webcam_running(world, t), 'the webcam is not running')

        folder = world.path('state', 'Olvane')
        mode = os.path.join(folder, 'vcam-mode.txt')
        if os.path.exists(mode):
            os.remove(mode)
        os.makedirs(mode)
        shown(world, lambda: t['needs_update'] in world.texts(), 'the camera needing an update')
        world.click(t['install'])
        shown(world, lambda: t['not_writable'] % folder in world.texts(),
              'why it cannot be updated')
        os.rmdir(mode)
        shown(world, lambda: t['installed'] in world.texts(), 'the camera ready again')
    finally:
        world.stop()
        world.olvane = program


def bluetooth_states(world, bluez, t):
    """The Bluetooth page's other states: a phone switched on while the adapter is off, and
    no paired phone at all."""
    bluez.start(t['connect_profile'])
    world.start('en')
    try:
        world.click(t['bluetooth'])
        shown(world, lambda: line_with(world, PIXEL[1]), 'the paired phones')
        bluez.object(ADAPTER).Set('org.bluez.Adapter1', 'Powered', dbus.Boolean(False),
                                  dbus_interface='org.freedesktop.DBus.Properties')
        world.scroll_to_item((0, 0, 0, 0, t['on']))
        shown(world, lambda: t['bt_is_off'] in world.texts(), 'the adapter off')
        check(state(world, PIXEL[1]).startswith(t['bt_off']), 'Pixel stays off')

        bluez.stop()
        bluez.start(None, phones=())
        world.click(t['refresh'])
        shown(world, lambda: t['no_devices'] in world.texts(), 'no paired phone')
    finally:
        world.stop()
        bluez.stop()


def camera_hosts(world):
    """The pids of this world's camera host programs."""
    found = []
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open('/proc/%s/cmdline' % pid, 'rb') as f:
                argv = f.read().split(b'\0')
        except OSError:
            continue
        if argv and os.path.basename(argv[0]) == b'olvane-vcam' and \
                any(a.startswith(world.tmp.encode()) for a in argv):
            found.append(int(pid))
    return found


def nothing_left_behind(world, server, t):
    """However the program ends, it leaves no camera host, no camera or microphone node and no
    frame channel behind; a channel that a killed host left is removed at the next start."""
    if 'pipewire' not in server.procs:
        server.start_daemons()
    channel = channel_file(world.env['XDG_RUNTIME_DIR'])
    with_mic = '[devices.OLVANE-DEMO]\nfull_mode = true\n\n[webcam]\nvirtual_mic = true\n'

    def start_with_webcam():
        world.start('en', devices=with_mic)
        world.click(t['webcam'])
        shown(world, lambda: has_item(world, t['on']), 'the phone\'s webcam button')
        world.click(t['on'])
        shown(world, lambda: webcam_running(world, t), 'the webcam running')
        check(server.await_node(CAMERA_NODE) and server.await_node(MIC_NODE),
              'the camera and microphone nodes are offered')
        check(os.path.exists(channel) and len(camera_hosts(world)) == 1,
              'one camera host and its frame channel')

    def all_gone(how):
        wait_for(lambda: not camera_hosts(world), 'no camera host after %s' % how)
        check(server.await_node(CAMERA_NODE, present=False) and
              server.await_node(MIC_NODE, present=False),
              'no camera or microphone node after %s' % how)
        check(not os.path.exists(channel), 'no frame channel after %s' % how)

    # Killed alone: the host sees the program go and ends cleanly; the microphone was the
    # program's own stream and goes with it.
    start_with_webcam()
    world.app.kill()
    world.app.wait()
    all_gone('the program was killed')

    # Killed together with its host: the channel stays, and the next start removes it.
    start_with_webcam()
    world.app.send_signal(signal.SIGSTOP)
    for pid in camera_hosts(world):
        os.kill(pid, signal.SIGKILL)
    wait_for(lambda: not camera_hosts(world), 'the killed host gone')
    world.app.kill()
    world.app.wait()
    check(os.path.exists(channel), 'a host killed with the program leaves its channel')
    world.start('en')
    wait_for(lambda: not os.path.exists(channel), 'the stale channel removed at the next start')

    # Asked to stop while the webcam runs.
    world.stop()
    start_with_webcam()
    world.stop()
    all_gone('a clean stop')


def one_language(world, server, bluez, language, shots):
    t = TEXTS[language]
    if 'pipewire' not in server.procs:
        server.start_daemons()
    bluez.start(t['connect_profile'])
    world.start(language)
    try:
        webcam_page(world, server, t, shots, language)
        bluetooth_page(world, bluez, t, shots, language)
        no_cyrillic(world, language, 'the Bluetooth page without BlueZ')
    finally:
        world.stop()
        bluez.stop()


def main():
    olvane, sim, shots = sys.argv[1:4]
    os.makedirs(shots, exist_ok=True)
    world = server = None
    try:
        world = World(olvane, sim)
        # One session bus for the program, the tray host and the sound server.
        server = SoundServer(world.path('sound'), base_env=world.env,
                             session_bus=world.env['DBUS_SESSION_BUS_ADDRESS'])
        server.start()
        world.env['PIPEWIRE_RUNTIME_DIR'] = server.env['PIPEWIRE_RUNTIME_DIR']
        bluez = Bluez(world)
        # The desktop's camera program, as the Webcam page finds it on the search path.
        os.makedirs(world.path('bin'))
        with open(world.path('bin', 'snapshot'), 'w') as f:
            f.write('#!/bin/sh\ntouch %s\n' % world.path('camera-app-ran'))
        os.chmod(world.path('bin', 'snapshot'), 0o755)
        world.env['PATH'] = world.path('bin') + ':' + world.env.get('PATH', os.defpath)
        for language in ('ru', 'en'):
            one_language(world, server, bluez, language, shots)
        webcam_setup_states(world, server, TEXTS['en'])
        bluetooth_states(world, bluez, TEXTS['en'])
        nothing_left_behind(world, server, TEXTS['en'])
    except AssertionError as e:
        check(False, str(e))
    finally:
        if world is not None:
            world.stop()
            if server is not None:
                server.stop()
            channel = channel_file(world.env['XDG_RUNTIME_DIR'])
            world.close()
            if os.path.exists(channel):
                os.remove(channel)
    if failures:
        print('%d failure(s)' % len(failures))
        return 1
    print('all good')
    return 0


if __name__ == '__main__':
    sys.exit(main())
