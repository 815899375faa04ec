#!/usr/bin/python3
"""The program as a user sees it: the real olvane on Xvfb with a private session bus, a tray
host (sni_host.py) and the simulated demo phone. What the windows show is read from what they
drew (screenshots taken with ImageMagick's import, QR codes read back with zbarimg, and the
texts and control positions each window writes with OLVANE_UI_TEXT_DIR); clicks and typing go
through xdotool.

  ui_e2e.py OLVANE PHONE_SIM SHOTS_DIR

Screenshots of every settings page in both languages land in SHOTS_DIR.
"""
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PATIENCE = 30.0

PAGES = {
    'ru': ['Телефоны', 'Уведомления', 'Видео', 'Звук по Bluetooth', 'Веб-камера', 'Общие',
           'Диагностика'],
    'en': ['Phones', 'Notifications', 'Video', 'Bluetooth sound', 'Webcam', 'General',
           'Diagnostics'],
}
# A text each page must show besides its heading.
PAGE_TEXTS = {
    'ru': ['Olvane Demo Phone', 'Пока не было ни одного уведомления.', 'Битрейт',
           'Недоступно: ', 'Нет поддержки виртуальной камеры', 'Как в системе', 'ADB работает'],
    'en': ['Olvane Demo Phone', 'No notifications', 'Bit rate', 'Unavailable: ',
           'virtual camera', 'System default', 'ADB is running'],
}
SLUGS = ['phones', 'notifications', 'video', 'bluetooth', 'webcam', 'general', 'diagnostics']

failures = []
_libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    """For Popen's preexec_fn: the child gets SIGTERM when this test ends, even by a crash
    or a kill that leaves no time to clean up (PR_SET_PDEATHSIG)."""
    _libc.prctl(1, signal.SIGTERM)


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAIL:', what, flush=True)
    return ok


def wait_for(predicate, what, patience=PATIENCE):
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError('timed out waiting for ' + what)


