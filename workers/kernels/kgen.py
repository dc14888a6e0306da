#!/usr/bin/python3
"""Kernel generator: unit descriptions (JSON) -> GNU as source.

Every unit is emitted as its setup stub (the global symbol), its loop body (<symbol>_body), its end
marker (<symbol>_end) and its data record (<symbol>_data). Instruction lengths that the units fix
are reached with explicit prefixes; filler is `.fill` (never `.balign`, which pads with NOPs), and
the source is meant to be assembled without -O so that no encoding is shortened.

usage: kgen.py UNITS.json OUTPUT.S
       kgen.py CALIBRATIONS.json OUTPUT.S BUILD OUTPUT.inc   (one build of the big-core worker)
       --counted anywhere: counted replicas of the units, for the benchmarks
"""

import json
import struct
import sys

BIAS_A = 0x5A5A5A5A
BIAS_B = 0x25A5A5A5
NOP6 = "0x67,0x0F,0x1F,0x44,0x00,0x01"
# A prefix that pads without changing what an instruction does. Branches take 0x3E (the
# operand-size prefix would cut the target to 16 bits on the processors this runs on).
PAD_MEMORY = 0x3E
PAD_BRANCH = 0x3E
PAD_IMUL = 0x67

# --------------------------------------------------------------------------------------------
# Data records


def f64(value):
    return struct.pack("<d", value)


def u64(value):
    return struct.pack("<Q", value & 0xFFFFFFFFFFFFFFFF)


def unit_record(distance, b=0x101, size=0x100D0, duo=False):
    """A unit data record: block A at 0, block B at `b` (0x101 in the big-core and AVX-512 units,
    so the two blocks share storage; 0x80D4 in the two-thread units)."""
    r = bytearray(size)

    def put(offset, data):
        r[offset:offset + len(data)] = data

    def put_b(offset, data):
        put(b + offset, data)

    put(0x0000, u64(0x4000000000000001) * 8)
    put(0x0040, b"\x5A" * 64)
    put(0x0080, u64(0x4000000000000002) * 8)
    put(0x0D00, b"\xFF" * 64 if duo else b"\xFF" * 32 + u64(0xFFBFFFFFFFFFFFFF) * 4)
    put(0x0D40, u64(0x4000000000000001) * 8)
    put(0x8080, b"\x5A" * 64)
    put(0x80C0, struct.pack("<I", 0x1F80))
    put(0x80C4, u64(0x5A5A5A5A5A5A5A5A))
    put(0x80CC, u64(0xA5A5A5A5A5A5A5A5))
    for i in range(6):
        put_b(0x9000 + 0x1000 * i, b"\xFF" * 128)
        put_b(0x9D00 + 0x1000 * i, b"\xFF" * 128)
    put_b(0x9D80, u64(distance))
    put_b(0x9D88, u64(0x10000))
    put_b(0x9D90, u64(0x20000))
    put_b(0x9D98, u64(10000000))
    put_b(0x9DA0, u64(3980))
    put_b(0xF000, u64(0x3FFFFFFFFFFFFFFE) * 8)
    put_b(0xF040, b"\xA5" * 64)
    put_b(0xFD00, b"\xFF" * 64 if duo else
          b"\xFF" * 16 + bytes([0xFF] * 5 + [0x01, 0, 0]) + b"\xFF" * 8 +
          bytes([0, 0, 0, 0x10, 0, 0x01, 0, 0]) * 2 + bytes([0, 0, 0, 0x10, 0, 0xFF, 0xFF, 0xFF]) +
          bytes([0, 0, 0, 0x10, 0, 0x01, 0, 0]))
    put_b(0xFD40, u64(0x3FFFFFFFFFFFFFFE) * 8)
    put_b(0xFF00, u64(0x3FFFFFFFFFFFFFF9) * 8)
    put_b(0xFF40, b"\xA5" * 64)
    put_b(0xFF80, u64(0xBFFFFFFFFFFFFFFD) * 8)
    return r


def bigcore_record(distance):
    """The 65,744-byte unit data record of the big-core units; blocks A (offset 0) and B (0x101)."""
    return unit_record(distance)


def fixed_doubles(given, count, low, high):
    """`given`, then fixed values spread over [low, high) up to `count` doubles."""
    values = list(given)
    step = (high - low) * 0.6180339887498949
    x = 0.0
    while len(values) < count:
        x = (x + step) % (high - low)
        values.append(low + x)
    return values


def smallcore_region():
    """The 0x10190-byte data region of the small-core unit; block B starts at 0x101."""
    r = bytearray(0x10190)

    def put(offset, data):
        r[offset:offset + len(data)] = data

    def lines(values):
        return b"".join(f64(v) * 4 for v in values)

    put(0x0000, b"\x5A" * 128)
    put(0x0080, lines([-16.056541512603594, -2.0533497988597507, -18.643639356746917,
                       -16.056541512603594]))
    starts = fixed_doubles([-13.466090536704542, 6.743039187984767, -3.205149447048514,
                            -4.065278499754805], 16, -14.0, 17.0)
    put(0x0100, b"".join(f64(v) for v in starts))
    multiplicands = fixed_doubles([-0.24450029657426847, 0.33459708966911045, 0.2387569124740243,
                                   0.19689793181055612], 12, -0.33, 0.33)
    put(0x0180, b"".join(f64(v) for v in multiplicands))
    put(0x80C0, struct.pack("<I", 0x1F80))
    put(0x9E81, u64(0x101011))
    put(0x9E89, u64(0x10000))
    put(0x9E91, u64(0x20000))
    put(0x10001, b"\xA5" * 128)
    others = fixed_doubles([-6.84685754904234, -9.593957683687194, -0.055617060942150125,
                            -15.116377837783451], 16, -16.0, 14.0)
    put(0x10081, b"".join(f64(v) for v in others))
    put(0x10101, lines([-18.643639356746917, -2.0533497988597507, -16.056541512603594,
                        -18.643639356746917]))
    return r


def emit_bytes(out, data):
    """Runs of one value as .fill, the rest as .byte lines."""
    i = 0
    pending = []

    def flush():
        for j in range(0, len(pending), 16):
            out.append("        .byte " + ",".join("0x%02X" % b for b in pending[j:j + 16]))
        pending.clear()

    while i < len(data):
        j = i
        while j < len(data) and data[j] == data[i]:
            j += 1
        if j - i >= 16:
            flush()
            out.append("        .fill %d, 1, 0x%02X" % (j - i, data[i]))
        else:
            pending.extend(data[i:j])
        i = j
    flush()


# --------------------------------------------------------------------------------------------
# Code


class Unit:
    def __init__(self, symbol):
        self.sym = symbol
        self.lines = []
        self.label = 0

    def a(self, text):
        self.lines.append("        " + text)

    def at(self, name):
        self.lines.append("%s:" % name)

    def local(self, hint):
        self.label += 1
        return ".L%s_%s%d" % (self.sym, hint, self.label)

    def padded(self, text, natural, length, prefix):
        """One instruction brought to `length` bytes by `length - natural` prefixes."""
        extra = length - natural
        if extra < 0 or extra > 4:
            raise ValueError("%s: %s cannot be %d bytes long" % (self.sym, text, length))
        if extra:
            self.a(".byte " + ",".join(["0x%02X" % prefix] * extra))
        self.a(text)

    def nop(self, length):
        """A multi-byte NOP of `length` bytes (operand-size prefixes before the 8-byte form)."""
        if length < 8 or length > 14:
            raise ValueError("NOP length %d" % length)
        self.a(".byte " + ",".join(["0x66"] * (length - 8) + ["0x0F,0x1F,0x84,0x00,0x00,0x00,0x00,0x00"]))

    def data(self, offset):
        return "[rip + %s_data + 0x%X]" % (self.sym, offset)


