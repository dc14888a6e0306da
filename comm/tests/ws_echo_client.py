"""Independent WebSocket client for the communication library's tests.

Connects to the echo server on 127.0.0.1:<port>: first from a page of another site (the
handshake must be refused with 403), then for "/echo", exchanging text frames of several
sizes, a ping and the close handshake, whose answer carries the client's code. Prints OK and
exits 0 when every step holds.
"""
import asyncio
import sys

import websockets

SIZES = [0, 125, 126, 65535, 65536, 1 << 20]


def text_of(size):
    return "".join(chr(ord("a") + (i * 7) % 26) for i in range(size))


async def main(port):
    uri = f"ws://127.0.0.1:{port}/echo"
    try:
        async with websockets.connect(uri, origin="http://example.com", open_timeout=20):
            pass
        print("cross-origin handshake was accepted")
        return 1
    except websockets.exceptions.InvalidStatusCode as e:
        if e.status_code != 403:
            print(f"cross-origin handshake got {e.status_code}, not 403")
            return 1

    async with websockets.connect(uri, max_size=None, ping_interval=None, open_timeout=20,
                                  close_timeout=20) as ws:
        for size in SIZES:
            message = text_of(size)
            await ws.send(message)
            echo = await asyncio.wait_for(ws.recv(), 30)
            if echo != message:
                print(f"echo of {size} characters differs ({len(echo)} came back)")
                return 1
        pong = await ws.ping(b"pi")
        await asyncio.wait_for(pong, 20)
        await ws.send("after ping")
        if await asyncio.wait_for(ws.recv(), 30) != "after ping":
            print("echo after the ping differs")
            return 1
        await ws.close()
        if ws.close_code != 1000:
            print(f"the server answered the close with {ws.close_code}, not 1000")
            return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(int(sys.argv[1]))))
