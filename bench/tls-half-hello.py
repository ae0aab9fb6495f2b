#!/usr/bin/env python3
# Opens COUNT connections to 127.0.0.1:PORT that each send part of a TLS handshake and
# then wait, holds them until stdin closes, and prints "open N" once they are all open.
# SHAPE is "half": the first half of a real ClientHello (as a client cut off, or a slow
# one); "claim": a record and a handshake header that announce a ClientHello of 128 KiB
# (about the largest a server takes), and a few bytes of it; or "most": that ClientHello
# all but its last bytes (what a flood that means harm would send).
#
#   tls-half-hello.py PORT COUNT SHAPE
import resource, socket, ssl, struct, sys

port, count, shape = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def client_hello():
    ctx = ssl.create_default_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


if shape == "half":
    hello = client_hello()
    part = hello[: len(hello) // 2]
elif shape in ("claim", "most"):
    # A handshake message of 128 KiB, in records of at most 16 KiB: the first record's
    # header says 16 KiB follow, the message's header says 128 KiB.
    body = 128 * 1024
    message = b"\x01" + body.to_bytes(3, "big") + b"\x03\x03" + bytes(body - 2)
    record = 16384
    if shape == "claim":
        part = struct.pack("!BHH", 22, 0x0301, record) + message[:40]
    else:
        whole = message[: len(message) - 4]
        part = b"".join(struct.pack("!BHH", 22, 0x0301, len(whole[i:i + record])) + whole[i:i + record]
                        for i in range(0, len(whole), record))
else:
    sys.exit("SHAPE is half or claim")

held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(part)
    held.append(s)
print("open", len(held), flush=True)
sys.stdin.read()
