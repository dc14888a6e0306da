"""A user-interface stand-in for the script service test: connects to ws://127.0.0.1:<port>/echo and
sends each request given on the command line. After a request it prints the one reply on its own
line; after "ExecuteScripts" it prints every message until the run has ended (its closing
"ScriptStatus", or its error reply). Every wait is bounded: "NOREPLY" when nothing came in time."""
import argparse
import asyncio
import json
import sys

import websockets

ENDED = {"Execution Successful", "User Aborted"}


def run_ended(message):
    try:
        reply = json.loads(message)
    except ValueError:
        return True
    status = reply.get("CommandStatus", {}).get("Status")
    if reply.get("Command") == "ExecuteScripts" and status == "error":
        return True
    return reply.get("Command") == "ScriptStatus" and reply.get("Data", {}).get("Status") in ENDED


async def run(args):
    async with websockets.connect(f"ws://127.0.0.1:{args.port}/echo", max_size=None) as ws:
        for request in args.requests:
            await ws.send(request)
            whole_run = json.loads(request).get("Command") == "ExecuteScripts"
            try:
                while True:
                    message = await asyncio.wait_for(ws.recv(), timeout=30)
                    print(message, flush=True)
                    if not whole_run or run_ended(message):
                        break
            except asyncio.TimeoutError:
                print("NOREPLY", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=64900)
    parser.add_argument("requests", nargs="*")
    asyncio.run(run(parser.parse_args()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
