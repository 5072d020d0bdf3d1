#!/usr/bin/python3
"""Writes the hostile workbooks and CSV files that bench/hostile-import uploads.

  hostile_books.py OUT_DIR          writes every book, prints one line per
                                    book: name, file, what it does and the
                                    query it is uploaded with (empty, or
                                    preview=1 for the import's preview)

Each book aims at one way an upload could make the server spend memory or
time out of proportion to its size: compression beyond any text, sizes that
lie, directories that claim millions of entries, elements nested without
end, huge tokens and attribute names for the XML parser, millions of shared
strings, and the largest sheets the reader still accepts; for CSV, the
records, fields and text past the reader's limits, in UTF-8 and GB18030, and
the largest files it accepts, imported and previewed. They are written by
the small zip writer below (Python's zlib), streaming, so sizes and counts can
say what the book wants and no book is ever held whole here. A book's bytes
depend only on this script, so runs compare.
"""
import os
import random
import struct
import sys
import zlib

NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
CHUNK = 1 << 20
# One generator per book that needs one, so that each book's bytes are its own.
NOTES_RNG = random.Random(20240611)
FRACTIONS_RNG = random.Random(20240612)


class Entry:
    """A zip entry: its bytes come from `chunks` (an iterable of bytes)."""

    def __init__(self, name, chunks, declared=None, store=False):
        self.name = name
        self.chunks = chunks
        self.declared = declared   # inflated size to claim instead of the real one
        self.store = store


def write_zip(path, entries, claim_entries=None, claim_directory=None):
    """Writes a package; `claim_*` replace what the end records say."""
    central = b""
    with open(path, "wb") as out:
        for e in entries:
            name = e.name.encode()
            offset = out.tell()
            out.write(b"\0" * (30 + len(name)))  # the local header, written once sizes are known
            crc, size, packed = 0, 0, 0
            comp = None if e.store else zlib.compressobj(6, zlib.DEFLATED, -15)
            for chunk in e.chunks:
                crc = zlib.crc32(chunk, crc)
                size += len(chunk)
                data = chunk if comp is None else comp.compress(chunk)
                packed += len(data)
                out.write(data)
            if comp is not None:
                tail = comp.flush()
                packed += len(tail)
                out.write(tail)
            end = out.tell()
            declared = size if e.declared is None else e.declared
            method = 0 if e.store else 8
            out.seek(offset)
            out.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x21, crc & 0xFFFFFFFF, packed,
                                  declared, len(name), 0) + name)
            out.seek(end)
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0x21, crc & 0xFFFFFFFF,
                                   packed, declared, len(name), 0, 0, 0, 0, 0, offset) + name
        cd_at = out.tell()
        out.write(central)
        count = len(entries) if claim_entries is None else claim_entries
        cd_size = len(central) if claim_directory is None else claim_directory
        if count > 0xFFFE:  # the zip64 records say it
            record_at = out.tell()
            out.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, cd_size, cd_at))
            out.write(struct.pack("<IIQI", 0x07064B50, 0, record_at, 1))
            out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0))
        else:
            out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, cd_size, cd_at, 0))


def text(s):
    yield s.encode()


def repeated(unit, total, vary=None):
    """`total` bytes of `unit` repeated; vary(i) -> bytes is put in every so often."""
    done, i = 0, 0
    buf = []
    size = 0
    while done < total:
        piece = unit if vary is None else unit + vary(i)
        buf.append(piece)
        size += len(piece)
        done += len(piece)
        i += 1
        if size >= CHUNK:
            yield b"".join(buf)
            buf, size = [], 0
    if buf:
        yield b"".join(buf)


def chained(*parts):
    for p in parts:
        if isinstance(p, (bytes, str)):
            yield p.encode() if isinstance(p, str) else p
        else:
            yield from p


def book(path, sheet_chunks, shared=None, styles=None, extra=(), sheet_declared=None, **zip_claims):
    rels = ('<?xml version="1.0" encoding="UTF-8"?><Relationships '
            'xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId1" Type="' + REL + '/worksheet" Target="worksheets/sheet1.xml"/>')
    if shared is not None:
        rels += '<Relationship Id="rId2" Type="' + REL + '/sharedStrings" Target="sharedStrings.xml"/>'
    if styles is not None:
        rels += '<Relationship Id="rId3" Type="' + REL + '/styles" Target="styles.xml"/>'
    rels += "</Relationships>"
    entries = [
        Entry("[Content_Types].xml", text('<?xml version="1.0" encoding="UTF-8"?><Types '
                                          'xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')),
        Entry("_rels/.rels", text('<?xml version="1.0" encoding="UTF-8"?><Relationships '
                                  'xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                                  '<Relationship Id="rId1" Type="' + REL + '/officeDocument" '
                                  'Target="xl/workbook.xml"/></Relationships>')),
        Entry("xl/workbook.xml", text('<?xml version="1.0" encoding="UTF-8"?><workbook ' + NS + ' xmlns:r="' + REL +
                                      '"><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>')),
        Entry("xl/_rels/workbook.xml.rels", text(rels)),
        Entry("xl/worksheets/sheet1.xml", sheet_chunks, declared=sheet_declared),
    ]
    if shared is not None:
        entries.append(Entry("xl/sharedStrings.xml", shared))
    if styles is not None:
        entries.append(Entry("xl/styles.xml", styles))
    entries.extend(extra)
    write_zip(path, entries, **zip_claims)


