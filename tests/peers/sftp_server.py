#!/usr/bin/python3
"""An SFTP server for the tests of the SFTP pull: paramiko on 127.0.0.1 with
one user (password login, or a key given) whose files are those of a folder of the test, and
the answers of a valid but unusual server:

--read-cap N   answers each read with at most N bytes, as servers that cap a
               read or front other storage do;
--no-size      gives attributes without the file's size;
--empty-reads  answers every read with a data packet of no bytes, never with
               the end-of-file status.

Run by Debian's own interpreter (/usr/bin/python3), which has paramiko. It
binds a free port and then writes "<port> <host key type> <host key>" to
--ready-file; SIGTERM ends it, and so does the end of the test process that
started it (a crashed test cannot stop it by its pid).
"""

import argparse
import os
import socket
import threading

import paramiko
from paramiko.sftp import CMD_DATA, CMD_READ


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", required=True, help="the folder whose files the user reads")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--authorized-key", help="an OpenSSH public key file the user may log in with")
    parser.add_argument("--ready-file", required=True, help="receives the port and host key once listening")
    parser.add_argument("--read-cap", type=int, default=0, help="most bytes in one answer to a read; 0: any")
    parser.add_argument("--no-size", action="store_true", help="attributes carry no size")
    parser.add_argument("--empty-reads", action="store_true", help="every read answered with no bytes")
    return parser.parse_args()


def make_attributes(path, options):
    attributes = paramiko.SFTPAttributes.from_stat(os.stat(path))
    if options.no_size:
        attributes.st_size = None
    return attributes


class CappedHandle(paramiko.SFTPHandle):
    def __init__(self, path, options):
        super().__init__()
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
    def __init__(self, server, options):
        super().__init__(server)
        self._options = options

    def _local(self, path):
        return os.path.join(self._options.root, os.path.normpath("/" + path).lstrip("/"))

    def open(self, path, flags, attr):
        if flags & (os.O_WRONLY | os.O_RDWR):
            return paramiko.SFTP_PERMISSION_DENIED
        try:
            return CappedHandle(self._local(path), self._options)
        except OSError as error:
            return paramiko.SFTPServer.convert_errno(error.errno)

    def stat(self, path):
        try:
            return make_attributes(self._local(path), self._options)
        except OSError as error:
            return paramiko.SFTPServer.convert_errno(error.errno)

    lstat = stat

    def canonicalize(self, path):
        return os.path.normpath("/" + path)


class EmptyReadsServer(paramiko.SFTPServer):
    """Answers each read with a data packet that holds no bytes."""

    def _process(self, t, request_number, msg):
        if t == CMD_READ:
            self._response(request_number, CMD_DATA, b"")
            return
        super()._process(t, request_number, msg)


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


def serve(connection, host_key, options):
    transport = paramiko.Transport(connection)
    transport.add_server_key(host_key)
    subsystem = EmptyReadsServer if options.empty_reads else paramiko.SFTPServer
    transport.set_subsystem_handler("sftp", subsystem, Folder, options)
    try:
        transport.start_server(server=Login(options))
    except (paramiko.SSHException, EOFError, OSError):
        return
    # The transport's own thread serves the session until the client leaves.
    transport.join()


def main():
    options = parse_arguments()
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
        threading.Thread(target=serve, args=(connection, host_key, options), daemon=True).start()


if __name__ == "__main__":
    main()
