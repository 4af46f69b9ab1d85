#!/usr/bin/python3
"""One live client of a station's page, as an operator's browser is: it
holds the page's event stream open and, like the page's <img>, loads the
newest board's label whenever the board in hand has a new one (a label
that went by while it was loading is skipped, as a browser skips it).

Usage: bench/page_client.py HOST:PORT READY
Waits up to 10 s for the station's page to answer, writes READY once its
event stream is open, and runs until the station closes the stream; then
prints the events and labels it got on standard error."""

import http.client
import json
import sys
import threading
import time


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    deadline = time.monotonic() + 10
    while True:
        try:
            events = http.client.HTTPConnection(host, int(port), timeout=60)
            events.request("GET", "/events")
            break
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)
    stream = events.getresponse()
    if stream.status != 200:
        sys.exit(f"page_client: /events answered {stream.status}")
    with open(sys.argv[2], "w", encoding="ascii") as ready:
        ready.write("ready\n")

    newest = {"label": "", "ended": False}
    changed = threading.Condition()

    def read_labels():
        labels = http.client.HTTPConnection(host, int(port), timeout=60)
        loaded = ""
        count = 0
        while True:
            with changed:
                changed.wait_for(lambda: newest["ended"] or newest["label"] != loaded)
                if newest["ended"]:
                    break
                loaded = newest["label"]
            labels.request("GET", loaded)
            answer = labels.getresponse()
            answer.read()
            count += answer.status == 200
        newest["labels"] = count

    loader = threading.Thread(target=read_labels)
    loader.start()
    count = 0
    for line in stream:
        if not line.startswith(b"data: "):
            continue
        count += 1
        label = json.loads(line[6:])["board"].get("label", "")
        if label:
            with changed:
                newest["label"] = label
                changed.notify()
    with changed:
        newest["ended"] = True
        changed.notify()
    loader.join()
    print(f"page_client: {count} events, {newest['labels']} labels", file=sys.stderr)


main()
