#!/usr/bin/python3
"""HTTP/2 uploads, whole or stalling part way or reset, written with python3-h2.

  h2_uploads.py PORT [--tls] [--connections K] [--streams N] [--font BYTES]
                [--font-file FILE] [--send BYTES] [--lead BYTES] [--after-font]
                [--reset] [--rounds R] [--give-up] [--trickle SECONDS]

Opens K connections (h2c, or h2 over TLS) with N upload streams each. Every
stream posts a form of a "key" part, with --lead a "lead" part of that many
bytes, and a "font" part of --font bytes ("x", or FILE's bytes over and over
until there are as many). It sends, as the server's flow
control lets it, the form up to the first --send bytes of the font, then
nothing more; with --after-font, the whole font and the head of one more part
instead; with --send at least --font, the whole form, and ends the stream.
Once every stream has sent that much, or none has moved for a second, it
prints "sent <bytes of body sent>". With --reset it then resets those streams
(CANCEL) and prints "reset"; --rounds repeats the open, send and reset on the
same connections. With --give-up a stream's head goes first, and a moment
later its whole form, reset in the same write as its last bytes: its client
gives up on the answer once the server has taken the request.
With --trickle, every SECONDS each stream sends one more byte of its font, as
its window lets it, and it prints "trickled". Then it keeps the connections
open, answering the server,
until every stream has its answer (whole forms) or its standard input closes,
and prints "success <n>" (answers of a saved upload) and "flow-control errors
<n>" (RST_STREAM or GOAWAY frames that named one).
"""
import argparse
import selectors
import socket
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions

SETTLE = 1.0  # seconds without progress after which the windows are taken as shut


def part(name, filename=None):
    disposition = 'form-data; name="%s"' % name + ('; filename="%s"' % filename if filename else '')
    return ('--b\r\nContent-Disposition: %s\r\n\r\n' % disposition).encode()


class Stream:
    """An upload's body: `head`, `font` bytes of `fill` repeated, then `tail`; `limit` of it is sent."""

    def __init__(self, head, font, fill, tail, limit, ends, give_up=False):
        self.head, self.font, self.fill, self.tail, self.limit, self.sent = head, font, fill, tail, limit, 0
        self.ends = ends  # the stream ends with its last byte
        self.give_up = give_up  # and is reset with it
        self.answer, self.closed = b'', False

    # The next bytes to send, at most n.
    def bytes(self, n):
        at = self.sent
        if at < len(self.head):
            return self.head[at:at + n]
        at -= len(self.head)
        if at < self.font:
            start = at % len(self.fill)
            return self.fill[start:start + min(n, self.font - at)]
        at -= self.font
        return self.tail[at:at + n]


