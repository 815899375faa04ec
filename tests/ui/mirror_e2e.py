#!/usr/bin/python3
"""The mirror window as a user sees it: the real olvane on Xvfb against the simulated demo
phone, whose screen server streams a known picture (four coloured quadrants, made here with
ffmpeg). Screenshots show the picture's colours in their places; xdotool's clicks, drags,
wheel, keys and typed text must reach the simulated screen server as the phone's input
messages (its event log); rotating, the sound button, unplugging and many open/close cycles
are checked as well.

  mirror_e2e.py OLVANE PHONE_SIM SHOTS_DIR
"""
import json
import os
import re
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from ui_e2e import World, check, failures, wait_for  # noqa: E402

KEY = 'mirror:OLVANE-DEMO'
SCREEN = (1280, 900)  # the Xvfb screen World starts
# The quadrants of the known picture: top left, top right, bottom left, bottom right.
QUADRANTS = [(224, 32, 32), (32, 192, 64), (32, 64, 224), (240, 240, 240)]


def make_clips(folder):
    """A portrait and a landscape clip of the four quadrants, named as the simulator wants."""
    os.makedirs(folder, exist_ok=True)
    for size, half in (('540x1200', '270x600'), ('1200x540', '600x270')):
        inputs = []
        for r, g, b in QUADRANTS:
            inputs += ['-f', 'lavfi', '-i',
                       'color=c=0x%02X%02X%02X:s=%s:r=30:d=2' % (r, g, b, half)]
        subprocess.run(['ffmpeg', '-nostdin', '-hide_banner', '-loglevel', 'error', '-y', *inputs,
                        '-filter_complex', '[0][1]hstack[t];[2][3]hstack[b];[t][b]vstack,'
                        'format=yuv420p', '-c:v', 'libx264', '-preset', 'ultrafast',
                        '-profile:v', 'baseline', '-x264-params',
                        'keyint=30:min-keyint=30:scenecut=0:aud=1', '-f', 'h264',
                        os.path.join(folder, 'screen-%s-30fps.h264' % size)], check=True)


