#!/usr/bin/python3
# Writes what the field tables (kCustomerFields, kFollowUpFields in
# src/models) decide outside the server, from the tables as `crm-server
# fields` prints them:
#   - frontend/js/fields.js: the front end's field lists and field labels;
#   - frontend/template.csv: the import template's header, the imported
#     customer fields' titles in column order;
#   - frontend/template.xlsx: the same header and one example row, every
#     cell text, as the import reads it.
# Run it after a change of a field table; unit_models and the browser tests
# check that the files agree with the tables.
#
#   /usr/bin/python3 scripts/make-field-files.py [path/to/crm-server]
#
# The server defaults to build/release/crm-server (./run builds it). Uses
# Debian's python3-xlsxwriter, which scripts/install-deps.sh installs.
import csv
import datetime
import io
import json
import pathlib
import subprocess
import sys

import xlsxwriter

root = pathlib.Path(__file__).resolve().parent.parent
server = sys.argv[1] if len(sys.argv) > 1 else str(root / 'build' / 'release' / 'crm-server')
fields = json.loads(subprocess.run([server, 'fields'], check=True, capture_output=True, text=True).stdout)

# One field a line, so that a new field is one new line here too.
lines = ['// The record fields as the server\'s field tables list them (src/models):',
         '// keys, labels in both languages, how a form edits each, its column in',
         '// exports and whether the import reads it. Written by',
         '// scripts/make-field-files.py; do not edit.', '', 'export const FIELDS = {']
for i, (record, table) in enumerate(fields.items()):
    lines.append(f'  {json.dumps(record)}: [')
    lines += [f'    {json.dumps(f, ensure_ascii=False)}{"," if j + 1 < len(table) else ""}' for j, f in enumerate(table)]
    lines.append('  ]' + (',' if i + 1 < len(fields) else ''))
lines.append('};')
(root / 'frontend' / 'js' / 'fields.js').write_text('\n'.join(lines) + '\n', encoding='utf-8')

# The import reads by position, so the template holds every exported column
# from A to the last one the import reads, those it skips (the owner)
# included: a filled-in template and an export have the same columns.
exported = sorted((f for f in fields['customer'] if f['column'] is not None), key=lambda f: f['column'])
assert [f['column'] for f in exported] == list(range(len(exported))), 'exports write columns A, B, C... in turn'
last = max(f['column'] for f in exported if f['imported'])
imported = exported[:last + 1]
header = [f'{f["zh"]}/{f["en"]}' for f in imported]
text = io.StringIO()
csv.writer(text, lineterminator='\r\n').writerow(header)
(root / 'frontend' / 'template.csv').write_bytes(b'\xef\xbb\xbf' + text.getvalue().encode('utf-8'))

# The example row; a field without an example shows its name.
examples = {
    'customerName': '示例科技有限公司', 'version': 'V2.1', 'description': '示例：希望统一管理销售线索（导入前请删除此行）',
    'solution': '标准版 + 数据迁移', 'type': '新客户', 'module': '销售管理', 'statusProgress': '洽谈中', 'reporter': '张伟',
    'intendedProduct': 'CRM 专业版', 'contactName': '李娜', 'phone': '+86 10 8888 6666', 'email': 'lina@example.com',
    'company': '示例科技有限公司', 'address': '北京市海淀区中关村大街 1 号', 'website': 'https://example.com',
    'tags': '重点客户, 华北',
}
book = xlsxwriter.Workbook(str(root / 'frontend' / 'template.xlsx'))
# A fixed creation time keeps the file the same from run to run.
book.set_properties({'created': datetime.datetime(2026, 1, 1)})
sheet = book.add_worksheet('客户')
bold = book.add_format({'bold': True, 'text_wrap': True, 'valign': 'top'})
plain = book.add_format({'num_format': '@', 'valign': 'top'})
for column, (title, f) in enumerate(zip(header, imported)):
    sheet.set_column(column, column, 28 if f['form'] == 'text' else 16, plain)
    sheet.write_string(0, column, title, bold)
    # A column the import skips says so in the example.
    sheet.write_string(1, column, examples.get(f['key'], f['zh']) if f['imported'] else '（导入时忽略此列）', plain)
sheet.freeze_panes(1, 0)
book.close()
