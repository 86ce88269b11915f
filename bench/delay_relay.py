"""A TCP relay on 127.0.0.1 that delays every chunk it forwards by a fixed time
in each direction: a long link for benchmarks on a machine without netem.

Usage: python3 bench/delay_relay.py TARGET_PORT DELAY_MS PORT_FILE
Listens on a free port of 127.0.0.1, writes that port to PORT_FILE (renamed into
place whole) and forwards each accepted connection to 127.0.0.1:TARGET_PORT.
Every chunk read from one side is written to the other DELAY_MS after it was
read, in order, so that a round trip takes twice DELAY_MS longer. Runs until
SIGTERM or SIGINT. Nothing bounds the bytes held in flight: the peers' own
windows do, as on a real link.
"""

import asyncio
import os
import signal
import sys

CHUNK_BYTES = 256 * 1024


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
    except (ConnectionError, asyncio.CancelledError):
        sender.cancel()
    finally:
        if not writer.is_closing():
            writer.close()


async def main():
    target_port = int(sys.argv[1])
    delay_s = int(sys.argv[2]) / 1000.0
    port_file = sys.argv[3]

    async def relay(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(
            pump(client_reader, server_writer, delay_s),
            pump(server_reader, client_writer, delay_s),
            return_exceptions=True,
        )

    server = await asyncio.start_server(relay, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    with open(port_file + ".part", "w") as out:
        out.write(f"{port}\n")
    os.replace(port_file + ".part", port_file)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
