#!/usr/bin/python3
"""Wire interoperability of the mDNS codec with an independent DNS
implementation (dnspython).

  wire_interop.py --tool PATH/mdns_wire_tool

Works in the current directory. Three parts:
  ours -> dnspython   messages built by `mdns_wire_tool emit` read by dnspython
                      must match our canonical description of each case;
  dnspython -> ours   messages built by dnspython parsed by `mdns_wire_tool
                      parse` must match dnspython's own reading;
  refusals            hand-made malformed messages must be dropped with the
                      parser's message.

Prints "PASS name" or "***FAIL*** name: difference" per case, then
"N passed, M failed"; exits 1 on any failure. The canonical form is the one
of mdns/tests/support/codec_support.h.
"""

import argparse
import glob
import os
import socket
import struct
import subprocess
import sys

import dns.flags
import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset

QR, AA, TC = 0x8000, 0x0400, 0x0200
FLUSH = 0x8000
T_A, T_NS, T_CNAME, T_PTR, T_TXT, T_AAAA, T_SRV = 1, 2, 5, 12, 16, 28, 33

results = {"pass": 0, "fail": 0}


def report(name, diff):
    if diff:
        results["fail"] += 1
        print(f"***FAIL*** {name}: {diff}")
    else:
        results["pass"] += 1
        print(f"PASS {name}")


def name_hex(name):
    return name.to_wire().hex()


def rdata_text(rtype, rd):
    wire = rd.to_wire()
    if rtype == T_A and len(wire) == 4:
        return socket.inet_ntop(socket.AF_INET, wire)
    if rtype == T_AAAA and len(wire) == 16:
        return socket.inet_ntop(socket.AF_INET6, wire)
    if rtype in (T_NS, T_CNAME, T_PTR) and hasattr(rd, "target"):
        return name_hex(rd.target)
    if rtype == T_SRV and hasattr(rd, "target"):
        return f"{rd.priority} {rd.weight} {rd.port} {name_hex(rd.target)}"
    return wire.hex() if wire else "-"


def canon(m):
    """dnspython's reading of one message as (header fields, body lines)."""
    flags = m.flags
    head = [m.id, int(bool(flags & QR)), int(bool(flags & AA)), int(bool(flags & TC)),
            len(m.question), len(m.answer), len(m.authority), len(m.additional)]
    body = []
    for rrset in m.question:
        body.append(f"Q {name_hex(rrset.name)} {rrset.rdclass & 0x7fff} {rrset.rdtype} "
                    f"{rrset.rdclass >> 15}")
    for section, rrsets in (("an", m.answer), ("ns", m.authority), ("ar", m.additional)):
        for rrset in rrsets:
            for rd in rrset:
                body.append(f"R {section} {name_hex(rrset.name)} {rrset.rdclass & 0x7fff} "
                            f"{rrset.rdtype} {rrset.rdclass >> 15} {rrset.ttl} "
                            f"{rdata_text(rrset.rdtype, rd)}")
    return head, body


def head_line(head):
    return "H " + " ".join(str(v) for v in head)


def read_wire(wire):
    return dns.message.from_wire(wire, one_rr_per_rrset=True)


def tool(args, *rest):
    return subprocess.run([args.tool, *rest], capture_output=True, text=True, check=False)


# ---- ours -> dnspython ------------------------------------------------------

