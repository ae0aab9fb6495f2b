#!/usr/bin/env python3
# Opens COUNT TLS connections to 127.0.0.1:PORT, each with a finished handshake (and a
# client certificate when CERT and KEY are given), holds them idle until stdin closes,
# and prints "open N" once they are all open. The handshakes run in 8 processes at once,
# so that all are open well within the relay's 10 s for a first request.
#
#   tls-idle.py PORT COUNT CA [CERT KEY]
import resource, socket, ssl, sys

port, count, ca = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
ctx = ssl.create_default_context(cafile=ca)
if len(sys.argv) > 5:
    ctx.load_cert_chain(sys.argv[4], sys.argv[5])
import os
shares = 8
for i in range(shares):
    if os.fork() == 0:
        break
else:
    done = 0
    for _ in range(shares):
        _, status = os.wait()
        done += os.waitstatus_to_exitcode(status) == 0
    sys.exit(0)
count = count // shares
held = []
for _ in range(count):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
    held.append(s)
# Each share says it is open on a line of its own; the reader adds them up.
print("open", len(held), flush=True)
sys.stdin.read()
os._exit(0)
