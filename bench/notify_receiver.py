#!/usr/bin/python3
"""A live MES for the benchmark: takes every POST on loopback with 200, as
a receiver that keeps each event would (the body read whole, its
webhook-id kept), on a thread per connection.

Usage: bench/notify_receiver.py PORT_FILE COUNT_FILE
Listens on a free loopback port and writes it to PORT_FILE; on SIGTERM
writes to COUNT_FILE how many distinct event ids it took, and exits."""

import http.server
import os
import signal
import sys
import threading


class Receiver(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    ids = set()
    lock = threading.Lock()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        with Receiver.lock:
            Receiver.ids.add(self.headers.get("webhook-id", ""))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *_):
        pass


def main():
    port_file, count_file = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
    server.daemon_threads = True

    def stop(*_):
        with Receiver.lock:
            taken = len(Receiver.ids)
        with open(count_file, "w", encoding="ascii") as count:
            count.write(f"{taken}\n")
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    with open(port_file + ".tmp", "w", encoding="ascii") as port:
        port.write(f"{server.server_address[1]}\n")
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
