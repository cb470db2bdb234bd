#!/usr/bin/python3
"""Stand-ins for the two font managers, driven by a JSON scenario file.

  manager_doubles.py SCENARIO READY_FILE

SCENARIO keys (each optional; a missing endpoint is not served):
  "ws":    {"port", "mode": "reply"|"silent_accept"|"silent_handshake",
            "auth": [frame...], "activated": [frame...]}
           frame: {"text": "..."} | {"binary": true} | {"ping": true} | {"close": true} | {"hang": true}
                | {"sized": N, "action": "..."}  (a reply of exactly N bytes, padded)
                | {"delay_ms": D, "jitter_ms": J}  (a pause of D +- J ms before the next frame)
  "https": {"port", "cert", "key", "mode": "reply"|"silent", "status", "content_type", "body_hex",
            "pad", "no_length"}
  "http":  {"port", "mode": "reply"|"silent"|"redirect", "status", "content_type", "body_hex", "location",
            "pad", "no_length"}
           pad: that many blanks after the body; no_length: no Content-Length, the
           body ends with the connection.
Every WebSocket connection, request line, header set and message received is
appended to "<READY_FILE>.log" as one JSON line. READY_FILE is written once all
listeners are up.
"""
import base64, hashlib, json, os, random, socket, ssl, struct, sys, threading, time

scenario = json.load(open(sys.argv[1]))
ready_file = sys.argv[2]
log_lock = threading.Lock()


def log(kind, **kw):
    with log_lock, open(ready_file + ".log", "a") as f:
        f.write(json.dumps(dict(kind=kind, **kw)) + "\n")


def listener(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(16)
    return s


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def recv_exact(conn, n, buf):
    while len(buf) < n:
        chunk = conn.recv(4096)
        if not chunk:
            raise EOFError
        buf += chunk
    return buf[:n], buf[n:]


def send_padded(conn, head, fill, count, tail=b""):
    """Sends head, `count` bytes of `fill` and tail, a MiB at a time."""
    conn.sendall(head)
    chunk = fill * (1 << 20)
    while count > 0:
        conn.sendall(chunk[:count])
        count -= len(chunk)
    conn.sendall(tail)


def ws_head(opcode, n):
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    return head


def ws_frame(opcode, payload=b""):
    return ws_head(opcode, len(payload)) + payload


def ws_conn(conn, cfg):
    log("ws_connect")
    if cfg.get("mode") == "silent_accept":
        time.sleep(60)
        return
    head, buf = read_head(conn)
    if head is None:
        return
    lines = head.split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    log("ws_handshake", request_line=lines[0], headers=headers)
    accept = base64.b64encode(hashlib.sha1((headers.get("sec-websocket-key", "") +
                                            "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
    conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " + accept + "\r\n\r\n").encode())
    if cfg.get("mode") == "silent_handshake":
        time.sleep(60)
        return
    while True:
        try:
            h, buf = recv_exact(conn, 2, buf)
            opcode, n = h[0] & 0x0F, h[1] & 0x7F
            masked = h[1] & 0x80
            if n == 126:
                e, buf = recv_exact(conn, 2, buf); n = struct.unpack("!H", e)[0]
            elif n == 127:
                e, buf = recv_exact(conn, 8, buf); n = struct.unpack("!Q", e)[0]
            mask = b"\0\0\0\0"
            if masked:
                mask, buf = recv_exact(conn, 4, buf)
            payload, buf = recv_exact(conn, n, buf)
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        except (EOFError, OSError):
            log("ws_gone")
            return
        if opcode == 8:
            log("ws_close", payload=payload.hex(), masked=bool(masked))
            return
        if opcode != 1:
            continue
        text = payload.decode("utf-8", "replace")
        log("ws_message", text=text, masked=bool(masked))
        try:
            action = json.loads(text).get("action")
        except ValueError:
            action = None
        for frame in cfg.get(action, []) if action in ("auth", "activated") else []:
            if "text" in frame:
                conn.sendall(ws_frame(1, frame["text"].encode()))
            elif "binary" in frame:
                conn.sendall(ws_frame(2, b"\x00\x01"))
            elif "ping" in frame:
                conn.sendall(ws_frame(9, b"hi"))
            elif "close" in frame:
                conn.sendall(ws_frame(8, b""))
            elif "hang" in frame:
                time.sleep(60)
                return
            elif "sized" in frame:
                head = ('{"action":"%s","pad":"' % frame["action"]).encode()
                pad = frame["sized"] - len(head) - 2
                send_padded(conn, ws_head(1, frame["sized"]) + head, b"a", pad, b'"}')
            elif "delay_ms" in frame:
                jitter = frame.get("jitter_ms", 0)
                time.sleep(max(0.0, frame["delay_ms"] + random.uniform(-jitter, jitter)) / 1000)


def http_conn(conn, cfg, scheme):
    try:
        head, _ = read_head(conn)
    except (OSError, ssl.SSLError):
        return
    if head is None:
        return
    lines = head.split("\r\n")
    log(scheme + "_request", request_line=lines[0], headers=lines[1:])
    if cfg.get("mode") == "silent":
        time.sleep(60)
        return
    if cfg.get("mode") == "redirect":
        conn.sendall(("HTTP/1.1 302 Found\r\nLocation: " + cfg["location"] +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n").encode())
        return
    body = bytes.fromhex(cfg.get("body_hex", ""))
    pad = cfg.get("pad", 0)
    out = "HTTP/1.1 %d X\r\n" % cfg.get("status", 200)
    if cfg.get("content_type") is not None:
        out += "Content-Type: " + cfg["content_type"] + "\r\n"
    if not cfg.get("no_length"):
        out += "Content-Length: %d\r\n" % (len(body) + pad)
    out += "Connection: close\r\n\r\n"
    send_padded(conn, out.encode() + body, b" ", pad)


def serve(sock, handler, cfg, wrap=None):
    while True:
        conn, _ = sock.accept()

        def run(conn=conn):
            try:
                c = wrap(conn) if wrap else conn
                handler(c, cfg)
            except (OSError, ssl.SSLError):
                pass
            finally:
                try:
                    conn.close()
                except OSError:
                    pass
        threading.Thread(target=run, daemon=True).start()


threads = []
if "ws" in scenario:
    cfg = scenario["ws"]
    threads.append((listener(cfg["port"]), ws_conn, cfg, None))
if "https" in scenario:
    cfg = scenario["https"]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cfg["cert"], cfg["key"])
    wrap = lambda c, ctx=ctx: ctx.wrap_socket(c, server_side=True)
    threads.append((listener(cfg["port"]), lambda c, k: http_conn(c, k, "https"), cfg, wrap))
if "http" in scenario:
    cfg = scenario["http"]
    threads.append((listener(cfg["port"]), lambda c, k: http_conn(c, k, "http"), cfg, None))
for sock, handler, cfg, wrap in threads:
    threading.Thread(target=serve, args=(sock, handler, cfg, wrap), daemon=True).start()
with open(ready_file + ".tmp", "w") as f:
    f.write("ready")
os.rename(ready_file + ".tmp", ready_file)
while True:
    time.sleep(3600)
