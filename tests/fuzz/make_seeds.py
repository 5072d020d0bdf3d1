#!/usr/bin/env python3
"""Writes the seed corpora under tests/fuzz/corpus/<target>/ (small files, kept in
the repository). Run again after changing it: tests/fuzz/make_seeds.py

Targets that read their input with FuzzedDataProvider take their numbers
from the END of the input, one byte per small number; the helpers below put
those bytes there so each seed lands in the intended mode."""
import io
import os
import struct
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "formats")


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def json_body():
    seeds = {
        "customer": '{"customerName":"Acme","intendedProduct":"CRM","version":"2.1",'
                    '"description":"needs <import> & export","solution":"s","type":"t",'
                    '"module":"m","statusProgress":"open","reporter":"li"}',
        "followup": '{"customerName":"Acme","dealStatus":"won","customerLevel":"A","industry":"retail",'
                    '"followUpTime":"2024-05-01T09:30:00+08:00","notificationSent":true}',
        "stored": '{"id":"0f8fad5bd9cb469fa16570867728950e","createdAt":"2024-01-02T03:04:05.123456789Z",'
                  '"customerName":"\\u5ba2\\u6237","description":"line\\nbreak \\u2028"}',
        "case_and_dupes": '{"CUSTOMERNAME":"a","customername":"b","customerName":"c","customerName":"d"}',
        "nulls": '{"customerName":null,"notificationSent":null,"followUpTime":null}',
        "null": "null",
        "trailing": '{"customerName":"x"} trailing garbage {',
        "wrong_kind": '{"customerName":5,"notificationSent":"yes"}',
        "array": '[1,2.5,-3e10,true,false,null,"s",{"a":[]}]',
        "escapes": '"\\ud83d\\ude00 \\u0000 \\\\ \\" \\/ \\b\\f\\n\\r\\t"',
        "deep": "[" * 300 + "]" * 300,
        "bad_time": '{"createdAt":"2024-02-30T00:00:00Z","followUpTime":"not a time"}',
    }
    for k, v in seeds.items():
        write("json_body", k, v)
    write("json_body", "invalid_utf8", b'{"customerName":"\xff\xfe\xc3(","description":"\xed\xa0\x80"}')


def data_file():
    write("data_file", "empty", "[]")
    write("data_file", "null", "null")
    write("data_file", "customers",
          '[\n  {\n    "id": "a1",\n    "createdAt": "2024-03-01T10:00:00+08:00",\n    "customerName": "Acme",\n'
          '    "intendedProduct": "",\n    "version": "",\n    "description": "d \\u003c",\n    "solution": "",\n'
          '    "type": "",\n    "module": "",\n    "statusProgress": "",\n    "reporter": ""\n  },\n'
          '  {\n    "id": "b2",\n    "createdAt": "0001-01-01T00:00:00Z",\n    "customerName": "B"\n  }\n]')
    write("data_file", "followups",
          '[\n  {\n    "id": "f1",\n    "createdAt": "2024-03-01T10:00:00.5Z",\n    "customerName": "Acme",\n'
          '    "dealStatus": "open",\n    "customerLevel": "A",\n    "industry": "x",\n'
          '    "followUpTime": "2024-03-02T10:00:00-05:30",\n    "notificationSent": false\n  }\n]')
    write("data_file", "not_a_list", '{"id":"x"}')
    write("data_file", "bad_record", '[{"id":1}]')


def token():
    import base64, hashlib, hmac, json
    key = b"fuzz-signing-key-4f1c9a7e2b"

    def b64(b):
        return base64.urlsafe_b64encode(b).rstrip(b"=")

    def sign(header, claims, alg=hashlib.sha256):
        head = b64(header) + b"." + b64(claims)
        return head + b"." + b64(hmac.new(key, head, alg).digest())

    now = struct.pack("<Q", 1700000000)[:6]
    # mode byte last (0: the raw token), then six bytes of `now` before it.
    raw = {
        "valid": sign(b'{"alg":"HS256","typ":"JWT"}', b'{"sub":"admin","exp":4102444800}'),
        "hs512": sign(b'{"alg":"HS512"}', b'null', hashlib.sha512),
        "none": b64(b'{"alg":"none"}') + b"." + b64(b'{"sub":"admin"}') + b".",
        "lower": sign(b'{"alg":"hs256"}', b'{}'),
        "rs256": sign(b'{"alg":"RS256"}', b'{}'),
        "padded": b64(b'{"alg":"HS256"}') + b"==." + b64(b"{}") + b".AAAA",
        "four_parts": b"a.b.c.d",
    }
    for k, v in raw.items():
        write("token", "raw_" + k, v + now + b"\x00")
    # mode 1: header and claims strings, then the choices; mode 2: time claims.
    write("token", "signed_parts", b'{"alg":"HS256"}\\{"exp":1700000001}\\' + b"\x00\x01\x00" + now + b"\x01")
    write("token", "time_claims", b"\x01\x02\x03\x04\x00" + now + b"\x02")


