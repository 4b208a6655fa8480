#!/usr/bin/python3
"""A TCP relay on loopback that holds every byte back by a set time in each direction, so a
benchmark or a test can see a link with a round trip of twice that time (this kernel has no
netem).

    latency_relay.py --target-port PORT --one-way-ms MS [--owner PID]

Listens on 127.0.0.1 on a free port, forwards every connection to 127.0.0.1:PORT, and prints
"LISTEN_PORT RELAY_PID" once it listens; the relay then runs on in the background until it is
sent SIGTERM (stop it by that process id), or, with --owner, also once process PID has ended.

Bytes that reach the relay's socket at time t are written at t + MS, in order. The time is the
kernel's arrival stamp of the bytes (SO_TIMESTAMPNS), not the moment the relay got round to
reading them, and the wait before a write ends by a precise sleep rather than the poll's
millisecond ticks: on a loaded machine the relay's own wake-ups would otherwise add to every
trip, and a benchmark would measure the relay. Bounded: at most 4 MiB waits per direction
(reading stops until the writer catches up, which holds the sender back as a slow link would)
and at most 64 connections at a time. Only loopback is ever reached.
"""
import argparse
import collections
import errno
import os
import select
import signal
import socket
import struct
import sys
import time

QUEUE_BYTES = 4 << 20
READ_SIZE = 256 << 10
MAX_CONNECTIONS = 64
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
STAMP_SPACE = socket.CMSG_SPACE(16)
# A wait shorter than this is slept out instead of polled (the poll's timeout is whole ms).
SLEEP_BELOW = 0.002


def arrival_age(ancillary):
    """How long ago (seconds) the kernel stamped the bytes just read; 0 without a stamp."""
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= 16:
            sec, nsec = struct.unpack("qq", data[:16])
            return max(0.0, time.time() - (sec + nsec / 1e9))
    return 0.0


class Direction:
    """One direction of one connection: bytes read from `src`, due at their arrival + delay."""

    def __init__(self, src, dst):
        self.src, self.dst = src, dst
        self.queue = collections.deque()  # (due, bytes), b"" for end of file
        self.queued = 0
        self.unsent = b""  # the part of a due chunk the socket did not take yet
        self.reading = True
        self.at_end = False  # the source's end of file (or failure) was read
        self.ended = False  # and passed on