def ours_to_dnspython(args):
    os.makedirs("emit", exist_ok=True)
    run = tool(args, "emit", "emit")
    if run.returncode:
        report("emit", f"mdns_wire_tool emit failed: {run.stderr.strip()}")
        return
    for txt in sorted(glob.glob("emit/*.txt")):
        case = os.path.basename(txt)[:-4]
        want = open(txt, encoding="ascii").read().splitlines()
        parts = sorted(glob.glob(f"emit/{case}.*.bin"),
                       key=lambda p: int(p.rsplit(".", 2)[1]))
        try:
            readings = [canon(read_wire(open(p, "rb").read())) for p in parts]
        except Exception as e:  # dnspython refused our bytes
            report(f"ours->dnspython {case}", f"dnspython cannot read it: {e!r}")
            continue
        diff = None
        if len(readings) > 1:
            # A split query: TC on every part, questions only in the first.
            for i, (head, _) in enumerate(readings):
                if not head[3]:
                    diff = f"part {i + 1} lacks TC"
                if i and head[4]:
                    diff = f"part {i + 1} carries questions"
            if len({head[0] for head, _ in readings}) != 1:
                diff = "the parts carry different IDs"
        head = list(readings[0][0])
        for other, _ in readings[1:]:
            for k in range(4, 8):
                head[k] += other[k]
        got = [head_line(head)] + [line for _, body in readings for line in body]
        if not diff and got != want:
            diff = first_difference(want, got)
        report(f"ours->dnspython {case}", diff)


def first_difference(want, got):
    for i in range(max(len(want), len(got))):
        w = want[i] if i < len(want) else "(nothing)"
        g = got[i] if i < len(got) else "(nothing)"
        if w != g:
            return f"line {i + 1}: want '{w}', got '{g}'"
    return None


# ---- dnspython -> ours ------------------------------------------------------

def rrset(name, ttl, rdclass, rdtype, text):
    rd = dns.rdata.from_text(rdclass, rdtype, text)
    return dns.rrset.from_rdata_list(dns.name.from_text(name), ttl, [rd])


def response(*rrsets, question=None):
    m = dns.message.Message(id=0)
    m.flags = QR | AA
    if question:
        m.question.append(question)
    for rs in rrsets:
        m.answer.append(rs)
    return m


def generic(data):
    return f"\\# {len(data)} {data.hex()}" if data else "\\# 0"


def dnspython_cases():
    cases = []
    q = dns.message.make_query("_quillbar._tcp.local.", "PTR", rdclass=0x8001)
    q.id = 0
    q.flags = 0
    cases.append(("QU query for PTR", q.to_wire()))

    host = "3.clusterA.quillbar.local."
    inst = "clusterA._quillbar._tcp.local."
    m = response(
        rrset(host, 120, 0x8001, T_A, generic(socket.inet_aton("192.0.2.7"))),
        rrset(host, 120, "IN", "AAAA", "2001:db8::7"),
        rrset(inst, 120, "IN", "SRV", f"0 5 2510 {host}"),
        rrset("_quillbar._tcp.local.", 4500, "IN", "PTR", inst),
        rrset("zone.local.", 4500, "IN", "NS", "ns.zone.local."),
        rrset("www.zone.local.", 4500, "IN", "CNAME", "zone.local."),
        rrset(inst, 4500, "IN", "TXT", '"id=3" "two words" "a\\"quote"'),
    )
    cases.append(("response with every kind", m.to_wire()))

    q = dns.message.make_query(host, "A")
    r = dns.message.make_response(q)
    r.answer.append(rrset(host, 120, "IN", "A", "192.0.2.7"))
    cases.append(("make_response with an echoed question", r.to_wire()))

    cases.append(("NSEC", response(rrset(host, 4500, "IN", "NSEC", f"{host} A AAAA")).to_wire()))
    cases.append(("raw type of 0 bytes",
                  response(rrset("raw.local.", 4500, "IN", 65280, generic(b""))).to_wire()))
    cases.append(("raw type of 1000 bytes",
                  response(rrset("raw.local.", 4500, "IN", 65280,
                                 generic(bytes(i % 251 for i in range(1000))))).to_wire()))
    big = [rrset(f"t{i:02d}.zone.local.", 4500, "IN", "TXT", f'"{"x" * 250}"')
           for i in range(34)]
    wire = response(*big).to_wire(max_size=65535)
    assert len(wire) > 9000, len(wire)
    cases.append(("9000-byte response", wire))
    return cases


