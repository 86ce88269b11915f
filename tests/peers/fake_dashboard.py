#!/usr/bin/python3
"""A scriptable dashboard for tests: aiohttp on 127.0.0.1, plain HTTP or TLS.

Two listeners:
- the service port speaks the dashboard's side: every request to it is recorded
  (method, raw path with query, raw headers in order, body) and answered by the
  first scripted answer that matches it, or by 404 when none does; an answer can
  also upgrade the request to a WebSocket and send scripted frames;
- the control port (always plain HTTP) lets the test script the answers and
  read back the requests:
    POST /__script   {"answers": [...], "append": false}  replace (or extend) the script
    POST /__reset                                         forget the script and the requests
    GET  /__requests?at_least=N&timeout_ms=T              the requests so far, waiting up to
                                                          T ms until there are at least N

An answer (every key optional):
    method        "GET", "POST", ... or "*" (the default)
    path          the raw request path; with a "?" the query must match as well,
                  without one the query is ignored; absent: any path
    times         how many requests it answers before it stops matching
    status        200 by default; reason: the reason phrase ("" for none)
    body          the body text; json: a value sent as the JSON body instead
    headers       [[name, value], ...] added to the answer
    delay_ms      wait this long before sending the head
    stall_body    send the head and the body less its last byte, then nothing
    chunked       send the body with chunked transfer coding
    close         close the connection without answering
    websocket     {"frames": [{"type": "text"|"binary"|"ping"|"close",
                              "data": "...", "delay_ms": 0, "code": 1000}, ...],
                   "then": "hold"|"close"|"drop"}
                  upgrade, send the frames in order, then keep reading until the
                  client leaves (hold), close (close) or cut the connection (drop)

Run by Debian's own interpreter (/usr/bin/python3), which has aiohttp. Once
both listeners are up it writes "<service port> <control port>" to
--ready-file (via a rename, so the file is whole when it appears); SIGTERM ends it.
"""

import argparse
import asyncio
import json
import os
import signal
import socket
import ssl

from aiohttp import web

# Long enough to outlast any client deadline of a test.
STALL_SECONDS = 3600

# The largest script the control port takes: room for frames just over the
# job channel's 1 MiB message bound (aiohttp's own default is 1 MiB).
CONTROL_MAX_BYTES = 16 * 1024 * 1024


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0, help="service port; 0 picks a free one")
    parser.add_argument("--ready-file", required=True, help="receives the two ports once listening")
    parser.add_argument("--tls-cert", help="certificate chain (PEM); serves the service port over TLS")
    parser.add_argument("--tls-key", help="private key of --tls-cert (PEM)")
    return parser.parse_args()


def decode(raw):
    return raw.decode("utf-8", "replace")