def stub_copies(u, copy, b=0x101):
    """wait, fninit, code copy and the two block copies (block B from record byte `b`); leaves T
    in r15."""
    u.a("wait")
    u.a("fninit")
    u.a("mov r15, qword ptr [rip + kernelCentre]")
    u.a("cld")
    u.a("lea rsi, [rip + %s_body]" % u.sym)
    u.a("mov rdi, r15")
    if copy["form"] == "high":
        u.a("add rdi, qword ptr %s" % u.data(b + 0x9D80))
    else:
        u.a("sub rdi, qword ptr %s" % u.data(b + 0x9D80))
    u.a("mov ecx, 0x%X" % copy["count"])
    u.a("rep movsq" if copy["form"] == "high" else "rep movsb")
    u.a("lea rsi, [rip + %s_data]" % u.sym)
    u.a("mov rdi, r15")
    u.a("add rdi, qword ptr %s" % u.data(b + 0x9D88))
    u.a("mov ecx, 0x2000")
    u.a("rep movsq")
    u.a("lea rsi, [rip + %s_data + 0x%X]" % (u.sym, b))
    u.a("mov rdi, r15")
    u.a("sub rdi, qword ptr %s" % u.data(b + 0x9D90))
    u.a("mov ecx, 0x2000")
    u.a("rep movsq")
    u.a("ldmxcsr dword ptr %s" % u.data(0x80C0))


def block_a(offset):
    return 0x10000 + offset - BIAS_A


def block_b(offset):
    return -0x20000 + offset - BIAS_B


def stub_base(u, regs):
    for reg, (block, offset) in regs:
        u.a("lea %s, [r15 %+d]" % (reg, block_a(offset) if block == "A" else block_b(offset)))


def stub_warmup_and_jump(u, form, b=0x101, entry=0):
    for add in (0, 0x40, 0xD00, 0xD40):
        for page in (0xE000, 0xD000, 0xC000, 0xB000, 0xA000, 0x9000):
            u.a("mov rsi, qword ptr [r15 %+d]" % (-0x20000 + page + add))
    stub_pauses_and_jump(u, form, b, entry)


def stub_pauses_and_jump(u, form, b=0x101, entry=0):
    for _ in range(28):
        u.a("pause")
    u.a(("add" if form == "high" else "sub") + " r15, qword ptr %s" % u.data(b + 0x9D80))
    if entry:
        u.a("add r15, 0x%X" % entry)
    u.a("jmp r15")


def end_marker(u, kind):
    u.at("%s_end" % u.sym)
    if kind == "ret":
        u.a("ret")
        return
    u.a("mov eax, 0x12D687")
    u.a("{load} mov ecx, eax")
    if kind == "hook":
        u.a("call qword ptr [rip + kernelEndMarkerHook]")
    u.a("ret")


# The 128-bit units of the big-core worker ---------------------------------------------------

BIGCORE16_PRELOAD = ([("xmm%d" % r, 0x80) for r in (0, 1, 4, 5, 8, 9)] +
                     [("xmm%d" % r, 0x10081) for r in (2, 3, 6, 7, 10, 11)] +
                     [("xmm12", 0x0), ("xmm13", 0x10001)])
BIGCORE16_BASE = [("rax", ("A", 0x00)), ("rbx", ("A", 0x10)), ("rcx", ("B", 0xF000)),
                  ("rdx", ("B", 0xF010)), ("r10", ("A", 0x8080)), ("r11", ("A", 0x80A0)),
                  ("r13", ("B", 0xFF40)), ("r14", ("B", 0xFF60))]


def bigcore16_block(u, k, last, exit_block=None, tail_label=None):
    c = 4 * (k % 3)
    u.a("vfmsub231pd xmm%d, xmm12, xmmword ptr [rax + 0x5A5A5A5A]" % c)
    u.a("vfmsub231pd xmm%d, xmm12, xmmword ptr [rbx + 0x5A5A5A5A]" % (c + 1))
    if k % 2 == 0:
        u.a("vmovupd xmmword ptr [r10 + 0x5A5A5A5A], xmm12")
        u.a("vmovupd xmmword ptr [r11 + 0x5A5A5A5A], xmm12")
    else:
        u.a("vmovupd xmmword ptr [r13 + 0x25A5A5A5], xmm13")
        u.a("vmovupd xmmword ptr [r14 + 0x25A5A5A5], xmm13")
    u.a("vmovupd xmm14, xmmword ptr [rax + 0x5A5A5A7A]")
    u.a("{load} cmp r9, r8")
    skip = u.local("n")
    u.a("je %s" % skip)
    u.at(skip)
    u.a("vfmadd132pd xmm%d, xmm13, xmmword ptr [rcx + 0x25A5A5A5]" % (c + 2))
    u.a("vfmadd132pd xmm%d, xmm13, xmmword ptr [rdx + 0x25A5A5A5]" % (c + 3))
    for _ in range(3):
        u.a(".byte " + NOP6)
    if last:
        return
    u.a("{load} cmp r8, r9")
    filler = 0x26
    if exit_block == k:
        u.a("{disp32} jmp %s" % tail_label)
        filler -= 5
    nxt = u.local("b")
    u.a("{disp8} jne %s" % nxt)
    u.a(".fill %d, 1, 0" % filler)
    u.at(nxt)


def countdown_tail(u, n):
    u.a("push rax")
    u.a("mov rax, %d" % n)
    loop = u.local("c")
    u.at(loop)
    u.a("dec rax")
    u.a("{disp8} jne %s" % loop)
    u.a("pop rax")
    u.a("jmp r15")


def unit_bigcore16(u, entry):
    """Unit 16 and, with a countdown, units 17 to 20 (block 23 exit for unit 17)."""
    u.at(u.sym)
    stub_copies(u, {"form": "high", "count": 0x900})
    for reg, off in BIGCORE16_PRELOAD:
        u.a("vmovupd %s, xmmword ptr %s" % (reg, u.data(off)))
    stub_base(u, BIGCORE16_BASE)
    u.a("mov r8, rax")
    u.a("mov r9, rcx")
    stub_warmup_and_jump(u, "high")
    u.at("%s_body" % u.sym)
    countdown = entry.get("countdown")
    tail = u.local("tail")
    for k in range(60):
        bigcore16_block(u, k, k == 59, entry.get("exitBlock"), tail)
    if countdown is None:
        u.a("jmp r15")
    else:
        u.at(tail)
        countdown_tail(u, countdown)
    end_marker(u, entry.get("endMarker", "hook"))


# The 256-bit units of first CoreAVX option 2 (13, 14, 15) -----------------------------------

SECOND_FAMILY_BASE = [("rax", ("A", 0x00)), ("rbx", ("A", 0x20)), ("rcx", ("B", 0xF000)),
                      ("rdx", ("B", 0xF020)), ("r10", ("A", 0x8080)), ("r11", ("A", 0x80A0)),
                      ("r13", ("B", 0xFF40)), ("r14", ("B", 0xFF60))]


