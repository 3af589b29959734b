#!/usr/bin/env python3
"""Writes the fuzz seeds that sit at and just past each limit the decoders apply, so that the short
fuzz runs of CI start at the edges instead of having to find them.

  scripts/fuzz_cap_seeds.py      (re)writes the cap-* files of the value decoder's, the tunnel
                                 answer reader's and the session's committed corpora

Value decoder inputs (framework/rpc/codec/decoder_fuzz.cpp): the first byte picks the destination
kind of the first read (its low bits, modulo 10) and the message length limit (top bit set: 256 bytes;
clear: the call streams' 4 MiB); the rest is the peer's stream of messages.
"""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CODEC = os.path.join(ROOT, "framework", "rpc", "codec", "fuzz_corpus")
TUNNEL = os.path.join(ROOT, "framework", "rpc", "client", "fuzz_corpus")
SESSION = os.path.join(ROOT, "framework", "mux", "session_fuzz_corpus")

MAX_DEFINITIONS = 1024            # codec wire.h kMaxDefinitions
MAX_DEFINITION_BYTES = 1 << 20    # kMaxDefinitionBytes
DEFINITION_CHARGE = 128           # kDefinitionCharge, plus the type's name
FIELD_CHARGE = 48                 # kFieldCharge, plus the field's name
MAX_NESTING = 64                  # kMaxNesting
CALL_LIMIT = 4 << 20              # framing kMaxCallMessage
SMALL_LIMIT = 256                 # the harness's small limit
MAX_ANSWER_HEAD = 64 * 1024       # tunnel kMaxAnswerHead
ACCEPT_BACKLOG = 1024             # mux frame.h kAcceptBacklog
CHUNK_CHARGE = 64                 # what a received data frame costs beyond its payload

KIND_INT = 5          # the harness reads an int64_t
KIND_DROP = 9         # the harness drops the value
KIND_STRING = 8       # the harness reads a std::string
STRING_ID = 6
FIRST_ID = 65


