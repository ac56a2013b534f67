#!/usr/bin/env python3
"""A TCP relay that puts a round-trip time in front of a server.

Loopback answers in microseconds, so a benchmark on it cannot see how many
round trips a tool spends per file. The relay forwards every connection to
UPSTREAM on its own address and delays each chunk by half the round-trip time
in either direction. A new connection costs one more round
trip, as a TCP handshake would: what the client sends is held until one RTT
after the connection was accepted, then delayed like any other chunk. Chunks
keep their order; end of stream is forwarded like data.

  bench/relay.py UPSTREAM_PORT [--rtt-ms 40] [--listen ADDRESS] [--congestion NAME]

--congestion names the TCP congestion control of the connections to the
clients (the system's default otherwise): with BBR, a connection left alone on
a link it shared is paced at its old share for seconds.

The server and the relay are on 127.0.0.1 unless --listen names another
address of this host: then both are on that address.

It prints the port it listens on as one line, then runs until SIGTERM.
"""

from __future__ import annotations

import argparse
import asyncio
import signal
import socket
import sys


async def pump(reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
               not_before: float, half_rtt: float) -> None:
    """Copies reader to writer, each chunk delivered half_rtt after it arrived
    (and not before `not_before`), in order."""
    loop = asyncio.get_running_loop()
    queue: asyncio.Queue[tuple[float, bytes]] = asyncio.Queue()

    async def receive() -> None:
        while True:
            try:
                data = await reader.read(256 * 1024)
            except (ConnectionError, OSError):
                data = b""
            queue.put_nowait((max(loop.time(), not_before) + half_rtt, data))
            if not data:
                return

    receiving = asyncio.create_task(receive())
    try:
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        receiving.cancel()


async def serve_one(client_r, client_w, host: str, upstream: int, rtt: float,
                    congestion: str | None) -> None:
    loop = asyncio.get_running_loop()
    accepted = loop.time()
    try:
        server_r, server_w = await asyncio.open_connection(host, upstream)
    except OSError:
        client_w.close()
        return
    for w in (client_w, server_w):
        sock = w.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock = client_w.get_extra_info("socket")
    if congestion and sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, congestion.encode())
    half = rtt / 2
    await asyncio.gather(pump(client_r, server_w, accepted + rtt, half),
                         pump(server_r, client_w, 0.0, half), return_exceptions=True)
    for w in (client_w, server_w):
        w.close()


async def main() -> int:
    p = argparse.ArgumentParser(prog="bench/relay.py", description=__doc__.splitlines()[0])
    p.add_argument("upstream", type=int, help="the server's port")
    p.add_argument("--rtt-ms", type=float, default=40.0, help="round-trip time to add (40)")
    p.add_argument("--listen", default="127.0.0.1", help="the address to listen on (127.0.0.1)")
    p.add_argument("--congestion", help="TCP congestion control towards the clients (the system's default)")
    args = p.parse_args()
    if args.congestion:
        with socket.socket() as probe:
            try:
                probe.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, args.congestion.encode())
            except OSError as e:
                p.error(f"--congestion {args.congestion}: {e.strerror}")
    rtt = args.rtt_ms / 1000.0
    server = await asyncio.start_server(
        lambda r, w: serve_one(r, w, args.listen, args.upstream, rtt, args.congestion), args.listen, 0,
        backlog=512)
    print(server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