def blocks_256(u, count, block, close_at):
    """`count` 128-byte blocks; the last one stops at `close_at` with jmp r15."""
    for k in range(count):
        last = k == count - 1
        block(u, k, last)
        if last:
            u.a("jmp r15")
            return
        nxt = u.local("b")
        u.a("{disp8} %s %s" % ("je" if block is unit14_block else "jne", nxt))
        u.a(".fill %d, 1, 0" % (0x80 - close_at - 2))
        u.at(nxt)


def never_taken(u, jump):
    n = u.local("n")
    u.a("%s %s" % (jump, n))
    u.at(n)


def unit13_block(u, k, last):
    c = 4 * (k % 2)
    A = "0x5A5A5A5A"
    u.a("vfmsub231pd ymm%d, ymm12, ymmword ptr [rax + %s]" % (c, A))
    u.a("vfmsub231pd ymm%d, ymm12, ymmword ptr [rbx + %s]" % (c + 1, A))
    u.a("movq qword ptr [r10 + %s], mm4" % A)
    u.a("movq qword ptr [r11 + %s], mm5" % A)
    u.a(".byte " + NOP6)
    u.a("{load} cmp r9, r9")
    never_taken(u, "jne")
    u.a("vfmsub231pd ymm%d, ymm12, ymmword ptr [rax + %s]" % (c + 2, A))
    u.a("vfmsub231pd ymm%d, ymm12, ymmword ptr [rbx + %s]" % (c + 3, A))
    u.a("movq qword ptr [r10 + %s], mm4" % A)
    u.a(".byte " + NOP6)
    u.a(".byte " + NOP6)
    if not last:
        u.a("{load} cmp r9, r8")


def unit14_block(u, k, last):
    c = 11 - 4 * (k % 2)
    B = "0x25A5A5A5"
    u.a("vfmadd132pd ymm%d, ymm12, ymmword ptr [rdx + %s]" % (c, B))
    u.a("vfmadd132pd ymm%d, ymm12, ymmword ptr [rcx + %s]" % (c - 1, B))
    u.a("movq qword ptr [r13 + %s], mm5" % B)
    u.a(".byte " + NOP6)
    u.a(".byte " + NOP6)
    u.a("{load} cmp r8, r9")
    never_taken(u, "je")
    u.a("vfmadd132pd ymm%d, ymm12, ymmword ptr [rdx + %s]" % (c - 2, B))
    u.a("vfmadd132pd ymm%d, ymm12, ymmword ptr [rcx + %s]" % (c - 3, B))
    u.a("movq qword ptr [r13 + %s], mm5" % B)
    u.a("movq qword ptr [r14 + %s], mm4" % B)
    u.a(".byte " + NOP6)
    if not last:
        u.a("{load} cmp r8, r8")


def unit15_block(u, k, last):
    c = 4 * (k % 4)
    A, B = "0x5A5A5A5A", "0x25A5A5A5"
    u.a("{disp32} vfmsub231pd ymm%d, ymm24, ymmword ptr [rax + %s]" % (c, A))
    u.a("{disp32} vfmsub231pd ymm%d, ymm24, ymmword ptr [rbx + %s]" % (c + 1, A))
    for _ in range(3):
        u.a(".byte " + NOP6)
    u.a("{load} cmp r9, r8")
    never_taken(u, "je")
    u.a("{disp32} vfmadd132pd ymm%d, ymm25, ymmword ptr [rcx + %s]" % (c + 2, B))
    u.a("{disp32} vfmadd132pd ymm%d, ymm25, ymmword ptr [rdx + %s]" % (c + 3, B))
    if k % 2 == 0:
        u.a("vmovupd xmmword ptr [r13 + %s], xmm15" % B)
        u.a("vmovupd xmmword ptr [r14 + %s], xmm15" % B)
    else:
        u.a("vmovupd xmmword ptr [r10 + %s], xmm14" % A)
        u.a("vmovupd xmmword ptr [r11 + %s], xmm14" % A)
    u.a(".byte " + NOP6)
    if not last:
        u.a("{load} cmp r8, r9")


def unit_pair256(u, entry):
    """Unit 13 (even logical processor, block A, high copy) or 14 (odd, block B, low copy)."""
    even = entry["unit"] == "bigcore13"
    form = "high" if even else "low"
    u.at(u.sym)
    stub_copies(u, {"form": form, "count": 0x1C00})
    side = 0x80 if even else 0x10081
    for r in range(14):
        u.a("vmovupd ymm%d, ymmword ptr %s" % (r, u.data(side)))
    u.a("movq mm4, qword ptr %s" % u.data(side))
    u.a("movq mm5, qword ptr %s" % u.data(side))
    u.a("vmovupd ymm12, ymmword ptr %s" % u.data(0x0))
    u.a("vmovupd ymm13, ymmword ptr %s" % u.data(0x10001))
    stores = u.data(0x8080 if even else 0x10041)
    u.a("vmovupd ymm14, ymmword ptr %s" % stores)
    u.a("vmovupd ymm15, ymmword ptr %s" % stores)
    stub_base(u, SECOND_FAMILY_BASE if not even else SECOND_FAMILY_BASE[:7])
    u.a("mov r8, qword ptr %s" % u.data(0x80C4 if even else 0x80CC))
    u.a("lea r9, [r8 - 1]")
    stub_warmup_and_jump(u, form)
    u.at("%s_body" % u.sym)
    blocks_256(u, 46, unit13_block if even else unit14_block, 0x56)
    end_marker(u, "ret")


def unit_bigcore15(u, entry):
    """Unit 15: 256-bit EVEX multiply-adds on ymm24 and ymm25, for cores without SMT."""
    u.at(u.sym)
    stub_copies(u, {"form": "high", "count": 0x900})
    for r in (0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 14):
        u.a("vmovupd ymm%d, ymmword ptr %s" % (r, u.data(0x80)))
    for r in (2, 3, 6, 7, 10, 11, 18, 19, 22, 23, 15):
        u.a("vmovupd ymm%d, ymmword ptr %s" % (r, u.data(0x10081)))
    # The 16-byte loads clear the upper halves of ymm14 and ymm15.
    u.a("vmovupd xmm14, xmmword ptr %s" % u.data(0x80))
    u.a("vmovupd xmm15, xmmword ptr %s" % u.data(0x10081))
    for r, off in ((24, 0x0), (25, 0x10001), (28, 0x8080), (29, 0x10041)):
        u.a("vmovupd ymm%d, ymmword ptr %s" % (r, u.data(off)))
    stub_base(u, SECOND_FAMILY_BASE)
    # Two different addresses in the program's data: the block-ending compare never finds them equal.
    u.a("lea r8, %s" % u.data(0x0))
    u.a("sub r8, 0x%X" % BIAS_A)
    u.a("lea r9, %s" % u.data(0xF101))
    u.a("sub r9, 0x%X" % BIAS_B)
    stub_warmup_and_jump(u, "high")
    u.at("%s_body" % u.sym)
    blocks_256(u, 64, unit15_block, 0x5A)
    end_marker(u, "ret")


STREAMS = {
    # multiply-subtract stream (units 0 to 5)
    "msub": {
        "form": "high", "d": 0x10100D,
        "preload": [("xmm%d" % r, 0x80) for r in range(16)] +
                   [("xmm12", 0x0), ("xmm14", 0x8080), ("xmm15", 0x8080)],
        "r8": 0x5A5A5A5A5A5A5A5A,
    },
    # multiply-add stream (units 6, 9, 10)
    "madd": {
        "form": "low", "d": 0x103DE9,
        "preload": [("xmm%d" % r, 0x10081) for r in range(16)] +
                   [("xmm12", 0x10001), ("xmm14", 0x10041), ("xmm15", 0x10041)],
        "r8": 0xA5A5A5A5A5A5A5A5,
    },
}


