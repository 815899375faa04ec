#!/usr/bin/python3
"""A soak test of the phone's connection: the real olvane on Xvfb against a simulated phone
whose companion app is paired and connected over the link, with the phone's mirror window
open. The phone is unplugged and plugged in again 50 times, then its screen server is killed
20 times; after each, the program must start a new session and the window, which closes with
its phone, must show the picture again when asked for as soon as the phone is back. At the
end the program holds no more descriptors, threads or memory than after the first
connection (within small margins), the ADB server holds only the live session's forwards,
the companion app's link session is the one it had from the start, and the last
reconnections are as quick as the first.

  churn_e2e.py OLVANE PHONE_SIM SHOTS_DIR
"""
import datetime
import json
import mmap
import os
import re
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from ui_e2e import World, check, failures, wait_for  # noqa: E402
from mirror_e2e import KEY, QUADRANTS, Mirror, close_to, make_clips  # noqa: E402

SERIAL = 'OLVANE-DEMO'
NAME = 'Olvane Demo Phone'
PLUGS = 50
KILLS = 20
# The program's pause between a lost session and the next attempt.
KEEPER_PAUSE = 3.0
# The forwards a live session holds: the control socket and the four media sockets.
SESSION_SOCKETS = sorted('localabstract:olvane' + s for s in ('', '-video', '-audio', '-camera',
                                                              '-mic'))