def path():
    targets = [
        "/static/app.js", "/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/sub",
        "/static/sub/", "/static/sub/deeper/index.html", "/static//sub/./page.txt?x=1",
        "/api//customers/./abc?page=2", "/api/customers", "/api/customers/list", "/api/followups/x/y",
        "/api", "/index.html", "/a/b/../c/?q=1", "", "static/app.js", "/static/%00", "/%2F%2e%2E/x",
        "/static/..%2fsecret.txt", "/static/%5c..%5csecret.txt",
    ]
    for i, t in enumerate(targets):
        write("path", "target_%02d" % i, bytes([i % 4]) + t.encode())


def query():
    qs = ["page=2&pageSize=20", "page=&pageSize=-1", "page=9223372036854775807&pageSize=9223372036854775807",
          "page=%2B3&pageSize=+4", "page=1;pageSize=2", "a=%zz&page=3", "page=2&page=5",
          "pageSize=00010", "%70age=7", "page=99999999999999999999"]
    # the bytes consumed from the end: 3 numbers of 8 bytes, a bool, a pair count
    for i, q in enumerate(qs):
        tail = b"\x00" + b"\x07" * 8 + b"\x03" * 8 + b"\x02" * 8 + b"\x01"
        write("query", "query_%02d" % i, q.encode() + tail)


def multipart():
    def raw(name, content_type, body, parts=4, mem=16):
        # consumed from the end: maxFileMemory (2 bytes), maxParts, maxHeaderLines, raw-mode bool
        tail = bytes([1, 32, parts, 0, mem])
        write("multipart", name, content_type.encode() + b"\n" + body + tail)

    ct = "multipart/form-data; boundary=XyZ"
    raw("one_file", ct,
        b"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../../data/customers.csv\"\r\n"
        b"Content-Type: text/csv\r\n\r\na,b\r\n1,2\r\n--XyZ--\r\n")
    raw("value_and_file", ct,
        b"preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
        b"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename*=UTF-8''%E5%AE%A2.xlsx\r\n\r\n"
        b"PK\x03\x04 binary \r\n-- not a boundary\r\n--XyZ--")
    raw("bare_lf", ct, b"--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nv\n--XyZ--\n")
    raw("unterminated", ct, b"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\nabc")
    raw("folded_header", 'multipart/form-data; boundary="a b"',
        b"--a b\r\nContent-Disposition: form-data;\r\n name=\"x\"\r\n\r\n\r\n--a b--\r\n")
    raw("too_many", ct, b"".join(b"--XyZ\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\n\r\n"
                                 for _ in range(6)) + b"--XyZ--\r\n", parts=3)
    raw("no_boundary", "multipart/form-data", b"--XyZ--\r\n")
    # the well-formed mode: the fuzzer's strings, then the choices
    write("multipart", "structured", b"bound\\file\\a.csv\\x,y\\" + bytes([2, 0, 0, 8, 16, 0, 64]))


def csv():
    seeds = {
        "simple": "name,product,desc\nAcme,CRM,\"needs, commas\"\n",
        "crlf_quotes": "a,b\r\n\"x\"\"y\",\"multi\r\nline\"\r\n",
        "bom": "\ufeffcustomerName,description\n\u5ba2\u6237,\u63cf\u8ff0\n",
        "ragged": "a,b\n1\n",
        "bare_quote": "a,b\"c\n",
        "unclosed": "\"abc\n",
        "lone_cr": "a\rb,c\r",
        "empty_lines": "\n\n\"\"\n\n\"\"\n",
        "spaces": " a , b \n c , d \n",
    }
    for k, v in seeds.items():
        write("csv", k, b"\xff" + v.encode())
    write("csv", "gb18030", b"\xff" + "客户,描述\n甲,乙\n".encode("gb18030"))
    write("csv", "few_fields", b"\x03" + b"a,b\nc,d\n")
    write("csv", "invalid", b"\xff" + b"a,\xff\xfe\n")


