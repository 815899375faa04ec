#!/usr/bin/python3
"""How often the program wakes up while nothing happens.

  idle_bench.py OLVANE PHONE_SIM [SECONDS]

Runs the real program against the demo phone (connected in full mode) the way the end-to-end
test does — Xvfb, a private session bus with a tray host — and counts, over SECONDS (default
60), every thread's voluntary context switches: each is a wake-up from a wait. Twice: with the
X display (the tray, the clipboard on X) and without one (no DISPLAY: no tray window, the
clipboard in memory). Prints a Markdown table per state, threads grouped by name.
"""
import collections
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..',
                                'tests', 'ui'))
import ui_e2e  # noqa: E402


def switches(pid):
    """Per thread id: (name, voluntary context switches)."""
    out = {}
    for tid in os.listdir('/proc/%d/task' % pid):
        base = '/proc/%d/task/%s/' % (pid, tid)
        try:
            with open(base + 'comm') as f:
                name = f.read().strip()
            with open(base + 'status') as f:
                count = next(int(line.split()[1]) for line in f
                             if line.startswith('voluntary_ctxt_switches'))
            out[int(tid)] = (name, count)
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return out


def measure(pid, seconds):
    before = switches(pid)
    time.sleep(seconds)  # the measurement window itself, not a wait for an event
    after = switches(pid)
    by_name = collections.Counter()
    threads = collections.Counter()
    for tid, (name, count) in after.items():
        by_name[name] += count - before.get(tid, (name, 0))[1]
        threads[name] += 1
    return by_name, threads


def run(olvane, sim, seconds, display):
    world = ui_e2e.World(olvane, sim)
    try:
        if not display:
            world.env.pop('DISPLAY', None)
        app = world.start('en', args=())
        log = world.path('state', 'Olvane', 'olvane.log')
        ui_e2e.wait_for(lambda: os.path.exists(log) and 'connected' in open(log).read(),
                        'the demo phone to connect')
        if display:
            ui_e2e.wait_for(lambda: world.host_line(lambda l: l.startswith('registered ')),
                            'the tray to register')
        # Start-up's own work (the first mDNS queries, the phone's bootstrap) is over by now.
        time.sleep(10)
        return measure(app.pid, seconds)
    finally:
        world.close()


def main():
    olvane, sim = sys.argv[1:3]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60
    for display in (True, False):
        by_name, threads = run(olvane, sim, seconds, display)
        total = sum(by_name.values())
        print('%s: %d wake-ups in %d s, %.2f a second' % (
            'with the X display' if display else 'without a display', total, seconds,
            total / seconds))
        print()
        print('| Threads | Count | Wake-ups | a second |')
        print('|---|---|---|---|')
        for name, n in by_name.most_common():
            print('| %s | %d | %d | %.2f |' % (name, threads[name], n, n / seconds))
        print()
    return 0


if __name__ == '__main__':
    sys.exit(main())