# Margins over the baseline. Each cycle starts a new session (ADB connections, a control
# connection, a screen feed with its decoder thread, a window with its OpenGL context), so a
# leak of one descriptor or one thread per cycle ends 70 over; the margins leave room only
# for what comes and goes at any moment (a request to the ADB server in flight, a runtime
# worker of the blocking pool). Memory: the allocator and the OpenGL driver grow by up to
# about 13 MB over the first forty windows and then stay (measured); 70 cycles that each kept
# a picture (540 × 1200 RGBA, 2.6 MB), or anything above 470 kB, end over the margin.
FD_MARGIN = 3
THREAD_MARGIN = 2
RSS_MARGIN_KB = 32 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class LogTail:
    """The program's log, read from where the last look ended."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.lines = []

    def read(self):
        try:
            with open(self.path, encoding='utf-8', errors='replace') as f:
                f.seek(self.offset)
                text = f.read()
        except FileNotFoundError:
            return
        cut = text.rfind('\n') + 1  # a line still being written waits for the next look
        self.offset += len(text[:cut].encode('utf-8'))
        self.lines += text[:cut].splitlines()

    def mark(self):
        self.read()
        return len(self.lines)

    def find(self, pattern, since):
        """The first line from index `since` on that matches, or None."""
        self.read()
        for line in self.lines[since:]:
            if re.search(pattern, line):
                return line
        return None

    def wait(self, pattern, since, what, patience=30.0):
        return wait_for(lambda: self.find(pattern, since), what, patience)


def sanitized(program):
    """Whether the program was built with AddressSanitizer, whose allocator keeps freed memory
    in quarantine (up to 256 MB): resident memory then says nothing about leaks."""
    with open(program, 'rb') as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        return m.find(b'__asan_init') >= 0


def log_time(line):
    """The wall-clock time of a log line, in seconds since the epoch."""
    return datetime.datetime.fromisoformat(line.split(' ', 1)[0]).timestamp()


def usage(pid):
    """Open descriptors, threads and resident memory (kB) of the process."""
    fds = len(os.listdir('/proc/%d/fd' % pid))
    threads = len(os.listdir('/proc/%d/task' % pid))
    with open('/proc/%d/status' % pid) as f:
        rss = int(re.search(r'^VmRSS:\s+(\d+) kB', f.read(), re.M).group(1))
    return fds, threads, rss


def settled_usage(pid, samples=10):
    """The smallest of a few looks a tenth of a second apart: a request in flight or a
    short-lived worker at the moment of one look does not count."""
    looks = []
    for _ in range(samples):
        looks.append(usage(pid))
        time.sleep(0.1)
    return tuple(min(look[i] for look in looks) for i in range(3))


class Churn:
    def __init__(self, world):
        self.world = world
        self.m = Mirror(world)
        self.log = LogTail(world.path('state', 'Olvane', 'olvane.log'))
        self.events_offset = 0
        self.events = []

    def sim(self, command):
        return self.m.sim(command)

    def status(self):
        answer = self.sim('status')
        check(answer.startswith('ok '), 'the simulator answers status: %r' % answer[:200])
        return json.loads(answer[3:])

    def new_events(self):
        with open(self.world.path('events.jsonl'), encoding='utf-8') as f:
            f.seek(self.events_offset)
            text = f.read()
        cut = text.rfind('\n') + 1
        self.events_offset += len(text[:cut].encode('utf-8'))
        self.events += [json.loads(line) for line in text[:cut].splitlines()]
        return self.events

    def link_events(self):
        return [e for e in self.new_events() if e['event'] in ('link_connect', 'link_closed')]

    def items_file(self):
        return self.world.path('seen', KEY + '.items')

    def window_back(self, since):
        """Waits until the reopened window shows pictures of the phone again."""
        self.log.wait(r'INFO window opened window=%s\b' % re.escape(KEY), since,
                      'the mirror window to open again')
        wait_for(lambda: (self.m.stats() or [0])[0] >= 2, 'pictures in the reopened window')

    def window_gone(self, since):
        """Waits until the window closed with its phone, then asks for it again: the program
        opens it once the phone is back."""
        self.log.wait(r'INFO window closed window=%s\b' % re.escape(KEY), since,
                      'the mirror window to close with its phone')
        # The closed window no longer writes what it drew; the next one starts a new file.
        if os.path.exists(self.items_file()):
            os.remove(self.items_file())
        mark = self.log.mark()
        subprocess.run([self.world.olvane, 'mirror', SERIAL], env=self.world.env, check=True,
                       timeout=20)
        self.log.wait(r'INFO ui request request=mirror serial=%s\b' % SERIAL, mark,
                      'the request for the window to reach the program')

    def one_cycle(self, cut, restore=None, restore_after=0.0):
        """Cuts the session (unplug or kill) and restores it (plug) once the program has seen
        it go, `restore_after` seconds after it logged the end. Returns the seconds from the
        restore (from the cut when there is none) to the new session."""
        mark = self.log.mark()
        check(self.sim(cut) == 'ok', cut)
        since = time.time()
        gone = self.log.wait(r'INFO %s: disconnected \(' % re.escape(NAME), mark,
                             'the program to see the session end after "%s"' % cut)
        self.window_gone(mark)
        if restore:
            # The cable stays out for a while, as a hand plugging it back would take.
            later = log_time(gone) + restore_after
            while time.time() < later:
                time.sleep(0.05)
            check(self.sim(restore) == 'ok', restore)
            since = time.time()
        connected = self.log.wait(r'INFO %s: connected$' % re.escape(NAME), mark,
                                  'the session to come back after "%s"' % cut)
        self.window_back(mark)
        return log_time(connected) - since

    def first_connection(self):
        """The phone connects, the companion app is paired over ADB and connects over the
        link, the window shows the phone."""
        self.log.wait(r'INFO %s: connected$' % re.escape(NAME), 0, 'the first session', 60)
        self.log.wait(r'INFO companion paired over adb', 0, 'the companion paired over ADB')
        self.log.wait(r'INFO window opened window=%s\b' % re.escape(KEY), 0, 'the mirror window')
        wait_for(lambda: (self.m.stats() or [0])[0] >= 2, 'pictures in the window')
        wait_for(lambda: (lambda c: c['session'] and c['connected'])(
            self.status()['phones'][0]['companion']), 'the companion connected over the link')
        connects = [e for e in self.link_events() if e['event'] == 'link_connect' and e.get('ok')]
        check(len(connects) == 1, 'one link connection so far: %r' % connects)

    def forwards_are_the_session(self, when):
        forwards = self.status()['forwards']
        remotes = sorted(f['remote'] for f in forwards)
        check(remotes == SESSION_SOCKETS and all(f['serial'] == SERIAL for f in forwards),
              'only the live session\'s forwards %s: %d of them, %s' % (
                  when, len(forwards), ', '.join('%s %s' % (f['serial'], f['remote'])
                                                 for f in forwards[:12])))

    def picture_shows(self, shots):
        """The reopened window shows the known picture in its places."""
        x, y, w, h, _ = self.m.picture()
        shot = os.path.join(shots, 'churn-mirror.png')
        self.m.shot(shot)
        for i, colour in enumerate(QUADRANTS):
            px = x + w // 4 + (w // 2) * (i % 2)
            py = y + h // 4 + (h // 2) * (i // 2)
            got = self.m.pixel(shot, px, py)
            check(close_to(got, colour), 'after the churn quadrant %d shows %r, not %r'
                  % (i, colour, got))


def quick_enough(times, what):
    """The last reconnections are about as quick as the first: a delay that grows with each
    reconnection fails, the ordinary spread of a loaded machine does not."""
    first = statistics.median(times[:5])
    last = statistics.median(times[-5:])
    print('%s: first five %s s, last five %s s, slowest %.2f s' % (
        what, ' '.join('%.2f' % t for t in times[:5]), ' '.join('%.2f' % t for t in times[-5:]),
        max(times)), flush=True)
    check(last <= 2 * first + 1.0, '%s: the last reconnections (median %.2f s) are as quick as '
          'the first (median %.2f s)' % (what, last, first))


def churn(c, shots):
    pid = c.world.app.pid
    c.first_connection()
    # One of each cycle before the baseline: pools that grow once (the runtime's blocking
    # workers, the allocator's arenas, the picture buffers) are part of it.
    c.one_cycle('unplug ' + SERIAL, 'plug ' + SERIAL)
    c.one_cycle('kill-server ' + SERIAL)
    c.forwards_are_the_session('after the warm-up')
    baseline = settled_usage(pid)
    print('baseline: %d descriptors, %d threads, %d kB resident' % baseline, flush=True)
    links_before = len(c.link_events())

    # Every other phone comes back while the program still pauses after the lost session,
    # the others once it waits for the phone again; the latter time the reconnection itself.
    plugs = []
    for i in range(PLUGS):
        took = c.one_cycle('unplug ' + SERIAL, 'plug ' + SERIAL,
                           0.0 if i % 2 == 0 else KEEPER_PAUSE + 0.5)
        if i % 2:
            plugs.append(took)
    middle = usage(pid)
    print('after %d plug cycles: %d descriptors, %d threads, %d kB resident'
          % ((PLUGS,) + middle), flush=True)
    kills = []
    for i in range(KILLS):
        kills.append(c.one_cycle('kill-server ' + SERIAL) - KEEPER_PAUSE)
        if i == 0:
            c.forwards_are_the_session('after a killed server')

    after = settled_usage(pid)
    print('after %d kills: %d descriptors, %d threads, %d kB resident' % ((KILLS,) + after),
          flush=True)
    check(c.world.app.poll() is None, 'the program is running')
    check(after[0] <= baseline[0] + FD_MARGIN, 'descriptors: %d, baseline %d (+%d allowed)'
          % (after[0], baseline[0], FD_MARGIN))
    check(after[1] <= baseline[1] + THREAD_MARGIN, 'threads: %d, baseline %d (+%d allowed)'
          % (after[1], baseline[1], THREAD_MARGIN))
    if sanitized(c.world.olvane):
        print('resident memory not compared: AddressSanitizer keeps freed memory', flush=True)
    else:
        check(after[2] <= baseline[2] + RSS_MARGIN_KB, 'resident memory: %d kB, baseline %d kB '
              '(+%d kB allowed)' % (after[2], baseline[2], RSS_MARGIN_KB))
    c.forwards_are_the_session('after the churn')
    phone = c.status()['phones'][0]
    check(phone['server_running'], 'a screen server runs')
    check(phone['companion']['session'] and phone['companion']['connected'],
          'the companion app is still connected: %r' % phone['companion'])
    check(len(c.link_events()) == links_before,
          'the companion app\'s link session went on untouched: %r'
          % c.link_events()[links_before:])
    quick_enough(plugs, 'plug to session')
    quick_enough(kills, 'killed server to session, less the pause')
    check(c.m.window() is not None, 'the mirror window is open')
    c.picture_shows(shots)
    c.world.stop()
    check(c.world.app.returncode == 0, 'the program ends cleanly: %r' % c.world.app.returncode)


def main():
    olvane, sim, shots = sys.argv[1:4]
    os.makedirs(shots, exist_ok=True)
    world = None
    try:
        world = World(olvane, sim, sim_args=(
            '--phone', SERIAL + ',usb,companion,marketname=' + NAME + ',model=Olvane Demo',
            '--clips', '{tmp}/clips', '--events', '{tmp}/events.jsonl',
            '--control', '{tmp}/sim.sock'))
        # The clips are read when a screen server starts, after the simulator is up.
        make_clips(world.path('clips'))
        port = free_port()
        # The desktop's link addresses leave loopback out; the companion app tries this first.
        c = Churn(world)
        check(c.sim('companion-address %s 127.0.0.1:%d' % (SERIAL, port)) == 'ok',
              'the companion app is given the link\'s address')
        world.start('en', args=('mirror', SERIAL),
                    devices='[devices.%s]\nfull_mode = true\n\n[link]\nport = %d\n'
                    % (SERIAL, port))
        churn(c, shots)
    except AssertionError as e:
        check(False, str(e))
    finally:
        if world and failures:
            try:
                with open(world.path('state', 'Olvane', 'olvane.log'), encoding='utf-8') as f:
                    print('the program\'s log ends:\n' + ''.join(f.readlines()[-40:]))
            except OSError:
                pass
        if world:
            world.close()
    if failures:
        print('%d failure(s)' % len(failures))
        return 1
    print('all good')
    return 0


if __name__ == '__main__':
    sys.exit(main())