def our_reading(args, path, port=None):
    extra = ["--port", str(port)] if port else []
    run = tool(args, "parse", path, *extra)
    if run.returncode:
        return None, f"mdns_wire_tool parse failed: {run.stderr.strip()}"
    return run.stdout.splitlines(), None


def as_sorted(lines):
    # Our trees hold records in their own order; compare the header line,
    # then the items as a set.
    return lines[:1] + sorted(lines[1:])


def dnspython_to_ours(args):
    for i, (name, wire) in enumerate(dnspython_cases()):
        path = f"in{i}.bin"
        open(path, "wb").write(wire)
        head, body = canon(read_wire(wire))
        want = [head_line(head)] + body
        got, err = our_reading(args, path)
        diff = err or (None if got and as_sorted(got) == as_sorted(want)
                       else first_difference(as_sorted(want), as_sorted(got or [])))
        report(f"dnspython->ours {name}", diff)


def compressed_nsec(args):
    """An NSEC whose next name points at its owner parses, and its rebuilt
    form reads in dnspython as the same NSEC."""
    owner = b"\x01h\x05local\x00"
    hdr = struct.pack(">HHHHHH", 0, QR | AA, 0, 1, 0, 0)
    rdata = struct.pack(">H", 0xC000 | 12) + b"\x00\x01\x40"
    wire = hdr + owner + struct.pack(">HHIH", 47, 1, 4500, len(rdata)) + rdata
    open("nsec-in.bin", "wb").write(wire)
    run = tool(args, "rebuild", "nsec-in.bin", "nsec-out.bin")
    if run.returncode:
        report("compressed NSEC rebuilt", f"mdns_wire_tool rebuild failed: {run.stdout.strip()}")
        return
    before = canon(read_wire(wire))
    after = canon(read_wire(open("nsec-out.bin", "rb").read()))
    report("compressed NSEC rebuilt",
           None if before == after else f"dnspython reads {after}, not {before}")


# ---- refusals ---------------------------------------------------------------

def refusals(args):
    owner = b"\x01a\x05local\x00"
    hdr = struct.pack(">HHHHHH", 0, QR | AA, 0, 1, 0, 0)

    def record(rtype, rclass, rdata, rdlen=None):
        n = len(rdata) if rdlen is None else rdlen
        return hdr + owner + struct.pack(">HHIH", rtype, rclass, 120, n) + rdata

    target = b"\x01b\x05local\x00"
    any_msg = "mdns|mdns: RR can't be of type T_ANY or class C_ANY"
    bad_len = "mdns|mdns: invalid rdata length"
    cases = [
        ("answer of type ANY", record(255, 1, b""), any_msg),
        ("answer of class ANY", record(T_A, 255, b"\xc0\x00\x02\x01"), any_msg),
        ("A with 5 bytes", record(T_A, 1, b"\xc0\x00\x02\x01\x05"), bad_len),
        ("SRV with a byte over", record(T_SRV, 1, b"\x00\x00\x00\x00\x09\xce" + target + b"\x00"),
         bad_len),
        ("trailing junk", record(T_A, 1, b"\xc0\x00\x02\x01") + b"xyz",
         "mdns|mdns: Couldn't read all packet, 3 bytes left"),
    ]
    for i, (name, wire, line) in enumerate(cases):
        path = f"bad{i}.bin"
        open(path, "wb").write(wire)
        got, err = our_reading(args, path)
        want = [f"DROPPED: {line}"]
        report(f"refusal {name}", err or (None if got == want else f"want {want}, got {got}"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    args = ap.parse_args()
    ours_to_dnspython(args)
    dnspython_to_ours(args)
    compressed_nsec(args)
    refusals(args)
    print(f"{results['pass']} passed, {results['fail']} failed")
    return 1 if results["fail"] else 0


if __name__ == "__main__":
    sys.exit(main())