def workbook():
    for f in sorted(os.listdir(FIXTURES)):
        if not f.endswith(".xlsx"):
            continue
        data = open(os.path.join(FIXTURES, f), "rb").read()
        stem = f[:-5]
        write("workbook", "raw_" + stem, b"\x00" + data)
        z = zipfile.ZipFile(io.BytesIO(data))
        names = {n.lower(): n for n in z.namelist()}

        def part(n):
            real = names.get(n.lower())
            return z.read(real) if real else b""

        parts = [part("xl/workbook.xml"), part("xl/_rels/workbook.xml.rels"), part("xl/sharedStrings.xml"),
                 part("xl/styles.xml"), part("xl/worksheets/sheet1.xml"), part("xl/worksheets/sheet2.xml")]
        write("workbook", "parts_" + stem, b"\x01" + b"\x00".join(parts))
    ns = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
    rns = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    book = f'<workbook {ns} {rns}><workbookPr date1904="1"/><sheets><sheet name="A" sheetId="1" r:id="rId1"/>' \
           f'<sheet name="B" sheetId="2" r:id="rId2"/></sheets></workbook>'
    rels = ('<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            f'<Relationship Id="rId1" Type="{rel}worksheet" Target="worksheets/sheet1.xml"/>'
            f'<Relationship Id="rId2" Type="{rel}worksheet" Target="/xl/worksheets/sheet2.xml"/>'
            f'<Relationship Id="rId3" Type="{rel}sharedStrings" Target="sharedStrings.xml"/>'
            f'<Relationship Id="rId4" Type="{rel}styles" Target="styles.xml"/></Relationships>')
    sst = f'<sst {ns}><si><t>plain_x000D_</t></si><si><r><t>rich</t></r><r><t xml:space="preserve"> run</t></r>' \
          f'<rPh><t>ignored</t></rPh></si></sst>'
    styles = f'<styleSheet {ns}><numFmts><numFmt numFmtId="164" formatCode="yyyy-mm-dd hh:mm"/>' \
             f'<numFmt numFmtId="165" formatCode="[Red]#,##0.00;(0.0)"/></numFmts><cellXfs>' \
             f'<xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="10"/></cellXfs></styleSheet>'
    sheet1 = f'<worksheet {ns}><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1" t="s"><v>1</v></c>' \
             f'</row><row r="3"><c r="A3" s="1"><v>45000.5</v></c><c s="2"><v>-1234.5</v></c><c s="3"><v>0.25</v>' \
             f'</c><c t="b"><v>1</v></c><c t="e"><v>#N/A</v></c><c t="inlineStr"><is><t>inline</t></is></c>' \
             f'<c><f>SUM(A3)</f><v>7</v></c><c t="str"><f>A1</f><v>txt</v></c><c t="d"><v>2024-01-15T13:30:00</v>' \
             f'</c></row><row r="5"/></sheetData></worksheet>'
    sheet2 = f'<worksheet {ns}><sheetData><row><c r="XFD1"><v>1</v></c></row></sheetData></worksheet>'
    write("workbook", "parts_handmade", b"\x01" + "\x00".join([book, rels, sst, styles, sheet1, sheet2]).encode())
    dtd = '<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">]><workbook>&lol;</workbook>'
    write("workbook", "parts_doctype", b"\x01" + dtd.encode())


def number_format():
    codes = ["General", "0", "0.00", "#,##0", "#,##0.00", "0%", "0.00%", "0.00E+00", "##0.0E+0", "# ?/?",
             "# ??/??", "yyyy-mm-dd", "yyyy-mm-dd hh:mm:ss", "m/d/yy h:mm AM/PM", "[h]:mm:ss", "[mm]:ss",
             "mm:ss.000", "dddd, mmmm d", "[Red][<=100]0;[Blue][>100]0.00;\"zero\"", "\"pre\"@\" post\"",
             "[$\u00a5-804]#,##0.00", "#,##0,,\"M\"", "_(* #,##0_);_(* (#,##0);_(* \"-\"_);_(@_)", "0.0;-0.0;0;@",
             "\\$#,##0", "000-00-0000", "[>=1000000]0.0,,\"M\";[>=1000]0.0,\"K\";0", "yyyy\u5e74m\u6708d\u65e5",
             "e/mm/dd", "[DBNum1]0", "?.??", "0.0??"]
    values = [0.0, 1.0, -1.5, 1234567.891, 45000.75, 1e20, -1e-12, 0.5, 2958465.99999, 60.0, 1e308,
              float("inf"), float("nan"), -0.0, 5e-324]
    i = 0
    for code in codes:
        for v in values[i % 5::5][:3]:
            write("number_format", "code_%02d_%d" % (codes.index(code), values.index(v)),
                  struct.pack("<d", v) + bytes([(i * 2) & 0xff]) + code.encode())
            i += 1


def rfc3339():
    texts = ["2024-02-29T12:30:45.123456789+08:00", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999-23:59",
             "2023-02-29T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T23:59:60Z", "2024-01-01t00:00:00z",
             "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00.1234567891234Z", "2024-01-01T00:00:00+24:00",
             "2024-01-01 00:00:00Z", "0000-01-01T00:00:00+00:01", "2100-02-29T00:00:00Z", "2000-02-29T00:00:00-00:00"]
    for i, t in enumerate(texts):
        write("rfc3339", "text_%02d" % i, b"\x01" + t.encode())
    write("rfc3339", "instant", b"\x00" + bytes(range(1, 24)))


for fn in (json_body, data_file, token, path, query, multipart, csv, workbook, number_format, rfc3339):
    fn()