def stream_slots(kind, k):
    """The 14 slots of block k: (instruction text or None for a NOP6, kind)."""
    j = k % 3
    if kind == "msub":
        a = ["xmm%d" % (4 * j + i) for i in range(4)]
        D = "0x5A5A5A5A"
        return [
            "vfmsub231pd %s, xmm12, xmmword ptr [rax + %s]" % (a[0], D),
            "vfmsub231pd %s, xmm12, xmmword ptr [rbx + %s]" % (a[1], D),
            "vmovupd xmmword ptr [r10 + %s], xmm14" % D,
            "vmovupd xmmword ptr [r11 + %s], xmm15" % D,
            "vmovupd xmm13, xmmword ptr [r12 + %s]" % D,
            "{load} cmp r9, r9",
            "jne-next",
            "vfmsub231pd %s, xmm12, xmmword ptr [rax + %s]" % (a[2], D),
            "vfmsub231pd %s, xmm12, xmmword ptr [rbx + %s]" % (a[3], D),
            "nop6", "nop6", "nop6",
            "{load} cmp r9, r8",
            "jne-block",
        ]
    b = ["xmm%d" % (11 - 4 * j - i) for i in range(4)]
    D = "0x25A5A5A5"
    return [
        "vfmadd132pd %s, xmm12, xmmword ptr [rdx + %s]" % (b[0], D),
        "vfmadd132pd %s, xmm12, xmmword ptr [rcx + %s]" % (b[1], D),
        "nop6", "nop6", "nop6",
        "{load} cmp r8, r9",
        "je-next",
        "vfmadd132pd %s, xmm12, xmmword ptr [rdx + %s]" % (b[2], D),
        "vfmadd132pd %s, xmm12, xmmword ptr [rcx + %s]" % (b[3], D),
        "vmovupd xmmword ptr [r14 + %s], xmm14" % D,
        "vmovupd xmmword ptr [r13 + %s], xmm15" % D,
        "vmovupd xmm13, xmmword ptr [r12 + %s]" % D,
        "{load} cmp r8, r8",
        "je-block",
    ]


def nested_pause_tail(u):
    """Counters 1, 2 and 5 around nop/pause pairs: 13 pairs per pass."""
    for r in ("r8", "r9", "r10"):
        u.a("push %s" % r)
    outer, middle, inner = u.local("p"), u.local("p"), u.local("p")
    u.a("mov r8, 1")
    u.at(outer)
    u.a("mov r9, 2")
    u.at(middle)
    u.a("mov r10, 5")
    u.at(inner)
    for reg, target in (("r10", inner), ("r9", middle), ("r8", outer)):
        u.a("nop")
        u.a("pause")
        u.a("dec %s" % reg)
        u.a("{disp8} jne %s" % target)
    for r in ("r10", "r9", "r8"):
        u.a("pop %s" % r)
    u.a("jmp r15")


def unit_stream(u, entry):
    """A first-family unit: a stream, an optional exit point (k, i) and its loop closing."""
    s = STREAMS[entry["stream"]]
    u.at(u.sym)
    stub_copies(u, {"form": s["form"], "count": 0x2000})
    for reg, off in s["preload"]:
        u.a("vmovupd %s, xmmword ptr %s" % (reg, u.data(off)))
    r12 = ("A", 0x20) if entry["stream"] == "msub" else ("B", 0xF020)
    stub_base(u, [("rax", ("A", 0x00)), ("rbx", ("A", 0x10)), ("r10", ("A", 0x8080)),
                  ("r11", ("A", 0x80A0)), ("rcx", ("B", 0xF000)), ("rdx", ("B", 0xF010)),
                  ("r13", ("B", 0xFF40)), ("r14", ("B", 0xFF60)), ("r12", r12)])
    u.a("movabs r8, 0x%X" % s["r8"])
    u.a("lea r9, [r8 - 1]")
    stub_warmup_and_jump(u, s["form"])
    u.at("%s_body" % u.sym)
    exit_point = entry.get("exit")
    close = u.local("close")
    for k in range(54):
        last = k == 53
        slots = stream_slots(entry["stream"], k)[: 12 if last else 14]
        for i, slot in enumerate(slots + [None]):
            if exit_point and exit_point[0] == k and exit_point[1] == i:
                u.a("%s jmp %s" % ("{disp8}" if last else "{disp32}", close))
            if slot is None:
                break
            if slot == "nop6":
                u.a(".byte " + NOP6)
            elif slot in ("jne-next", "je-next"):
                n = u.local("n")
                u.a("%s %s" % (slot[:-5], n))
                u.at(n)
            elif slot in ("jne-block", "je-block"):
                n = u.local("b")
                u.a("{disp8} %s %s" % (slot[:-6], n))
                short = exit_point and exit_point[0] == k
                u.a(".fill %d, 1, 0" % (31 if short else 36))
                u.at(n)
            else:
                u.a(slot)
    u.at(close)
    if entry.get("tail") == "nestedPause":
        nested_pause_tail(u)
    else:
        u.a("jmp r15")
    end_marker(u, entry.get("endMarker", "ret"))


# The small-core unit -------------------------------------------------------------------------

# One group: (step kind, text), lengths per group kind. Texts use {fma} for the multiply-add.
SMALL_STEPS = [
    ("mem", "{fma} ymm0, ymm8, ymmword ptr [rax + 0x5A5A5A5A]"),
    ("mem", "lea r12, [r12 + rbp - 0x55555555]"),
    ("branch", "je reload"),
    ("mem", "{fma} ymm1, ymm8, ymmword ptr [rbx + 0x25A5A685]"),
    ("mem", "vmovups ymmword ptr [r9 + 0x25A5A5A5], ymm2"),
    ("imul", "imul r10, r10, -1"),
    ("mem", "{fma} ymm2, ymm8, ymmword ptr [rax + 0x5A5A5A7A]"),
    ("mem", "vmovups ymmword ptr [r8 + 0x5A5A5A5A], ymm3"),
    ("branch", "jne step10"),
    ("nop", None),
    ("mem", "{fma} ymm3, ymm9, ymmword ptr [rbx + 0x25A5A665]"),
    ("mem", "vmovups ymmword ptr [r9 + 0x25A5A5A5], ymm4"),
    ("imul", "imul r11, r11, -1"),
    ("mem", "{fma} ymm4, ymm9, ymmword ptr [rax + 0x5A5A5A9A]"),
    ("mem", "lea r13, [r13 + rbp - 0x55555555]"),
    ("branch", "je reload"),
    ("mem", "{fma} ymm5, ymm9, ymmword ptr [rbx + 0x25A5A645]"),
    ("mem", "vmovups ymmword ptr [r9 + 0x25A5A5A5], ymm6"),
    ("imul", "imul r10, r10, -1"),
    ("mem", "{fma} ymm6, ymm10, ymmword ptr [rax + 0x5A5A5ABA]"),
    ("mem", "vmovups ymmword ptr [r8 + 0x5A5A5A5A], ymm7"),
    ("branch", "jne step22"),
    ("nop", None),
    ("mem", "{fma} ymm7, ymm10, ymmword ptr [rbx + 0x25A5A625]"),
    ("mem", "vmovups ymmword ptr [r9 + 0x25A5A5A5], ymm0"),
    ("imul", "imul r11, r11, -1"),
]
SMALL_FIRST = [10, 9, 7, 9, 9, 5, 10, 10, 4, 14, 10, 10, 6, 10, 8, 8, 10, 10, 6, 10, 9, 4, 11, 10, 10, 6]
SMALL_REGULAR = [10, 8, 8, 10, 10, 6, 10, 9, 2, 13, 10, 10, 6, 10, 8, 8, 10, 10, 6, 10, 10, 2, 12, 10, 10, 6]
SMALL_TAIL = [10, 8, 8, 10, 10, 6, 10, 9, 4, 10, 10, 6, 10, 9, 2, 9, 9, 6, 10, 10, 6, 10, 9]


