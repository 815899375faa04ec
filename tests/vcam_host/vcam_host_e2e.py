#!/usr/bin/python3
"""olvane-vcam as the programs that use a camera see it, against a private PipeWire sound
server: a stand-in feeder writes a known picture (four coloured quadrants) into a frame channel
of this test's own, GStreamer's pipewiresrc captures the camera node in each pixel format it
offers, and the quadrants must come back in their places at the mode file's size. Also: black
without pictures, one host per user, the channel a killed host leaves behind, the watched
process, and the sound server missing or going away.

  vcam_host_e2e.py OLVANE_VCAM FRAME_WRITER WORK_DIR
"""
import json
import os
import selectors
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'support'))
from sound_server import SoundServer, end  # noqa: E402

NODE = 'olvane_camera'
# Y, U, V of the writer's quadrants: top left, top right, bottom left, bottom right.
QUADRANTS = [(81, 90, 240), (145, 54, 34), (41, 240, 110), (210, 16, 146)]
BLACK = (16, 128, 128)
PATIENCE = 10

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAIL:', what, flush=True)
    return ok


def wait_for(predicate, what, patience=PATIENCE):
    deadline = time.monotonic() + patience
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError('timed out waiting for ' + what)
        time.sleep(0.05)


class Test:
    def __init__(self, vcam, writer, work):
        self.vcam = vcam
        self.writer_program = writer
        self.work = work
        self.channel = '/OlvaneVirtualCamera2-%d-e2e-%d' % (os.getuid(), os.getpid())
        self.shm = '/dev/shm' + self.channel
        self.mode_dir = os.path.join(work, 'mode')
        os.makedirs(self.mode_dir, exist_ok=True)
        self.server = None
        self.children = []

    # ---- the programs ----

    def start_host(self, *extra, env=None):
        """olvane-vcam on this test's channel; its stderr goes to a file of its own."""
        err = open(os.path.join(self.work, 'host-%d.err' % len(self.children)), 'w+')
        proc = subprocess.Popen(
            [self.vcam, '--mode-dir', self.mode_dir, '--channel', self.channel, *extra],
            stdout=subprocess.PIPE, stderr=err, env=env or self.server.env,
            start_new_session=True)
        proc.err = err
        self.children.append(proc)
        return proc

    def errors(self, proc):
        proc.err.seek(0)
        return proc.err.read()

    def await_line(self, proc, patience=PATIENCE):
        """The next line the child prints, or None when it ends or the time is up first."""
        with selectors.DefaultSelector() as sel:
            sel.register(proc.stdout, selectors.EVENT_READ)
            if not sel.select(timeout=patience):
                return None
            line = proc.stdout.readline()
            return line.decode().strip() if line else None

    def ready_host(self, *extra):
        host = self.start_host(*extra)
        line = self.await_line(host)
        if line != 'ready ' + NODE:
            raise AssertionError('olvane-vcam did not get ready (%r): %s' %
                                 (line, self.errors(host)))
        return host

    def start_writer(self, width, height):
        proc = subprocess.Popen([self.writer_program, self.channel, str(width), str(height)],
                                stdout=subprocess.PIPE, start_new_session=True)
        self.children.append(proc)
        if self.await_line(proc) != 'writing':
            raise AssertionError('the frame writer wrote nothing')
        return proc

    def set_mode(self, text):
        with open(os.path.join(self.mode_dir, 'vcam-mode.txt'), 'w') as f:
            f.write(text)

    def capture(self, fmt, width, height, buffers=5):
        """The pictures pipewiresrc takes from the camera in `fmt`: a list of frames, or None
        when the capture failed. The caps filter names the format: one the node did not offer
        fails to link instead of hanging, and the time-out catches whatever else hangs."""
        out = os.path.join(self.work, 'capture.raw')
        if os.path.exists(out):
            os.unlink(out)
        argv = ['timeout', '-k', '2', '20', 'gst-launch-1.0', '-q', 'pipewiresrc',
                'target-object=' + NODE, 'num-buffers=%d' % buffers, '!',
                'video/x-raw,format=%s,width=%d,height=%d' % (fmt, width, height), '!',
                'filesink', 'location=' + out]
        try:
            r = subprocess.run(argv, env=self.server.env, capture_output=True, text=True,
                               timeout=30)
        except subprocess.TimeoutExpired:
            return None
        if r.returncode != 0 or not os.path.exists(out):
            print('capture %s failed (%d): %s' % (fmt, r.returncode, r.stderr.strip()[-500:]))
            return None
        with open(out, 'rb') as f:
            data = f.read()
        size = frame_size(fmt, width, height)
        if len(data) != buffers * size:
            print('capture %s: %d bytes for %d frames of %d' % (fmt, len(data), buffers, size))
            return None
        return [data[i * size:(i + 1) * size] for i in range(buffers)]

    # ---- the checks ----

    def shows_quadrants(self, fmt, width, height, buffers=5):
        frames = self.capture(fmt, width, height, buffers)
        if not check(frames is not None, '%s capture at %dx%d' % (fmt, width, height)):
            return
        for i, f in enumerate(frames):
            got = quadrant_colours(f, fmt, width, height)
            if not check(got == QUADRANTS, '%s frame %d shows the quadrants: %s' % (fmt, i, got)):
                return
            check(is_uniform_quadrants(f, fmt, width, height),
                  '%s frame %d: every pixel of each quadrant has its colour' % (fmt, i))

    def all_quadrants(self, fmt, width, height):
        frames = self.capture(fmt, width, height, 3)
        return frames is not None and all(
            quadrant_colours(f, fmt, width, height) == QUADRANTS for f in frames)

    def shows_black(self, fmt, width, height):
        def black():
            frames = self.capture(fmt, width, height, 3)
            return frames is not None and all(is_black(f, fmt, width, height) for f in frames)
        return black()

    def node_props(self):
        """The camera node's properties and the formats it offers, from pw-dump."""
        try:
            dump = json.loads(self.server.run(['pw-dump']) or '[]')
        except ValueError:
            return None, []
        for obj in dump:
            info = obj.get('info') or {}
            props = info.get('props') or {}
            if obj.get('type') == 'PipeWire:Interface:Node' and props.get('node.name') == NODE:
                formats = (info.get('params') or {}).get('EnumFormat') or []
                return props, formats
        return None, []

    def close(self):
        for proc in self.children:
            end(proc)
            if getattr(proc, 'err', None):
                proc.err.close()
            if proc.stdout:
                proc.stdout.close()
        self.children = []
        if os.path.exists(self.shm):
            os.unlink(self.shm)


