"""A TCP relay on 127.0.0.1 that delays every chunk it forwards by a fixed time
in each direction: a long link for benchmarks on a machine without netem.

Usage: python3 bench/delay_relay.py TARGET_PORT DELAY_MS PORT_FILE
           [--address ADDRESS] [--same-port PORT]...
Listens on a free port of ADDRESS (default 127.0.0.1), writes that port to
PORT_FILE (renamed into place whole) and forwards each accepted connection to
127.0.0.1:TARGET_PORT. Each --same-port PORT also listens on ADDRESS:PORT and
forwards to 127.0.0.1:PORT: an FTP server's fixed passive data port, which a
client reaches at the control connection's address, so data connections pass
the relay too (ADDRESS must then be another loopback address, 127.0.0.2).
Every chunk read from one side is written to the other DELAY_MS after it was
read, in order, so that a round trip takes twice DELAY_MS longer. Runs until
SIGTERM or SIGINT. Nothing bounds the bytes held in flight: the peers' own
windows do, as on a real link.
"""

import argparse
import asyncio
import os
import signal

CHUNK_BYTES = 256 * 1024


# Forwards one direction until its end, which is passed on as a half-close:
# the other direction stays open until it ends too (an FTPS server reads the
# client's close_notify, then sends its own).
async def pump(reader, writer, delay_s):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def forward():
        while True:
            due, chunk = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not chunk:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(chunk)
            await writer.drain()

    sender = asyncio.create_task(forward())
    try:
        while True:
            chunk = await reader.read(CHUNK_BYTES)
            queue.put_nowait((loop.time() + delay_s, chunk))
            if not chunk:
                break
        await sender
    finally:
        sender.cancel()


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("target_port", type=int)
    parser.add_argument("delay_ms", type=int)
    parser.add_argument("port_file")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--same-port", type=int, action="append", default=[])
    return parser.parse_args()


def relay_to(target_port, delay_s):
    async def relay(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        directions = [
            asyncio.create_task(pump(client_reader, server_writer, delay_s)),
            asyncio.create_task(pump(server_reader, client_writer, delay_s)),
        ]
        # Both ends close once both directions have ended, or at once when
        # either fails (a reset).
        try:
            await asyncio.wait(directions, return_when=asyncio.FIRST_EXCEPTION)
        finally:
            for direction in directions:
                if direction.done() and not direction.cancelled():
                    direction.exception()  # retrieved: a reset is an ordinary end here
                direction.cancel()
            for writer in (client_writer, server_writer):
                writer.close()

    return relay


async def main():
    args = arguments()
    delay_s = args.delay_ms / 1000.0
    server = await asyncio.start_server(relay_to(args.target_port, delay_s), args.address, 0)
    same_port = [
        await asyncio.start_server(relay_to(port, delay_s), args.address, port) for port in args.same_port
    ]
    port = server.sockets[0].getsockname()[1]
    with open(args.port_file + ".part", "w") as out:
        out.write(f"{port}\n")
    os.replace(args.port_file + ".part", args.port_file)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    async with server:
        await stop.wait()
    for data in same_port:
        data.close()


if __name__ == "__main__":
    asyncio.run(main())