def natural_length(text):
    if text.startswith(("je reload", "jne loop")):
        return 6
    if text.startswith(("je ", "jne ")):
        return 2
    if text.startswith(("imul", "add rsi")):
        return 4
    if text.startswith("lea"):
        return 8
    return 9  # the VEX-encoded forms with a 32-bit displacement


def small_group(u, kind, reload_label, nop_label):
    fma = "vfmadd231pd" if kind == "first" else "vfnmadd231pd"
    steps = list(SMALL_STEPS)
    if kind == "tail":
        steps[8] = ("branch", "je tailnop")
        steps[15] = ("branch", "jne step16")
        steps[21] = ("other", "add rsi, 3")
        steps = [s for i, s in enumerate(steps) if i not in (9, 22, 25)]
        lengths = SMALL_TAIL
    else:
        lengths = SMALL_FIRST if kind == "first" else SMALL_REGULAR
    targets = {}
    for (step, text), length in zip(steps, lengths):
        if step == "nop":
            u.nop(length)
            continue
        for name in ("step10", "step22", "step16"):
            if name in targets:
                u.at(targets.pop(name))
        text = text.replace("{fma}", fma)
        natural = natural_length(text)
        if text.startswith(("je ", "jne ")):
            op, target = text.split()
            if target in ("step10", "step22", "step16"):
                targets[target] = u.local(target)
                label = targets[target]
            else:
                label = reload_label if target == "reload" else nop_label
            text = "%s %s %s" % ("{disp32}" if natural == 6 else "{disp8}", op, label)
        pad = {"mem": PAD_MEMORY, "branch": PAD_BRANCH, "imul": PAD_IMUL, "other": PAD_MEMORY}[step]
        u.padded(text, natural, length, pad)
        if step == "branch" and "step16" in targets:
            u.at(targets.pop("step16"))
    for name in list(targets):
        u.at(targets.pop(name))


def unit_smallcore(u, entry):
    """The small-core unit at level 100, 90 or 80 (0, 1 or 2 pauses per pass).

    Kept as the unit has always run:
    - block B's 64 KiB copy stops before the four operand lines at region offset 0x10101, so the
      B-side multiply-adds read segment memory nothing writes (zero);
    - the loop's je/jne read the flags after imul, where ZF is undefined; it holds on the
      processors this runs on because imul leaves ZF as the last flag-setting instruction (the
      reload block's subtraction, the closing add) left it: clear.
    """
    pauses = {100: 0, 90: 1, 80: 2}[entry["level"]]
    u.at(u.sym)
    stub_copies(u, {"form": "high", "count": 0x1C00})
    u.a("lea rax, [r15 %+d]" % (0x10080 - BIAS_A))
    u.a("lea rbx, [r15 %+d]" % (-0x10080 - BIAS_B))
    u.a("lea r8, [r15 %+d]" % (0x10040 - BIAS_A))
    u.a("lea r9, [r15 %+d]" % (-0x100C0 - BIAS_B))
    stub_pauses_and_jump(u, "high")
    # The loop runs in place and its jne targets lie on 16-byte boundaries of the program's code,
    # so the body starts on one; the zero bytes before it are never executed.
    u.a(".balign 16, 0")
    # Entry block: runs once, in the copy, and leaves it through an absolute address.
    u.at("%s_body" % u.sym)
    u.a("mov r10, -1")
    u.a("mov r11, 1")
    u.a("mov r12, 0x2AAAAAAA")
    u.a("mov r13, 0xFFFFFFFFD5555555")
    u.a("mov rbp, 0")
    u.a("mov rdi, 0x0FFFFFFF")
    u.a("mov rsi, OFFSET FLAT:%s_reload" % u.sym)
    u.a("vmovups ymmword ptr [r8 + 0x5A5A5A5A], ymm14")
    u.a("vmovups ymmword ptr [r9 + 0x25A5A5A5], ymm15")
    for i, reg in enumerate(("ymm8", "ymm9", "ymm10")):
        u.a("vmovupd %s, ymmword ptr [rax + 0x%X]" % (reg, BIAS_A + 0x100 + 0x20 * i))
    u.a("mfence")
    u.nop(9)
    u.a("jmp rsi")
    u.at("%s_loop" % u.sym)
    reload = "%s_reload" % u.sym
    tailnop = u.local("tailnop")
    small_group(u, "first", reload, tailnop)
    for _ in range(6):
        small_group(u, "regular", reload, tailnop)
    small_group(u, "tail", reload, tailnop)
    for _ in range(pauses):
        u.a("pause")
    u.padded("{disp32} jne %s_loop" % u.sym, 6, 7, PAD_BRANCH)
    u.at(tailnop)
    u.a("nop")
    # Reload block: in place, directly after the loop.
    u.at(reload)
    for i, reg in enumerate(("ymm0", "ymm2", "ymm4", "ymm6")):
        u.a("vmovupd %s, ymmword ptr [rax + 0x%X]" % (reg, BIAS_A + 0x80 + 0x20 * i))
    for i, reg in enumerate(("ymm1", "ymm3", "ymm5", "ymm7")):
        u.a("vmovupd %s, ymmword ptr [rbx + 0x%X]" % (reg, BIAS_B + 0x60 - 0x20 * i))
    u.a("mov rsi, 0x292")
    if entry.get("reloadEnd") == "countdown":
        # Three nested one-round countdowns, each with one nop. The closing subtraction leaves
        # ZF clear, as the loop's first je expects; the last countdown left it set.
        for r in range(8, 16):
            u.a("push r%d" % r)
        l8, l9, l10 = u.local("r"), u.local("r"), u.local("r")
        u.a("mov r8, 1")
        u.at(l8)
        u.a("mov r9, 1")
        u.at(l9)
        u.a("mov r10, 1")
        u.at(l10)
        for reg, target in (("r10", l10), ("r9", l9), ("r8", l8)):
            u.a("nop")
            u.a("dec %s" % reg)
            u.a("{disp8} jne %s" % target)
        for r in range(15, 7, -1):
            u.a("pop r%d" % r)
        u.a("sub rdi, 1")
        u.a("jmp %s_loop" % u.sym)
    else:
        u.a("sub rdi, 1")
        u.a("jne %s_loop" % u.sym)
        u.a("ret")
    u.at("%s_end" % u.sym)


# The AVX-512 worker's units ------------------------------------------------------------------

LONG_NOP = ".byte 0x0F,0x1F,0x84,0x00,0x00,0x00,0x00,0x01"

