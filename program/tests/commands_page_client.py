"""A client that follows the command reference word for word: it reads the exchanges of COMMANDS.md
(the fenced blocks marked "exchange", or "exchange server" for the server SKU), sends each
"client:" line to ws://127.0.0.1:<port>/echo as it stands and checks every message that comes back
against the page's "Vorn:" lines, in the page's order, on one connection. Prints one JSON line: the
blocks and lines it went through and every place where the program and the page differ.

The page's forms: "client: <text>" is sent; "Vorn: <template>" is the next message; "Vorn,
repeating: <template>" is the next message too, and once it came, later messages that match it may
come between any others; "client waits <n> s" waits that long; "each leaf: <template>" holds for
every object with a "Param" member in the "Data" of the last message. In a template "…" stands for any value, for more members of an object
at that place, for more entries of a list like the one before it, and inside a text for any text.
The members a template names come in the message in the template's order, and a member it does
not name comes only where a "…" stands among the members: a client that reads the templates
literally gets what they show. "<Name>" stands
for a value of an earlier message: the "Value" of a {"Key": Name} row of its "Data", or the member
Name of its "Data" (the first entry when that is a list). With --keep, the "Data" of every message
of the named commands that came, pushes that a "Vorn, repeating:" line let pass included, goes into
the summary under "kept", by command."""
import argparse
import asyncio
import json
import re
import sys
import time

import websockets

ANY = "\u0000any"  # "…" where a value or list entries stand
MORE = "\u0000more"  # "…" where object members stand, numbered by its place
ELLIPSIS = "\u2026"
PLACEHOLDER = re.compile(r"<([A-Za-z][A-Za-z0-9]*)>")
LINE = re.compile(r"^(client|Vorn|Vorn, repeating|each leaf): (.*)$")
WAIT = re.compile(r"^client waits ([0-9]+(?:\.[0-9]+)?) s$")
ORDER = re.compile(r"^\*\*(.+?)\*\*")


def blocks(page, sku):
    """The page's exchanges for the SKU: (title, first line number, lines), in page order, and the
    order paragraphs of "The order a client follows" that have none."""
    found, missing = [], []
    lines = page.split("\n")
    title, section, order, order_has_block = "", "", None, True
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("#"):
            if order is not None and not order_has_block:
                missing.append(order)
            order, order_has_block = None, True
            section = line.lstrip("#").strip()
            title = section
        match = ORDER.match(line)
        if match:
            if order is not None and not order_has_block:
                missing.append(order)
            title = match.group(1).rstrip(".")
            order, order_has_block = (title, False) if section == "The order a client follows" else (None, True)
        if line.startswith("```exchange"):
            kind = line[len("```exchange"):].strip() or "client"
            start, body = i + 1, []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append((i + 1, lines[i]))
                i += 1
            if order is not None:
                order_has_block = True
            if kind == sku:
                found.append((title, start, body))
        i += 1
    if order is not None and not order_has_block:
        missing.append(order)
    return found, missing


def template(text):
    """A template's JSON with every "…" outside texts made a marker."""
    out, stack, in_text, escaped, last, places = [], [], False, False, "", 0
    for ch in text:
        if in_text:
            out.append(ch)
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_text = False
            continue
        if ch == ELLIPSIS:
            if stack and stack[-1] == "{" and last in "{,":
                places += 1
                out.append(json.dumps(MORE + str(places)) + ":null")
            else:
                out.append(json.dumps(ANY))
            last = '"'
            continue
        if ch == '"':
            in_text = True
        elif ch in "{[":
            stack.append(ch)
        elif ch in "}]":
            stack.pop()
        out.append(ch)
        if not ch.isspace():
            last = ch
    return json.loads("".join(out))


def same_kind(a, b):
    number = (int, float)
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool)
    if isinstance(a, number) and isinstance(b, number):
        return True
    return type(a) is type(b)


