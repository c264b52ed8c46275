#!/usr/bin/python3
"""Writes the starting inputs of the fuzz targets into corpus/<target>/seed-*.

The binary seeds (ISO images, zip archives, bundles, git objects, sealed
secrets) are built here so they can be made again; the crashers found by
fuzzing sit beside them under names of their own and are not touched.
Run from anywhere: /usr/bin/python3 src/fuzz/make_seeds.py
"""
import gzip
import io
import os
import struct
import tarfile
import zipfile
import zlib

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def texts(target, items):
    for i, t in enumerate(items):
        put(target, "%02d" % i, t)


# ---- GraphQL: the conformance table's documents ------------------------------
def graphql_seeds():
    import json
    table = os.path.join(os.path.dirname(ROOT), "..", "lib", "graphql", "testdata", "rules.json")
    with open(table) as f:
        rows = json.load(f)["rules"]
    docs = []
    for row in rows:
        docs += row["valid"] + [d["document"] for d in row["invalid"]]
    texts("graphql", docs)


graphql_seeds()


# ---- JSON ---------------------------------------------------------------------
texts("json_parse", [
    '{"a":1,"b":[true,false,null],"c":{"d":"e"}}',
    '[1, -0, 1.5e10, 1E-3, 12345678901234567890123, 0.000001]',
    '"esc \\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9 \\ud83d\\ude00"',
    '{"dup":1,"dup":2,"a":{"dup":[],"dup":{}}}',
    '  {"trailing":1}  garbage after',
    '[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]',
    '{"bad utf8":"\xff\xfe"}'.encode("latin-1"),
    '{"unterminated":',
    '{"lone surrogate":"\\ud800"}',
    '123',
    'null',
    '{"k\\u0000ey":"v\\u0000"}',
    '{"a":1,}',
    '',
])
texts("json_record", [
    '{"text":"x","flag":true,"tri":false,"small":-128,"port":65535,"big":-9223372036854775808,'
    '"ubig":18446744073709551615,"real":1.5,"note":"n","maybe":3,"tags":["a","b"],'
    '"counts":{"x":1,"y":-2},"inner":{"name":"i","values":[1,2,3]},"inners":[{"name":"j"}],'
    '"maybeInner":{"name":"k"},"any":{"z":[1,"2",null]},"object":{"o":1},"array":[1,2]}',
    '{"TEXT":"case","Port":80,"Inner":{"NAME":"n"}}',
    '{"small":128}',
    '{"port":-1}',
    '{"real":1e400}',
    '{"big":1.5}',
    '{"tags":null,"note":null,"maybe":null,"maybeInner":null,"object":null,"array":null}',
    '{"inner":[1]}',
    '{"counts":{"a":"b"}}',
    '{"tri":"yes"}',
    '[]',
])
schemas = [
    ('{"type":"object","properties":{"a":{"type":"integer","minimum":0}},"required":["a"]}', '{"a":5}'),
    ('{"$schema":"http://json-schema.org/draft-04/schema#","type":"array","items":{"type":"string"}}', '["x",1]'),
    ('{"$schema":"http://json-schema.org/draft-03/schema#","properties":{"a":{"required":true}}}', '{}'),
    ('{"type":"string","pattern":"^[a-z]+$","minLength":2,"maxLength":5}', '"abc"'),
    ('{"definitions":{"n":{"type":"number"}},"properties":{"x":{"$ref":"#/definitions/n"}}}', '{"x":"no"}'),
    ('{"anyOf":[{"type":"null"},{"enum":[1,2,3]}],"not":{"const":2}}', '2'),
    ('{"properties":{"a":{"format":"ipv4"}},"additionalProperties":false}', '{"a":"1.2.3.4","b":1}'),
    ('{"$ref":"http://example.com/other.json"}', '{}'),
    ('{"type":"object","patternProperties":{"^x-":{"type":"boolean"}},"dependencies":{"a":["b"]}}', '{"x-y":true,"a":1}'),
    ('{"oneOf":[{"multipleOf":3},{"multipleOf":5}],"exclusiveMaximum":100}', '15'),
    ('{"items":[{"type":"integer"}],"additionalItems":false,"uniqueItems":true,"contains":{"const":1}}', '[1,1]'),
    ('{"if":{"type":"string"},"then":{"minLength":1},"else":{"type":"number"}}', '""'),
]
for i, (s, d) in enumerate(schemas):
    put("json_schema", "%02d" % i, s + "\0" + d)

