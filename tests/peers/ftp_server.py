#!/usr/bin/python3
"""An FTP server for the tests of the FTP client: pyftpdlib on 127.0.0.1 with
one virtual user whose home is a folder of the test, plain or with explicit
TLS (AUTH TLS), and scripted faults.

Every command received is appended to the command log as "<- LINE" (the PASS
line included, verbatim: the password is a test's), and every finished upload
data connection as "DATA <bytes received>", in the order they happen.

Run by Debian's own interpreter (/usr/bin/python3), which has pyftpdlib and
pyOpenSSL. It binds a free port and then writes that port to --ready-file;
SIGTERM ends it, and so does the end of the test process that started it (a
crashed test cannot stop it by its pid).
"""

import argparse
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer

# The pseudo-command that stands for the greeting in --reply and --garbage.
GREETING = "CONNECT"


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", required=True, help="the user's home folder")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", default="")
    parser.add_argument("--command-log", required=True)
    parser.add_argument("--ready-file", required=True, help="receives the port once listening")
    parser.add_argument("--tls-cert", help="certificate chain (PEM); enables AUTH TLS")
    parser.add_argument("--tls-key", help="private key of --tls-cert (PEM)")
    parser.add_argument("--tls-1-1-only", action="store_true",
                        help="speak TLS 1.1 and no other version, with the ciphers of its time")
    parser.add_argument("--banner", help="greeting text; above 75 characters it is a multi-line reply")
    parser.add_argument("--reply", nargs=2, action="append", default=[], metavar=("COMMAND", "REPLY"),
                        help="answer COMMAND (or CONNECT, the greeting) with the line REPLY instead")
    parser.add_argument("--garbage", action="append", default=[], metavar="COMMAND",
                        help="answer COMMAND (or CONNECT) with a line that is not an FTP reply")
    parser.add_argument("--silent", action="append", default=[], metavar="COMMAND",
                        help="never answer COMMAND")
    parser.add_argument("--masquerade", help="the address that PASV replies name")
    return parser.parse_args()


class CommandLog:
    def __init__(self, path):
        self._file = open(path, "a", buffering=1, encoding="utf-8", errors="backslashreplace")

    def write(self, line):
        self._file.write(line + "\n")
        self._file.flush()


def make_handler(base, dtp_base, options, log):
    replies = {command.upper(): reply for command, reply in options.reply}
    garbage = {command.upper() for command in options.garbage}
    silent = {command.upper() for command in options.silent}

    class CountingDTP(dtp_base):
        """Logs the bytes of each upload data connection when it ends."""

        _counted = False

        def close(self):
            # A TLS data connection passes here twice: once before its TLS
            # shutdown, once after.
            if self.receive and not self._counted:
                self._counted = True
                log.write("DATA %d" % self.tot_bytes_received)
            super().close()

    class ScriptedHandler(base):
        dtp_handler = CountingDTP

        def _scripted(self, command):
            """Answers `command` as scripted; False when it runs normally."""
            if command in silent:
                return True
            if command in replies:
                self.respond(replies[command])
                return True
            if command in garbage:
                self.push("this is not an FTP reply\r\n")
                return True
            return False

        def handle(self):
            if not self._scripted(GREETING):
                super().handle()

        def pre_process_command(self, line, cmd, arg):
            log.write("<- " + line)
            if not self._scripted(cmd):
                super().pre_process_command(line, cmd, arg)

    if options.masquerade:
        ScriptedHandler.masquerade_address = options.masquerade
    if options.banner is not None:
        ScriptedHandler.banner = options.banner
    if options.tls_cert:
        ScriptedHandler.certfile = options.tls_cert
        ScriptedHandler.keyfile = options.tls_key
    if options.tls_1_1_only:
        ScriptedHandler.ssl_context = tls_1_1_context(options)
    return ScriptedHandler


def tls_1_1_context(options):
    """A server context of an old server: TLS 1.1 at most, which OpenSSL 3
    allows only at security level 0."""
    from OpenSSL import SSL

    context = SSL.Context(SSL.TLS_METHOD)
    context.set_min_proto_version(SSL.TLS1_1_VERSION)
    context.set_max_proto_version(SSL.TLS1_1_VERSION)
    context.set_cipher_list(b"DEFAULT@SECLEVEL=0")
    context.use_certificate_chain_file(options.tls_cert)
    context.use_privatekey_file(options.tls_key)
    return context


def main():
    options = parse_arguments()
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    log = CommandLog(options.command_log)

    authorizer = DummyAuthorizer()
    authorizer.add_user(options.user, options.password, options.root, perm="elradfmwMT")
    if options.tls_cert:
        handler = make_handler(TLS_FTPHandler, TLS_DTPHandler, options, log)
    else:
        handler = make_handler(FTPHandler, DTPHandler, options, log)
    handler.authorizer = authorizer

    server = FTPServer(("127.0.0.1", 0), handler)
    port = server.socket.getsockname()[1]
    # Written whole, then renamed: the reader never sees half a number.
    partial = options.ready_file + ".partial"
    with open(partial, "w", encoding="ascii") as ready:
        ready.write("%d\n" % port)
    os.replace(partial, options.ready_file)
    parent = os.getppid()

    def stop_when_orphaned():
        if os.getppid() != parent:
            os._exit(0)

    server.ioloop.call_every(0.5, stop_when_orphaned)
    # A poll timeout, or the loop sleeps until I/O and never runs the check.
    server.serve_forever(timeout=0.5)


if __name__ == "__main__":
    main()