def members_out_of_place(places, named, members):
    """Where the message's members stand otherwise than the template's places (its names and its
    "…" in order) allow, or None."""
    at = 0  # the template's place after the last named member that came
    for member in members:
        if member in named:
            index = places.index(member)
            passed = [p for p in places[at:index] if p in named]
            if index < at or passed:
                before = passed[0] if passed else places[at - 1]
                return f"has the member {member} before {before}; the page has it after"
            at = index + 1
            continue
        gap = places[at:]
        gap = gap[:next((i for i, p in enumerate(gap) if p in named), len(gap))]
        if not any(p.startswith(MORE) for p in gap):
            after = f"after {places[at - 1]}" if at > 0 else "first"
            return f"has a member {member} {after}, where the page names none"
    return None


def mismatch(t, v, at="the message"):
    """Where the value differs from the template, or None when it matches."""
    if t == ANY:
        return None
    shown = shorten(json.dumps(v, ensure_ascii=False), 120)
    if isinstance(t, str):
        if not isinstance(v, str):
            return f"{at} is {shown}, not a text"
        if ELLIPSIS not in t:
            return None if t == v else f"{at} is {shown}, not {json.dumps(t, ensure_ascii=False)}"
        pattern = ".*".join(re.escape(piece) for piece in t.split(ELLIPSIS))
        if re.fullmatch(pattern, v, re.DOTALL) is None:
            return f"{at} is {shown}, not of the form {json.dumps(t, ensure_ascii=False)}"
        return None
    if isinstance(t, dict):
        if not isinstance(v, dict):
            return f"{at} is {shown}, not an object"
        named = {k: x for k, x in t.items() if not k.startswith(MORE)}
        missing = [k for k in named if k not in v]
        if missing:
            return f"{at} has no member {missing[0]}"
        found = members_out_of_place(list(t), named, list(v))
        if found:
            return f"{at} {found}"
        for k, x in named.items():
            found = mismatch(x, v[k], f"{at}.{k}")
            if found:
                return found
        return None
    if isinstance(t, list):
        if not isinstance(v, list):
            return f"{at} is {shown}, not a list"
        if t == [ANY]:
            return None
        if len(t) >= 2 and t[-1] == ANY:
            head = t[:-1]
            if len(v) < len(head):
                return f"{at} has {len(v)} entries, fewer than {len(head)}"
            pairs = [(head[min(i, len(head) - 1)], x) for i, x in enumerate(v)]
        else:
            if len(t) != len(v):
                return f"{at} has {len(v)} entries, not {len(t)}"
            pairs = list(zip(t, v))
        for i, (a, b) in enumerate(pairs):
            found = mismatch(a, b, f"{at}[{i}]")
            if found:
                return found
        return None
    if same_kind(t, v) and t == v:
        return None
    return f"{at} is {shown}, not {json.dumps(t)}"


def matches(t, v):
    return mismatch(t, v) is None


def leaves(node):
    if isinstance(node, dict):
        if "Param" in node:
            yield node
        for key, value in node.items():
            if key != "Param":
                yield from leaves(value)
    elif isinstance(node, list):
        for value in node:
            yield from leaves(value)


def value_named(messages, name):
    """The value that "<name>" stands for: from the latest message that has it."""
    for message in reversed(messages):
        data = message.get("Data") if isinstance(message, dict) else None
        if isinstance(data, list):
            for row in data:
                if isinstance(row, dict) and row.get("Key") == name and "Value" in row:
                    return row["Value"]
        if isinstance(data, dict) and name in data:
            value = data[name]
            if isinstance(value, list):
                value = value[0] if value else None
            if value is not None:
                return value
    return None


def shorten(text, size=300):
    return text if len(text) <= size else text[:size] + "…(" + str(len(text)) + " characters)"


class Failed(Exception):
    pass


def keep(state, message):
    """Records the message's "Data" when its command is one the summary keeps."""
    if isinstance(message, dict) and isinstance(message.get("Command"), str):
        kept = state["kept"].get(message["Command"])
        if kept is not None:
            kept.append(message.get("Data"))


