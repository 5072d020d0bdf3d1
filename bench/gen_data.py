#!/usr/bin/python3
"""Generates the benchmark inputs from a fixed seed, so every run measures the
same bytes:

  gen_data.py store N OUT_CUSTOMERS_JSON OUT_DB_JSON
      N customers in the server's data-file layout (a JSON array, two-space
      indentation, members in record order, no final newline) and the same
      records as the peer's database ({"customers": [...]}).
  gen_data.py workbook ROWS OUT_XLSX
      a workbook with a header row and ROWS customer rows in the import's
      column order (A name, B version, C description, D solution, E type,
      F module, G status, H reporter, I intended product).

Field lengths follow what a sales team types: short names and labels, a
description of one to three sentences, a shorter solution; about a third of
the records are in Chinese. The text avoids characters the server escapes
(< > & and control characters), so the layout written here is byte for byte
the one the server writes. Creation times are distinct and increase in file
order (records are appended as they are created), in the +08:00 zone.
"""
import datetime
import json
import random
import sys

SEED = 20240611

COMPANIES_EN = [
    "Northwind Trading", "Blue Harbor Logistics", "Summit Ridge Foods", "Crescent Medical Supply",
    "Ironbridge Manufacturing", "Silverline Retail", "Greenfield Agritech", "Pioneer Auto Parts",
    "Lakeshore Hospitality", "Redwood Financial Services", "Atlas Construction", "Brightpath Education",
]
SUFFIX_EN = ["Ltd.", "Co., Ltd.", "Inc.", "Group", "Holdings"]
CITIES_ZH = ["上海", "杭州", "深圳", "成都", "苏州", "武汉", "南京", "西安", "青岛", "厦门"]
COMPANIES_ZH = ["恒通物流", "云启科技", "华信医疗", "盛达制造", "嘉禾食品", "锦程汽配", "鼎盛建设", "明德教育"]
SUFFIX_ZH = ["有限公司", "股份有限公司", "集团有限公司"]
PRODUCTS = ["CRM Cloud Enterprise", "CRM Cloud Standard", "Data Hub", "数据中台", "智能客服平台",
            "Field Service Suite", "Order Management", "BI 报表套件"]
VERSIONS = ["v2.8", "v3.0", "v3.1.2", "v4.0 LTS", "2024.1", "2024.2", "私有化部署 v3.5"]
TYPES = ["New lead", "Upsell", "Renewal", "新客户", "老客户增购", "Trial"]
MODULES = ["Reporting", "Approval flow", "Mobile app", "Integration API", "审批流", "报表中心", "工单", "权限管理"]
STATUSES = ["Contacted", "Demo scheduled", "Proposal sent", "Negotiating", "Won", "Lost",
            "已联系", "方案评审中", "商务谈判", "已签约"]
REPORTERS = ["张伟", "王芳", "李娜", "刘洋", "陈静", "Emily Chen", "Daniel Wong", "Sophie Liu", "Kevin Zhao"]

NEED_EN = [
    "The customer wants to replace spreadsheets that three regional teams keep by hand",
    "Sales managers need a weekly pipeline view per region without exporting data",
    "They are evaluating a move from an on-premises system whose support ends next year",
    "Approvals for discounts above 15 percent currently take up to five working days",
    "Their service desk answers about 400 tickets a day and wants them linked to accounts",
    "Finance asked for invoices to be matched to signed orders automatically",
    "The IT department requires single sign-on and an audit trail for every change",
]
NEED_ZH = [
    "客户目前使用多张电子表格管理销售线索，三个区域团队各自维护，数据经常不一致",
    "销售经理希望每周按区域查看商机进展，不想再手工导出数据",
    "现有系统明年停止维护，客户正在评估迁移到云端的方案",
    "折扣超过百分之十五的审批目前需要五个工作日，客户希望缩短到一天",
    "客服中心每天处理约四百张工单，希望与客户档案关联",
    "财务部门要求已签订单与发票自动核对",
]
SOLUTION_EN = [
    "Propose the standard edition with the import tool and two days of onboarding",
    "Offer a pilot for one region, then extend to all teams after the review",
    "Connect their ERP through the integration API and schedule a nightly sync",
    "Configure a two-level approval flow with mobile notifications",
]
SOLUTION_ZH = [
    "建议先采购标准版，配合数据导入工具和两天的上线培训",
    "先在一个区域试点，评审通过后推广到全部团队",
    "通过集成接口对接客户的ERP系统，每晚自动同步",
    "配置两级审批流程，并开通移动端提醒",
]