class Dashboard:
    def __init__(self):
        self.answers = []
        self.requests = []
        self.changed = asyncio.Condition()

    # --- the dashboard's side -------------------------------------------------

    def match(self, method, raw_path):
        path = raw_path.split("?", 1)[0]
        for answer in self.answers:
            if answer.get("method", "*") not in ("*", method):
                continue
            wanted = answer.get("path")
            if wanted is not None and wanted != (raw_path if "?" in wanted else path):
                continue
            times = answer.get("times")
            if times is not None and answer["used"] >= times:
                continue
            answer["used"] += 1
            return answer
        return None

    async def record(self, request):
        body = await request.read()
        self.requests.append({
            "method": request.method,
            "path": request.raw_path,
            "headers": [[decode(name), decode(value)] for name, value in request.raw_headers],
            "body": decode(body),
        })
        async with self.changed:
            self.changed.notify_all()

    async def serve(self, request):
        await self.record(request)
        answer = self.match(request.method, request.raw_path)
        if answer is None:
            return web.json_response({"success": False, "error": "no scripted answer"}, status=404)
        if answer.get("delay_ms"):
            await asyncio.sleep(answer["delay_ms"] / 1000)
        if answer.get("close"):
            request.transport.abort()
            await asyncio.sleep(STALL_SECONDS)
        if "websocket" in answer:
            return await self.websocket(request, answer["websocket"])

        if "json" in answer:
            body = json.dumps(answer["json"]).encode()
        else:
            body = answer.get("body", "").encode()
        response = web.StreamResponse(status=answer.get("status", 200), reason=answer.get("reason"))
        if "json" in answer:
            response.headers["Content-Type"] = "application/json"
        for name, value in answer.get("headers", []):
            response.headers.add(name, value)
        if answer.get("stall_body"):
            response.content_length = len(body) + 1
            await response.prepare(request)
            await response.write(body)
            await asyncio.sleep(STALL_SECONDS)
        if answer.get("chunked"):
            response.enable_chunked_encoding()
            await response.prepare(request)
            for start in range(0, len(body), 7):
                await response.write(body[start:start + 7])
        else:
            response.content_length = len(body)
            await response.prepare(request)
            await response.write(body)
        await response.write_eof()
        return response

    async def websocket(self, request, script):
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        for frame in script.get("frames", []):
            if frame.get("delay_ms"):
                await asyncio.sleep(frame["delay_ms"] / 1000)
            kind = frame.get("type", "text")
            if kind == "text":
                await ws.send_str(frame.get("data", ""))
            elif kind == "binary":
                await ws.send_bytes(frame.get("data", "").encode())
            elif kind == "ping":
                await ws.ping(frame.get("data", "").encode())
            elif kind == "close":
                await ws.close(code=frame.get("code", 1000))
                return ws
        then = script.get("then", "hold")
        if then == "close":
            await ws.close()
        elif then == "drop":
            request.transport.abort()
        else:
            async for _ in ws:
                pass
        return ws

    # --- the control side -----------------------------------------------------

    async def script(self, request):
        command = await request.json()
        answers = command.get("answers", [])
        for answer in answers:
            answer["used"] = 0
        if command.get("append"):
            self.answers.extend(answers)
        else:
            self.answers = answers
        return web.json_response({"ok": True})

    async def reset(self, _request):
        self.answers = []
        self.requests = []
        return web.json_response({"ok": True})

    async def list_requests(self, request):
        at_least = int(request.query.get("at_least", "0"))
        timeout = int(request.query.get("timeout_ms", "0")) / 1000
        try:
            async with self.changed:
                await asyncio.wait_for(self.changed.wait_for(lambda: len(self.requests) >= at_least), timeout)
        except asyncio.TimeoutError:
            pass
        return web.json_response({"requests": self.requests})


def bound_socket(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    return sock


async def main():
    options = parse_arguments()
    dashboard = Dashboard()

    service = web.Application()
    service.router.add_route("*", "/{tail:.*}", dashboard.serve)
    control = web.Application(client_max_size=CONTROL_MAX_BYTES)
    control.router.add_post("/__script", dashboard.script)
    control.router.add_post("/__reset", dashboard.reset)
    control.router.add_get("/__requests", dashboard.list_requests)

    context = None
    if options.tls_cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(options.tls_cert, options.tls_key)

    service_socket = bound_socket(options.port)
    control_socket = bound_socket(0)
    runners = []
    for app, sock, tls in ((service, service_socket, context), (control, control_socket, None)):
        runner = web.AppRunner(app, handle_signals=False, access_log=None)
        await runner.setup()
        await web.SockSite(runner, sock, ssl_context=tls, shutdown_timeout=0.2).start()
        runners.append(runner)

    pending = options.ready_file + ".tmp"
    with open(pending, "w", encoding="ascii") as ready:
        ready.write(f"{service_socket.getsockname()[1]} {control_socket.getsockname()[1]}\n")
    os.rename(pending, options.ready_file)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    await stop.wait()
    for runner in runners:
        await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
