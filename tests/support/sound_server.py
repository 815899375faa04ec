"""A private PipeWire sound server for tests, started without systemd.

A session bus of its own, then pipewire, wireplumber (which needs that bus) and pipewire-pulse,
all in a private runtime folder, with private state and settings folders so that nothing of
the user's own session is read or written. `env` is what a client needs to reach it.

    with SoundServer(folder) as server:
        subprocess.run(['pactl', 'info'], env=server.env, check=True)

A test whose programs must all meet on one session bus passes that bus's address as
`session_bus`: the server then uses it and leaves it running.

Ready within a fraction of a second: `start()` waits for the "default" metadata (wireplumber
has linked its policy) and for pactl to answer, each within a time-out.
"""

import ctypes
import os
import shutil
import signal
import subprocess
import time

BUS_CONFIG = ('<busconfig><type>session</type><listen>unix:dir={dir}</listen>'
              '<auth>EXTERNAL</auth><policy context="default">'
              '<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>'
              '<allow own="*"/></policy></busconfig>\n')


class SoundServerError(RuntimeError):
    pass


class SoundServer:
    def __init__(self, folder, base_env=None, session_bus=None):
        self.folder = os.path.abspath(folder)
        self.env = dict(base_env if base_env is not None else os.environ)
        self.procs = {}
        self.bus = None
        self.own_bus = session_bus is None
        if session_bus is not None:
            self.env['DBUS_SESSION_BUS_ADDRESS'] = session_bus

    # ---- lifetime ----

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self, timeout=10):
        runtime = os.path.join(self.folder, 'runtime')
        for sub in ('runtime', 'state', 'config', 'bus'):
            os.makedirs(os.path.join(self.folder, sub), mode=0o700, exist_ok=True)
        os.chmod(runtime, 0o700)
        self.env.update({
            'XDG_RUNTIME_DIR': runtime,
            'PIPEWIRE_RUNTIME_DIR': runtime,
            'XDG_STATE_HOME': os.path.join(self.folder, 'state'),
            'XDG_CONFIG_HOME': os.path.join(self.folder, 'config'),
        })
        self.env.pop('PULSE_SERVER', None)
        self.env.pop('PIPEWIRE_REMOTE', None)
        if self.bus is None and self.own_bus:
            self._start_bus()
        self.start_daemons(timeout)

    def _start_bus(self):
        conf = os.path.join(self.folder, 'bus', 'bus.conf')
        with open(conf, 'w') as f:
            f.write(BUS_CONFIG.format(dir=os.path.join(self.folder, 'bus')))
        self.bus = subprocess.Popen(
            ['dbus-daemon', '--config-file=' + conf, '--print-address=1', '--nofork'],
            stdout=subprocess.PIPE, stderr=self._log('dbus'), env=self.env,
            start_new_session=True, preexec_fn=_die_with_parent)
        address = self.bus.stdout.readline().decode().strip()
        if not address:
            raise SoundServerError('dbus-daemon gave no address')
        self.env['DBUS_SESSION_BUS_ADDRESS'] = address

    def start_daemons(self, timeout=10):
        """Starts (or starts again) pipewire, wireplumber and pipewire-pulse."""
        self.procs['pipewire'] = self._spawn('pipewire')
        socket = os.path.join(self.env['XDG_RUNTIME_DIR'], 'pipewire-0')
        self._await(lambda: os.path.exists(socket), timeout, 'the pipewire-0 socket')
        self.procs['wireplumber'] = self._spawn('wireplumber')
        self.procs['pipewire-pulse'] = self._spawn('pipewire-pulse')
        self._await(lambda: 'metadata.name = "default"' in self.run(['pw-cli', 'ls', 'Metadata']),
                    timeout, 'the default metadata')
        self._await(lambda: self.call(['pactl', 'info']) == 0, timeout, 'pactl info')

    def stop_daemons(self):
        """Stops the sound server, keeping the bus: a server that goes away and comes back."""
        for name in ('pipewire-pulse', 'wireplumber', 'pipewire'):
            proc = self.procs.pop(name, None)
            if proc is not None:
                end(proc)
        socket = os.path.join(self.env.get('XDG_RUNTIME_DIR', ''), 'pipewire-0')
        if os.path.exists(socket):
            os.unlink(socket)

    def stop(self):
        self.stop_daemons()
        if self.bus is not None:
            end(self.bus)
            self.bus = None

    # ---- asking it things ----

    def run(self, argv, timeout=10):
        """The standard output of `argv` run against this server ('' when it failed)."""
        try:
            out = subprocess.run(argv, env=self.env, capture_output=True, text=True,
                                 timeout=timeout)
        except subprocess.TimeoutExpired:
            return ''
        return out.stdout if out.returncode == 0 else ''

    def call(self, argv, timeout=10):
        try:
            return subprocess.run(argv, env=self.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            return -1

    def node_names(self):
        """node.name of every node the server has."""
        names = []
        for line in self.run(['pw-cli', 'ls', 'Node']).splitlines():
            line = line.strip()
            if line.startswith('node.name = '):
                names.append(line.split('=', 1)[1].strip().strip('"'))
        return names

    def await_node(self, name, timeout=10, present=True):
        """True once a node named `name` is there (or gone, with present=False)."""
        return _wait(lambda: (name in self.node_names()) == present, timeout)

    # ---- inside ----

    def _log(self, name):
        return open(os.path.join(self.folder, name + '.log'), 'ab')

    def _spawn(self, program):
        if shutil.which(program) is None:
            raise SoundServerError(program + ' is not installed')
        return subprocess.Popen([program], stdout=self._log(program), stderr=subprocess.STDOUT,
                                env=self.env, start_new_session=True, preexec_fn=_die_with_parent)

    def _await(self, condition, timeout, what):
        if not _wait(condition, timeout):
            raise SoundServerError('the sound server did not come up: no ' + what + ' within ' +
                                   str(timeout) + ' s (logs in ' + self.folder + ')')


_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    # PR_SET_PDEATHSIG: a test that dies without cleaning up takes the daemons along.
    _libc.prctl(1, signal.SIGTERM)


def _wait(condition, timeout):
    deadline = time.monotonic() + timeout
    pause = 0.01
    while True:
        if condition():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(pause)
        pause = min(pause * 2, 0.2)


def end(proc):
    """Stops a child however it is doing (SIGTERM, then SIGKILL after 5 s); its exit status."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if proc.stdout is not None:
        proc.stdout.close()
    return proc.returncode


def serve(folder):
    """Runs a server until this process is asked to end (SIGTERM, SIGINT, or its parent
    ending): for tests in other languages. Prints the environment a client needs as KEY=VALUE
    lines, then "ready"."""
    def end(*_):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGINT, end)
    # PR_SET_PDEATHSIG: a test that dies takes its sound server along.
    _die_with_parent()
    with SoundServer(folder) as server:
        for key in ('XDG_RUNTIME_DIR', 'PIPEWIRE_RUNTIME_DIR', 'DBUS_SESSION_BUS_ADDRESS'):
            print('%s=%s' % (key, server.env[key]))
        print('ready', flush=True)
        while True:
            signal.pause()


if __name__ == '__main__':
    import sys
    if len(sys.argv) != 3 or sys.argv[1] != 'serve':
        sys.exit('usage: sound_server.py serve FOLDER')
    serve(sys.argv[2])