SHEET_HEAD = '<?xml version="1.0" encoding="UTF-8"?><worksheet ' + NS + '><sheetData>'
SHEET_TAIL = "</sheetData></worksheet>"
HEADER = ('<row r="1"><c r="A1" t="inlineStr"><is><t>name</t></is></c><c r="B1" t="inlineStr"><is><t>version</t>'
          '</is></c><c r="C1" t="inlineStr"><is><t>description</t></is></c></row>')


def sheet(rows_chunks=(), padding=()):
    return chained(SHEET_HEAD, HEADER, rows_chunks, padding, SHEET_TAIL)


def col(i):
    name = ""
    i += 1
    while i:
        i, r = divmod(i - 1, 26)
        name = chr(65 + r) + name
    return name


def rows(first, last, cells):
    """Rows first..last, each from cells(r) -> list of cell XML."""
    buf, size = [], 0
    for r in range(first, last + 1):
        row = '<row r="%d">%s</row>' % (r, "".join(cells(r)))
        buf.append(row)
        size += len(row)
        if size >= CHUNK:
            yield "".join(buf).encode()
            buf, size = [], 0
    if buf:
        yield "".join(buf).encode()


def inline(ref, s):
    return '<c r="%s" t="inlineStr"><is><t>%s</t></is></c>' % (ref, s)


def one_part_four_roles(path):
    rels = ('<?xml version="1.0" encoding="UTF-8"?><Relationships '
            'xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId1" Type="' + REL + '/worksheet" Target="workbook.xml"/>'
            '<Relationship Id="rId2" Type="' + REL + '/sharedStrings" Target="workbook.xml"/>'
            '<Relationship Id="rId3" Type="' + REL + '/styles" Target="workbook.xml"/></Relationships>')
    part = chained('<?xml version="1.0" encoding="UTF-8"?><workbook ' + NS + ' xmlns:r="' + REL + '"><sheets>'
                   '<sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets>',
                   repeated(b" " * 900, 500 << 20, lambda i: b"\n"), "</workbook>")
    write_zip(path, [
        Entry("[Content_Types].xml", text('<?xml version="1.0" encoding="UTF-8"?><Types '
                                          'xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')),
        Entry("_rels/.rels", text('<?xml version="1.0" encoding="UTF-8"?><Relationships '
                                  'xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                                  '<Relationship Id="rId1" Type="' + REL + '/officeDocument" '
                                  'Target="xl/workbook.xml"/></Relationships>')),
        Entry("xl/workbook.xml", part),
        Entry("xl/_rels/workbook.xml.rels", text(rels)),
    ])
def csv(path, chunks):
    with open(path, "wb") as out:
        for chunk in chunks:
            out.write(chunk)


def csv_records(count, record):
    """`count` records from record(i) -> str, in chunks."""
    buf, size = [], 0
    for i in range(count):
        line = record(i) + "\n"
        buf.append(line)
        size += len(line)
        if size >= CHUNK:
            yield "".join(buf).encode()
            buf, size = [], 0
    if buf:
        yield "".join(buf).encode()


CSV_HEADER = "customerName,intendedProduct,version,description,solution,type,module,statusProgress,reporter\n"
# 你好客户 in GBK: not UTF-8, so the whole file is read as GB18030.
GBK_WORD = b"\xc4\xe3\xba\xc3\xbf\xcd\xbb\xa7"