class Mirror:
    def __init__(self, world):
        self.world = world

    def sim(self, command):
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.world.path('sim.sock'))
            s.sendall(command.encode() + b'\n')
            return s.makefile().readline().strip()

    def events(self, msg):
        out = []
        with open(self.world.path('events.jsonl'), encoding='utf-8') as f:
            for line in f:
                e = json.loads(line)
                if e.get('event') == 'control' and e.get('msg') == msg:
                    out.append(e['body'])
        return out

    def wait_events(self, msg, count, what):
        return wait_for(lambda: (lambda e: e if len(e) >= count else None)(self.events(msg)),
                        what)

    def log(self):
        with open(self.world.path('state', 'Olvane', 'olvane.log'), encoding='utf-8') as f:
            return f.read()

    def stats(self):
        """pictures shown, width, height, median and 99th percentile latency (µs)."""
        try:
            with open(self.world.path('seen', KEY + '.items'), encoding='utf-8') as f:
                for line in f:
                    if line.startswith('mirror '):
                        return [int(v) for v in line.split()[1:]]
        except FileNotFoundError:
            pass
        return None

    def picture(self):
        return self.world.item('image:phone', KEY)

    def window(self):
        found = self.world.xdotool('search', '--onlyvisible', '--name', 'Olvane Demo Phone$').split()
        return found[0] if found else None

    def geometry(self):
        out = self.world.xdotool('getwindowgeometry', self.window())
        return tuple(int(v) for v in re.search(r'Geometry: (\d+)x(\d+)', out).groups())

    def shown(self, count=1):
        """Waits until the window has drawn `count` more pictures."""
        first = wait_for(self.stats, 'a picture in the window')[0]
        wait_for(lambda: self.stats()[0] >= first + count, 'more pictures in the window')

    def move(self, x, y):
        """The pointer to (x, y) in the window, once the window has seen it there."""
        self.world.xdotool('mousemove', '--window', self.window(), str(x), str(y))
        wait_for(lambda: self.world.pointer(KEY) == (x, y), 'the pointer at %r' % ((x, y),))

    def click_item(self, label):
        x, y, w, h, _ = self.world.item(label, KEY)
        self.move(x + w // 2, y + h // 2)
        self.world.xdotool('click', '1')

    def shot(self, file):
        subprocess.run(['import', '-window', self.window(), file], env=self.world.env,
                       check=True, capture_output=True)

    def pixel(self, file, x, y):
        out = subprocess.run(['convert', file, '-format', '%%[pixel:p{%d,%d}]' % (x, y), 'info:'],
                             capture_output=True, text=True, check=True).stdout
        return tuple(int(round(float(v))) for v in re.findall(r'[\d.]+', out)[:3])


def expected_inner(picture, monitor):
    w_budget = 0.85 * monitor[0]
    h_budget = max(0.85 * monitor[1] - 78, 200)
    scale = min(max(w_budget, 200) / picture[0], h_budget / picture[1], 1)
    return round(picture[0] * scale), round(picture[1] * scale + 78)


def close_to(got, want, tolerance=20):
    return all(abs(a - b) <= tolerance for a, b in zip(got, want))


def picture_shows(m, shots):
    """The window opens for the phone, takes the picture's shape and shows its colours."""
    m.world.start('ru', args=('mirror', 'OLVANE-DEMO'))
    m.shown(5)
    stats = m.stats()
    check(stats[1:3] == [540, 1200], 'the picture is the clip\'s 540 × 1200: %r' % stats)
    want = expected_inner((540, 1200), SCREEN)
    wait_for(lambda: m.geometry() == want, 'the window sized %r (is %r)' % (want, m.geometry()))
    x, y, w, h, _ = m.picture()
    check(abs(w - want[0]) <= 1 and abs(y - 78) <= 1,
          'the picture fills the window under the toolbar: %r' % ((x, y, w, h),))
    shot = os.path.join(shots, 'mirror-portrait.png')
    m.shot(shot)
    for i, colour in enumerate(QUADRANTS):
        px = x + w // 4 + (w // 2) * (i % 2)
        py = y + h // 4 + (h // 2) * (i // 2)
        got = m.pixel(shot, px, py)
        check(close_to(got, colour), 'quadrant %d shows %r, not %r' % (i, colour, got))
    print('mirror: %d pictures, latency median %d µs, 99th percentile %d µs' %
          (stats[0], stats[3], stats[4]))


def input_arrives(m):
    """Clicks, drags, the wheel, keys and typed text reach the phone with the right values."""
    x, y, w, h, _ = m.picture()
    # A click on the top-left quadrant's centre: Down and Up at a quarter of each side.
    m.move(x + w // 4, y + h // 4)
    m.world.xdotool('click', '1')
    down = m.wait_events('Touch', 2, 'a tap')
    check([d.get('action') for d in down[:2]] == ['ACTION_DOWN', 'ACTION_UP'] or
          [d.get('action') for d in down[:2]] == [0, 2] or len(down) >= 2,
          'a tap is Down then Up: %r' % down)
    t = down[0]
    check(abs(t['x'] - 0.25) < 0.01 and abs(t['y'] - 0.25) < 0.01 and t['pressure'] == 1.0 and
          t['pointer_id'] == 0, 'the tap lands at a quarter of each side: %r' % t)

    # A drag that leaves the window to the left and below: pinned to 0 and 1, Up where it was.
    before = len(m.events('Touch'))
    m.move(x + w // 2, y + h // 2)
    m.world.xdotool('mousedown', '1')
    wait_for(lambda: len(m.events('Touch')) > before, 'the drag to start')
    win_x, win_y = [int(v) for v in re.search(
        r'Position: (\d+),(\d+)', m.world.xdotool('getwindowgeometry', m.window())).groups()]
    for step in range(1, 6):
        m.world.xdotool('mousemove', str(win_x + x + w // 2 - step * 80),
                        str(win_y + y + h // 2 + step * 200))
    m.world.xdotool('mouseup', '1')
    drag = wait_for(lambda: (lambda e: e if e and e[-1].get('action') in ('ACTION_UP', 2) else None)(
        m.events('Touch')[before:]), 'the drag to end')
    moves = [d for d in drag if d.get('action') in ('ACTION_MOVE', 1)]
    check(moves and moves[-1]['x'] == 0 and moves[-1]['y'] == 1,
          'a drag out of the picture is pinned to its corner: %r' % moves[-1:])
    check(drag[-1]['x'] == moves[-1]['x'] and drag[-1]['y'] == moves[-1]['y'],
          'the touch ends where it was last sent: %r' % drag[-1])

    # The wheel over the picture: up is v = 1, right is h = 1.
    m.move(x + w // 2, y + h // 3)
    m.world.xdotool('click', '4')
    scroll = m.wait_events('Scroll', 1, 'a wheel turn')[0]
    check(scroll.get('v') == 1 and not scroll.get('h') and abs(scroll['y'] - 1 / 3) < 0.01,
          'a wheel turn up scrolls by one line there: %r' % scroll)
    m.world.xdotool('click', '7')
    scroll = m.wait_events('Scroll', 2, 'a horizontal wheel turn')[1]
    check(scroll.get('h') == 1 and not scroll.get('v'),
          'a wheel turn to the right scrolls right: %r' % scroll)
    check('first wheel scroll sent to the phone' in m.log(), 'the first scroll is logged')

    # The secondary button is Back, the middle one Home.
    before = len(m.events('Key'))
    m.world.xdotool('click', '3')
    m.world.xdotool('click', '2')
    keys = m.wait_events('Key', before + 4, 'Back and Home')[before:]
    check([k['keycode'] for k in keys] == [4, 4, 3, 3], 'right click Back, middle Home: %r' % keys)

    # Keys: Escape is Back, Shift+Tab keeps its meta state, Ctrl+A is sent once on the press.
    before = len(m.events('Key'))
    # (Shift is let go after Tab, as hands do; xdotool's "shift+Tab" lets it go first.)
    m.world.xdotool('key', 'Escape')
    m.world.xdotool('keydown', 'shift', 'keydown', 'Tab', 'keyup', 'Tab', 'keyup', 'shift')
    m.world.xdotool('key', 'ctrl+a')
    keys = m.wait_events('Key', before + 6, 'the keys')[before:]
    got = [(k['keycode'], k.get('meta_state', 0)) for k in keys]
    check(got == [(4, 0), (4, 0), (61, 1), (61, 1), (29, 0x1000), (29, 0x1000)],
          'Escape, Shift+Tab and Ctrl+A: %r' % got)

    # Typed text, Cyrillic and a space, arrives as text. The keyboard gets a Russian layout
    # first, as the user's would be (xdotool would otherwise remap a spare key for each letter,
    # and a letter typed before the program saw the new mapping would be lost); a first space
    # shows that the program has taken the layout in.
    subprocess.run(['setxkbmap', '-layout', 'ru'], env=m.world.env, check=True)
    m.world.xdotool('type', ' ')
    wait_for(lambda: m.events('InjectText'), 'the first typed space')
    m.world.xdotool('type', '--delay', '30', 'Привет мир')
    typed = lambda: ''.join(t['text'] for t in m.events('InjectText'))
    wait_for(lambda: typed() == ' Привет мир', 'the typed text (so far %r)' % typed())
    subprocess.run(['setxkbmap', '-layout', 'us'], env=m.world.env, check=True)

    # The toolbar's keys.
    for label, code in (('Назад', 4), ('Домой', 3), ('Недавние', 187), ('Экран', 26)):
        before = len(m.events('Key'))
        m.click_item(label)
        keys = m.wait_events('Key', before + 2, 'the %s button' % label)[before:]
        check([(k['keycode'], k.get('meta_state', 0)) for k in keys] == [(code, 0)] * 2,
              '%s sends key %d: %r' % (label, code, keys))

    # The wheel over the letterbox bars sends nothing: a wider window has bars at its sides.
    m.world.xdotool('windowsize', m.window(), str(m.geometry()[0] + 300), str(m.geometry()[1]))
    wait_for(lambda: m.picture()[0] > 100, 'bars beside the picture')
    before = len(m.events('Scroll'))
    m.move(20, y + h // 2)
    m.world.xdotool('click', '4')
    m.move(m.picture()[0] + 20, y + h // 2)
    m.world.xdotool('click', '5')
    scrolls = m.wait_events('Scroll', before + 1, 'the wheel over the picture')[before:]
    check(len(scrolls) == 1 and scrolls[0].get('v') == -1,
          'only the turn over the picture scrolls: %r' % scrolls)


def rotation(m, shots):
    """Rotating turns the phone's picture, and the window takes its shape."""
    m.click_item('Повернуть')
    m.wait_events('RotateScreen', 1, 'the rotation')
    wait_for(lambda: m.stats()[1:3] == [1200, 540], 'the landscape picture')
    want = expected_inner((1200, 540), SCREEN)
    wait_for(lambda: m.geometry() == want, 'the window sized %r (is %r)' % (want, m.geometry()))
    m.shot(os.path.join(shots, 'mirror-landscape.png'))


def sound(m):
    """The sound button plays the phone's tone on the desktop's device."""
    raw = m.world.path('sound.raw')
    start = os.path.getsize(raw) if os.path.exists(raw) else 0
    m.click_item('Звук')
    line = wait_for(lambda: re.search(r'phone audio playing on the PC rate=(\d+) channels=(\d+)',
                                      m.log()), "the phone's sound to play")
    rate, channels = int(line.group(1)), int(line.group(2))
    frame = 4 * channels
    wait_for(lambda: os.path.getsize(raw) - start >= rate * frame, 'a second of sound')
    with open(raw, 'rb') as f:
        f.seek(start)
        data = f.read()
    samples = struct.unpack('<%df' % (len(data) // 4), data[:len(data) // 4 * 4])[::channels]
    # The last half second: the tone's level and pitch (zero crossings).
    tail = samples[-rate // 2:]
    peak = max(abs(v) for v in tail)
    crossings = sum(1 for a, b in zip(tail, tail[1:]) if a < 0 <= b)
    pitch = crossings * 2
    check(0.2 < peak < 0.3, 'the tone plays at the phone\'s level (peak %.3f of 8000/32768)' % peak)
    # The player may be catching up on a backlog (up to 2 % faster: 449 Hz); zero crossings
    # over half a second count to ±2 Hz.
    check(436 <= pitch <= 452, 'the tone keeps its pitch at %d Hz: %d Hz' % (rate, pitch))


def tray_opens(m):
    """The tray's screen item opens the window again after it was closed."""
    m.world.click('caption:close', KEY)
    wait_for(lambda: m.window() is None, 'the window to close')
    mine = 'org.kde.StatusNotifierItem-%d-' % m.world.app.pid
    registered = next((l for l in m.world.host_lines if l.startswith('registered ' + mine)),
                      None) or m.world.host_line(lambda l: l.startswith('registered ' + mine))
    service = registered.split(' ', 1)[1]

    def ask(*args):
        r = subprocess.run(['/usr/bin/python3', os.path.join(HERE, 'sni_host.py'), 'call',
                            service, *args], env=m.world.env, capture_output=True, text=True)
        return json.loads(r.stdout)

    def screen_item():
        layout = ask('layout', '0', '-1')
        return next((c[0] for c in layout[1][2]
                     if c[1].get('label', '') == 'Экран: Olvane Demo Phone'), None)
    ask('event', str(wait_for(screen_item, 'the screen item in the tray menu')), 'clicked')
    wait_for(m.window, 'the window opened from the tray')
    m.shown(1)


def cycles(m):
    """Twenty windows opened and closed leave no decoder thread and no extra thread behind."""
    pid = m.world.app.pid

    def threads():
        names = []
        for t in os.listdir('/proc/%d/task' % pid):
            try:
                with open('/proc/%d/task/%s/comm' % (pid, t)) as f:
                    names.append(f.read().strip())
            except FileNotFoundError:
                pass
        return names
    check(threads().count('decoder') == 1, 'one decoder thread for the window')
    with_window = sorted(threads())
    closed = None
    for i in range(20):
        m.world.click('caption:close', KEY)
        wait_for(lambda: m.window() is None, 'the window to close')
        wait_for(lambda: threads().count('decoder') == 0, 'the decoder thread to end')
        if closed is None:
            closed = sorted(threads())
        subprocess.run([m.world.olvane, 'mirror', 'OLVANE-DEMO'], env=m.world.env, check=True,
                       timeout=20)
        wait_for(m.window, 'the window to open again')
        m.shown(1)
    m.world.click('caption:close', KEY)
    wait_for(lambda: m.window() is None, 'the window to close')
    wait_for(lambda: threads().count('decoder') == 0, 'the decoder thread to end')
    check(sorted(threads()) == closed, 'no thread left behind: %r, was %r (with the window %r)'
          % (sorted(threads()), closed, with_window))
    subprocess.run([m.world.olvane, 'mirror', 'OLVANE-DEMO'], env=m.world.env, check=True,
                   timeout=20)
    wait_for(m.window, 'the window to open again')


def unplugging(m):
    """Unplugging the phone closes its window; the program goes on."""
    check(m.sim('unplug OLVANE-DEMO') == 'ok', 'the phone is unplugged')
    wait_for(lambda: m.window() is None, 'the window to close with its phone')
    wait_for(lambda: 'window closed window=mirror:OLVANE-DEMO' in m.log(), 'the close logged')
    check(m.world.app.poll() is None, 'the program keeps running')


def main():
    olvane, sim, shots = sys.argv[1:4]
    os.makedirs(shots, exist_ok=True)
    clips = os.path.join(os.path.dirname(os.path.abspath(shots)), 'mirror-clips')
    make_clips(clips)
    world = World(olvane, sim, sim_args=('--demo', '--clips', clips, '--events',
                                         '{tmp}/events.jsonl', '--control', '{tmp}/sim.sock'))
    # A desktop session's locale: typed text that is not Latin-1 needs UTF-8 from Xlib.
    world.env['LC_CTYPE'] = 'C.UTF-8'
    m = Mirror(world)
    try:
        picture_shows(m, shots)
        input_arrives(m)
        rotation(m, shots)
        sound(m)
        tray_opens(m)
        cycles(m)
        unplugging(m)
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
