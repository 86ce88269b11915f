#!/usr/bin/python3
"""An SFTP server for the tests of the SFTP pull: paramiko on 127.0.0.1 with
one user (password login, or a key given) whose files are those of a folder of the test, and
the answers of a valid but unusual server:

--read-cap N   answers each read with at most N bytes, as servers that cap a
               read or front other storage do;
--no-size      gives attributes without the file's size;
--empty-reads  answers every read with a data packet of no bytes, never with
               the end-of-file status;
--eof-delay-ms N
               sends each end-of-file answer to a read N ms late; requests are
               served one after another, so every answer behind it waits too,
               as with a single-threaded server or one in front of slow storage;
--reordered    holds each answer to a read until the next read has been
               answered, then sends it, so answers leave in another order than
               their requests came; an answer with no read behind it within
               a short while is sent anyway;
--small-window the SSH channel's window and packet size at their minimum
               (32 KiB and 4 KiB).

Every answer to a read goes to --read-log first, one line per answer:
"<offset> <length> <name>", the name under --root.

Run by Debian's own interpreter (/usr/bin/python3), which has paramiko. It
binds a free port and then writes "<port> <host key type> <host key>" to
--ready-file; SIGTERM ends it, and so does the end of the test process that
started it (a crashed test cannot stop it by its pid).
"""

import argparse
import os
import socket
import threading
import time

import paramiko
from paramiko.common import MIN_PACKET_SIZE, MIN_WINDOW_SIZE
from paramiko.sftp import CMD_DATA, CMD_READ, SFTP_BAD_MESSAGE, SFTP_EOF

# How long a held answer waits for a read behind it before it is sent alone:
# a client may keep a single read in flight.
HOLD_SECONDS = 0.02


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", required=True, help="the folder whose files the user reads")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--authorized-key", help="an OpenSSH public key file the user may log in with")
    parser.add_argument("--ready-file", required=True, help="receives the port and host key once listening")
    parser.add_argument("--read-log", required=True, help="receives a line per answered read")
    parser.add_argument("--read-cap", type=int, default=0, help="most bytes in one answer to a read; 0: any")
    parser.add_argument("--no-size", action="store_true", help="attributes carry no size")
    parser.add_argument("--empty-reads", action="store_true", help="every read answered with no bytes")
    parser.add_argument("--eof-delay-ms", type=int, default=0, help="how late an end-of-file answer leaves")
    parser.add_argument("--reordered", action="store_true", help="answers to reads leave out of order")
    parser.add_argument("--small-window", action="store_true", help="the smallest channel window and packets")
    return parser.parse_args()


def make_attributes(path, options):
    attributes = paramiko.SFTPAttributes.from_stat(os.stat(path))
    if options.no_size:
        attributes.st_size = None
    return attributes


