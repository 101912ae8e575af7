"""A server on 127.0.0.1 that floods its one client with bytes that carry no data.

It floods at once, or first agrees to the com port option, acknowledges every
setting as asked and floods from the purge of the buffers on. What the client
sends is read and dropped.
"""

import re
import select
import socket
import threading

IAC, SB, SE, WILL, DO = 255, 250, 240, 251, 253
COM_PORT = 44
PURGE = 12
SERVER_OFFSET = 100

# Pieces large enough that the connection never runs dry between two sends.
FLOODS = {
    "IAC NOP": (b"", bytes([IAC, 241]) * 32768),
    "IAC DO 5": (b"", bytes([IAC, DO, 5]) * 21845),
    "IAC SB 44 without IAC SE": (bytes([IAC, SB, COM_PORT]), b"x" * 65536),
}

SUBNEGOTIATION = re.compile(rb"\xff\xfa\x2c(.)((?:[^\xff]|\xff\xff)*)\xff\xf0", re.S)


class FloodingServer:
    def __init__(self, flood, negotiate_first):
        self.start, self.piece = FLOODS[flood]
        self.negotiate_first = negotiate_first
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.url = f"rfc2217://127.0.0.1:{self.listener.getsockname()[1]}"
        self.flooding = threading.Event()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        self.stopping.set()
        self.thread.join(10)
        self.listener.close()

    def _serve(self):
        self.listener.settimeout(0.05)
        client = None
        while client is None and not self.stopping.is_set():
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                pass
        if client is None:
            return
        client.setblocking(False)
        out = bytearray() if self.negotiate_first else bytearray(self.start)
        if not self.negotiate_first:
            self.flooding.set()
        heard = bytearray()
        answered = 0  # subnegotiations of the client answered so far
        try:
            while not self.stopping.is_set():
                if self.flooding.is_set() and not out:
                    out = bytearray(self.piece)
                readable, writable, _ = select.select([client], [client] if out else [], [], 0.02)
                if readable:
                    data = client.recv(65536)
                    if not data:
                        return
                    if not self.flooding.is_set():
                        heard += data
                        if bytes([IAC, WILL, COM_PORT]) in heard and answered == 0:
                            out += bytes([IAC, DO, COM_PORT])
                        found = list(SUBNEGOTIATION.finditer(heard))
                        for match in found[answered:]:
                            out += bytes([IAC, SB, COM_PORT, match.group(1)[0] + SERVER_OFFSET])
                            out += match.group(2) + bytes([IAC, SE])
                            if match.group(1)[0] == PURGE:
                                out += self.start
                                self.flooding.set()
                        answered = max(answered, len(found))
                if writable and out:
                    try:
                        sent = client.send(out)
                        del out[:sent]
                    except BlockingIOError:
                        pass
        except OSError:
            return
        finally:
            client.close()