def uint(v):
    if v < 128:
        return bytes([v])
    body = v.to_bytes((v.bit_length() + 7) // 8, "big")
    return bytes([256 - len(body)]) + body


def sint(v):
    return uint(v << 1 if v >= 0 else ((~v) << 1) | 1)


def text(s):
    return uint(len(s)) + s


def message(payload):
    return uint(len(payload)) + payload


def struct_definition(type_id, name, fields):
    """TypeDefinition{2: StructDefinition{0: TypeCommon{Name, Id}, 1: [FieldDefinition{Name, Id}]}};
    a field with an empty name leaves its Name out (zero values are not sent)."""
    p = sint(-type_id) + b"\x03\x01"
    p += (b"\x01" + text(name) + b"\x01") if name else b"\x02"
    p += sint(type_id) + b"\x00"
    if fields:
        p += b"\x01" + uint(len(fields))
        for field_name, field_type in fields:
            p += (b"\x01" + text(field_name) + b"\x01") if field_name else b"\x02"
            p += sint(field_type) + b"\x00"
    return message(p + b"\x00\x00")


def int_value(v):
    return message(sint(2) + b"\x00" + sint(v))


def string_value(length):
    return message(sint(STRING_ID) + b"\x00" + text(b"s" * length))


def nested_value(levels):
    """A value of the self-referencing record T{Next T}, `levels` records deep."""
    return (struct_definition(FIRST_ID, b"T", [(b"Next", FIRST_ID)]) +
            message(sint(FIRST_ID) + b"\x01" * (levels - 1) + b"\x00" * levels))


def string_message_of(total):
    """A string value whose message payload is exactly `total` bytes."""
    for n in range(total, -1, -1):
        payload = sint(STRING_ID) + b"\x00" + text(b"s" * n)
        if len(payload) == total:
            return message(payload)
    raise ValueError(total)


def empty_fields_at_charge(over):
    """The most empty-named string fields one unnamed definition may have (over=0), or one more."""
    fields = (MAX_DEFINITION_BYTES - DEFINITION_CHARGE) // FIELD_CHARGE + over
    return struct_definition(FIRST_ID, b"", [(b"", STRING_ID)] * fields)


def first(kind, small=False):
    """The first input byte for a first read of `kind` under the call streams' or the small limit."""
    return bytes([next(b for b in range(128 if small else 0, 256 if small else 128) if b % 10 == kind)])


def codec_seeds():
    many = lambda n: b"".join(struct_definition(FIRST_ID + i, b"", []) for i in range(n))
    return {
        # The count of definitions: the last one the decoder keeps, and one more; then a value.
        "cap-definitions-count-at": first(KIND_INT) + many(MAX_DEFINITIONS) + int_value(7),
        "cap-definitions-count-past": first(KIND_INT) + many(MAX_DEFINITIONS + 1) + int_value(7),
        # What the definitions hold: one definition charged just under 1 MiB, and one just over.
        "cap-definitions-bytes-at": first(KIND_INT) + empty_fields_at_charge(0) + int_value(7),
        "cap-definitions-bytes-past": first(KIND_INT) + empty_fields_at_charge(1) + int_value(7),
        # Message length at each of the harness's two limits, and one byte more (refused before its
        # bytes are read; the next read steps over them to the value behind).
        "cap-message-small-at": first(KIND_STRING, small=True) + string_message_of(SMALL_LIMIT) + int_value(7),
        "cap-message-small-past": first(KIND_STRING, small=True) + string_message_of(SMALL_LIMIT + 1) +
                                  int_value(7),
        "cap-message-call-at": first(KIND_STRING) + string_message_of(CALL_LIMIT) + int_value(7),
        "cap-message-call-past": first(KIND_STRING) + uint(CALL_LIMIT + 1) + b"\x0c\x00" + int_value(7),
        # Nesting: the deepest value followed, and one level more.
        "cap-nesting-at": first(KIND_DROP) + nested_value(MAX_NESTING) + int_value(7),
        "cap-nesting-past": first(KIND_DROP) + nested_value(MAX_NESTING + 1) + int_value(7),
    }


def answer_of(total):
    """An accepted tunnel answer whose head (through the empty line) is exactly `total` bytes, padded
    by one long header line, followed by the first bytes of the session."""
    start = b"HTTP/1.0 200 Connected to Go RPC\r\nsid: 42\r\nX-Pad: "
    end = b"\r\n\r\n"
    head = start + b"p" * (total - len(start) - len(end)) + end
    assert len(head) == total
    return head + b"\x01\x00\x00\x00\x03\x00\x00\x00"


def tunnel_seeds():
    return {
        "cap-answer-head-at": answer_of(MAX_ANSWER_HEAD),
        "cap-answer-head-past": answer_of(MAX_ANSWER_HEAD + 1),
    }


# Session inputs (framework/mux/session_fuzzer.cpp): a set-up byte (bit 0: accepting side; bit 1:
# keep-alive off; bits 2-3: receive budget 1, 200, 65536 or 4 MiB; bits 4-5: frame size 1, 7, 1024 or
# 32768), then operations, an operation byte (modulo 10) and its arguments.
BUDGET_200 = 1 << 2
BUDGET_4M = 3 << 2
FRAMES_32K = 3 << 4
NO_KEEP_ALIVE = 2


def peer_bytes(data):
    """Operation 0, as many times as it takes: raw bytes from the peer, at most 4096 per operation."""
    out = b""
    for at in range(0, len(data), 4096):
        piece = data[at:at + 4096]
        n = len(piece) - 1
        out += bytes([0, n >> 4, n & 15]) + piece
    return out


def peer_frame(command, stream_id, length=0):
    """Operation 1: a frame from the peer (stream id below 256, data of 0xa5 bytes)."""
    return bytes([1, command, stream_id]) + (bytes([length]) if command == 2 else b"")


OPEN, ADVANCE, PEER_CLOSE, CLOSE_SESSION = b"\x02", b"\x07", b"\x08", b"\x09"
ACCEPT = b"\x03\x01"  # waits a moment for a stream the peer has just opened


def read(index, size=255):
    return bytes([4, index, size - 1, 1])  # waits a moment for data the peer has just sent


def write_op(index, units):
    return bytes([5, index, units])  # units * 97 bytes


def close_stream(index):
    return bytes([6, index])


def raw_open(stream_id):
    return bytes([1, 0, 0, 0]) + stream_id.to_bytes(4, "little")


def session_seeds():
    budget_frame = 200 - CHUNK_CHARGE  # a data frame whose charge is the whole budget of 200
    opens = lambda n: peer_bytes(b"".join(raw_open(2 * (i + 1)) for i in range(n)))
    return {
        # A stream each way, data both ways, the peer's finish, local closes and keep-alive ticks.
        "basic": bytes([BUDGET_4M | FRAMES_32K]) + OPEN + peer_frame(0, 2) + ACCEPT + peer_frame(2, 2, 10) +
                 read(1) + write_op(0, 3) + peer_frame(1, 2) + read(1) + read(1) + close_stream(0) +
                 close_stream(1) + ADVANCE * 3 + CLOSE_SESSION,
        # The receive budget used up by one frame exactly, and passed by one byte: the next frame is
        # read only once a read gives the budget back.
        "cap-budget-at": bytes([NO_KEEP_ALIVE | BUDGET_200 | FRAMES_32K]) + peer_frame(0, 2) + ACCEPT +
                         peer_frame(2, 2, budget_frame) + peer_frame(2, 2, 10) + read(0) * 3 + CLOSE_SESSION,
        "cap-budget-past": bytes([NO_KEEP_ALIVE | BUDGET_200 | FRAMES_32K]) + peer_frame(0, 2) + ACCEPT +
                           peer_frame(2, 2, budget_frame + 1) + peer_frame(2, 2, 10) + read(0) * 3 +
                           CLOSE_SESSION,
        # The accept backlog filled by the peer's opens, and one open more (the receive loop waits for
        # room); then accepts, data and the close.
        "cap-backlog-at": bytes([NO_KEEP_ALIVE | BUDGET_4M | FRAMES_32K]) + opens(ACCEPT_BACKLOG) +
                          ACCEPT * 2 + peer_frame(2, 2, 5) + read(0) + CLOSE_SESSION,
        "cap-backlog-past": bytes([NO_KEEP_ALIVE | BUDGET_4M | FRAMES_32K]) + opens(ACCEPT_BACKLOG + 1) +
                            ACCEPT * 2 + peer_frame(2, 2, 5) + read(0) + CLOSE_SESSION,
        # A silent peer: keep-alive frames go out and the liveness check ends the session; then an open.
        "keep-alive-silent-peer": bytes([BUDGET_4M | FRAMES_32K]) + ADVANCE * 4 + OPEN + CLOSE_SESSION,
        # Small frames: a write cut into 1-byte frames, and the peer hanging up meanwhile.
        "small-frames-hang-up": bytes([1 | BUDGET_4M]) + OPEN + write_op(0, 2) + PEER_CLOSE + write_op(0, 1) +
                                read(0) + CLOSE_SESSION,
    }


def write(folder, seeds):
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write(CODEC, codec_seeds())
    write(TUNNEL, tunnel_seeds())
    os.makedirs(SESSION, exist_ok=True)
    write(SESSION, session_seeds())
