"""A real mDNS responder for the discovery tests (Debian's python3-zeroconf),
on the interface address given as its argument. One command a line on
standard input, one "ok" (or "error ...") line back on standard output:

  add NAME PORT ADDR[,ADDR...]   register NAME._remotepairing._tcp.local.
  announce NAME                  announce the registered records again
  remove NAME                    withdraw it (goodbye packets)
"""
import socket
import sys
import time

from zeroconf import IPVersion, ServiceInfo, Zeroconf

TYPE = "_remotepairing._tcp.local."


def packed(text):
    if ":" in text:
        return socket.inet_pton(socket.AF_INET6, text)
    return socket.inet_aton(text)


def service_info(name, port, addrs):
    """NAME._remotepairing._tcp.local. on PORT at the addresses given."""
    return ServiceInfo(TYPE, name + "." + TYPE, port=port, addresses=[packed(a) for a in addrs],
                       server=name + "-host.local.", properties={"identifier": name})


def main():
    zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
    services = {}
    print("READY", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "add":
                name, port, addrs = words[1], int(words[2]), words[3].split(",")
                info = service_info(name, port, addrs)
                zc.register_service(info, ttl=120)
                services[name] = info
            elif words[0] == "announce":
                zc.update_service(services[words[1]])
            elif words[0] == "remove":
                info = services.pop(words[1])
                zc.unregister_service(info)
                # An answer to a query that crossed the withdrawal may still go
                # out after the first goodbyes and rescue the records, as mDNS
                # lets a cooperating responder do; one more goodbye after it
                # makes the withdrawal certain for the test.
                time.sleep(0.8)
                zc.send(zc.generate_service_broadcast(info, 0))
            else:
                raise ValueError("unknown command " + words[0])
            print("ok", flush=True)
        except Exception as e:  # the test reads the reason
            print("error " + str(e).replace("\n", " "), flush=True)
    zc.close()


if __name__ == "__main__":
    main()
