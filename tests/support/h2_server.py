"""A small HTTPS server that speaks HTTP/2 only and can misbehave on purpose.

Every request is answered with 200 and the body "answer <connection>.<stream>"
(connections are numbered from 1 in the order they were accepted) except the
first request for a path that begins with one of these, which meets it:

  /close/          the connection is closed at once, nothing answered
  /goaway/         GOAWAY whose last stream id leaves this stream out; the
                   connection stays open until the client closes it
  /goaway-close/   the same GOAWAY, then the connection is closed
  /refuse/         RST_STREAM with REFUSED_STREAM; the connection stays open
  /answer-goaway/  answered, then a GOAWAY that includes this stream; the
                   connection stays open until the client closes it

and every request for a path that begins with one of these meets the same:

  /goaway-always/  as /goaway/
  /refuse-always/  as /refuse/

One line per event goes to the log file (flushed at once):
  listening <port>
  fields <connection> <stream> <"ended" when the HEADERS frame ended the
         stream, else "open"> <name>=<value>|<name>=<value>|... in wire order
  request <connection> <stream> <method> <path> <"answered" or the mode>

Run with the system's python3, which has the h2 package:
  /usr/bin/python3 h2_server.py CERT KEY PORT LOG
"""

import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions

LOG_LOCK = threading.Lock()
MODES = ("close", "goaway", "goaway-close", "refuse", "answer-goaway")
ALWAYS = {"goaway-always": "goaway", "refuse-always": "refuse"}
SEEN_LOCK = threading.Lock()
SEEN = set()  # paths whose first request has met its mode


# The mode a request for path meets, and the word its log line gives it.
def mode_for(path):
    mode = path.split("/")[1] if path.count("/") >= 2 else ""
    if mode in ALWAYS:
        return ALWAYS[mode], mode
    if mode not in MODES:
        return "none", "answered"
    with SEEN_LOCK:
        if path in SEEN:
            return "none", "answered"
        SEEN.add(path)
    return mode, mode


def log(stream, line):
    with LOG_LOCK:
        stream.write(line + "\n")
        stream.flush()


class Connection:
    def __init__(self, sock, serial, out):
        self.sock = sock
        self.serial = serial
        self.out = out
        self.h2 = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.pending = {}  # stream id -> (method, path) until the stream ends
        # Set once a GOAWAY went out: what the client sends after it (the
        # rest of a request the GOAWAY left out) is read and let go, as a
        # server that keeps the connection open does, instead of ending it.
        self.gone_away = False

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.sock.sendall(data)

    def answer(self, stream_id):
        body = ("answer %d.%d" % (self.serial, stream_id)).encode()
        self.h2.send_headers(stream_id, [(":status", "200"), ("content-type", "text/plain"),
                                         ("content-length", str(len(body)))])
        self.h2.send_data(stream_id, body, end_stream=True)
        self.flush()

    # Returns False when the connection is to end now.
    def on_request(self, stream_id, method, path, ended):
        what, word = mode_for(path)
        log(self.out, "request %d %d %s %s %s" % (self.serial, stream_id, method, path, word))
        if what == "close":
            return False
        if what in ("goaway", "goaway-close"):
            self.h2.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR,
                                     last_stream_id=max(0, stream_id - 2))
            self.flush()
            self.gone_away = True
            return what == "goaway"
        if what == "answer-goaway":
            self.answer(stream_id)
            self.h2.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR,
                                     last_stream_id=stream_id)
            self.flush()
            self.gone_away = True
            return True
        if what == "refuse":
            self.h2.reset_stream(stream_id, error_code=h2.errors.ErrorCodes.REFUSED_STREAM)
            self.flush()
            return True
        if ended:
            self.answer(stream_id)
        else:
            self.pending[stream_id] = True
        return True

    def serve(self):
        self.h2.initiate_connection()
        self.flush()
        while True:
            data = self.sock.recv(65536)
            if not data:
                return
            if self.gone_away:
                continue
            for event in self.h2.receive_data(data):
                if self.gone_away:
                    break
                if isinstance(event, h2.events.RequestReceived):
                    headers = dict(event.headers)
                    ended = event.stream_ended is not None
                    log(self.out, "fields %d %d %s %s" % (
                        self.serial, event.stream_id, "ended" if ended else "open",
                        "|".join("%s=%s" % (n, v) for n, v in event.headers)))
                    if not self.on_request(event.stream_id, headers.get(":method", ""),
                                           headers.get(":path", ""), ended):
                        return
                elif isinstance(event, h2.events.DataReceived):
                    self.h2.acknowledge_received_data(event.flow_controlled_length,
                                                      event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    if self.pending.pop(event.stream_id, None):
                        self.answer(event.stream_id)
            self.flush()


def main():
    cert, key, port, log_path = sys.argv[1:5]
    out = open(log_path, "a", encoding="utf-8")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["h2"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(port)))
    listener.listen(16)
    log(out, "listening %s" % port)
    serial = 0
    while True:
        raw, _ = listener.accept()
        serial += 1

        def run(raw=raw, serial=serial):
            try:
                sock = context.wrap_socket(raw, server_side=True)
            except (ssl.SSLError, OSError):
                raw.close()
                return
            try:
                Connection(sock, serial, out).serve()
            except (ssl.SSLError, OSError, h2.exceptions.ProtocolError):
                pass
            finally:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()

        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    main()
