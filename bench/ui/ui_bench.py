#!/usr/bin/python3
"""What the program costs while nobody uses it, and what a frame of its busiest page costs.

  ui_bench.py OLVANE PHONE_SIM [SECONDS]

Runs the real program on Xvfb with a private session bus, a tray host and the demo phone (the
end-to-end test's set-up) and measures, over SECONDS (default 60) each:
  - the tray only: CPU time and wake-ups (context switches) of the UI thread and of the whole
    process, resident memory;
  - the same with the settings window open and untouched (the pointer outside it);
  - the frame time of the Diagnostics page while the pointer moves over it: building the frame
    (ImGui) and in all (with Mesa's software rasteriser and the buffer swap).
Prints a Markdown table.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..',
                                'tests', 'ui'))
import ui_e2e  # noqa: E402

TICK = os.sysconf('SC_CLK_TCK')


def threads(pid):
    """Per thread: (CPU seconds, context switches)."""
    out = {}
    for tid in os.listdir('/proc/%d/task' % pid):
        base = '/proc/%d/task/%s/' % (pid, tid)
        try:
            with open(base + 'stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            cpu = (int(fields[11]) + int(fields[12])) / TICK
            switches = 0
            with open(base + 'status') as f:
                for line in f:
                    if line.startswith(('voluntary_ctxt_switches', 'nonvoluntary_ctxt_switches')):
                        switches += int(line.split()[1])
            out[int(tid)] = (cpu, switches)
        except FileNotFoundError:
            pass
    return out


def rss_mib(pid):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1]) / 1024
    return 0


def measure(pid, seconds):
    before = threads(pid)
    time.sleep(seconds)  # the measurement window itself, not a wait for an event
    after = threads(pid)
    ui = (after[pid][0] - before[pid][0], after[pid][1] - before[pid][1])
    total_cpu = sum(a[0] - before.get(t, (0, 0))[0] for t, a in after.items())
    total_sw = sum(a[1] - before.get(t, (0, 0))[1] for t, a in after.items())
    return {'ui_cpu': ui[0], 'ui_wakeups': ui[1], 'cpu': total_cpu, 'wakeups': total_sw,
            'rss': rss_mib(pid)}


def frames(world):
    try:
        with open(world.path('seen', 'settings.items')) as f:
            for line in f:
                if line.startswith('frames '):
                    return [int(x) for x in line.split()[1:]]
    except FileNotFoundError:
        pass
    return None


def main():
    olvane, sim = sys.argv[1:3]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60
    world = ui_e2e.World(olvane, sim)
    rows = []
    try:
        app = world.start('en', args=())
        log = world.path('state', 'Olvane', 'olvane.log')
        ui_e2e.wait_for(lambda: os.path.exists(log) and 'connected' in open(log).read(),
                        'the demo phone to connect')
        ui_e2e.wait_for(lambda: world.host_line(lambda l: l.startswith('registered ')),
                        'the tray to register')
        rows.append(('tray only', measure(app.pid, seconds)))

        subprocess.run([olvane, 'settings'], env=world.env, check=True)
        world.window()
        ui_e2e.wait_for(lambda: frames(world), 'the first frame')
        world.xdotool('mousemove', '0', '0')
        # Settled: the window draws no more frames once the pointer left it.
        last = None
        while True:
            now = frames(world)
            if now == last:
                break
            last = now
            time.sleep(1)
        rows.append(('settings window open, untouched', measure(app.pid, seconds)))

        world.click('Diagnostics')
        ui_e2e.wait_for(lambda: 'ADB is running' in world.texts(), 'the diagnostics')
        win = world.window()
        start = frames(world)
        for i in range(100):
            world.xdotool('mousemove', '--window', win, str(400 + (i % 2) * 200), '400')
            at = (400 + (i % 2) * 200, 400)
            ui_e2e.wait_for(lambda: world.pointer() == at, 'the pointer')
        end = frames(world)
        n = end[0] - start[0]
        frame = ((end[1] - start[1]) / n / 1000, (end[2] - start[2]) / n / 1000)
    finally:
        world.close()

    print('| State | UI thread CPU | UI thread wake-ups | process CPU | process wake-ups | RSS |')
    print('|---|---|---|---|---|---|')
    for name, m in rows:
        print('| %s (%d s) | %.2f s | %d | %.2f s | %d | %.1f MiB |' % (
            name, seconds, m['ui_cpu'], m['ui_wakeups'], m['cpu'], m['wakeups'], m['rss']))
    print()
    print('Diagnostics page, %d frames: %.2f ms to build, %.2f ms in all' % (n, frame[0],
                                                                           frame[1]))
    return 0


if __name__ == '__main__':
    sys.exit(main())
