#!/usr/bin/python3
"""What showing a phone's screen costs: the real program on Xvfb (Mesa's software rasteriser)
against the simulated demo phone streaming a 1080 × 2400 picture at 60 frames per second.

  mirror_bench.py OLVANE PHONE_SIM [SECONDS]

Measures:
  - from the Mirror request to the first picture uploaded (the program's log), five times;
  - over SECONDS (default 20) of mirroring: the latency from an access unit's arrival to its
    picture's texture uploaded (median, 99th percentile) and the medians of decoding,
    conversion to RGBA and upload (the window's own figures), the pictures shown per second,
    the CPU of the whole process per second, and the resident memory;
  - the phone's sound on SDL's disk device for ten seconds: how long each block waited from its
    arrival to the device callback that began playing it (logged when the sound goes off).
Prints a Markdown table.
"""
import datetime
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tests', 'ui'))
import ui_e2e  # noqa: E402
from mirror_e2e import KEY, Mirror  # noqa: E402
from ui_bench import rss_mib, threads  # noqa: E402


def make_clip(folder):
    """Ten seconds of ffmpeg's moving test pattern at the phone's size and 60 frames per second,
    at a phone's bit rate (8 Mbit/s)."""
    path = os.path.join(folder, 'screen-1080x2400-60fps.h264')
    subprocess.run(['ffmpeg', '-nostdin', '-hide_banner', '-loglevel', 'error', '-y', '-f',
                    'lavfi', '-i', 'testsrc2=size=1080x2400:rate=60:duration=10', '-c:v',
                    'libx264', '-preset', 'ultrafast', '-profile:v', 'baseline', '-pix_fmt',
                    'yuv420p', '-b:v', '8M', '-x264-params',
                    'keyint=60:min-keyint=60:scenecut=0:aud=1', '-f', 'h264', path], check=True)


def log_time(line):
    stamp = line.split(' ', 1)[0]
    return datetime.datetime.fromisoformat(stamp).timestamp()


def settled(world, win):
    out = world.xdotool('getwindowgeometry', win)
    width = int(re.search(r'Geometry: (\d+)x', out).group(1))
    close = [i for i in world.items(KEY) if i[4] == 'caption:close']
    # 1080 × 2400 on the 1280 × 900 screen: 309 wide (0.85 × 900 − 78 = 687 for the picture).
    return width == 309 and close and close[0][0] + close[0][2] == width


def main():
    olvane, sim = sys.argv[1:3]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 20
    clips = tempfile.mkdtemp(prefix='olvane-clips-')
    make_clip(clips)
    world = ui_e2e.World(olvane, sim, sim_args=('--demo', '--clips', clips))
    mirror = Mirror(world)
    out = {}
    try:
        app = world.start('en', args=(), devices='[video]\nmax_size = 2400\nmax_fps = 60\n\n'
                          '[devices.OLVANE-DEMO]\nfull_mode = true\n')
        log_path = world.path('state', 'Olvane', 'olvane.log')

        def log():
            with open(log_path, encoding='utf-8') as f:
                return f.read()
        ui_e2e.wait_for(lambda: os.path.exists(log_path) and 'connected' in log(),
                        'the demo phone to connect')

        # The first picture, five times: the request's and the picture's log lines.
        firsts = []
        for _ in range(5):
            before = log().count('phone picture')
            subprocess.run([olvane, 'mirror', 'OLVANE-DEMO'], env=world.env, check=True)
            ui_e2e.wait_for(lambda: log().count('phone picture') > before, 'a first picture')
            lines = log().splitlines()
            asked = [l for l in lines if 'ui request request=mirror' in l][-1]
            shown = [l for l in lines if 'phone picture' in l][-1]
            firsts.append((log_time(shown) - log_time(asked)) * 1000)
            win = ui_e2e.wait_for(mirror.window, 'the window')
            if len(firsts) < 5:
                # Once the window has drawn itself at the picture's shape.
                ui_e2e.wait_for(lambda: settled(world, win), 'the window at its new size')
                world.click('caption:close', KEY)
                ui_e2e.wait_for(lambda: mirror.window() is None, 'the window to close')
        out['first'] = sorted(firsts)

        # Mirroring, with the pointer away from the window.
        world.xdotool('mousemove', '1270', '890')
        ui_e2e.wait_for(lambda: mirror.stats() and mirror.stats()[0] > 120,
                        'two seconds of pictures')
        start = mirror.stats()[0]
        before = threads(app.pid)
        time.sleep(seconds)  # the measurement window itself
        after = threads(app.pid)
        end = mirror.stats()
        out['rate'] = (end[0] - start) / seconds
        out['cpu'] = sum(a[0] - before.get(t, (0, 0))[0] for t, a in after.items()) / seconds
        out['rss'] = rss_mib(app.pid)
        out['stats'] = end

        # The sound for ten seconds, switched on and off from the tray's request.
        subprocess.run([olvane, 'mirror', 'OLVANE-DEMO'], env=world.env, check=True)
        x, y, w, h, _ = world.item('Sound', KEY)
        world.xdotool('mousemove', '--window', win, str(x + w // 2), str(y + h // 2))
        ui_e2e.wait_for(lambda: world.pointer(KEY) == (x + w // 2, y + h // 2), 'the pointer')
        world.xdotool('click', '1')
        ui_e2e.wait_for(lambda: 'phone audio playing on the PC' in log(), 'the sound')
        time.sleep(10)  # ten seconds of sound
        world.xdotool('click', '1')
        line = ui_e2e.wait_for(lambda: re.search(r'phone audio off wait_median_ms=([\d.]+) '
                                                 r'wait_p99_ms=([\d.]+)', log()),
                               'the sound to stop')
        out['audio'] = (float(line.group(1)), float(line.group(2)))
    except AssertionError:
        print(log()[-4000:])
        print(world.xdotool('getwindowgeometry', win), world.items(KEY))
        raise
    finally:
        world.close()

    s = out['stats']
    print('| Measure | Value |')
    print('|---|---|')
    print('| Mirror request → first picture uploaded (5 runs) | %s ms |' %
          ', '.join('%.0f' % v for v in out['first']))
    print('| Picture size, pictures shown per second | %d × %d, %.1f |' % (s[1], s[2], out['rate']))
    print('| Access unit received → texture uploaded, median / 99th percentile | %.2f / %.2f ms |'
          % (s[3] / 1000, s[4] / 1000))
    print('| Decoding / conversion to RGBA / upload, medians | %.2f / %.2f / %.2f ms |'
          % (s[5] / 1000, s[6] / 1000, s[7] / 1000))
    print('| CPU of the whole process per second of mirroring | %.2f s |' % out['cpu'])
    print('| Resident memory with the mirror window open | %.1f MiB |' % out['rss'])
    print('| Sound: block received → device callback playing it, median / 99th percentile | '
          '%.1f / %.1f ms |' % out['audio'])
    return 0


if __name__ == '__main__':
    sys.exit(main())