async def wait_on(ws, seconds, state, where):
    """Waits; what comes meanwhile must be a repeating push."""
    deadline = time.monotonic() + seconds
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return
        try:
            raw = await asyncio.wait_for(ws.recv(), remaining)
        except asyncio.TimeoutError:
            return
        try:
            message = json.loads(raw)
        except ValueError:
            message = raw
        keep(state, message)
        if not any(matches(feed, message) for feed in state["feeds"]):
            raise Failed(f"{where}: while waiting, an unexpected message: {shorten(raw)}")


async def run_block(ws, title, body, state, timeout):
    last = None
    for number, line in body:
        if not line.strip():
            continue
        where = f"{title}, line {number}"
        pause = WAIT.match(line)
        if pause:
            await wait_on(ws, float(pause.group(1)), state, where)
            continue
        match = LINE.match(line)
        if not match:
            raise Failed(f"{where}: not an exchange line: {line}")
        kind, text = match.groups()

        def fill(found):
            value = value_named(state["messages"], found.group(1))
            if value is None:
                raise Failed(f"{where}: no earlier message gives {found.group(0)}")
            return json.dumps(value)[1:-1] if isinstance(value, str) else json.dumps(value)

        text = PLACEHOLDER.sub(fill, text)
        if kind == "client":
            await ws.send(text)
            state["sent"] += 1
            continue
        if kind == "each leaf":
            try:
                expected = template(text)
            except ValueError as e:
                raise Failed(f"{where}: the template is not JSON: {e}")
            found = list(leaves(last.get("Data") if isinstance(last, dict) else None))
            if not found:
                raise Failed(f"{where}: the last message has no leaf")
            wrong = [leaf for leaf in found if not matches(expected, leaf)]
            if wrong:
                raise Failed(f"{where}: {len(wrong)} of {len(found)} leaves differ, for example: "
                             f"{mismatch(expected, wrong[0], 'the leaf')} in "
                             f"{shorten(json.dumps(wrong[0], ensure_ascii=False))}")
            state["leaves"] += len(found)
            continue
        try:
            expected = template(text)
        except ValueError as e:
            raise Failed(f"{where}: the template is not JSON: {e}")
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            try:
                raw = await asyncio.wait_for(ws.recv(), max(remaining, 0.001))
            except asyncio.TimeoutError:
                raise Failed(f"{where}: nothing came within {timeout} s; expected {shorten(text)}")
            try:
                message = json.loads(raw)
            except ValueError:
                raise Failed(f"{where}: a message that is not JSON: {shorten(raw)}")
            keep(state, message)
            if matches(expected, message):
                break
            if any(matches(feed, message) for feed in state["feeds"]):
                continue
            raise Failed(f"{where}: {mismatch(expected, message)}; expected {shorten(text)}\n  got {shorten(raw)}")
        state["received"] += 1
        state["messages"].append(message)
        last = message
        if kind == "Vorn, repeating":
            state["feeds"].append(expected)


async def run(args):
    with open(args.page, encoding="utf-8") as f:
        page = f.read()
    found, missing = blocks(page, args.sku)
    summary = {"blocks": [title for title, _, _ in found], "failures": [], "seconds": []}
    for order in missing:
        summary["failures"].append(f"{order}: no exchange")
    state = {"messages": [], "feeds": [], "sent": 0, "received": 0, "leaves": 0,
             "kept": {name: [] for name in args.keep.split(",") if name}}
    async with websockets.connect(f"ws://127.0.0.1:{args.port}/echo", max_size=None) as ws:
        for title, start, body in found:
            began = time.monotonic()
            try:
                await run_block(ws, title, body, state, args.timeout)
            except Failed as e:
                summary["failures"].append(str(e))
                break
            finally:
                summary["seconds"].append(round(time.monotonic() - began, 2))
    summary.update({key: state[key] for key in ("sent", "received", "leaves", "kept")})
    print(json.dumps(summary, ensure_ascii=False), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=64900)
    parser.add_argument("--page", required=True)
    parser.add_argument("--sku", choices=("client", "server"), default="client")
    parser.add_argument("--timeout", type=float, default=20, help="seconds to wait for each message")
    parser.add_argument("--keep", default="", help="commands, joined by \",\", whose \"Data\" the summary keeps")
    asyncio.run(run(parser.parse_args()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