class Connection:
    def __init__(self, port, tls):
        sock = socket.create_connection(('127.0.0.1', port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.set_alpn_protocols(['h2'])
            sock = ctx.wrap_socket(sock)
        self.sock = sock
        self.authority = '127.0.0.1:%d' % port
        self.scheme = 'https' if tls else 'http'
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.h2.initiate_connection()
        self.streams = {}
        self.done = []  # streams reset
        self.closed = False
        self.flow_errors = 0
        self.flush()

    def flush(self):
        data = self.h2.data_to_send()
        if data and not self.closed:
            try:
                self.sock.sendall(data)
            except OSError:
                self.closed = True

    def open(self, a):
        sid = self.h2.get_next_available_stream_id()
        self.h2.send_headers(sid, [(':method', 'POST'), (':scheme', self.scheme), (':authority', self.authority),
                                   (':path', '/upload-font'),
                                   ('content-type', 'multipart/form-data; boundary=b')])
        head = part('key') + b'k\r\n'
        if a.lead:
            head += part('lead') + b'l' * a.lead + b'\r\n'
        head += part('font', 'a.ttf')
        if a.after_font:
            tail = b'\r\n' + part('more')
            self.streams[sid] = Stream(head, a.font, a.fill, tail, len(head) + a.font + len(tail), False)
        elif a.send >= a.font:
            tail = b'\r\n--b--\r\n'
            self.streams[sid] = Stream(head, a.font, a.fill, tail, len(head) + a.font + len(tail), True, a.give_up)
            if a.give_up:
                # Reset in the same read as the head, the request would go unseen.
                self.flush()
                time.sleep(0.3)
        else:
            self.streams[sid] = Stream(head, a.font, a.fill, b'', len(head) + a.send, False)

    # Sends what the windows allow; the bytes sent.
    def send_allowed(self):
        moved = 0
        for sid, s in self.streams.items():
            while s.sent < s.limit and not self.closed:
                try:
                    n = min(s.limit - s.sent, self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size)
                except h2.exceptions.StreamClosedError:
                    s.limit = s.sent
                    break
                if n <= 0:
                    break
                chunk = s.bytes(n)
                s.sent += len(chunk)
                self.h2.send_data(sid, chunk, end_stream=s.ends and s.sent == s.limit)
                if s.give_up and s.sent == s.limit:
                    self.h2.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
                    s.closed = True
                moved += len(chunk)
        self.flush()
        return moved

    # One more byte of each open stream's font, when it has one left.
    def trickle(self):
        for s in self.streams.values():
            if not s.closed and s.limit < len(s.head) + s.font:
                s.limit += 1
        return self.send_allowed()

    def reset_all(self):
        for sid in self.streams:
            try:
                self.h2.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
            except h2.exceptions.StreamClosedError:
                pass
        self.done += self.streams.values()
        self.streams = {}
        self.flush()

    def answered(self):
        return all(s.closed for s in self.streams.values())

    def receive(self):
        try:
            data = self.sock.recv(65536)
        except ssl.SSLWantReadError:
            return
        except OSError:
            data = b''
        if not data:
            self.closed = True
            return
        for e in self.h2.receive_data(data):
            s = self.streams.get(getattr(e, 'stream_id', None))
            if isinstance(e, h2.events.DataReceived):
                self.h2.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                if s:
                    s.answer += e.data
            elif isinstance(e, h2.events.StreamEnded):
                if s:
                    s.closed = True
            elif isinstance(e, h2.events.StreamReset):
                self.flow_errors += e.error_code == h2.errors.ErrorCodes.FLOW_CONTROL_ERROR
                if s:
                    s.limit, s.closed = s.sent, True
            elif isinstance(e, h2.events.ConnectionTerminated):
                self.flow_errors += e.error_code == h2.errors.ErrorCodes.FLOW_CONTROL_ERROR
                self.closed = True
        self.flush()


def main():
    p = argparse.ArgumentParser()
    p.add_argument('port', type=int)
    p.add_argument('--tls', action='store_true')
    p.add_argument('--connections', type=int, default=1)
    p.add_argument('--streams', type=int, default=1)
    p.add_argument('--font', type=int, default=2 << 20)
    p.add_argument('--font-file')
    p.add_argument('--send', type=int, default=1536 << 10)
    p.add_argument('--lead', type=int, default=0)
    p.add_argument('--after-font', action='store_true')
    p.add_argument('--reset', action='store_true')
    p.add_argument('--rounds', type=int, default=1)
    p.add_argument('--give-up', action='store_true')
    p.add_argument('--trickle', type=float, default=0)
    a = p.parse_args()
    a.fill = b'x' * 65536
    if a.font_file:
        with open(a.font_file, 'rb') as f:
            a.fill = f.read() or a.fill

    conns = [Connection(a.port, a.tls) for _ in range(a.connections)]
    sel = selectors.DefaultSelector()
    for c in conns:
        sel.register(c.sock, selectors.EVENT_READ, c)
    stdin_open = True
    try:
        sel.register(sys.stdin, selectors.EVENT_READ, None)
    except PermissionError:  # not a pipe (/dev/null, say): as good as closed
        stdin_open = False
    whole = a.send >= a.font and not a.after_font and not a.reset and not a.give_up

    def turn(timeout):
        nonlocal stdin_open
        for key, _ in sel.select(timeout):
            if key.data is None:
                if not sys.stdin.buffer.read1(4096):
                    sel.unregister(sys.stdin)
                    stdin_open = False
            elif not key.data.closed:
                key.data.receive()
                # TLS may hold decrypted bytes that the selector does not see.
                while not key.data.closed and isinstance(key.data.sock, ssl.SSLSocket) and key.data.sock.pending():
                    key.data.receive()

    for _ in range(a.rounds):
        for c in conns:
            for _ in range(a.streams):
                c.open(a)
            c.flush()
        total, since = 0, time.monotonic()
        while time.monotonic() - since < SETTLE:
            moved = sum(c.send_allowed() for c in conns)
            if moved:
                total += moved
                since = time.monotonic()
            if all(s.sent >= s.limit for c in conns for s in c.streams.values()):
                break
            turn(0.01)
        print('sent %d' % total, flush=True)
        if a.reset:
            for c in conns:
                c.reset_all()
            print('reset', flush=True)

    next_trickle = time.monotonic() + a.trickle
    while (stdin_open or whole) and not all(c.closed or c.answered() for c in conns):
        turn(0.1)
        if a.trickle and time.monotonic() >= next_trickle:
            for c in conns:
                c.trickle()
            next_trickle += a.trickle
            print('trickled', flush=True)
    success = sum(b'"status":"success"' in s.answer for c in conns for s in list(c.streams.values()) + c.done)
    print('success %d' % success, flush=True)
    print('flow-control errors %d' % sum(c.flow_errors for c in conns), flush=True)


if __name__ == '__main__':
    main()
