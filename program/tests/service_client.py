"""A user-interface stand-in for the service tests: connects to ws://127.0.0.1:<port>/echo, sends
each request given on the command line and prints each reply on its own line ("NOREPLY" when none
came within the wait). A request prefixed with "~" is expected to get no reply and waits briefly;
one of the form "@PATH" sends nothing: it prints "WAITING" and waits (at most 60 s) until the file
PATH exists, so that a test can act between two requests of one connection. In a request,
"{{N*TEXT}}" stands for TEXT written N times (a request too long for a command line).
--hold S keeps the connection open S seconds before closing it; when the service closes it first,
"CLOSED <code> <reason>" tells the close code and the reason (a JSON text) the client saw (1006: no
close frame came)."""
import argparse
import asyncio
import json
import os
import re
import sys

import websockets


async def run(args):
    async with websockets.connect(f"ws://127.0.0.1:{args.port}/echo", max_size=None) as ws:
        for request in args.requests:
            if request.startswith("@"):
                print("WAITING", flush=True)
                for _ in range(600):
                    if os.path.exists(request[1:]):
                        break
                    await asyncio.sleep(0.1)
                continue
            request = re.sub(r"\{\{(\d+)\*(.*?)\}\}", lambda m: m.group(2) * int(m.group(1)), request)
            quiet = request.startswith("~")
            await ws.send(request[1:] if quiet else request)
            try:
                reply = await asyncio.wait_for(ws.recv(), timeout=0.5 if quiet else 20)
                print(reply, flush=True)
            except asyncio.TimeoutError:
                print("NOREPLY", flush=True)
        if args.hold > 0:
            print("HOLDING", flush=True)
            try:
                await asyncio.wait_for(ws.recv(), timeout=args.hold)
            except asyncio.TimeoutError:
                pass
            except websockets.ConnectionClosed as closed:
                print(f"CLOSED {closed.code} {json.dumps(closed.reason)}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=64900)
    parser.add_argument("--hold", type=float, default=0)
    parser.add_argument("requests", nargs="*")
    asyncio.run(run(parser.parse_args()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