# ---------------------------------------------------------------- the books
def books(out):
    made = []

    def add(name, what, write, ext="xlsx", query=""):
        path = os.path.join(out, name + "." + ext)
        if not os.path.exists(path):  # a book uploaded twice (imported and previewed) is written once
            write(path)
        made.append((name, path, what, query))

    def add_csv(name, what, chunks, previewed=False):
        add(name, what, lambda p: csv(p, chunks()), ext="csv")
        if previewed:
            add(name + "-preview", what + ", previewed", lambda p: csv(p, chunks()), ext="csv", query="preview=1")

    # Elements nested without end: 80 MiB of open tags, an occasional
    # attribute keeping the ratio near the 88:1 of the upload that took 3.8 GB.
    add("nested-80MiB", "80 MiB of unclosed nested elements in the sheet",
        lambda p: book(p, sheet(padding=repeated(b"<a>", 80 << 20,
                                                 lambda i: b'<b n="%d">' % i if i % 40 == 0 else b""))))
    # 160 MiB of empty shared strings (32 bytes each as strings, once).
    add("empty-shared-strings-160MiB", "160 MiB of empty shared strings",
        lambda p: book(p, sheet(), shared=chained('<sst ' + NS + '>',
                                                  repeated(b"<si/>", 160 << 20,
                                                           lambda i: b"<si><t>%d</t></si>" % i if i % 50 == 0 else b""),
                                                  "</sst>")))
    # The most shared text the reader keeps: a million strings of 60 bytes.
    add("shared-strings-at-limit", "1,048,000 shared strings, 63 MB of text (accepted)",
        lambda p: book(p, sheet(rows(2, 3, lambda r: [inline("A%d" % r, "x"), '<c r="B%d" t="s"><v>%d</v></c>'
                                                      % (r, r * 1000)])),
                       shared=chained('<sst ' + NS + '>',
                                      (("".join("<si><t>%059d</t></si>" % (k * 1000 + j) for j in range(1000)))
                                       .encode() for k in range(1048)), "</sst>")))
    # Compression beyond any text: 16 MiB of spaces (about 1030:1).
    add("ratio-bomb", "16 MiB of spaces deflated about 1030:1",
        lambda p: book(p, sheet(padding=repeated(b" ", 16 << 20))))
    # Declared sizes adding up past 512 MiB.
    add("declared-600MiB", "entries declaring 600 MiB in all",
        lambda p: book(p, sheet(), extra=[Entry("xl/media/a.bin", text("small"), declared=300 << 20),
                                          Entry("xl/media/b.bin", text("small"), declared=300 << 20)]))
    # A sheet that inflates far past the size it declares.
    add("lying-size", "a sheet declaring 1 KiB that inflates to 64 MiB",
        lambda p: book(p, sheet(padding=repeated(b"<x/>", 64 << 20, lambda i: b"%d" % i if i % 100 == 0 else b"")),
                       sheet_declared=1024))
    # 500 MiB of whitespace between rows, within every limit: only time.
    add("inflates-500MiB", "a sheet of 500 MiB (whitespace between two rows) at about 340:1 (accepted)",
        lambda p: book(p, sheet(padding=repeated(b" " * 900, 500 << 20, lambda i: b"\n"))))
    # One 500 MiB entry named as workbook, sheet, shared strings and styles:
    # within every limit once, inflated once per role unless refused.
    add("one-part-four-roles", "one 500 MiB entry as workbook, sheet, shared strings and styles", one_part_four_roles)
    add("1200-entries", "1,200 entries",
        lambda p: book(p, sheet(), extra=[Entry("xl/media/i%d.bin" % i, text("x")) for i in range(1200)]))
    add("claims-5M-entries", "zip64 end records claiming 5,000,000 entries",
        lambda p: book(p, sheet(), claim_entries=5_000_000))
    add("claims-200MiB-directory", "an end record claiming a 200 MiB directory",
        lambda p: book(p, sheet(), claim_directory=200 << 20))
    # One start tag the parser must hold whole: a 200 MiB attribute.
    add("attribute-200MiB", "a 200 MiB attribute value",
        lambda p: book(p, chained(SHEET_HEAD, HEADER, '<row r="2" x="',
                                  repeated(b"abcdefgh", 200 << 20, lambda i: b"%d" % i if i % 100 == 0 else b""),
                                  '"/>', SHEET_TAIL)))
    # Attribute names the parser remembers: four million distinct ones.
    add("distinct-attribute-names", "4,000,000 elements with distinct attribute names",
        lambda p: book(p, sheet(padding=((b"".join(b'<x a%d="1"/>' % (k * 10000 + j) for j in range(10000)))
                                         for k in range(400)))))
    # The largest sheets the reader accepts.
    add("cells-at-limit", "99,999 rows of 19 cells, one description (accepted: duplicates)",
        lambda p: book(p, sheet(rows(2, 100000, lambda r: ['<c r="%s%d"><v>%d</v></c>' % (col(c), r, c)
                                                           for c in range(19)]))))
    add("distinct-customers-at-limit", "99,999 rows of 9 cells of 23 bytes, distinct (accepted)",
        lambda p: book(p, sheet(rows(2, 100000, lambda r: [inline("%s%d" % (col(c), r), "%s-%021d" % ("abcdefghi"[c], r))
                                                           for c in range(9)]))))
    add("long-notes", "1,900 rows with 32,000-byte notes, distinct (accepted)",
        lambda p: book(p, sheet(rows(2, 1901, lambda r: [inline("A%d" % r, "Customer %d" % r), inline("B%d" % r, "v1"),
                                                         inline("C%d" % r, ("%d " % r) + "".join(
                                                             NOTES_RNG.choices("abcdefghij klmnop", k=32000)))]))))
    paragraph = ("The customer confirmed the renewal terms for the reporting module and asked for the mobile app "
                 "demo. ")

    def note(r):
        return "".join(paragraph + ("[%d-%d] " % (r, k) if k % 8 == 0 else "") for k in range(300))
    add("text-heavy-57MB", "57 MB of repetitive notes at about 121:1 (accepted)",
        lambda p: book(p, sheet(rows(2, 1851, lambda r: [inline("A%d" % r, "Customer %d" % r), inline("B%d" % r, "v1"),
                                                         inline("C%d" % r, note(r))]))))
    # Number formats: the most custom codes, used by every style.
    add("number-formats-at-limit", "256 custom formats of 1 KiB, 65,536 styles, 20,000 cells using them (accepted)",
        lambda p: book(p, sheet(rows(2, 20001, lambda r: ['<c r="A%d" s="%d"><v>%d.5</v></c>' % (r, r - 2, r),
                                                          '<c r="B%d"><v>1</v></c>' % r])),
                       styles=chained("<styleSheet " + NS + "><numFmts>",
                                      "".join('<numFmt numFmtId="%d" formatCode="%s"/>' % (164 + i, ("0" * 1000) + "%03d" % i)
                                              for i in range(256)),
                                      "</numFmts><cellXfs>",
                                      "".join('<xf numFmtId="%d"/>' % (164 + i % 256) for i in range(65536)),
                                      "</cellXfs></styleSheet>")))
    # The fraction search: 200,000 cells under # ????/????.
    add("fractions-200k", "200,000 cells in # ????/???? (accepted)",
        lambda p: book(p, sheet(rows(2, 66668, lambda r: ['<c r="%s%d" s="1"><v>%r</v></c>' % (c, r, FRACTIONS_RNG.random() * 100)
                                                          for c in "ABD"])),
                       styles=text("<styleSheet " + NS + '><numFmts><numFmt numFmtId="164" formatCode="# ????/????"/>'
                                   '</numFmts><cellXfs><xf numFmtId="0"/><xf numFmtId="164"/></cellXfs></styleSheet>')))
    # CSV: what the reader refuses as it reads, a piece at a time.
    add_csv("csv-fields-16MiB", "16 MiB of one-byte fields, 8.4 M fields (refused)",
            lambda: chained(CSV_HEADER.replace("\n", ",x" * 10 + "\n"),
                            csv_records(440000, lambda i: ",".join("%d" % (i % 10) for _ in range(19)))),
            previewed=True)
    add_csv("csv-records-28MB", "930,000 short records (refused)",
            lambda: chained(CSV_HEADER, csv_records(930000, lambda i: "c%d,p,1,d%d,,,,," % (i, i))), previewed=True)
    add_csv("csv-field-200MiB", "one unquoted field of 200 MiB (refused)",
            lambda: chained("name,notes\nA,", repeated(b"abcdefgh", 200 << 20), "\n"))
    add_csv("csv-gb18030-200MiB", "200 MiB of GB18030 records (refused)",
            lambda: chained(CSV_HEADER, repeated(b",".join([GBK_WORD] * 9) + b"\n", 200 << 20)))
    add_csv("csv-gb18030-field-200MiB", "a quoted GB18030 field of 200 MiB (refused)",
            lambda: chained("name,notes\nA,\"", repeated(GBK_WORD, 200 << 20), "\"\n"))
    add_csv("csv-blank-lines-200MiB", "200 MiB of empty lines after the header (accepted: nothing)",
            lambda: chained(CSV_HEADER, repeated(b"\r\n" * 512, 200 << 20)))
    # CSV: the largest files the reader accepts.
    add_csv("csv-customers-at-limit", "99,999 records of 9 fields of 23 bytes, distinct (accepted)",
            lambda: chained(CSV_HEADER, csv_records(99999, lambda i: ",".join("%s-%021d" % (c, i + 2)
                                                                            for c in "abcdefghi"))),
            previewed=True)
    add_csv("csv-text-heavy-57MB", "57 MB of notes in 1,850 records (accepted)",
            lambda: chained("customerName,intendedProduct,version\n",
                            csv_records(1850, lambda i: "Customer %d,v1,\"%s\"" % (i + 2, note(i + 2)))),
            previewed=True)
    return made


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    os.makedirs(argv[1], exist_ok=True)
    for name, path, what, query in books(argv[1]):
        print("%s\t%s\t%s\t%s" % (name, path, what, query))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