class ReadLog:
    """The answered reads of every connection, a whole line each."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8")

    def add(self, name, offset, length):
        with self._lock:
            self._file.write("%d %d %s\n" % (offset, length, name))
            self._file.flush()


class CappedHandle(paramiko.SFTPHandle):
    def __init__(self, path, name, options):
        super().__init__()
        self.name = name
        self._path = path
        self._options = options
        self.readfile = open(path, "rb")

    def read(self, offset, length):
        if self._options.read_cap:
            length = min(length, self._options.read_cap)
        return super().read(offset, length)

    def stat(self):
        return make_attributes(self._path, self._options)


class Folder(paramiko.SFTPServerInterface):
    def __init__(self, server, options, read_log):
        super().__init__(server)
        self.options = options
        self.read_log = read_log

    def _name(self, path):
        return os.path.normpath("/" + path).lstrip("/")

    def _local(self, path):
        return os.path.join(self.options.root, self._name(path))

    def open(self, path, flags, attr):
        if flags & (os.O_WRONLY | os.O_RDWR):
            return paramiko.SFTP_PERMISSION_DENIED
        try:
            return CappedHandle(self._local(path), self._name(path), self.options)
        except OSError as error:
            return paramiko.SFTPServer.convert_errno(error.errno)

    def stat(self, path):
        try:
            return make_attributes(self._local(path), self.options)
        except OSError as error:
            return paramiko.SFTPServer.convert_errno(error.errno)

    lstat = stat

    def canonicalize(self, path):
        return os.path.normpath("/" + path)


class ReadsServer(paramiko.SFTPServer):
    """paramiko's server, serving reads as the options say. Requests are still
    taken one after another; with --reordered a timer may also send a held
    answer, so every answer to a read is sent under one lock, and any other
    request first lets the held answer go."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._send_lock = threading.Lock()
        self._held = None

    def _process(self, t, request_number, msg):
        if t != CMD_READ:
            self._release_held()
            super()._process(t, request_number, msg)
            return
        folder = self.server
        handle = msg.get_binary()
        offset = msg.get_int64()
        length = msg.get_int()
        opened = self.file_table.get(handle)
        if opened is None:
            self._answer(lambda: self._send_status(request_number, SFTP_BAD_MESSAGE, "Invalid handle"))
            return
        folder.read_log.add(opened.name, offset, length)
        data = b"" if folder.options.empty_reads else opened.read(offset, length)
        if isinstance(data, int):
            self._answer(lambda: self._send_status(request_number, data))
        elif data or folder.options.empty_reads:
            self._answer(lambda: self._response(request_number, CMD_DATA, data))
        else:
            time.sleep(folder.options.eof_delay_ms / 1000)
            self._answer(lambda: self._send_status(request_number, SFTP_EOF))

    def _answer(self, send):
        if not self.server.options.reordered:
            send()
            return
        with self._send_lock:
            if self._held is None:
                self._held = send
                timer = threading.Timer(HOLD_SECONDS, self._send_if_held, args=(send,))
                timer.daemon = True
                timer.start()
                return
            held, self._held = self._held, None
            send()
            held()

    def _send_if_held(self, send):
        with self._send_lock:
            if self._held is not send:
                return
            self._held = None
            try:
                send()
            except (OSError, EOFError, paramiko.SSHException):
                pass  # the client has gone

    def _release_held(self):
        with self._send_lock:
            held, self._held = self._held, None
            if held is not None:
                held()


class Login(paramiko.ServerInterface):
    def __init__(self, options):
        self._options = options
        self._key = None
        if options.authorized_key:
            with open(options.authorized_key, encoding="ascii") as line:
                self._key = line.read().split()[1]

    def get_allowed_auths(self, username):
        return "publickey,password" if self._key else "password"

    def check_auth_publickey(self, username, key):
        if username == self._options.user and self._key and key.get_base64() == self._key:
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_auth_password(self, username, password):
        if username == self._options.user and password == self._options.password:
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED


def serve(connection, host_key, options, read_log):
    if options.small_window:
        transport = paramiko.Transport(
            connection, default_window_size=MIN_WINDOW_SIZE, default_max_packet_size=MIN_PACKET_SIZE
        )
    else:
        transport = paramiko.Transport(connection)
    transport.add_server_key(host_key)
    transport.set_subsystem_handler("sftp", ReadsServer, Folder, options, read_log)
    try:
        transport.start_server(server=Login(options))
    except (paramiko.SSHException, EOFError, OSError):
        return
    # The transport's own thread serves the session until the client leaves.
    transport.join()


def main():
    options = parse_arguments()
    read_log = ReadLog(options.read_log)
    host_key = paramiko.ECDSAKey.generate()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    port = listener.getsockname()[1]
    # Written whole, then renamed: the reader never sees half a line.
    partial = options.ready_file + ".partial"
    with open(partial, "w", encoding="ascii") as ready:
        ready.write("%d %s %s\n" % (port, host_key.get_name(), host_key.get_base64()))
    os.replace(partial, options.ready_file)
    parent = os.getppid()
    listener.settimeout(0.5)
    while os.getppid() == parent:
        try:
            connection, _ = listener.accept()
        except socket.timeout:
            continue
        connection.settimeout(None)
        threading.Thread(target=serve, args=(connection, host_key, options, read_log), daemon=True).start()


if __name__ == "__main__":
    main()