# Each thread's side of a unit: the compare word, the accumulator and operand slots of the record,
# the compare and jump of a block's middle and end, and the code copy.
PEAK_THREADS = {
    0: {"r8": 0x80C4, "acc": 0x80, "operand": 0x0, "store": 0x8080,
        "mid": ("{load} cmp r9, r9", "jne"), "end": ("{load} cmp r9, r8", "jne")},
    1: {"r8": 0x80CC, "acc": 0x10081, "operand": 0x10001, "store": 0x10041,
        "mid": ("{load} cmp r8, r9", "je"), "end": ("{load} cmp r8, r8", "je")},
}
PEAK_COPIES = {
    "x0": {"form": "high", "count": 0x2000, "d": 0x101015},
    "x1": {"form": "low", "count": 0x2000, "d": 0x103DEB},
    "w0": {"form": "high", "count": 0x2000, "d": 0x101016},
    "w1": {"form": "low", "count": 0x2000, "d": 0x103DEB},
    "z0": {"form": "high", "count": 0x1C00, "d": 0x101020},
    "z1": {"form": "low", "count": 0x1C00, "d": 0x103DE0},
}


def peak_fma(thread, reg, width):
    if thread == 0:
        return ("vfmsub231pd %s%d, %s12, %s23" % (width, reg, width, width), 6)
    return ("vfmadd132pd %s%d, %s12, %s25" % (width, reg, width, width), 6)


def peak_block_items(kind, thread, n):
    """The items of block n (from 1) up to the block-ending jump, as (text, length); the
    block-ending compare is "end" and its jump "jump" (lengths 3 and 2)."""
    g = (n - 1) % 3
    width = {"x": "xmm", "w": "ymm", "z": "zmm"}[kind]
    regs = [4 * g + i for i in range(4)] if thread == 0 else [11 - 4 * g - i for i in range(4)]
    t = PEAK_THREADS[thread]
    if kind == "z":
        bases = ("r10", "r11", "0x5A5A5A5A") if thread == 0 else ("r13", "r14", "0x25A5A5A5")
        stores = [("mov qword ptr [%s + %s], r8" % (b, bases[2]), 7) for b in bases[:2]]
        half = [None, None] + stores + [("nop", 1)]
    elif thread == 0:
        wide = "ymmword" if kind == "w" else "xmmword"
        s14 = ("vmovupd %s ptr [r10 + 0x5A5A5A5A], %s14" % (wide, width), 9)
        s15 = ("vmovupd %s ptr [r11 + 0x5A5A5A5A], %s15" % (wide, width), 9)
        if kind == "w":
            half = [None, None, s14, (LONG_NOP, 8), (LONG_NOP, 8)]
        else:
            load = (("vmovupd xmm13, xmmword ptr [rax + 0x5A5A5A5A]", 8) if n % 2 == 1 else
                    ("vmovupd xmm20, xmmword ptr [rcx + 0x25A5A5A5]", 10))
            half = [None, None, s14, s15, load]
    else:
        wide = "ymmword" if kind == "w" else "xmmword"
        half = [None, None, ("vmovupd %s ptr [r13 + 0x25A5A5A5], %s15" % (wide, width), 9),
                ("vmovupd %s ptr [r14 + 0x25A5A5A5], %s14" % (wide, width), 9), (LONG_NOP, 8)]
    first = [peak_fma(thread, regs[0], width), peak_fma(thread, regs[1], width)] + half[2:]
    second = [peak_fma(thread, regs[2], width), peak_fma(thread, regs[3], width)] + half[2:]
    if kind == "x" and thread == 0:
        second = second[:4] + [(LONG_NOP, 8)]
    return first + [(t["mid"][0], 3), ("next:" + t["mid"][1], 2)] + second + [("end", 3), ("jump", 2)]


def emit_item(u, text):
    if text.startswith("next:"):
        n = u.local("n")
        u.a("%s %s" % (text[5:], n))
        u.at(n)
    elif text.startswith("pause*"):
        for _ in range(int(text[6:])):
            u.a("pause")
    else:
        u.a(text)


def peak_body(u, entry, kind, thread):
    """The loop body: blocks of 128 bytes (126/130 for thread-0 128-bit units), the level's
    changes, and the loop closing (a counted one for the benchmark's replicas)."""
    level = entry.get("level", 100)
    t = PEAK_THREADS[thread]
    blocks = 51 if kind == "z" else 60
    start = "%s_body" % u.sym
    u.at(start)
    # Pause runs inside blocks: block -> (item index it goes before, count).
    inner = {}
    tail_pauses = {90: 1 if thread == 0 else 0, 70: 8, 60: 22 if thread == 0 else 16}.get(level, 0)
    if kind == "x" and level == 60:
        if thread == 0:
            inner = {18: (5, 6), 33: (12, 8), 48: (12, 6)}
        else:
            inner = {18: (12, 6), 33: (5, 8), 48: (12, 6)}
    for n in range(1, blocks + 1):
        items = peak_block_items(kind, thread, n)
        size = 128 if kind != "x" or thread == 1 else (126 if n % 2 == 1 else 130)
        if n in inner:
            at, count = inner[n]
            items = items[:at] + [("pause*%d" % count, 2 * count)] + items[at:]
        if n == 1 and kind == "x" and level == 80 and thread == 0:
            # A short loop of the first five items that never leaves: the rest is never reached.
            for text, _ in items[:5]:
                emit_item(u, text)
            u.a("{load} cmp r8, r9")
            u.a("pause")
            u.a("{disp8} je %s" % start)
            short = 47
            if entry.get("counted", False):
                u.a("dec rbp")
                u.a("{disp32} je %s_done" % u.sym)
                short += 9
            u.a("{disp8} jmp %s" % start)
            items = [("", short)] + items[5:]
        if n == 1 and kind == "x" and level == 60 and thread == 1:
            # The first seven items give way to pauses and a compare whose jump is never taken.
            for _ in range(6):
                u.a("pause")
            u.a("{load} cmp r8, r9")
            u.a("{disp8} je %s" % start)
            items = [("", 17)] + items[7:]
        last = n == blocks
        if last:
            items = items[:-1] if kind == "z" else items[:-2]
        for text, _ in items:
            if text in ("", "end", "jump"):
                continue
            emit_item(u, text)
        if last:
            if kind == "z":
                u.a(t["end"][0])
            break
        u.a(t["end"][0])
        filler = size - sum(length for _, length in items)
        label = u.local("b")
        u.a("{disp8} %s %s" % (t["end"][1], label))
        u.a(".fill %d, 1, 0" % filler)
        u.at(label)
    for _ in range(tail_pauses):
        u.a("pause")
    counted = entry.get("counted", False)
    if counted:
        # Benchmark replicas: rbp counts the passes, no unit uses it; the stub's caller returns.
        done = "%s_done" % u.sym
        u.a("dec rbp")
        u.a("{disp8} je %s" % done)
    if kind == "x" and level == 50:
        for r in ("rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12"):
            u.a("push %s" % r)
        u.a("call qword ptr [rip + kernelThrottleCallback]")
        for r in ("r12", "r11", "r10", "r9", "r8", "rdx", "rcx", "rbx", "rax"):
            u.a("pop %s" % r)
        u.a("{disp32} jmp %s" % start)
    else:
        u.a("jmp r15")
    if counted:
        u.at(done)
        u.a("ret")