def frame_size(fmt, w, h):
    return w * h * 2 if fmt == 'YUY2' else w * h * 3 // 2


def pixel(frame, fmt, w, h, x, y):
    """Y, U, V of the pixel at x, y of a tightly packed frame."""
    if fmt == 'YUY2':
        pair = y * w * 2 + (x // 2) * 4
        return frame[pair + (x % 2) * 2], frame[pair + 1], frame[pair + 3]
    if fmt == 'NV12':
        c = w * h + (y // 2) * w + (x // 2) * 2
        return frame[y * w + x], frame[c], frame[c + 1]
    u = w * h + (y // 2) * (w // 2) + x // 2
    return frame[y * w + x], frame[u], frame[u + w * h // 4]


def quadrant_colours(frame, fmt, w, h):
    return [pixel(frame, fmt, w, h, x, y)
            for y in (h // 4, h * 3 // 4) for x in (w // 4, w * 3 // 4)]


def is_uniform_quadrants(frame, fmt, w, h):
    """Every eighth pixel in each direction has its quadrant's colour."""
    for y in range(0, h, 8):
        for x in range(0, w, 8):
            want = QUADRANTS[(2 if y >= h // 2 else 0) + (1 if x >= w // 2 else 0)]
            if pixel(frame, fmt, w, h, x, y) != want:
                print('%s: pixel %d,%d is %s, not %s' %
                      (fmt, x, y, pixel(frame, fmt, w, h, x, y), want))
                return False
    return True


def is_black(frame, fmt, w, h):
    if fmt == 'YUY2':
        return frame == bytes([16, 128]) * (w * h)
    return frame == bytes([16]) * (w * h) + bytes([128]) * (w * h // 2)


# ---- the cases ----

def no_server(t):
    """Without a sound server the host says so and ends with 2, leaving no channel."""
    runtime = os.path.join(t.work, 'no-server')
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, PIPEWIRE_RUNTIME_DIR=runtime)
    env.pop('PIPEWIRE_REMOTE', None)
    host = t.start_host(env=env)
    try:
        status = host.wait(timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        status = None
    err = t.errors(host)
    check(status == 2, 'no sound server: exit status 2, not %s' % status)
    check(err.startswith('no PipeWire sound server: ') and err.count('\n') == 1,
          'no sound server: one line naming it: %r' % err)
    check(not os.path.exists(t.shm), 'no sound server: no channel left')


def pictures(t):
    """The node's identity and formats, and the picture in each format at 16:9."""
    t.set_mode('640 360 30\n')
    host = t.ready_host()
    # "ready" means the node exists: no waiting here.
    check(NODE in t.server.node_names(), 'the node exists once the host is ready')
    props, formats = t.node_props()
    check(props is not None, 'pw-dump shows the node')
    if props:
        for key, value in (('media.class', 'Video/Source'), ('media.role', 'Camera'),
                           ('media.type', 'Video'), ('media.category', 'Capture'),
                           ('node.description', 'Olvane Camera')):
            check(props.get(key) == value, '%s is %r: %r' % (key, value, props.get(key)))
    offered = sorted(f.get('format', '') for f in formats)
    check(offered == ['I420', 'NV12', 'YUY2'], 'offered formats: %s' % offered)
    for f in formats:
        check(f.get('size') == {'width': 640, 'height': 360} and
              f.get('framerate') == {'num': 30, 'denom': 1},
              'each format fixed at the mode: %s' % f)
    check(os.path.exists(t.shm), 'the host made the frame channel')
    writer = t.start_writer(640, 360)
    for fmt in ('NV12', 'I420', 'YUY2'):
        t.shows_quadrants(fmt, 640, 360)
    # A longer run: a read that meets a write never shows as a black picture.
    t.shows_quadrants('NV12', 640, 360, buffers=60)
    return host, writer


def black_without_pictures(t, writer):
    """Once the feeder stops, its last picture goes stale and the camera shows black."""
    end(writer)
    wait_for(lambda: t.shows_black('I420', 640, 360), 'black once the pictures stop')
    check(t.shows_black('YUY2', 640, 360), 'black in YUY2 as well')


def second_host(t, first):
    """A second host of the same user ends with 3 and leaves the first one's channel alone."""
    inode = os.stat(t.shm).st_ino
    second = t.start_host()
    try:
        status = second.wait(timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        status = None
    check(status == 3, 'a second host ends with 3, not %s' % status)
    check(t.errors(second) == 'olvane-vcam is already running\n',
          'a second host says why: %r' % t.errors(second))
    check(first.poll() is None, 'the first host keeps running')
    check(os.path.exists(t.shm) and os.stat(t.shm).st_ino == inode,
          'the channel is the first host\'s still')
    writer = t.start_writer(640, 360)
    t.shows_quadrants('NV12', 640, 360)
    end(writer)


def clean_stop(t, host, what):
    check(end(host) == 0, what + ': SIGTERM ends the host with 0')
    check(not os.path.exists(t.shm), what + ': the channel is gone')
    check(t.server.await_node(NODE, present=False), what + ': the node is gone')


def four_by_three(t):
    """Another mode file: 4:3 at 15 frames per second."""
    t.set_mode('640 480 15\n')
    host = t.ready_host()
    _, formats = t.node_props()
    check(formats and all(f.get('size') == {'width': 640, 'height': 480} and
                          f.get('framerate') == {'num': 15, 'denom': 1} for f in formats),
          '4:3 formats at 15/1: %s' % formats)
    writer = t.start_writer(640, 480)
    for fmt in ('NV12', 'I420', 'YUY2'):
        t.shows_quadrants(fmt, 640, 480)
    end(writer)
    clean_stop(t, host, '4:3')


def bad_mode_files(t):
    """A mode file the host cannot use (garbage, absurd sizes, a size over the largest picture)
    gives the camera's default: 1280 x 720 at 30."""
    for text in ('garbage\n', '99999999999 99999999999 30\n', '1920 1088 30\n', '0 0 0\n',
                 '\x00' * 300):
        t.set_mode(text)
        host = t.ready_host()
        _, formats = t.node_props()
        check(formats and all(f.get('size') == {'width': 1280, 'height': 720} and
                              f.get('framerate') == {'num': 30, 'denom': 1} for f in formats),
              'the default for the mode file %r: %s' % (text[:20], formats))
        clean_stop(t, host, 'the mode file %r' % text[:20])


def killed_host(t):
    """A killed host leaves its channel; the next host makes a fresh one, and a clean stop
    leaves none."""
    t.set_mode('640 360 30\n')
    host = t.ready_host()
    writer = t.start_writer(640, 360)
    t.shows_quadrants('NV12', 640, 360, buffers=2)
    host.kill()
    host.wait()
    check(os.path.exists(t.shm), 'a killed host leaves its channel')
    stale = os.stat(t.shm).st_ino
    check(t.server.await_node(NODE, present=False), 'the killed host\'s node goes')
    host = t.ready_host()
    check(os.path.exists(t.shm) and os.stat(t.shm).st_ino != stale,
          'the next host makes the channel anew')
    # The writer finds the new channel at its next picture; until then the camera is black.
    wait_for(lambda: t.all_quadrants('YUY2', 640, 360), 'the pictures in the new channel')
    end(writer)
    clean_stop(t, host, 'after a killed host')
    left = [n for n in os.listdir('/dev/shm') if n.startswith(t.channel[1:])]
    check(not left, 'no channel of this test is left: %s' % left)


def watched_process(t):
    """The host ends with the process it watches."""
    watched = subprocess.Popen(['sleep', '300'], start_new_session=True)
    t.children.append(watched)
    host = t.ready_host('--watch-pid', str(watched.pid))
    watched.kill()
    watched.wait()
    try:
        status = host.wait(timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        status = None
    check(status == 0, 'the host ends with 0 when the watched process ends, not %s' % status)
    check(not os.path.exists(t.shm), 'the watched process: the channel is gone')
    # Watching a process that is gone already ends at once.
    gone = t.start_host('--watch-pid', str(watched.pid))
    try:
        status = gone.wait(timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        status = None
    check(status == 0, 'a host watching a finished process ends with 0, not %s' % status)


def server_goes_away(t):
    """The sound server ends under a running host: it ends with 4 and says so, without
    spinning."""
    host = t.ready_host()
    t.server.stop_daemons()
    try:
        status = host.wait(timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        status = None
    check(status == 4, 'a lost server ends the host with 4, not %s' % status)
    check('lost the PipeWire sound server' in t.errors(host),
          'a lost server is told: %r' % t.errors(host))
    check(not os.path.exists(t.shm), 'a lost server: the channel is gone')


def main():
    vcam, writer, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    t = Test(vcam, writer, work)
    try:
        no_server(t)
        with SoundServer(os.path.join(work, 'server')) as server:
            t.server = server
            host, writer_proc = pictures(t)
            black_without_pictures(t, writer_proc)
            second_host(t, host)
            clean_stop(t, host, '16:9')
            four_by_three(t)
            bad_mode_files(t)
            killed_host(t)
            watched_process(t)
            server_goes_away(t)
            t.close()
    except AssertionError as e:
        check(False, str(e))
    finally:
        t.close()
    if failures:
        print('%d failure(s)' % len(failures))
        return 1
    print('all good')
    return 0


if __name__ == '__main__':
    sys.exit(main())