class World:
    """Xvfb, a private session bus, the tray host and the demo phone, torn down in reverse."""

    def __init__(self, olvane, sim, sim_args=('--demo',)):
        self.olvane = olvane
        self.tmp = tempfile.mkdtemp(prefix='olvane-ui-')
        self.procs = []
        self.env = dict(os.environ)
        for var in ('WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'LANG', 'LC_ALL',
                    'LC_MESSAGES'):
            self.env.pop(var, None)
        run_dir = os.path.join(self.tmp, 'run')
        os.mkdir(run_dir, 0o700)
        self.env.update(XDG_RUNTIME_DIR=run_dir, XDG_CONFIG_HOME=self.path('config'),
                        XDG_DATA_HOME=self.path('data'), XDG_STATE_HOME=self.path('state'),
                        HOME=self.tmp, OLVANE_UI_TEXT_DIR=self.path('seen'),
                        SDL_AUDIODRIVER='disk', SDL_DISKAUDIOFILE=self.path('sound.raw'))
        for d in ('config/Olvane', 'data', 'state', 'seen'):
            os.makedirs(self.path(d), exist_ok=True)

        r, w = os.pipe()
        self.spawn(['Xvfb', '-displayfd', str(w), '-screen', '0', '1280x900x24', '-nolisten',
                    'tcp'], pass_fds=(w,))
        os.close(w)
        with os.fdopen(r) as f:
            self.env['DISPLAY'] = ':' + f.readline().strip()

        conf = self.path('bus.conf')
        with open(conf, 'w') as f:
            f.write('<busconfig><type>session</type><listen>unix:tmpdir=%s</listen>'
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>' % self.tmp)
        bus = self.spawn(['dbus-daemon', '--config-file=' + conf, '--print-address=1',
                          '--nofork'], stdout=subprocess.PIPE)
        self.env['DBUS_SESSION_BUS_ADDRESS'] = bus.stdout.readline().decode().strip()

        self.host = self.spawn(['/usr/bin/python3', os.path.join(HERE, 'sni_host.py'), 'watch'],
                               stdout=subprocess.PIPE, text=True)
        self.host_lines = []
        check(self.host_line(lambda l: l == 'ready'), 'the tray host is ready')

        # "{tmp}" in the simulator's arguments is this world's folder.
        sim_proc = self.spawn([sim, *(a.format(tmp=self.tmp) for a in sim_args)],
                              stdout=subprocess.PIPE, text=True,
                              stderr=subprocess.DEVNULL)
        line = sim_proc.stdout.readline()
        self.env['ANDROID_ADB_SERVER_PORT'] = line.strip().rsplit(':', 1)[1]
        self.app = None

    def link_port(self):
        """A free TCP port, the same for every start of this world."""
        if not hasattr(self, '_link_port'):
            with socket.socket() as s:
                s.bind(('', 0))
                self._link_port = s.getsockname()[1]
        return self._link_port

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, env=getattr(self, 'env', None), preexec_fn=die_with_parent,
                             **kw)
        self.procs.append(p)
        return p

    def host_line(self, predicate):
        for line in self.host.stdout:
            line = line.strip()
            self.host_lines.append(line)
            if predicate(line):
                return line
        return None

    def start(self, language, args=('settings',), devices=None):
        with open(self.path('config/Olvane/config.toml'), 'w', encoding='utf-8') as f:
            f.write('[ui]\nlanguage = "%s"\n\n' % language)
            f.write(devices if devices is not None else '[devices.OLVANE-DEMO]\nfull_mode = true\n')
            # A link port of this world's own: end-to-end tests run side by side, and two
            # programs on the default port would leave one of them without its link.
            if devices is None or '[link]' not in devices:
                f.write('\n[link]\nport = %d\n' % self.link_port())
        for name in os.listdir(self.path('seen')):
            os.remove(self.path('seen', name))
        env = dict(self.env)
        # Under AddressSanitizer, libX11 and the unloaded GL driver leave a few allocations
        # at exit that are not ours; the module tests check our own memory.
        env['ASAN_OPTIONS'] = env.get('ASAN_OPTIONS', '') + ':detect_leaks=0'
        self.app = subprocess.Popen([self.olvane, *args], env=env, preexec_fn=die_with_parent)
        return self.app

    def stop(self):
        if self.app and self.app.poll() is None:
            self.app.send_signal(signal.SIGTERM)
            self.app.wait(timeout=20)

    def close(self):
        self.stop()
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- what the settings window drew ----

    def texts(self, key='settings'):
        try:
            with open(self.path('seen', key + '.txt'), encoding='utf-8') as f:
                return f.read()
        except FileNotFoundError:
            return ''

    def items(self, key='settings'):
        out = []
        try:
            with open(self.path('seen', key + '.items'), encoding='utf-8') as f:
                for line in f:
                    if not line[:1].isdigit() and not line[:1] == '-':
                        continue  # a line of the window's state ("pointer", "frames", …)
                    x, y, w, h, label = line.rstrip('\n').split(' ', 4)
                    out.append((int(x), int(y), int(w), int(h), label))
        except FileNotFoundError:
            pass
        return out

    def item(self, label, key='settings'):
        return wait_for(lambda: next((i for i in self.items(key) if i[4] == label), None),
                        'the control "%s"' % label)

    def window(self):
        out = wait_for(lambda: self.xdotool('search', '--onlyvisible', '--name', '^Olvane').split(),
                       'the settings window')
        return out[0]

    def xdotool(self, *args):
        r = subprocess.run(['xdotool', *args], env=self.env, capture_output=True, text=True)
        return r.stdout.strip()

    def pointer(self, key='settings'):
        try:
            with open(self.path('seen', key + '.items'), encoding='utf-8') as f:
                first = f.readline().split()
        except FileNotFoundError:
            return None
        return (int(first[1]), int(first[2])) if first[:1] == ['pointer'] else None

    def scroll_to(self, label, key='settings'):
        """Turns the wheel over the page until the control is inside the window."""
        if label.startswith('caption:'):
            return
        win = self.window()
        height = int(re.search(r'Geometry: \d+x(\d+)',
                               self.xdotool('getwindowgeometry', win)).group(1))
        for _ in range(40):
            x, y, w, h, _ = self.item(label, key)
            if y >= 40 and y + h <= height - 8:
                return
            at = (600, height // 2)
            self.xdotool('mousemove', '--window', win, str(at[0]), str(at[1]))
            wait_for(lambda: self.pointer(key) == at, 'the pointer over the page')
            before = (x, y)
            self.xdotool('click', '5' if y + h > height - 8 else '4')
            wait_for(lambda: self.item(label, key)[:2] != before,
                     'the page to scroll to %s (at %r)' % (label, before))
        raise AssertionError('could not scroll to ' + label)

    def scroll_to_item(self, item, key='settings'):
        """Scrolls to and clicks one of several controls with the same label: the one that
        was lowest in the window."""
        win = self.window()
        height = int(re.search(r'Geometry: \d+x(\d+)',
                               self.xdotool('getwindowgeometry', win)).group(1))
        label = item[4]

        def lowest():
            found = [i for i in self.items(key) if i[4] == label]
            return max(found, key=lambda i: i[1]) if found else None
        for _ in range(400):
            x, y, w, h, _ = lowest()
            if y + h <= height - 8:
                break
            at = (600, height // 2)
            self.xdotool('mousemove', '--window', win, str(at[0]), str(at[1]))
            wait_for(lambda: self.pointer(key) == at, 'the pointer over the page')
            self.xdotool('click', '5')
            wait_for(lambda: lowest()[1] != y, 'the page to scroll')
        at = (x + w // 2, y + h // 2)
        self.xdotool('mousemove', '--window', win, str(at[0]), str(at[1]))
        wait_for(lambda: self.pointer(key) == at, 'the pointer at %r' % (at,))
        self.xdotool('click', '1')

    def click(self, label, key='settings'):
        self.scroll_to(label, key)
        x, y, w, h, _ = self.item(label, key)
        win = self.window()
        # The pointer first, then the button once the window drew a frame with the pointer
        # over the control: ImGui decides what is under the pointer when it draws.
        at = (x + w // 2, y + h // 2)
        self.xdotool('mousemove', '--window', win, str(at[0]), str(at[1]))
        wait_for(lambda: self.pointer(key) == at, 'the window to see the pointer at %r' % (at,))
        self.xdotool('click', '1')

    def shot(self, file):
        win = self.window()
        subprocess.run(['import', '-window', win, file], env=self.env, check=True,
                       capture_output=True)

    def config(self):
        with open(self.path('config/Olvane/config.toml'), encoding='utf-8') as f:
            return f.read()


def zbar(file):
    r = subprocess.run(['zbarimg', '--quiet', '--raw', file], capture_output=True, text=True)
    return [line for line in r.stdout.splitlines() if line]


def pages_in(world, language, shots):
    world.start(language)
    win = world.window()
    check(win, 'the settings window opens with the demo phone configured')
    for i, heading in enumerate(PAGES[language]):
        world.click(heading)
        try:
            wait_for(lambda: heading in world.texts() and PAGE_TEXTS[language][i] in world.texts(),
                     '%s page %s to show %r' % (language, heading, PAGE_TEXTS[language][i]))
        except AssertionError:
            print(world.texts(), world.items(), world.xdotool('getmouselocation'))
            raise
        world.shot(os.path.join(shots, '%s-%s.png' % (language, SLUGS[i])))
    # Russian text never leaks into the English window, and the other way round.
    world.click(PAGES[language][0])
    wait_for(lambda: 'Olvane Demo Phone' in world.texts(), 'the phones page again')
    if language == 'en':
        check(not re.search('[а-яА-Я]', world.texts()), 'no Cyrillic in the English window')


def pairing(world, shots):
    world.click('Add phone')
    try:
        wait_for(lambda: any(i[4] == 'image:qr' for i in world.items()), 'the link pairing QR code')
    except AssertionError:
        print(world.texts(), world.items(), world.pointer())
        raise
    file = os.path.join(shots, 'en-pairing-link.png')
    world.shot(file)
    codes = zbar(file)
    m = re.search(r'/pair#v=1&.*&c=(\d{6})&', codes[0]) if len(codes) == 1 else None
    check(m and ' '.join(m.group(1)) in world.texts(),
          'the link QR code reads back as the pairing address with the code shown: %r' % codes)
    world.click('Full mode (screen, control, sound)…')
    wait_for(lambda: 'Or with a code' in world.texts(), 'the wireless pairing panel')
    file = os.path.join(shots, 'en-pairing-wireless.png')
    world.shot(file)
    codes = zbar(file)
    check(len(codes) == 1 and re.fullmatch(r'WIFI:T:ADB;S:olvane-[a-zA-Z2-9]{8};P:[a-zA-Z2-9]{12};;',
                                           codes[0] or ''),
          'the wireless QR code reads back as the debugging pairing payload: %r' % codes)
    # Typing: letters are dropped, at most six digits stay; four digits are refused.
    world.click('field:code')
    world.xdotool('type', '--delay', '30', '12a45')
    world.click('Connect')
    wait_for(lambda: 'The code is the 6 digits' in world.texts(), 'the short code to be refused')


def settings_stick(world):
    world.click('Video')
    world.click('1280')
    wait_for(lambda: re.search(r'max_size\s*=\s*1280', world.config()), 'max_size 1280 saved')
    world.click('16 Mbit/s')
    wait_for(lambda: re.search(r'bit_rate\s*=\s*16000000', world.config()), 'bit rate saved')
    world.click('General')
    world.click('Русский')
    wait_for(lambda: 'Общие' in world.texts(), 'the window to switch to Russian at once')
    wait_for(lambda: re.search(r'language\s*=\s*"ru"', world.config()), 'the language saved')


def tray(world):
    # The item of this run's program: its bus name carries the process id.
    mine = 'org.kde.StatusNotifierItem-%d-' % world.app.pid
    registered = next((l for l in world.host_lines if l.startswith('registered ' + mine)),
                      None) or world.host_line(lambda l: l.startswith('registered ' + mine))
    check(registered, 'the tray registers with the watcher')
    service = registered.split(' ', 1)[1]

    def ask(*args):
        r = subprocess.run(['/usr/bin/python3', os.path.join(HERE, 'sni_host.py'), 'call',
                            service, *args], env=world.env, capture_output=True, text=True)
        return json.loads(r.stdout)

    item = ask('item')
    check('Olvane' in json.dumps(item.get('ToolTip', ''), ensure_ascii=False),
          'the tooltip names Olvane: %r' % item.get('ToolTip'))

    def labels():
        layout = ask('layout', '0', '-1')
        if not isinstance(layout, list):
            raise AssertionError('GetLayout failed: %r' % layout)
        return [(c[0], c[1].get('label', ''), c[1].get('type', ''), c[1].get('toggle-state'))
                for c in layout[1][2]]

    menu = wait_for(lambda: (lambda l: l if any('Olvane Demo Phone' in x[1] for x in l) else None)(
        labels()), 'the demo phone in the tray menu')
    names = [x[1] for x in menu]
    # The language was switched to Russian just before; the menu follows on its next rebuild.
    check(names[-2:] in (['Settings…', 'Quit'], ['Настройки…', 'Выход']) and
          menu[-3][2] == 'separator', 'the menu ends with a separator, Settings… and Quit: %r' % names)
    # The sound check item plays the phone's sound (on SDL's disk device here) and shows it.
    sound = next(x for x in menu if x[1].startswith(('Sound: ', 'Звук: ')))
    check(sound[3] == 0, "the phone's sound starts off")
    ask('event', str(sound[0]), 'clicked')
    log = world.path('state', 'Olvane', 'olvane.log')
    wait_for(lambda: 'phone audio playing on the PC' in open(log, encoding='utf-8').read(),
             "the phone's sound to play")
    # (The menu may be rebuilt in Russian by now: the item is found by its prefix.)
    menu = wait_for(lambda: (lambda l: l if any(x[1].startswith(('Sound: ', 'Звук: ')) and
                                                x[3] == 1 for x in l) else None)(labels()),
                    'the sound item checked')
    wait_for(lambda: os.path.exists(world.path('sound.raw')) and
             os.path.getsize(world.path('sound.raw')) > 0, 'the device to play')
    # Closing the last window leaves the program running in the tray.
    world.click('caption:close')
    wait_for(lambda: not world.xdotool('search', '--onlyvisible', '--name', '^Olvane'), 'the window to close')
    check(world.app.poll() is None, 'the program keeps running after its last window closed')
    # The tray's Settings… opens it again; Quit ends the program.
    # The menu is rebuilt on the way back to the tray: ids of an older menu send nothing.
    menu = labels()
    settings_id = next(x[0] for x in menu if x[1] in ('Settings…', 'Настройки…'))
    ask('event', str(settings_id), 'clicked')
    world.window()
    menu = labels()
    quit_id = next(x[0] for x in menu if x[1] in ('Quit', 'Выход'))
    ask('event', str(quit_id), 'clicked')
    check(wait_for(lambda: world.app.poll() is not None, 'the program to quit') is not None,
          'Quit from the tray ends the program')
    check(world.app.returncode == 0, 'the program ends cleanly')


def many_hostile_phones(world):
    """Fifty phones, one named with 10,000 characters, others with line breaks, control
    characters and direction overrides: the list stays readable and usable."""
    def toml(s):
        return '"%s"' % ''.join(c if c.isprintable() and c not in '"\\' else '\\u%04X' % ord(c)
                                for c in s)
    names = ['x' * 10000, 'two\nlines\tand\x01bell', '\u202Eevil\u200Fgnp.exe', 'Пятый']
    names += ['Phone %02d' % i for i in range(len(names), 50)]
    devices = ''.join('[devices.SERIAL%02d]\nname = %s\nfull_mode = false\n\n' % (i, toml(n))
                      for i, n in enumerate(names))
    world.start('en', devices=devices)
    wait_for(lambda: 'Phone 49' in world.texts(), 'the fiftieth phone in the list')
    texts = world.texts()
    check('x' * 80 + '…' in texts and 'x' * 81 not in texts, 'a 10,000-character name is cut')
    check('two lines and bell' in texts.replace('  ', ' '), 'line breaks and controls as spaces')
    check('evilgnp.exe' in texts and '\u202E' not in texts, 'direction overrides are dropped')
    # The last card's Remove, scrolled to, takes that phone out of the settings file.
    removes = [i for i in world.items() if i[4] == 'Remove']
    check(len(removes) == 50, 'every known phone has its Remove: %d' % len(removes))
    last = max(removes, key=lambda i: i[1])
    world.scroll_to_item(last)
    wait_for(lambda: world.config().count('[devices.') == 49, 'one phone removed from the file')
    wait_for(lambda: len([i for i in world.items() if i[4] == 'Remove']) == 49,
             'the list without it')
    world.stop()


def worker_outlives_window(world):
    """The diagnostics check still running when its window closes lands nowhere, harmlessly."""
    world.start('en')
    world.click('Diagnostics')
    world.click('caption:close')
    wait_for(lambda: not world.xdotool('search', '--onlyvisible', '--name', '^Olvane'),
             'the window to close')
    # The check ends after the window: a new window then starts a check of its own.
    subprocess.run([world.olvane, 'settings'], env=world.env, check=True, timeout=20)
    world.click('Diagnostics')
    wait_for(lambda: 'ADB is running' in world.texts(), 'the new window\'s own check')
    check(world.app.poll() is None, 'the program runs on')
    world.stop()
    check(world.app.returncode == 0, 'and ends cleanly')


def old_opengl(world):
    """A driver without OpenGL 3 still gets windows, drawn by the OpenGL 2 renderer."""
    world.env['MESA_GL_VERSION_OVERRIDE'] = '2.1'
    try:
        world.start('en')
        wait_for(lambda: 'Olvane Demo Phone' in world.texts(), 'the window drawn with OpenGL 2')
        log = open(world.path('state', 'Olvane', 'olvane.log'), encoding='utf-8').read()
        check('rendering switches to OpenGL 2' in log, 'the switch to OpenGL 2 is logged once')
        world.click('Video')
        wait_for(lambda: 'Bit rate' in world.texts(), 'a page change with OpenGL 2')
        world.stop()
    finally:
        del world.env['MESA_GL_VERSION_OVERRIDE']


def display_dies(world):
    """The X server going away under an open window leaves the program running in the tray."""
    world.start('en')
    world.window()
    log = world.path('state', 'Olvane', 'olvane.log')
    xvfb = world.procs[0]
    xvfb.kill()
    xvfb.wait()
    wait_for(lambda: 'the display connection broke' in open(log, encoding='utf-8').read(),
             'the broken display to be noticed')
    check(world.app.poll() is None, 'the program outlives its display')
    # Asking for a window now is answered in the log, not by a crash.
    subprocess.run([world.olvane, 'settings'], env=world.env, check=True, timeout=20)
    wait_for(lambda: 'windows unavailable' in open(log, encoding='utf-8').read(),
             'the window request to be declined')
    world.app.send_signal(signal.SIGTERM)
    check(world.app.wait(timeout=20) == 0, 'the program still ends cleanly')


def main():
    olvane, sim, shots = sys.argv[1:4]
    os.makedirs(shots, exist_ok=True)
    world = World(olvane, sim)
    try:
        pages_in(world, 'ru', shots)
        world.stop()
        pages_in(world, 'en', shots)
        pairing(world, shots)
        settings_stick(world)
        tray(world)
        many_hostile_phones(world)
        worker_outlives_window(world)
        old_opengl(world)
        display_dies(world)  # last: it takes the X server down
    except AssertionError as e:
        check(False, str(e))
    finally:
        world.close()
    if failures:
        print('%d failure(s)' % len(failures))
        return 1
    print('all good')
    return 0


if __name__ == '__main__':
    sys.exit(main())
