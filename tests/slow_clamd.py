"""A clamd stand-in that is slow to answer: the tests' own, for a record
that waits on the malware scanner.

    python3 slow_clamd.py SOCKET GATE ASKED

Listens on the local socket SOCKET. VERSION is answered at once; a file
handed over (zFILDES, or its contents with zINSTREAM) is answered "OK" only
once the file GATE exists. Before it waits, it appends a line to ASKED, so
that a test knows the scanner has the file in hand.
"""
import array
import os
import socket
import sys
import threading
import time


def read_command(call):
    command = b""
    while not command.endswith(b"\0"):
        piece = call.recv(1)
        if not piece:
            return None
        command += piece
    return command[:-1]


def answer(call, gate, asked):
    try:
        command = read_command(call)
        if command == b"zVERSION":
            call.sendall(b"ClamAV 1.0.0/27000/Thu Dec 17 09:00:00 2026\0")
            return
        if command == b"zFILDES":
            fds = array.array("i")
            _, ancillary, _, _ = call.recvmsg(1, socket.CMSG_SPACE(fds.itemsize))
            for _, _, data in ancillary:
                fds.frombytes(data[: len(data) - (len(data) % fds.itemsize)])
            for fd in fds:
                os.close(fd)
            said = b"fd[5]: OK\0"
        elif command == b"zINSTREAM":
            while True:
                size = int.from_bytes(call.recv(4, socket.MSG_WAITALL), "big")
                if size == 0:
                    break
                call.recv(size, socket.MSG_WAITALL)
            said = b"stream: OK\0"
        else:
            return
        with open(asked, "a") as f:
            f.write("asked\n")
        while not os.path.exists(gate):
            time.sleep(0.01)
        call.sendall(said)
    finally:
        call.close()


def main():
    path, gate, asked = sys.argv[1:4]
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)
    while True:
        call, _ = listener.accept()
        threading.Thread(target=answer, args=(call, gate, asked), daemon=True).start()


main()