def unit_peak(u, entry):
    """The units of `peak_stress`: 128-bit (kind x, by level), 256-bit (w) and 512-bit (z), each
    for thread 0 or 1."""
    kind, thread = entry["kind"], entry["thread"]
    copy = PEAK_COPIES["%s%d" % (kind, thread)]
    t = PEAK_THREADS[thread]
    width = {"x": "xmm", "w": "ymm", "z": "zmm"}[kind]
    wide = {"x": "xmmword", "w": "ymmword", "z": "zmmword"}[kind]
    u.at(u.sym)
    stub_copies(u, copy)
    if kind == "x":
        if thread == 0:
            loads = ([("xmm%d" % r, 0x80) for r in range(12)] + [("xmm12", 0x0)] +
                     [(r, 0x80) for r in ("xmm13", "xmm20", "xmm21", "xmm22")] +
                     [("xmm14", 0x8080), ("xmm15", 0x8080), ("xmm24", 0x10081)])
        else:
            loads = ([("xmm%d" % r, 0x10081) for r in range(12)] + [("xmm12", 0x10001)] +
                     [("xmm13", 0x10081), ("xmm24", 0x10081), ("xmm14", 0x10041), ("xmm15", 0x10041)])
    else:
        loads = [("%s%d" % (width, r), t["acc"]) for r in range(12)] + [("%s12" % width, t["operand"])]
        if kind == "w":
            loads += [("ymm14", t["store"])] + ([("ymm15", t["store"])] if thread == 1 else [])
    for reg, off in loads:
        u.a("vmovupd %s, %s ptr %s" % (reg, wide, u.data(off)))
    # The multipliers come from the block copies.
    if kind == "x" or thread == 0:
        u.a("vmovupd %s23, %s ptr [r15 + 0x10000]" % (width, wide))
    if kind == "x" or thread == 1:
        u.a("vmovupd %s25, %s ptr [r15 - 0x20000 + 0xF000]" % (width, wide))
    if kind == "x":
        base = [("rax", ("A", 0x00)), ("rbx", ("A", 0x10)), ("rcx", ("B", 0xF000)),
                ("rdx", ("B", 0xF010)), ("r10", ("A", 0x8080)), ("r11", ("A", 0x80A0)),
                ("r12", ("A", 0x20) if thread == 0 else ("B", 0xF020)),
                ("r13", ("B", 0xFF40)), ("r14", ("B", 0xFF60))]
    elif thread == 0:
        base = [("r10", ("A", 0x8080))] + ([("r11", ("A", 0x8090))] if kind == "z" else [])
    else:
        base = [("r13", ("B", 0xFF40)), ("r14", ("B", 0xFF50 if kind == "z" else 0xFF60))]
    stub_base(u, base)
    u.a("mov r8, qword ptr %s" % u.data(t["r8"]))
    u.a("lea r9, [r8 - 1]")
    if kind == "x" and entry.get("level", 100) == 50:
        # In place: the copy is made and r15 points at it, but the body runs where it is.
        for add in (0, 0x40, 0xD00, 0xD40):
            for page in (0xE000, 0xD000, 0xC000, 0xB000, 0xA000, 0x9000):
                u.a("mov rsi, qword ptr [r15 %+d]" % (-0x20000 + page + add))
        for _ in range(28):
            u.a("pause")
        u.a(("add" if copy["form"] == "high" else "sub") + " r15, qword ptr %s" % u.data(0x9E81))
        u.a("jmp %s_body" % u.sym)
    else:
        stub_warmup_and_jump(u, copy["form"])
    peak_body(u, entry, kind, thread)
    end_marker(u, "plain")


# The two-thread worker's units -----------------------------------------------------------------

DUO_B = 0x80D4  # block B's start in a duo record
DUO_COUNTDOWN = {80: 8, 70: 18, 60: 35, 50: 100}


def duo_record(distance):
    """The 98,464-byte record of a duo unit: block A at 0, block B at 0x80D4 (no shared slot)."""
    return unit_record(distance, DUO_B, 0x180A0, duo=True)


DUO_THREADS = {
    "A": {"form": "high", "count": 0x900, "d": 0x10101E},
    "B": {"form": "low", "count": 0x2000, "d": 0x101DE5},
}


def duo_block(u, thread, k, last):
    j = k % 4
    if thread == "A":
        fma = "vfmsub231pd xmm%d, xmm16, xmm18"
        first = [fma % (4 * j), fma % (4 * j + 2), "vmovups xmm23, xmmword ptr [rbx + 0x5A5A5A5A]",
                 ("vshufpd xmm24, xmm21, xmm20, 1" if j % 2 == 0 else "vshufpd xmm24, xmm20, xmm21, 1"),
                 "{load} cmp r8, r8", "next:jne"]
        second = [fma % (4 * j + 1), fma % (4 * j + 3), "vmovups xmm23, xmmword ptr [rdx + 0x25A5A5A5]",
                  ("vmovups xmm22, xmmword ptr [rcx + 0x25A5A5A5]" if j % 2 == 0 else
                   "vmovups xmm22, xmmword ptr [rax + 0x5A5A5A5A]"), "{load} cmp r8, r9"]
        jump, filler = "jne", 57
    else:
        fma = "vfmadd132pd xmm%d, xmm17, xmm19"
        first = [fma % (4 * j + 2), fma % (4 * j), "vmovupd xmmword ptr [r11 + 0x5A5A5A5A], xmm30",
                 "vmovupd xmmword ptr [r10 + 0x5A5A5A5A], xmm28", "{load} cmp r8, r9", "next:je"]
        second = [fma % (4 * j + 3), fma % (4 * j + 1), "vmovupd xmmword ptr [r14 + 0x25A5A5A5], xmm29",
                  "vmovupd xmmword ptr [r13 + 0x25A5A5A5], xmm27", "{load} cmp r8, r8"]
        if last:
            del second[3]
        jump, filler = "je", 54
    for text in first + second:
        emit_item(u, text)
    if last:
        return
    label = u.local("b")
    u.a("{disp8} %s %s" % (jump, label))
    u.a(".fill %d, 1, 0" % filler)
    u.at(label)


def unit_duo(u, entry):
    """A unit of `duo_stress`: thread A (multiply-subtract, loads, shuffles) or B (multiply-add,
    stores), at one of six levels."""
    thread, level = entry["thread"], entry["level"]
    copy = DUO_THREADS[thread]
    u.at(u.sym)
    stub_copies(u, copy, DUO_B)
    if thread == "A":
        for r in range(16):
            u.a("vmovupd xmm%d, xmmword ptr %s" % (r, u.data(0x80)))
        u.a("vmovupd xmm16, xmmword ptr %s" % u.data(0x0))
        u.a("vmovupd xmm18, xmmword ptr [r15 + 0x10000]")
        u.a("vmovupd xmm21, xmmword ptr [r15 + 0x10000]")
        u.a("vmovupd xmm20, xmmword ptr [r15 - 0x20000 + 0xF000]")
        stub_base(u, [("rax", ("A", 0x0)), ("rbx", ("A", 0xD40)), ("rcx", ("B", 0xF000)),
                      ("rdx", ("B", 0xFD40))])
        u.a("mov r8, qword ptr %s" % u.data(0x80C4))
    else:
        for r in range(16):
            u.a("vmovupd xmm%d, xmmword ptr %s" % (r, u.data(DUO_B + 0xFF80)))
        u.a("vmovupd xmm17, xmmword ptr %s" % u.data(DUO_B + 0xFF00))
        for r in ("xmm28", "xmm30"):
            u.a("vmovupd %s, xmmword ptr %s" % (r, u.data(0x40)))
        for r in ("xmm27", "xmm29"):
            u.a("vmovupd %s, xmmword ptr %s" % (r, u.data(DUO_B + 0xFF40)))
        # The multiplier, from the block B copy as the other multiply-add units have it: with it
        # every accumulator keeps its start value.
        u.a("vmovupd xmm19, xmmword ptr [r15 - 0x20000 + 0xF000]")
        stub_base(u, [("r10", ("A", 0x40)), ("r11", ("A", 0x60)), ("r13", ("B", 0xFF40)),
                      ("r14", ("B", 0xFF60))])
        u.a("mov r8, qword ptr %s" % u.data(0x80CC))
    u.a("lea r9, [r8 - 1]")
    stub_warmup_and_jump(u, copy["form"], DUO_B, 0x17 if level == 90 else 0)
    u.at("%s_body" % u.sym)
    if level == 90:
        # Copied, never run: the entry and the loop closing both go past it.
        loop = u.local("lead")
        u.a("mov ebx, 6000")
        u.at(loop)
        for _ in range(9):
            u.a("nop")
        u.a("fnclex")
        u.a("fnclex")
        u.a("sub ebx, 1")
        u.a("{disp8} jne %s" % loop)
        u.at("%s_loop" % u.sym)
    for k in range(8):
        duo_block(u, thread, k, k == 7)
    if level in DUO_COUNTDOWN:
        u.a("mov rdi, %d" % DUO_COUNTDOWN[level])
        loop = u.local("c")
        u.at(loop)
        u.a("nop")
        u.a("sub rdi, 1")
        u.a("{disp8} jne %s" % loop)
    u.a("jmp r15")
    end_marker(u, "hook")


