#!/usr/bin/python3
"""An ESP-over-UDP peer for the tests, written from the packet format alone.

Packet: SPI (4 bytes, the receiver's announced bytes), sequence number (u32
big-endian), IV (one cipher block), then the encrypted part: payload, padding
1, 2, 3, ..., pad length (1 byte), next header (1 byte; 4 = IPv4 packet,
5 = compressed packet), and last the HMAC over everything before it,
truncated. Key material: cipher key first, HMAC key right after it.

Driven over stdin/stdout, one command per line, answers "ok k=v ..." or
"err <reason>":
  sa enc=<id> auth=<id> compr=<id> replay=<0|1> in_spi=<hex> in_key=<hex>
     out_spi=<hex> out_key=<hex>
  send to=<ip>:<port> data=<hex> [compress=auto|never|always] [pad=format|minimal] [seq=<n>]
  recv [timeout=<s>]              one datagram, decapsulated
  echo to=<ip>:<port> [timeout=<s>] [compress=...] [pad=...]
                                  recv, then send the payload back
  raw to=<ip>:<port> data=<hex>   send bytes as they are
  quit
At start it prints "ok port=<n>" for its UDP socket on 127.0.0.1.
"""

import hashlib
import hmac
import os
import select
import socket
import struct
import sys
import zlib

import lzo
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

CIPHERS = {2: 16, 5: 32}  # id: key bytes (AES-CBC, 16-byte blocks)
HMACS = {1: (hashlib.md5, 16, 12), 2: (hashlib.sha1, 20, 12), 3: (hashlib.sha256, 32, 16)}
BLOCK = 16
MAX_IP = 65535


class Sa:
    def __init__(self, enc, auth, compr, replay, spi, key):
        if enc not in CIPHERS or auth not in HMACS or compr not in (0, 1, 2):
            raise ValueError("unsupported algorithms")
        klen = CIPHERS[enc]
        self.md, hlen, self.icv = HMACS[auth]
        if len(key) < klen + hlen:
            raise ValueError("short key material")
        self.ckey = key[:klen]
        self.hkey = key[klen:klen + hlen]
        self.compr = compr
        self.replay = replay
        self.spi = spi
        self.seq = 0
        self.seen = set()
        self.top = -1

    def mac(self, data):
        return hmac.new(self.hkey, data, self.md).digest()[:self.icv]

    def compress(self, data):
        if self.compr == 1:
            return lzo.compress(data, 1, False)
        return zlib.compress(data, 1)

    def decompress(self, data):
        if self.compr == 1:
            return lzo.decompress(data, False, MAX_IP)
        return zlib.decompress(data)

    def seal(self, payload, compress="auto", pad="format", seq=None):
        nh = 4
        if self.compr and compress != "never" and (compress == "always" or len(payload) > 300):
            c = self.compress(payload)
            if compress == "always" or len(c) < len(payload):
                payload, nh = c, 5
        if pad == "minimal":
            padlen = (-(len(payload) + 2)) % BLOCK
        else:
            padlen = BLOCK - (len(payload) + 2) % BLOCK
        plain = payload + bytes(range(1, padlen + 1)) + bytes([padlen, nh])
        iv = os.urandom(BLOCK)
        enc = Cipher(algorithms.AES(self.ckey), modes.CBC(iv)).encryptor()
        body = enc.update(plain) + enc.finalize()
        if seq is None:
            seq = self.seq if self.replay else 0
            self.seq += 1
        head = self.spi + struct.pack(">I", seq) + iv
        return head + body + self.mac(head + body), nh

    def open(self, pkt):
        if len(pkt) < 8 + BLOCK + self.icv:
            raise ValueError("short")
        if pkt[:4] != self.spi:
            raise ValueError("spi")
        if not hmac.compare_digest(self.mac(pkt[:-self.icv]), pkt[-self.icv:]):
            raise ValueError("auth")
        (seq,) = struct.unpack(">I", pkt[4:8])
        if self.replay:
            if seq in self.seen or seq + 32 <= self.top:
                raise ValueError("replay")
        body = pkt[8 + BLOCK:-self.icv]
        if not body or len(body) % BLOCK:
            raise ValueError("length")
        dec = Cipher(algorithms.AES(self.ckey), modes.CBC(pkt[8:8 + BLOCK])).decryptor()
        plain = dec.update(body) + dec.finalize()
        padlen, nh = plain[-2], plain[-1]
        if padlen > len(plain) - 2:
            raise ValueError("padding")
        data = plain[:len(plain) - 2 - padlen]
        if plain[len(data):-2] != bytes(range(1, padlen + 1)):
            raise ValueError("padding")
        if nh == 5:
            if not self.compr:
                raise ValueError("compressed")
            data = self.decompress(data)
        elif nh != 4:
            raise ValueError("next header")
        if self.replay:
            self.seen.add(seq)
            self.top = max(self.top, seq)
        return data, nh, seq, padlen


def addr(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    out = sys.stdout
    out.write("ok port=%d\n" % sock.getsockname()[1])
    out.flush()
    inbound = outbound = None

    def recv(timeout):
        r, _, _ = select.select([sock], [], [], timeout)
        if not r:
            raise TimeoutError("timeout")
        return sock.recvfrom(70000)

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, args = words[0], dict(w.split("=", 1) for w in words[1:])
        try:
            if cmd == "quit":
                break
            if cmd == "sa":
                common = (int(args["enc"]), int(args["auth"]), int(args["compr"]), int(args["replay"]))
                inbound = Sa(*common, bytes.fromhex(args["in_spi"]), bytes.fromhex(args["in_key"]))
                outbound = Sa(*common, bytes.fromhex(args["out_spi"]), bytes.fromhex(args["out_key"]))
                reply = "ok"
            elif cmd == "send":
                pkt, nh = outbound.seal(bytes.fromhex(args.get("data", "")), args.get("compress", "auto"),
                                        args.get("pad", "format"),
                                        int(args["seq"]) if "seq" in args else None)
                sock.sendto(pkt, addr(args["to"]))
                reply = "ok len=%d next=%d" % (len(pkt), nh)
            elif cmd == "raw":
                sock.sendto(bytes.fromhex(args["data"]), addr(args["to"]))
                reply = "ok"
            elif cmd in ("recv", "echo"):
                pkt, src = recv(float(args.get("timeout", "5")))
                data, nh, seq, padlen = inbound.open(pkt)
                reply = "ok len=%d next=%d seq=%d pad=%d src=%s:%d data=%s" % (
                    len(pkt), nh, seq, padlen, src[0], src[1], data.hex())
                if cmd == "echo":
                    back, bnh = outbound.seal(data, args.get("compress", "auto"), args.get("pad", "format"))
                    sock.sendto(back, addr(args["to"]))
                    reply += " back=%d backnext=%d" % (len(back), bnh)
            else:
                reply = "err command"
        except Exception as e:  # reported to the test, which decides
            reply = "err %s" % (str(e).replace(" ", "_") or type(e).__name__)
        out.write(reply + "\n")
        out.flush()


if __name__ == "__main__":
    main()