# ---- util texts -----------------------------------------------------------------
texts("ini", [
    "[bundle]\nhttps://github.com/zeek/alpha = tags/rel-2\ngamma = 1.0\n",
    "; comment\n[package]\ndescription = Alpha things\ntags = a, b\nscript_dir = zeek\n\n[package]\nx=y\n",
    "key = before any section\n",
    "[unterminated\nk=v\n",
    "[s]\nno equals sign\n=value only\nkey =\n  spaced key  =  spaced value  \r\n",
    "[a]\n[b]\n[a]\nk=1\nk=2\n",
    "[s]\nk = v ; trailing\n# hash comment\n",
    "",
])
texts("duration", [
    "1h30m0s", "1.5s", "-2m", "0", "300ms", "1µs", "2d3h30m", "7d", "1.5d", "9223372036854775807ns",
    "2562047h47m16.854775807s", "-2562047h47m16.854775808s", "1.000000000000000000001s", "1e3s", "3600000000000",
    '"90m"', "1.9e10", "null", "", ".5h", "1..5s", "+5m",
])
texts("timestamp", [
    "2024-03-01T10:00:00Z", "2024-03-01T10:00:00.123456789+01:00", "2024-03-01T10:00:00-23:59",
    "2024-03-01 10:00:00.5 +0100 CET", "2024-03-01 10:00:00 +0000 UTC m=+0.000000001", "2024-03-01 10:00:00",
    "0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z", "2024-02-30T10:00:00Z", "2024-03-01T24:00:00Z",
    "2024-03-01T10:00:00.Z", "/a/./b//c/../d", "",
])
versions = [("1.2.3", "1.2.4"), ("v1", "1.0.0"), ("1.0.0-alpha", "1.0.0-alpha.1"),
            ("1.0.0-rc.1+build.5", "1.0.0"), ("01.2.3", "1.2.3"), ("1.2.3-0a", "1.2.3-00"),
            ("99999999999999999999.0.0", "1.0.0"), ("", "x"), ("1.2", "1.2.0-beta\x001.3")]
for i, (a, b) in enumerate(versions):
    put("version", "%02d" % i, a + "\0" + b)
texts("rrule", [
    "DTSTART;TZID=America/New_York:20240101T020000\nRRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=SU;BYHOUR=2;BYMINUTE=0",
    "DTSTART;TZID=UTC:20240101T000000\nRRULE:FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=1,15;BYHOUR=1,13;BYMINUTE=30",
    "DTSTART;TZID=Europe/Berlin:20240101T000000\nRRULE:FREQ=DAILY;INTERVAL=1;BYHOUR=1;BYMINUTE=0",
    "DTSTART;TZID=UTC:20240101T000000\nRRULE:FREQ=WEEKLY;BYHOUR=1;BYMINUTE=0",
    "DTSTART;TZID=UTC:20240101T000000\nRRULE:FREQ=WEEKLY;INTERVAL=1;BYHOUR=1;BYMINUTE=0\n"
    "RDATE;TZID=UTC:20240105T010000\nEXDATE;TZID=UTC:20240108T010000",
    "DTSTART:20240101T000000Z\nRRULE:FREQ=WEEKLY;INTERVAL=1;BYHOUR=25;BYMINUTE=61",
    "RRULE:FREQ=WEEKLY;INTERVAL=1;BYHOUR=1;BYMINUTE=0",
    "DTSTART;TZID=No/Such_Zone:20240101T000000\nRRULE:FREQ=WEEKLY;INTERVAL=1;BYHOUR=1;BYMINUTE=0;COUNT=3;UNTIL=20250101T000000Z",
    "",
])
texts("query", [
    "a=1&b=x+y&b=z", "k=%41%42%zz", "=v&k=&&k", "a;b=c", "x=%E2%82%AC&y=%", "a%20b=c%2Bd", "", "&&&=",
])

# ---- templates (lib/jinja): the template text, rendered with a fixed context --
texts("jinja", [
    'host={{ hostname }} site={{ site.name|default("none")|upper }}',
    '{% for i in interfaces %}{{ loop.index }}:{{ i.name }}={{ i["speed"] }}{% if not loop.last %}, {% endif %}{% endfor %}',
    '{%- if enabled and (count == 3 or missing is defined) -%}\n  on\n{%- elif not disabled %}off{% else %}?{% endif -%}',
    '{# note #}{{ dns|join(", ") }} {{ mixed|trim|lower|replace(" ", "-", 1) }} {{ ports[-1] }} {{ ratio }} {{ nothing }}',
    '{% for k in ids %}{{ k }}={{ ids[k] }}{% else %}empty{% endfor %}',
    '{{ (((not (a or b)))) }}{{ 1.5e300 }}{{ -0 }}{{ "it\'s" }}{{ ports }}{{ ids }}',
    '{% if x %}{% for y in z %}{{ y.a.b[0] }}{% endfor %}',
    '{{ x|default(boolean=true, default_value="d") }}{{ "aaa"|replace("", "xyz") }}',
    '{% include "x" %}{% set a = 1 %}{{ a.b() }}{{ 1 + 2 }}',
    '{{ unterminated',
])