UNITS = {"bigcore16": unit_bigcore16, "stream": unit_stream, "smallcore": unit_smallcore,
         "peak": unit_peak, "duo": unit_duo}


UNITS.update({"bigcore13": unit_pair256, "bigcore14": unit_pair256, "bigcore15": unit_bigcore15})
# The code distance D of each second-family unit.
SECOND_FAMILY_D = {"bigcore13": 0x101013, "bigcore14": 0x103DEB, "bigcore15": 0x101015,
                   "bigcore16": 0x10100F}


def record_for(entry):
    if entry["unit"] == "smallcore":
        return smallcore_region()
    if entry["unit"] in SECOND_FAMILY_D:
        return bigcore_record(SECOND_FAMILY_D[entry["unit"]])
    if entry["unit"] == "duo":
        return duo_record(DUO_THREADS[entry["thread"]]["d"])
    if entry["unit"] == "peak":
        return bigcore_record(PEAK_COPIES["%s%d" % (entry["kind"], entry["thread"])]["d"])
    return bigcore_record(STREAMS[entry["stream"]]["d"])


# The builds of the big-core worker ------------------------------------------------------------

FEATURES = {"AVX": "featureAvx", "FMA": "featureFma", "MMX": "featureMmx",
            "AVX-512F": "featureAvx512F", "AVX-512VL": "featureAvx512VL"}


def build_units(calibration, build):
    """The unit numbers a build selects: its level table and the three units of option 2."""
    row = calibration["builds"][build]
    units = {13, 14, 15}
    for pair in row["table"].values():
        units.update(pair)
    return sorted(units)


def build_symbol(build, unit):
    return "%sUnit%d" % (build.split("_")[0], unit)


def bigcore_description(calibration, build):
    """One build's units as a unit description: each first-family unit with its exit point."""
    row = calibration["builds"][build]
    units = []
    for n in build_units(calibration, build):
        entry = dict(calibration["units"][str(n)])
        entry.pop("features", None)
        entry["symbol"] = build_symbol(build, n)
        if entry["unit"] == "stream":
            exit_point = row["exits"][str(n)]
            if exit_point is not None:
                entry["exit"] = exit_point
        units.append(entry)
    return {"name": "%s (%s)" % (calibration["name"], build), "units": units}


def bigcore_header(calibration, build):
    row = calibration["builds"][build]
    numbers = build_units(calibration, build)
    out = ["// Generated by workers/kernels/kgen.py from the big-core calibrations for %s; do not edit."
           % build, '#include "workers/bigcore/BigCoreCalibration.h"', "", 'extern "C" {']
    out += ["void %s();" % build_symbol(build, n) for n in numbers]
    out += ["}", "", "namespace vorn::workers::bigcore {", ""]
    out.append('inline constexpr char kBuildName[] = "%s";' % build)
    out.append("inline constexpr bool kPublishHook = %s;" % ("true" if row["hook"] else "false"))
    out.append("inline constexpr int kAcceptedLevels[] = {%s};" % ", ".join(map(str, row["levels"])))
    out.append("inline constexpr LevelUnits kLevelTable[] = {")
    for level, (even, odd) in sorted(row["table"].items(), key=lambda kv: -int(kv[0])):
        out.append("    {%s, %d, %d}," % (level, even, odd))
    out.append("};")
    out.append("inline constexpr UnitEntry kUnits[] = {")
    for n in numbers:
        names = calibration["units"][str(n)].get("features", ["AVX", "FMA"])
        out.append('    {%d, %s, %s, "%s"},' % (n, build_symbol(build, n),
                                              " | ".join(FEATURES[f] for f in names), "/".join(names)))
    out.append("};")
    out += ["", "}  // namespace vorn::workers::bigcore", ""]
    return "\n".join(out)


def generate(description):
    out = ["# Generated by workers/kernels/kgen.py from %s; do not edit." % description["name"],
           "        .intel_syntax noprefix",
           "        .section .text.kernels, \"ax\", @progbits"]
    for entry in description["units"]:
        u = Unit(entry["symbol"])
        UNITS[entry["unit"]](u, entry)
        out.append("        .globl %s, %s_body, %s_end" % ((u.sym,) * 3))
        if entry["unit"] == "smallcore":
            out.append("        .globl %s_loop, %s_reload" % (u.sym, u.sym))
        if entry["unit"] == "duo" and entry["level"] == 90:
            out.append("        .globl %s_loop" % u.sym)
        out.append("        .type %s, @function" % u.sym)
        out.extend(u.lines)
    # Every code copy takes a fixed length from its body start, past the end of the code.
    out.append("        .fill 0x10000, 1, 0")
    out.append("        .section .rodata.kernels, \"a\", @progbits")
    for entry in description["units"]:
        out.append("        .balign 64")
        out.append("        .globl %s_data" % entry["symbol"])
        out.append("%s_data:" % entry["symbol"])
        emit_bytes(out, record_for(entry))
        # Block B runs 0x31 bytes past a big-core record (0x34 past a duo record); nothing reads
        # those bytes.
        out.append("        .fill 64, 1, 0")
    out.append("        .section .note.GNU-stack, \"\", @progbits")
    return "\n".join(out) + "\n"


def counted(text):
    """Counted replicas for the benchmarks: every loop closing `jmp r15` inside a body becomes
    `dec rbp; jne <body>; ret`, so a unit entered with rbp = N runs N passes and returns. The big-core
    units never touch rbp; the stubs' own jumps into the copy stay."""
    out, body = [], None
    for line in text.split("\n"):
        if line.endswith("_body:"):
            body = line[:-1]
        elif line.endswith("_end:"):
            body = None
        if body is not None and line.strip() == "jmp r15":
            out += ["        dec rbp", "        {disp32} jne %s" % body, "        ret"]
        else:
            out.append(line)
    return "\n".join(out)


def main():
    args = [a for a in sys.argv[1:] if a != "--counted"]
    with open(args[0], encoding="utf-8") as f:
        description = json.load(f)
    if len(args) == 4:  # a big-core build: its units, and its calibration for the program
        build = args[2]
        with open(args[3], "w", encoding="utf-8") as f:
            f.write(bigcore_header(description, build))
        description = bigcore_description(description, build)
    text = generate(description)
    if "--counted" in sys.argv:
        text = counted(text)
    with open(args[1], "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
