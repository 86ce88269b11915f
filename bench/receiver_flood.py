"""Attacks an agent receiver on 127.0.0.1:PORT for SECONDS while an honest
peer on 127.0.0.1 pushes an empty file again and again under the tokens "t" of
honest0, honest1 … (one try each: a push refused or cut is not retried);
prints one line of figures. Other hosts are 127.0.0.2 … on loopback.

Usage: receiver_flood.py PORT SCENARIO SECONDS
  silent-one    127.0.0.2 holds 64 silent connections, reopening each one closed
  silent-many   127.0.0.2 to 127.0.0.65 hold one silent connection each, reopening
  wrong-tokens  127.0.0.3 sends wrong tokens as fast as it can
Prints: served=A pushed=B worst_ms=W attacker_tries=T
"""

import selectors
import socket
import struct
import sys
import threading
import time

PORT = int(sys.argv[1])
SCENARIO = sys.argv[2]
SECONDS = float(sys.argv[3])
stop = threading.Event()
tries = 0


def connect(source):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", PORT))
    return sock


def frame(payload):
    return struct.pack(">Q", len(payload)) + payload


def ask(source, payload, limit):
    """The reply frame's payload, or None when the connection ended first."""
    sock = connect(source)
    try:
        sock.settimeout(limit)
        sock.sendall(frame(payload))
        got = b""
        while True:
            part = sock.recv(4096)
            if not part:
                break
            got += part
        return got[8:] if len(got) >= 8 else None
    except OSError:
        return None
    finally:
        sock.close()


def push(n, limit):
    """True when the push of an empty file under honest<n> was accepted and completed."""
    sock = connect("127.0.0.1")
    try:
        sock.settimeout(limit)
        sock.sendall(frame(b'{"execution_id":"honest%d","token":"t"}' % n))
        reply = b""
        while len(reply) < 8:
            part = sock.recv(8 - len(reply))
            if not part:
                return False
            reply += part
        if reply != bytes(8):
            return False
        sock.sendall(struct.pack(">Q", 0))
        return sock.recv(1) == b""
    except OSError:
        return False
    finally:
        sock.close()


def hold(sources, per_source):
    global tries
    selector = selectors.DefaultSelector()

    def open_one(source):
        global tries
        try:
            sock = connect(source)
        except OSError:
            return
        tries += 1
        selector.register(sock, selectors.EVENT_READ, source)

    wanted = [s for s in sources for _ in range(per_source)]
    for source in wanted:
        open_one(source)
    while not stop.is_set():
        for key, _ in selector.select(0.05):
            selector.unregister(key.fileobj)
            key.fileobj.close()
            open_one(key.data)
        missing = len(wanted) - len(selector.get_map())
        for _ in range(missing):
            open_one(wanted[0])


def guess():
    global tries
    while not stop.is_set():
        ask("127.0.0.3", b'{"execution_id":"guess","token":"wrong"}', 5)
        tries += 1


def main():
    if SCENARIO == "silent-one":
        attacker = threading.Thread(target=hold, args=(["127.0.0.2"], 64))
    elif SCENARIO == "silent-many":
        attacker = threading.Thread(target=hold, args=([f"127.0.0.{i}" for i in range(2, 66)], 1))
    elif SCENARIO == "wrong-tokens":
        attacker = threading.Thread(target=guess)
    else:
        sys.exit(f"unknown scenario {SCENARIO}")
    attacker.start()
    time.sleep(1)  # the attack in place before the first honest ask
    served = pushed = 0
    worst = 0.0
    end = time.monotonic() + SECONDS
    while time.monotonic() < end:
        start = time.monotonic()
        served += push(pushed, 15)
        worst = max(worst, time.monotonic() - start)
        pushed += 1
        time.sleep(0.2)
    stop.set()
    attacker.join()
    print(f"served={served} pushed={pushed} worst_ms={worst * 1000:.0f} attacker_tries={tries}")


main()