ZONE = datetime.timezone(datetime.timedelta(hours=8))


def rfc3339(unix_seconds, nanos):
    t = datetime.datetime.fromtimestamp(unix_seconds, ZONE)
    text = t.strftime("%Y-%m-%dT%H:%M:%S")
    if nanos:
        text += "." + f"{nanos:09d}".rstrip("0")
    return text + "+08:00"


def record_id(rng):
    b = bytearray(rng.getrandbits(128).to_bytes(16, "big"))
    b[6] = (b[6] & 0x0F) | 0x40
    b[8] = (b[8] & 0x3F) | 0x80
    return b.hex()


def text_fields(rng, i):
    chinese = rng.random() < 0.35
    if chinese:
        name = rng.choice(CITIES_ZH) + rng.choice(COMPANIES_ZH) + rng.choice(SUFFIX_ZH)
        need = "；".join(rng.sample(NEED_ZH, rng.randint(1, 2))) + f"。（线索编号 {i + 1}）"
        solution = rng.choice(SOLUTION_ZH) + "。"
    else:
        name = rng.choice(COMPANIES_EN) + " " + rng.choice(SUFFIX_EN)
        need = ". ".join(rng.sample(NEED_EN, rng.randint(1, 3))) + f". (lead ref {i + 1})"
        solution = rng.choice(SOLUTION_EN) + "."
    return {
        "customerName": name,
        "intendedProduct": rng.choice(PRODUCTS),
        "version": rng.choice(VERSIONS),
        "description": need,
        "solution": solution,
        "type": rng.choice(TYPES),
        "module": rng.choice(MODULES),
        "statusProgress": rng.choice(STATUSES),
        "reporter": rng.choice(REPORTERS),
    }


def customers(n):
    rng = random.Random(SEED)
    t = int(datetime.datetime(2023, 1, 3, 9, 0, tzinfo=ZONE).timestamp())
    out = []
    for i in range(n):
        t += rng.randint(30, 2400)
        nanos = rng.randint(1, 999_999_999)
        fields = text_fields(rng, i)
        out.append({
            "id": record_id(rng),
            "createdAt": rfc3339(t, nanos),
            "customerName": fields["customerName"],
            "intendedProduct": fields["intendedProduct"],
            "version": fields["version"],
            "description": fields["description"],
            "solution": fields["solution"],
            "type": fields["type"],
            "module": fields["module"],
            "statusProgress": fields["statusProgress"],
            "reporter": fields["reporter"],
        })
    return out


def write_store(n, customers_path, db_path):
    records = customers(n)
    with open(customers_path, "w", encoding="utf-8", newline="\n") as f:
        f.write(json.dumps(records, ensure_ascii=False, indent=2) if records else "[]")
    with open(db_path, "w", encoding="utf-8", newline="\n") as f:
        json.dump({"customers": records}, f, ensure_ascii=False)


def write_workbook(rows, path):
    import xlsxwriter

    rng = random.Random(SEED + 1)
    book = xlsxwriter.Workbook(path)
    sheet = book.add_worksheet("Customers")
    sheet.write_row(0, 0, ["Customer", "Version", "Description", "Solution", "Type", "Module",
                           "Status", "Reporter", "Intended product"])
    for i in range(rows):
        f = text_fields(rng, i)
        sheet.write_row(i + 1, 0, [f["customerName"], f["version"], f["description"], f["solution"],
                                   f["type"], f["module"], f["statusProgress"], f["reporter"],
                                   f["intendedProduct"]])
    book.close()


def main(argv):
    if len(argv) == 5 and argv[1] == "store":
        write_store(int(argv[2]), argv[3], argv[4])
    elif len(argv) == 4 and argv[1] == "workbook":
        write_workbook(int(argv[2]), argv[3])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
