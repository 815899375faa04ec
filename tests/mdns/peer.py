"""An independent mDNS peer for the tests: python3-zeroconf on one IPv4 address (the first
argument, 127.0.0.1 without one), driven by one JSON command per line on standard input,
reporting one JSON event per line on standard output.

Commands: register {type, name, port, server, addresses, txt}; update {name, port};
unregister {name}; browse {type}; quit. Events: ready, registered, updated, unregistered,
added / changed (with the resolved service), removed.
"""

import json
import socket
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf

out_lock = threading.Lock()


def say(event, **fields):
    with out_lock:
        print(json.dumps(dict(event=event, **fields)), flush=True)


def described(info):
    return dict(
        name=info.name,
        port=info.port,
        server=info.server,
        addresses=info.parsed_addresses(),
        txt={k.decode(): (v or b"").decode() for k, v in info.properties.items()},
    )


class Listener:
    def __init__(self, zc):
        self.zc = zc

    def report(self, event, type_, name):
        info = self.zc.get_service_info(type_, name, timeout=5000)
        if info is None:
            say("unresolved", name=name)
        else:
            say(event, **described(info))

    def add_service(self, zc, type_, name):
        threading.Thread(target=self.report, args=("added", type_, name)).start()

    def update_service(self, zc, type_, name):
        threading.Thread(target=self.report, args=("changed", type_, name)).start()

    def remove_service(self, zc, type_, name):
        say("removed", name=name)


def main():
    interface = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
    zc = Zeroconf(interfaces=[interface], ip_version=IPVersion.V4Only)
    services = {}
    browsers = []
    say("ready")
    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["op"]
        if op == "register":
            info = ServiceInfo(
                cmd["type"],
                cmd["name"],
                port=cmd["port"],
                server=cmd["server"],
                addresses=[socket.inet_aton(a) for a in cmd["addresses"]],
                properties=cmd.get("txt", {}),
            )
            # Our own name, not a zeroconf-chosen one: the tests decide about conflicts.
            zc.register_service(info, allow_name_change=False)
            services[cmd["name"]] = info
            say("registered", name=cmd["name"])
        elif op == "update":
            old = services[cmd["name"]]
            info = ServiceInfo(
                old.type,
                old.name,
                port=cmd["port"],
                server=old.server,
                addresses=old.addresses,
                properties=old.properties,
            )
            zc.update_service(info)
            services[cmd["name"]] = info
            say("updated", name=cmd["name"])
        elif op == "unregister":
            zc.unregister_service(services.pop(cmd["name"]))
            say("unregistered", name=cmd["name"])
        elif op == "browse":
            browsers.append(ServiceBrowser(zc, cmd["type"], Listener(zc)))
            say("browsing", type=cmd["type"])
        elif op == "quit":
            break
    zc.close()


if __name__ == "__main__":
    main()
