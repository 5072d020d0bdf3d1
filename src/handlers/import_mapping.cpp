#include "handlers/import_mapping.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "json/json_reader.hpp"
#include "util/error_codes.hpp"
#include "util/text.hpp"
#include "util/text_order.hpp"

namespace crm::handlers {
namespace {

using models::kCustomerFields;

// Column titles other tools give the fields, beside the field table's own
// labels (which always count). Matched as Comparable makes them; a title
// listed here wins over a label, so that "公司" is the customer's name as
// other tools mean it. Add a line to teach the proposal a new title.
struct Synonyms {
  std::string_view target;  // a field's key, or "id"
  std::array<std::string_view, 16> titles;
};
constexpr std::array<Synonyms, 16> kSynonyms{{
    {"id", {"编号", "客户编号", "id"}},
    {"customerName", {"公司名称", "公司", "客户", "客户名", "企业名称", "单位名称", "companyname", "customer", "client",
                      "clientname", "account", "accountname", "name"}},
    {"contactName", {"联系人", "联系人姓名", "姓名", "contact", "contactperson"}},
    {"phone", {"手机", "手机号", "手机号码", "电话", "联系电话", "mobile", "phone", "tel", "telephone", "cell",
               "phonenumber"}},
    {"email", {"邮箱", "电子邮件", "电子邮箱", "email", "mail", "emailaddress"}},
    {"statusProgress", {"客户状态", "状态", "跟进状态", "status", "stage"}},
    {"description", {"备注", "需求", "描述", "说明", "notes", "note", "remarks", "comment", "comments"}},
    {"address", {"地址", "公司地址", "联系地址", "address"}},
    {"website", {"网站", "网址", "官网", "website", "url", "web", "homepage"}},
    {"tags", {"标签", "tags", "tag", "labels"}},
    {"type", {"类型", "客户类型", "type"}},
    {"module", {"模块", "module"}},
    {"reporter", {"报告人", "提交人", "reporter"}},
    {"intendedProduct", {"意向产品", "产品", "product"}},
    {"version", {"版本", "version"}},
    {"solution", {"解决方案", "方案", "solution"}},
}};

// A title as compared: letter case, spaces and the marks that join words
// ("E-mail", "phone_number", "备注：") aside.
std::string Comparable(std::string_view title) {
  std::string folded = FoldCase(Trim(title));
  std::string out;
  for (size_t i = 0; i < folded.size(); ++i) {
    const char c = folded[i];
    if (c == ' ' || c == '_' || c == '-' || c == ':' || c == '.' || c == '\t') continue;
    if (folded.compare(i, 3, "\xEF\xBC\x9A") == 0) {  // the full-width colon
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

std::optional<ColumnTarget> TargetNamed(std::string_view key) {
  if (key == "ignore") return ColumnTarget{};
  if (key == "id") return ColumnTarget{ColumnTarget::Kind::Id, 0};
  for (size_t i = 0; i < kCustomerFields.size(); ++i) {
    if (kCustomerFields[i].key == key && kCustomerFields[i].imported) return ColumnTarget{ColumnTarget::Kind::Field, i};
  }
  return std::nullopt;
}

// The target whose field table label or key a title is.
std::optional<ColumnTarget> TargetOfLabel(const std::string& wanted) {
  for (size_t i = 0; i < kCustomerFields.size(); ++i) {
    const auto& f = kCustomerFields[i];
    if (Comparable(f.label.zh) != wanted && Comparable(f.label.en) != wanted && Comparable(f.key) != wanted) continue;
    if (f.key == "id") return ColumnTarget{ColumnTarget::Kind::Id, 0};
    if (f.imported) return ColumnTarget{ColumnTarget::Kind::Field, i};
  }
  return std::nullopt;
}

// The target a title names, if any: another tool's name for a field first,
// so that "公司" is the customer's name as other tools mean it.
std::optional<ColumnTarget> TargetOfTitle(std::string_view title) {
  const std::string wanted = Comparable(title);
  if (wanted.empty()) return std::nullopt;
  for (const auto& s : kSynonyms) {
    for (std::string_view t : s.titles) {
      if (!t.empty() && Comparable(t) == wanted) return TargetNamed(s.target);
    }
  }
  return TargetOfLabel(wanted);
}

// An export's title holds both labels, "客户名称/Customer name": read as
// our own labels first, then as any title.
std::optional<ColumnTarget> TargetOfColumn(std::string_view title) {
  if (auto target = TargetOfTitle(title)) return target;
  const size_t slash = title.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view zh = title.substr(0, slash);
  const std::string_view en = title.substr(slash + 1);
  if (auto target = TargetOfLabel(Comparable(zh))) return target;
  if (auto target = TargetOfLabel(Comparable(en))) return target;
  if (auto target = TargetOfTitle(zh)) return target;
  return TargetOfTitle(en);
}

bool SameTarget(const ColumnTarget& a, const ColumnTarget& b) {
  return a.kind == b.kind && (a.kind != ColumnTarget::Kind::Field || a.field == b.field);
}

Error InvalidMapping(const std::string& why) {
  return Error{"Invalid mapping: " + why, ErrorKind::Invalid, codes::kInvalidMapping};
}

// The most columns a mapping may name (a sheet's last column is XFD).
constexpr size_t kMaxColumns = 16384;

}  // namespace

std::string_view TargetKey(const ColumnTarget& target) {
  switch (target.kind) {
    case ColumnTarget::Kind::Field: return kCustomerFields[target.field].key;
    case ColumnTarget::Kind::Id: return "id";
    case ColumnTarget::Kind::Ignore: break;
  }
  return "ignore";
}

ColumnMapping FixedColumnMapping() {
  ColumnMapping mapping;
  for (size_t i = 0; i < kCustomerFields.size(); ++i) {
    const auto& f = kCustomerFields[i];
    if (!f.imported || f.column < 0) continue;
    const auto column = static_cast<size_t>(f.column);
    if (mapping.size() <= column) mapping.resize(column + 1);
    mapping[column] = {ColumnTarget::Kind::Field, i};
  }
  return mapping;
}

ColumnMapping ProposeMapping(const std::vector<std::string>& header) {
  ColumnMapping mapping(header.size());
  bool known = false;
  for (size_t c = 0; c < header.size(); ++c) {
    const std::optional<ColumnTarget> target = TargetOfColumn(header[c]);
    if (!target) continue;
    known = true;
    bool taken = false;
    for (size_t before = 0; before < c; ++before) taken = taken || SameTarget(mapping[before], *target);
    if (!taken) mapping[c] = *target;
  }
  // A header none of whose titles is known ("h1,h2,h3") is read in the
  // fixed order, as an upload without a mapping is.
  if (!known) {
    mapping = FixedColumnMapping();
    mapping.resize(header.size());
  }
  return mapping;
}

Result<ColumnMapping> ReadMapping(std::string_view text) {
  auto parsed = json::ParseDocument(text);
  if (!parsed || !parsed->is_object()) return InvalidMapping("give a JSON object of column index to field");
  ColumnMapping mapping;
  for (const auto& [key, value] : parsed->get_object()) {
    const std::string_view index(key.data(), key.size());
    size_t column = 0;
    if (index.empty() || index.size() > 5) return InvalidMapping("\"" + std::string(index) + "\" is no column index");
    for (char c : index) {
      if (c < '0' || c > '9') return InvalidMapping("\"" + std::string(index) + "\" is no column index");
      column = column * 10 + static_cast<size_t>(c - '0');
    }
    if (column >= kMaxColumns) return InvalidMapping("column " + std::string(index) + " is past the last column");
    if (!value.is_string()) return InvalidMapping("column " + std::string(index) + " names no field");
    const std::string_view name(value.get_string().data(), value.get_string().size());
    auto target = TargetNamed(name);
    if (!target) return InvalidMapping("\"" + std::string(name) + "\" is no field the import fills");
    if (mapping.size() <= column) mapping.resize(column + 1);
    mapping[column] = *target;
  }
  for (size_t a = 0; a < mapping.size(); ++a) {
    if (mapping[a].kind == ColumnTarget::Kind::Ignore) continue;
    for (size_t b = a + 1; b < mapping.size(); ++b) {
      if (SameTarget(mapping[a], mapping[b])) {
        return InvalidMapping("columns " + std::to_string(a) + " and " + std::to_string(b) + " both fill \"" +
                              std::string(TargetKey(mapping[a])) + "\"");
      }
    }
  }
  return mapping;
}

storage::ImportRow RowFromCells(std::vector<std::string>& cells, const ColumnMapping& mapping) {
  storage::ImportRow row;
  for (size_t c = 0; c < mapping.size() && c < cells.size(); ++c) {
    const ColumnTarget& target = mapping[c];
    if (target.kind == ColumnTarget::Kind::Id) {
      row.customer.id = std::string(Trim(cells[c]));
    } else if (target.kind == ColumnTarget::Kind::Field) {
      if (!cells[c].empty()) row.given.push_back(target.field);
      models::SetImportedCell(row.customer, kCustomerFields[target.field], cells[c]);
    }
  }
  std::sort(row.given.begin(), row.given.end());
  return row;
}

}  // namespace crm::handlers