# ---- ISO 9660 ---------------------------------------------------------------------
BLOCK = 2048


def both16(v):
    return struct.pack("<H", v) + struct.pack(">H", v)


def both32(v):
    return struct.pack("<I", v) + struct.pack(">I", v)


def record(ident, extent, length, flags):
    n = 33 + len(ident)
    n += n % 2
    r = bytes([n, 0]) + both32(extent) + both32(length) + bytes(7) + bytes([flags, 0, 0]) + both16(1)
    r += bytes([len(ident)]) + ident
    return r + bytes(n - len(r))


def iso(files, loop=False):
    """A minimal image: system area, primary descriptor, terminator, the
    root directory at block 18, a subdirectory at 19 and files after."""
    sub_dir_block, first_file = 19, 20
    blocks = {}
    sub = record(b"\0", sub_dir_block, BLOCK, 2) + record(b"\1", 18, BLOCK, 2)
    root = record(b"\0", 18, BLOCK, 2) + record(b"\1", 18, BLOCK, 2) + record(b"ZEEK", sub_dir_block, BLOCK, 2)
    if loop:  # a directory that holds itself
        sub += record(b"AGAIN", sub_dir_block, BLOCK, 2)
    b = first_file
    for name, data in files:
        rec = record(name, b, len(data), 0)
        if name.startswith(b"TOP"):
            root += rec
        else:
            sub += rec
        blocks[b] = data
        b += max(1, (len(data) + BLOCK - 1) // BLOCK)
    total = b
    pvd = bytearray(BLOCK)
    pvd[0] = 1
    pvd[1:6] = b"CD001"
    pvd[6] = 1
    pvd[80:88] = both32(total)
    pvd[128:132] = both16(BLOCK)
    pvd[156:190] = record(b"\0", 18, BLOCK, 2)
    term = bytearray(BLOCK)
    term[0] = 255
    term[1:6] = b"CD001"
    out = bytearray(16 * BLOCK) + pvd + term
    out += root.ljust(BLOCK, b"\0") + sub.ljust(BLOCK, b"\0")
    for blk in range(first_file, total):
        if blk in blocks:
            out += blocks[blk].ljust(((len(blocks[blk]) + BLOCK - 1) // BLOCK or 1) * BLOCK, b"\0")
    return bytes(out)


put("iso", "00", iso([(b"INSTALL.SH;1", b"#!/bin/sh\necho hi\n"), (b"TOP.TXT;1", b"top"), (b"NOEXT.;1", b"")]))
put("iso", "01", iso([(b"A.BIN;1", b"x" * 3000)], loop=True))
img = bytearray(iso([(b"F.TXT;1", b"abc")]))
img[18 * BLOCK + 34 + 34 + 10:18 * BLOCK + 34 + 34 + 14] = struct.pack("<I", 0x7fffffff)  # huge subdirectory
put("iso", "02", bytes(img))

# ---- zip --------------------------------------------------------------------------


def zipped(entries, mode=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", mode) as z:
        for name, data in entries:
            if isinstance(name, zipfile.ZipInfo):
                z.writestr(name, data)
            else:
                z.writestr(name, data)
    return buf.getvalue()


put("zip", "00", zipped([("data/", b""), ("data/users.db", b"SQLite format 3\0"), ("data/sub/a.txt", b"hello")]))
put("zip", "01", zipped([("data/../escape.txt", b"x"), ("data/ok.txt", b"y")]))
put("zip", "02", zipped([("/abs/path", b"x"), ("data//double", b"y"), ("data/./dot", b"z")], zipfile.ZIP_STORED))
link = zipfile.ZipInfo("data/link")
link.external_attr = (0o120777 << 16)
put("zip", "03", zipped([(link, b"../../etc/passwd"), ("data/link/inside.txt", b"w")]))
put("zip", "04", zipped([("data/big.bin", b"\0" * 200000)]))
put("zip", "05", zipped([("data/a", b"1"), ("data/a", b"2"), ("data/a/", b"")]))

# ---- git and bundles ------------------------------------------------------------
COMMIT = "0123456789abcdef0123456789abcdef01234567"
TAG = b"object " + COMMIT.encode() + b"\ntype commit\ntag rel-2\ntagger T <t@example.org> 1700000000 +0000\n\nrelease 2\n"


def loose(kind, content):
    return zlib.compress(kind + b" " + str(len(content)).encode() + b"\0" + content)


texts("git", [
    "# pack-refs with: peeled fully-peeled sorted \n" + COMMIT + " refs/heads/main\n" + COMMIT +
    " refs/tags/v1\n^" + COMMIT + "\n" + COMMIT + " refs/remotes/origin/main\n",
    "ref: refs/heads/main\n",
    COMMIT + "\n",
    TAG.decode(),
    "short refs/heads/x\n" + COMMIT + "refs/heads/nospace\n",
])
put("git", "05", loose(b"tag", TAG))
put("git", "06", loose(b"blob", b"hello"))
put("git", "07", loose(b"tag", TAG)[:20])
put("git", "08", zlib.compress(b"tag 99999999999\0"))
put("git", "09", zlib.compress(b"commit notanumber\0x"))


def bundle(members, gz=True):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1700000000
            t.addfile(info, io.BytesIO(data))
    raw = buf.getvalue()
    return gzip.compress(raw, mtime=0) if gz else raw


manifest = b"[bundle]\nhttps://github.com/zeek/alpha = tags/rel-2\nhttps://packages.vantrel.com/curated-bundles/tools/beta = main\n"
put("bundle", "00", bundle([
    ("manifest.txt", manifest),
    ("alpha/zkg.meta", b"[package]\ndescription = Alpha\ntags = a, b\n"),
    ("alpha/.git/HEAD", b"ref: refs/heads/main\n"),
    ("alpha/.git/refs/tags/rel-2", b"fedcba9876543210fedcba9876543210fedcba98\n"),
    ("alpha/.git/objects/fe/dcba9876543210fedcba9876543210fedcba98", loose(b"tag", TAG)),
    ("beta/bro-pkg.meta", b"[package]\nscript_dir = zeek\n"),
    ("beta/.git/HEAD", COMMIT.encode() + b"\n"),
    ("beta/.git/packed-refs", (COMMIT + " refs/heads/main\n").encode()),
]))
put("bundle", "01", bundle([("./manifest.txt", b"[bundle]\ngamma = 1.0\n"), ("./gamma/zkg.meta", b"[package]\n")]))
put("bundle", "02", bundle([("manifest.txt", b"[other]\n")]))
put("bundle", "03", bundle([("manifest.txt", manifest)], gz=False))
put("bundle", "04", bundle([("manifest.txt", b"key = before\n"), ("x/.git/objects/aa/bb", b"notzlib")]))

# ---- connectors -----------------------------------------------------------------
connector = (
    '{"id":"c1","name":"Sample","config":[{"label":"Main","fields":['
    '{"label":"Port","fieldName":"port","required":true,"type":"INPUT",'
    '"defaultValue":{"valueType":"INT","value":"443"},"validators":[{"message":"bad port","min":1,"max":65535}]},'
    '{"label":"Host","fieldName":"host","validators":[{"message":"host","pattern":"^[a-z.]+$"}]},'
    '{"label":"Url","fieldName":"url","type":"URL","validators":[{"message":"url","protocols":["https"],'
    '"requireTLD":true,"trailingSlash":false}]},'
    '{"label":"Tags","fieldName":"tags","defaultValue":{"valueType":"ARRAY_STRING","value":"[\\"a\\"]"}},'
    '{"label":"Ints","fieldName":"ints","defaultValue":{"valueType":"ARRAY_INT","value":"[1,2]"}},'
    '{"label":"Obj","fieldName":"obj","defaultValue":{"valueType":"JSON","value":"{\\"k\\":1}"}},'
    '{"label":"On","fieldName":"on","defaultValue":{"valueType":"BOOL","value":"true"}}],'
    '"conditions":[{"fieldName":"mode","operator":"EQ","expectedValue":{"valueType":"STRING","value":"x"}}]}],'
    '"client":[{"label":"Client","fields":[{"label":"Headers","fieldName":"headers","type":"HEADERS"}]}],'
    '"auth":[{"label":"Auth","fields":[{"label":"Token","fieldName":"token","encrypt":true,"required":true}],'
    '"conditions":[{"fieldName":"port","operator":"GT","expectedValue":{"valueType":"INT","value":"10"}}]}]}'
)
answers = [
    '{"port":8443,"host":"example.com","url":"https://example.com/x","mode":"x","token":"t"}',
    '{"port":"abc","host":"UPPER","url":"ftp://x","headers":{"X-A":"1"}}',
    '{"port":0,"headers":[{"name":"","value":"v"}],"url":"https://example.com/"}',
    '{"port":null,"headers":[7],"url":"not a url","mode":"y"}',
    '{"port":1e99,"host":["a","B"],"url":"https://a.b.c.d:99999/p?q#f"}',
]
for i, a in enumerate(answers):
    put("connector_validation", "%02d" % i, connector + "\0" + a)
put("connector_validation", "05",
    '{"config":[{"fields":[{"fieldName":"x","defaultValue":{"valueType":"NOPE","value":"1"}}]}]}\0{}')
put("connector_validation", "06",
    '{"config":[{"fields":[{"fieldName":"x","validators":[{"pattern":"(a+)+$"},{"pattern":"("}]}]}]}\0{"x":"aaaa"}')
put("connector_validation", "07",
    '{"config":[{"fields":[{"fieldName":"x","defaultValue":{"valueType":"ARRAY_INT","value":"[1,"}}]}]}\0{}')

key = b"0123456789abcdef0123456789abcdef"
aead = AESGCM(key)
for i, clear in enumerate([b"secret", b"", b'[{"key":"X","values":["1"],"encrypt":true}]', b"\0" * 40]):
    nonce = bytes([i]) * 12
    put("secret_decrypt", "%02d" % i, (nonce + aead.encrypt(nonce, clear, None)).hex())
for i, bad in enumerate(["00", "zz", "abc", "00" * 27, "", "0" * 56 + "G0"]):
    put("secret_decrypt", "bad-%02d" % i, bad)

# ---- TSV merge: a type byte (0 generic, 1 input, 2 intel), then files cut by NUL --
tsv = [
    (0, ["ip\tname\n10.0.0.1\ta\n", "name\tos\nb\tlinux\n"]),
    (1, ["#fields\tip\tname\n10.0.0.1\ta\n#close\n", "#fields\tip\tcve_list\n10.0.0.2\tCVE-1\n"]),
    (2, ["#fields\tindicator\tindicator_type\tmeta.source\n1.2.3.4\tIntel::ADDR\tx\n",
         "#fields\tindicator\tindicator_type\n5.6.7.8\tIntel::ADDR\n", "#fields\tindicator\n"]),
    (1, ["no header\nrow\n"]),
    (0, ["", "a\n"]),
    (0, ["a\tb\r\n1\t2\r\n\r\n3\n", "b\ta\n\\x09\t\\x5c\n"]),
    (2, ["#fields\t\t\t\n\t\t\n"]),
]
for i, (t, files) in enumerate(tsv):
    put("tsv_merge", "%02d" % i, bytes([t]) + "\0".join(files).encode())

# ---- Suricata -----------------------------------------------------------------------
here = os.path.dirname(os.path.abspath(__file__))
grammar = open(os.path.join(here, "..", "updater", "suricata", "testdata", "grammar.rules"), "rb").read()
put("suricata_rules", "00", grammar)
lines = [l for l in grammar.split(b"\n") if l.strip()]
for i, l in enumerate(lines[:20]):
    put("suricata_rules", "%02d" % (i + 1), l + b"\n")
texts_more = [
    'alert tcp any any -> any any (msg:"continued \\\n line"; sid:1;)\n',
    'alert tcp any any -> any any (msg:"unterminated; sid:2;\n',
    'alert tcp any any -> any any msg:"no parens"; sid:3;\n',
    'alert tcp any any (msg:"short header"; sid:4;)\n',
    '(sid:5; rev:1;)',
    'alert tcp any any -> any any (sid:6; sid:7;)\nalert tcp any any -> any any (sid:6;)\n',
]
for i, t in enumerate(texts_more):
    put("suricata_rules", "more-%02d" % i, t)

mods = [
    "+ 101\n- 1:101\n~ 101 action:drop\n",
    "- msg:ET POLICY test  \n+ re:/heart\\/bleed/\n",
    "+ srcaddress:[1.1.1.1, [2.2.2.2]] # c\n+ filename:local-*.rules\n",
    "~ sid:5 srcaddress:$HOME_NET any\n~ msg:\"a b\" action:drop\n",
    "~ 101 srcaddress:[10.0.0.0/8,!10.1.0.0/16] # a comment\n",
    "~ sid:1000001 ruleoptions:(msg:\"x; y\"; sid:1000001; rev:3;) # c\n",
    "~ sid:1000001 priority:\"1\"\n~ classtype:trojan-activity destport:8080\n",
    "- group:*.rules\n+ metadata:created_at 2020_01_01\n+ reference:url,example.com\n",
    "~ re:(a+)+ action:alert\n- gid:1\n+ rev:2\n+ protocol:http\n+ target:dest_ip\n",
    "+\n~ 101\n- sid:\n* 5\n",
    "~ sid:1000002 action:reject\n\0alert tcp any any -> any any (msg:\"x\"; sid:1000002; rev:1;)\n",
]
for i, t in enumerate(mods):
    put("suricata_modifiers", "%02d" % i, t)

yara = [
    'import "pe"\nrule mz : exe {\n  meta:\n    author = "ops"\n    score = -5\n  strings:\n'
    '    $mz = "MZ"\n    $h = { 4D 5A ?? [2-4] ( 90 | 00 ) ~00 }\n    $re = /ab+c/is\n'
    '    $w = "evil" wide ascii nocase xor(1-255)\n  condition:\n'
    '    $mz at 0 and #mz > 0 and @mz[1] == 0 and pe.number_of_sections > 2 and uint16(0) == 0x5A4D\n}\n',
    'rule loops {\n  condition:\n    for any i in (0..10) : (uint8(i) == 0x41) and\n'
    '    for all k, v in pe.version_info : (k matches /x/) and 50% of them\n}\n',
    'rule a { condition: true }\nprivate rule b_one { condition: a and not false }\n'
    'global rule c { condition: any of (b_*) and all of (*_one) and ext_var }\n',
    'rule s { strings: $a1 = "x" $a2 = "y" condition: for all of ($a*) : (# > 1 and @ > 10) '
    'and any of them in (0..filesize) }\n',
    'rule broken { condition: (true and\n',
    '/* comment */ include "other.yar"\nrule d { condition: filesize > 1KB and -1 < ~2 \\ 3 % 4 << 1 }\n',
]
for i, t in enumerate(yara):
    put("yara_rules", "%02d" % i, t)


def targz(members):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tf:
        for name, content in members:
            info = tarfile.TarInfo(name)
            info.size = len(content)
            info.mode = 0o600
            tf.addfile(info, io.BytesIO(content))
    return gzip.compress(raw.getvalue(), mtime=0)


rule_a = b'rule a { condition: true }'
rule_b = b'rule b { condition: false }'
manifest = ('{"name":"set","files":[{"name":"a.yar","namespace":"n","hash":"h","size":%d},'
            '{"name":"b.yar","namespace":"m","hash":"h","size":%d}]}' % (len(rule_a), len(rule_b))).encode()
put("yara_archive", "00", targz([("a.yar", rule_a), ("b.yar", rule_b), ("manifest.json", manifest)]))
put("yara_archive", "01", targz([("a.yar", rule_a)]))
put("yara_archive", "02", targz([("manifest.json", b'{"name":"empty","files":[]}')]))
put("yara_archive", "03", targz([("extra.bin", b"\0" * 4096), ("manifest.json", manifest)]))


# ---- sensor links ----------------------------------------------------------------
def softframe(head, body=b""):
    return b"\x03" + struct.pack(">I", len(head)) + head + body


texts("softsensor_frame", [
    softframe(b'{"MessageId":1,"URL":"/api/version","Method":"GET","Headers":null}'),
    softframe(b'{"MessageId":7,"StatusCode":404,"Headers":{"Content-Type":["application/json"]}}',
              b'{"message":"x"}'),
    softframe(b'{"messageid":5,"statuscode":200}'),
    softframe(b'{"MessageId":2,"URL":"/x","Method":"POST","Headers":{"A":["1","2"],"B":null}}', b"\0\xffbody"),
    b"\x03\x00\x00\x00\x0a{\"a",
    b"\x02\x00\x00\x00\x02{}",
])


def appframe(version, msg_id, reply_to=None, topic=b"", body=b"", stream=b""):
    out = bytes([version]) + struct.pack(">Q", msg_id)
    out += b"\xc1" + struct.pack(">Q", reply_to) if reply_to is not None else b"\xb6" + topic + b"\0"
    if version == 2:
        out += struct.pack(">Q", len(body))
    return out + body + stream


texts("appliance_frame", [
    appframe(1, 1, topic=b"auth", body=b'{"client-response":"cmVz","client-challenge":"Y2hhbA=="}\n'),
    appframe(1, 2, reply_to=1, body=b'{"server-response":"x"}\n'),
    appframe(2, 3, topic=b"sensor/files", body=b'{"auth-success":true}', stream=b"trailing bytes"),
    appframe(2, 4, reply_to=3, body=b"", stream=b""),
    appframe(1, 5, topic=b"t", body=b'{"server-challenge":"abc","timeout":5000}'),
    b"\x02" + b"\0" * 7,
])


# ---- rule sources: archives and the HTTP cache ---------------------------------------
rules = b'alert tcp any any -> any any (msg:"x"; sid:1; rev:1;)\n'
put("rule_archive", "00", targz([("rules/emerging.rules", rules), ("docs/readme.txt", b"read me")]))
put("rule_archive", "01", targz([("../escape.rules", rules)]))
put("rule_archive", "02", zipped([("a.rules", rules), ("b.txt", b"x")]))
put("rule_archive", "03", zipped([("big.rules", rules * 64)], zipfile.ZIP_STORED))
texts("http_cache", [
    b"TAVRIN-HTTP-CACHE 1\nstatus 200\nrequest 1700000000\nresponse 1700000001\nh Etag: \"x\"\n"
    b"h Cache-Control: max-age=60\n\nbody\0max-age=60, no-cache, private=\"a, b\"\0Sun, 06 Nov 1994 08:49:37 GMT",
    b"TAVRIN-HTTP-CACHE 1\nstatus x\n\n\0no-store\0Sunday, 06-Nov-94 08:49:37 GMT",
    b"TAVRIN-HTTP-CACHE 1\nh broken\n\n\0\0Sun Nov  6 08:49:37 1994",
])


# ---- login services ----------------------------------------------------------------
def radius(code, ident, attrs=b"", auth=b"\0" * 16):
    return bytes([code, ident]) + struct.pack(">H", 20 + len(attrs)) + auth + attrs


texts("radius_reply", [
    radius(2, 7),
    radius(3, 7, b"\x12\x06nope"),
    radius(11, 7, b"\x12\x07enter\x18\x05st\x06\x06\x00\x00\x00\x08"),
    radius(2, 7, b"\x50\x12" + b"\0" * 16),
    radius(2, 7, b"\x12\x01"),
    radius(2, 7) + b"padding",
])


def authen_reply(status, flags, msg, data):
    return bytes([status, flags]) + struct.pack(">HH", len(msg), len(data)) + msg + data


def author_response(status, args, msg, data):
    return (bytes([status, len(args)]) + struct.pack(">HH", len(msg), len(data)) + bytes(len(a) for a in args)
            + msg + data + b"".join(args))


texts("tacacs_reply", [
    authen_reply(1, 0, b"welcome", b""),
    authen_reply(5, 1, b"Password: ", b""),
    author_response(1, [b"priv-lvl=15", b"service=shell"], b"ok", b""),
    author_response(0x10, [], b"", b"denied"),
    b"\x01\x00\xff\xff\x00\x00",
])
texts("radius_toml", [
    'enable = true\nnetwork = "udp"\naddress = "127.0.0.1:1812"\nsharedSecret = "s"\n'
    'insecureSkipVerify = false\nmaxPacketErrors = 3\nretryDuration = "1s"\ntimeout = "5s"\n',
    'ENABLE = true\nADDRESS = "[::1]:1812"\nSHAREDSECRET = "x"\ntimeout = 5\n',
    'enable = "yes"\n',
    '[table]\nkey = 1\n',
    'address = """multi\nline"""\n',
])


# ---- settings files, metrics store replies --------------------------------------------
texts("settings_ini", [
    "top = 1\n[main]\nname = value ; note\npath: %(top)s/x\nquoted = \"a ; b\"\n# comment\n[main]\nname = again\n",
    "[a]\nx = %(y)s\ny = %(x)s\n",
    "[broken\n",
    "no section line\n",
])
texts("metrics_chunk", [
    '{"results":[{"statement_id":0,"series":[{"name":"cpu","tags":{"host":"a"},"columns":["time","value"],'
    '"values":[[1700000000000000000,1.5],[1700000001000000000,null]]}],"partial":true}]}\n'
    '{"results":[{"statement_id":0,"series":[{"name":"cpu","columns":["time","value"],"values":[[1,2]]}]}]}\n',
    '{"results":[{"statement_id":0,"error":"database not found: x"}]}\n',
    '{"error":"authorization failed"}\n',
    '[1,2]\n{"results":null}\n',
])


# ---- sensor replies: a status and type byte, then the body --------------------------------
texts("sensor_reply", [
    b"\x00" + b'{"bro.sensor.name":{"type":"string"},"properties":{"a":{"type":"integer"}}}',
    b"\x00" + b'{"bro.capture.memory":"1024","bro.pkgs.x":"1","bro.export.sftp.public_key":"c3NoLQ=="}',
    b"\x00" + b'[{"name":"bro.a","values":[[1,2]]},{"name":"other","values":null}]',
    b"\x00" + b'[{"name":"file.dat","bundle":{"Name":"b","Content":"aGk="}}]',
    b"\x02" + b'{"message":"not found","diagnostics":"x"}',
    b"\x03" + b'[{"error":"boom"}]',
    b"\x04" + b"plain text reply",
    b"\x00" + b'{"svc":{"name":"f","hash":"h","size":3},"none":null}',
])


# ---- queue event bodies ----------------------------------------------------------------
texts("queue_event", [
    '{"IsGlobalPolicy":false,"PolicyID":[3,7],"RemoteUserContext":{"AddressForwardingChainField":["10.0.0.1"],'
    '"AuthenticatorField":"local","RemoteAddressField":"127.0.0.1","RequestIDField":"r1","UsernameField":"admin"}}',
    '{"IsGlobalPolicy":true,"PolicyID":null,"RemoteUserContext":{}}',
    '{"SensorUID":"abc-123","RemoteUserContext":{"UsernameField":"op","AddressForwardingChainField":null}}',
    '{"PolicyID":[-1,9223372036854775807]}',
    '{"SensorUID":5}',
])


# ---- SAML: responses (unsigned, forged, encrypted) and IdP metadata -------------------------
SAML_ASSERTION = (
    '<saml:Assertion xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="_a1" Version="2.0" '
    'IssueInstant="2026-12-17T12:00:00Z"><saml:Issuer>urn:test:idp</saml:Issuer>%s<saml:Subject>'
    '<saml:NameID Format="urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress">alice@example.com</saml:NameID>'
    '<saml:SubjectConfirmation Method="urn:oasis:names:tc:SAML:2.0:cm:bearer"><saml:SubjectConfirmationData '
    'InResponseTo="_req1" NotOnOrAfter="2026-12-17T12:05:00Z" Recipient="https://sp.example/saml/acs"/>'
    '</saml:SubjectConfirmation></saml:Subject><saml:Conditions NotBefore="2026-12-17T11:55:00Z" '
    'NotOnOrAfter="2026-12-17T12:05:00Z"><saml:AudienceRestriction><saml:Audience>https://sp.example'
    '</saml:Audience></saml:AudienceRestriction></saml:Conditions><saml:AttributeStatement>'
    '<saml:Attribute Name="member-of"><saml:AttributeValue>admins</saml:AttributeValue></saml:Attribute>'
    '</saml:AttributeStatement></saml:Assertion>')
SAML_SIGNATURE = (
    '<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:SignedInfo>'
    '<ds:CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>'
    '<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>'
    '<ds:Reference URI="#_a1"><ds:Transforms><ds:Transform '
    'Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/><ds:Transform '
    'Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/></ds:Transforms>'
    '<ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>'
    '<ds:DigestValue>AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=</ds:DigestValue></ds:Reference>'
    '</ds:SignedInfo><ds:SignatureValue>Zm9yZ2Vk</ds:SignatureValue></ds:Signature>')


def saml_response(inner):
    return ('<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" '
            'xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="_resp1" Version="2.0" '
            'IssueInstant="2026-12-17T12:00:00Z" Destination="https://sp.example/saml/acs" InResponseTo="_req1">'
            '<saml:Issuer>urn:test:idp</saml:Issuer><samlp:Status><samlp:StatusCode '
            'Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></samlp:Status>' + inner + '</samlp:Response>')


texts("saml_response", [
    saml_response(SAML_ASSERTION % ''),
    saml_response(SAML_ASSERTION % SAML_SIGNATURE),
    saml_response(
        '<saml:EncryptedAssertion><xenc:EncryptedData xmlns:xenc="http://www.w3.org/2001/04/xmlenc#" '
        'Type="http://www.w3.org/2001/04/xmlenc#Element"><xenc:EncryptionMethod '
        'Algorithm="http://www.w3.org/2001/04/xmlenc#aes128-cbc"/><ds:KeyInfo '
        'xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><xenc:EncryptedKey><xenc:EncryptionMethod '
        'Algorithm="http://www.w3.org/2001/04/xmlenc#rsa-oaep-mgf1p"/><xenc:CipherData><xenc:CipherValue>'
        'a2V5</xenc:CipherValue></xenc:CipherData></xenc:EncryptedKey></ds:KeyInfo><xenc:CipherData>'
        '<xenc:CipherValue>Y2lwaGVy</xenc:CipherValue></xenc:CipherData></xenc:EncryptedData>'
        '</saml:EncryptedAssertion>'),
    saml_response('<saml:Assertion ID="_a1"/><saml:Assertion ID="_a1"/>'),
    '<!DOCTYPE r [<!ENTITY e "x">]><r>&e;</r>',
])
texts("saml_metadata", [
    '<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" entityID="urn:test:idp">'
    '<md:IDPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">'
    '<md:KeyDescriptor use="signing"><ds:KeyInfo xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:X509Data>'
    '<ds:X509Certificate>MIIB</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>'
    '<md:NameIDFormat>urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress</md:NameIDFormat>'
    '<md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" '
    'Location="https://idp.example/sso"/></md:IDPSSODescriptor></md:EntityDescriptor>',
    '<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" entityID="x"/>',
    '<md:EntitiesDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata"/>',
    '<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" entityID="urn:a">'
    '<md:IDPSSODescriptor><md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST" '
    'Location="https://idp.example/post"/></md:IDPSSODescriptor></md:EntityDescriptor>',
])
