#!/usr/bin/python3
# Writes frontend/template.xlsx, the workbook form of the import template:
# the header of frontend/template.csv (so the two never differ) and one
# example row. Every cell is text, as the import reads it. Run it again when
# the CSV template's header changes; the browser tests check that they agree.
#
#   /usr/bin/python3 scripts/make-import-template.py
#
# Uses Debian's python3-xlsxwriter, which scripts/install-deps.sh installs.
import csv
import datetime
import io
import pathlib

import xlsxwriter

root = pathlib.Path(__file__).resolve().parent.parent
header = next(csv.reader(io.StringIO((root / 'frontend' / 'template.csv').read_text(encoding='utf-8-sig'))))
example = ['示例科技有限公司', 'V2.1', '示例：希望统一管理销售线索（导入前请删除此行）', '标准版 + 数据迁移',
           '新客户', '销售管理', '洽谈中', '张伟', 'CRM 专业版']
assert len(example) == len(header) == 9, header

book = xlsxwriter.Workbook(str(root / 'frontend' / 'template.xlsx'))
# A fixed creation time keeps the file the same from run to run.
book.set_properties({'created': datetime.datetime(2026, 1, 1)})
sheet = book.add_worksheet('客户')
bold = book.add_format({'bold': True, 'text_wrap': True, 'valign': 'top'})
plain = book.add_format({'num_format': '@', 'valign': 'top'})
for column, (title, value) in enumerate(zip(header, example)):
    sheet.set_column(column, column, 28 if column in (2, 3) else 16, plain)
    sheet.write_string(0, column, title, bold)
    sheet.write_string(1, column, value, plain)
sheet.freeze_panes(1, 0)
book.close()