class Relay:
    def __init__(self, listener, target_port, delay, owner):
        self.listener, self.target_port, self.delay, self.owner = listener, target_port, delay, owner
        self.poll = select.epoll()
        self.sockets = {}  # fd -> (socket, connection)
        self.watched = {}  # fd -> poll mask, for the sockets registered (an empty mask is not:
        # a socket that hung up would be reported over and over)
        self.connections = set()
        self.stop = False
        listener.setblocking(False)
        self.poll.register(listener.fileno(), select.EPOLLIN)

    # --- connections ---------------------------------------------------------------------------

    def accept(self):
        try:
            client, _ = self.listener.accept()
        except (BlockingIOError, InterruptedError, ConnectionAbortedError):
            return
        except OSError as e:
            if e.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                time.sleep(0.01)
            return
        if len(self.connections) >= MAX_CONNECTIONS:
            client.close()
            return
        try:
            server = socket.create_connection(("127.0.0.1", self.target_port))
        except OSError:
            client.close()
            return
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            s.setblocking(False)
        conn = (Direction(client, server), Direction(server, client))
        self.connections.add(conn)
        for s in (client, server):
            self.sockets[s.fileno()] = (s, conn)
            self.update(conn, s)

    def close(self, conn):
        if conn not in self.connections:
            return
        self.connections.discard(conn)
        for s in (conn[0].src, conn[1].src):
            fd = s.fileno()
            self.sockets.pop(fd, None)
            if self.watched.pop(fd, None) is not None:
                self.poll.unregister(fd)
            s.close()

    def update(self, conn, s):
        """The poll mask of socket `s`: reading while its direction reads, writing while the
        direction into it has bytes the socket did not take."""
        mask = 0
        for d in conn:
            if d.src is s and d.reading:
                mask |= select.EPOLLIN
            if d.dst is s and d.unsent:
                mask |= select.EPOLLOUT
        fd = s.fileno()
        was = self.watched.get(fd, 0)
        if mask == was:
            return
        if not mask:
            del self.watched[fd]
            self.poll.unregister(fd)
        elif not was:
            self.watched[fd] = mask
            self.poll.register(fd, mask)
        else:
            self.watched[fd] = mask
            self.poll.modify(fd, mask)

    # --- moving bytes --------------------------------------------------------------------------

    def read(self, conn, d):
        try:
            data, ancillary, _, _ = d.src.recvmsg(READ_SIZE, STAMP_SPACE)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data, ancillary = b"", []
        due = time.monotonic() - arrival_age(ancillary) + self.delay
        d.queue.append((due, data))
        if not data:
            d.reading = False
            d.at_end = True
        else:
            d.queued += len(data)
            if d.queued >= QUEUE_BYTES:
                d.reading = False
        self.update(conn, d.src)

    def send(self, conn, d):
        """Writes what is due; False when the connection ended."""
        now = time.monotonic()
        while True:
            if d.unsent:
                try:
                    n = d.dst.send(d.unsent)
                except (BlockingIOError, InterruptedError):
                    n = 0
                except OSError:
                    self.close(conn)
                    return False
                d.unsent = d.unsent[n:]
                if d.unsent:
                    break
            if not d.queue or d.queue[0][0] > now:
                break
            _, data = d.queue.popleft()
            if not data:
                d.ended = True
                try:
                    d.dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                if all(x.ended for x in conn):
                    self.close(conn)
                    return False
                break
            d.queued -= len(data)
            d.unsent = data
            if not d.reading and not d.at_end and d.queued < QUEUE_BYTES:
                d.reading = True
                self.update(conn, d.src)
        self.update(conn, d.dst)
        return True

    def next_due(self):
        due = None
        for conn in self.connections:
            for d in conn:
                if d.queue and not d.unsent and (due is None or d.queue[0][0] < due):
                    due = d.queue[0][0]
        return due

    def run(self):
        owner_checked = time.monotonic()
        while not self.stop:
            now = time.monotonic()
            due = self.next_due()
            wait = 1.0 if due is None else max(0.0, due - now)
            if 0 < wait < SLEEP_BELOW:
                time.sleep(wait)
                wait = 0
            try:
                # Whole milliseconds, rounded down: the poll wakes at or before the due time.
                events = self.poll.poll(int(wait * 1000) / 1000 if wait >= SLEEP_BELOW else 0)
            except InterruptedError:
                events = []
            for fd, mask in events:
                if fd == self.listener.fileno():
                    self.accept()
                    continue
                entry = self.sockets.get(fd)
                if not entry:
                    continue
                s, conn = entry
                if mask & (select.EPOLLIN | select.EPOLLHUP | select.EPOLLERR):
                    for d in conn:
                        if d.src is s and d.reading:
                            self.read(conn, d)
                if mask & select.EPOLLOUT and conn in self.connections:
                    for d in conn:
                        if d.dst is s and not self.send(conn, d):
                            break
            for conn in list(self.connections):
                for d in conn:
                    if conn in self.connections and d.queue and not d.unsent:
                        if not self.send(conn, d):
                            break
            if self.owner and time.monotonic() - owner_checked >= 1:
                owner_checked = time.monotonic()
                try:
                    os.kill(self.owner, 0)
                except ProcessLookupError:
                    self.stop = True
        for conn in list(self.connections):
            self.close(conn)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--target-port", type=int, required=True)
    ap.add_argument("--one-way-ms", type=float, required=True)
    ap.add_argument("--owner", type=int, default=0)
    a = ap.parse_args()
    if not 0 < a.target_port < 65536 or not 0 <= a.one_way_ms <= 10000:
        sys.exit("latency_relay: target port or delay out of range")
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    pid = os.fork()
    if pid:
        print(listener.getsockname()[1], pid, flush=True)
        os._exit(0)
    os.setsid()
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    relay = Relay(listener, a.target_port, a.one_way_ms / 1000.0, a.owner)

    class Stopped(Exception):
        pass

    def stop(*_):
        raise Stopped  # out of the poll at once (it would be resumed after the handler)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    try:
        relay.run()
    except Stopped:
        pass
    finally:
        for conn in list(relay.connections):
            relay.close(conn)


if __name__ == "__main__":
    main()
