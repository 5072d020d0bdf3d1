#include "formats/workbook.hpp"

#include <charconv>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "formats/sheet_reader.hpp"
#include "formats/xml_stream.hpp"
#include "formats/zip_archive.hpp"

namespace crm::formats {

namespace {

// An OLE compound file: old-format workbooks (.xls) and password-protected
// OOXML workbooks, whose encrypted package sits inside such a container.
bool IsOleContainer(std::string_view bytes) {
  static constexpr unsigned char kMagic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (bytes.size() < sizeof kMagic) return false;
  for (size_t i = 0; i < sizeof kMagic; ++i)
    if (static_cast<unsigned char>(bytes[i]) != kMagic[i]) return false;
  return true;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string DirOf(std::string_view part) {
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// The part a relationship target names: absolute targets start at the
// package root, relative ones at the source part's folder; "." and ".." are
// resolved.
std::string ResolveTarget(std::string_view base_dir, std::string_view target) {
  std::string joined = !target.empty() && target.front() == '/' ? std::string(target.substr(1))
                                                               : std::string(base_dir) + std::string(target);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string piece = joined.substr(start, end - start);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(std::move(piece));
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (ec == std::errc() && p == s.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

struct Relationship {
  std::string type;
  std::string target;  // resolved part name; empty for external targets
};

class RelationshipsReader : public XmlHandler {
 public:
  explicit RelationshipsReader(std::string base_dir) : base_dir_(std::move(base_dir)) {}
  void StartElement(std::string_view name, const XmlAttributes& attrs) override {
    if (name != "Relationship") return;
    auto id = attrs.Get("Id");
    auto target = attrs.Get("Target");
    if (!id || !target) return;
    Relationship rel;
    rel.type = std::string(attrs.Get("Type").value_or(""));
    if (attrs.Get("TargetMode").value_or("") != "External") rel.target = ResolveTarget(base_dir_, *target);
    by_id.emplace(std::string(*id), rel);
    in_order.push_back(std::move(rel));
  }
  void EndElement(std::string_view) override {}

  std::unordered_map<std::string, Relationship> by_id;
  std::vector<Relationship> in_order;

 private:
  std::string base_dir_;
};

class WorkbookPartReader : public XmlHandler {
 public:
  void StartElement(std::string_view name, const XmlAttributes& attrs) override {
    if (name == "workbookPr") {
      auto v = attrs.Get("date1904").value_or("");
      date1904 = v == "1" || v == "true";
    } else if (name == "sheets") {
      in_sheets_ = true;
    } else if (name == "sheet" && in_sheets_) {
      auto sheet_name = attrs.Get("name");
      if (!sheet_name) return Fail("sheet without a name");
      names.emplace_back(*sheet_name);
      rel_ids.emplace_back(attrs.Get("id").value_or(""));
    }
  }
  void EndElement(std::string_view name) override {
    if (name == "sheets") in_sheets_ = false;
  }

  bool date1904 = false;
  std::vector<std::string> names;
  std::vector<std::string> rel_ids;

 private:
  bool in_sheets_ = false;
};

class SharedStringsReader : public XmlHandler {
 public:
  void StartElement(std::string_view name, const XmlAttributes&) override {
    if (name == "si") {
      in_item_ = true;
      current_.clear();
    } else if (name == "rPh") {
      ++in_phonetic_;  // phonetic guides are not part of the text
    } else if (name == "t" && in_item_ && in_phonetic_ == 0) {
      in_t_ = true;
    }
  }
  void EndElement(std::string_view name) override {
    if (name == "t") {
      in_t_ = false;
    } else if (name == "rPh") {
      --in_phonetic_;
    } else if (name == "si") {
      in_item_ = false;
      strings.push_back(DecodeOoxmlEscapes(current_));
    }
  }
  void Text(std::string_view text) override {
    if (in_t_) current_.append(text);
  }

  std::vector<std::string> strings;

 private:
  bool in_item_ = false, in_t_ = false;
  int in_phonetic_ = 0;
  std::string current_;
};

class StylesReader : public XmlHandler {
 public:
  void StartElement(std::string_view name, const XmlAttributes& attrs) override {
    ++depth_;
    if (name == "numFmts" && depth_ == 2) {
      in_formats_ = true;
    } else if (name == "numFmt" && in_formats_) {
      auto id = attrs.Get("numFmtId");
      auto code = attrs.Get("formatCode");
      int n = 0;
      if (id && code && std::from_chars(id->data(), id->data() + id->size(), n).ec == std::errc())
        styles.custom[n] = std::string(*code);
    } else if (name == "cellXfs" && depth_ == 2) {
      in_xfs_ = true;
    } else if (name == "xf" && in_xfs_) {
      int n = 0;
      if (auto id = attrs.Get("numFmtId")) {
        if (std::from_chars(id->data(), id->data() + id->size(), n).ec != std::errc()) n = 0;
      }
      styles.format_ids.push_back(n);
    }
  }
  void EndElement(std::string_view name) override {
    --depth_;
    if (name == "numFmts") in_formats_ = false;
    if (name == "cellXfs") in_xfs_ = false;
  }

  CellStyles styles;

 private:
  int depth_ = 0;
  bool in_formats_ = false, in_xfs_ = false;
};

Status ParsePart(const ZipArchive& zip, const std::string& part, XmlHandler& handler) {
  XmlParser parser(handler);
  Status s = zip.Read(part, [&](std::string_view piece) { return parser.Feed(piece); });
  if (!s) return Error{part + ": " + s.error().message};
  s = parser.Finish();
  if (!s) return Error{part + ": " + s.error().message};
  return {};
}

// The part a relationship names, if the package holds it (targets are
// sometimes percent-encoded).
std::string ExistingPart(const ZipArchive& zip, const std::string& target) {
  if (target.empty()) return {};
  if (zip.Has(target)) return target;
  std::string decoded = PercentDecode(target);
  if (zip.Has(decoded)) return decoded;
  return {};
}

const Relationship* FindByType(const RelationshipsReader& rels, std::string_view type_suffix) {
  for (const auto& rel : rels.in_order)
    if (EndsWith(rel.type, type_suffix)) return &rel;
  return nullptr;
}

}  // namespace

struct Workbook::Impl {
  explicit Impl(ZipArchive z) : zip(std::move(z)) {}
  ZipArchive zip;
  std::vector<std::string> sheet_names;
  std::vector<std::string> sheet_parts;  // "" when the sheet has no worksheet part
  bool date1904 = false;
  std::vector<std::string> shared_strings;
  CellStyles styles;
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

Result<Workbook> Workbook::OpenFile(const std::string& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error{"cannot open " + path};
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Error{"cannot read " + path};
    return Open(std::move(bytes));
  } catch (const std::exception& e) {
    return Error{std::string("cannot read workbook: ") + e.what()};
  }
}

Result<Workbook> Workbook::OpenBytes(std::string_view bytes) {
  try {
    return Open(std::string(bytes));
  } catch (const std::exception& e) {
    return Error{std::string("cannot read workbook: ") + e.what()};
  }
}

Result<Workbook> Workbook::Open(std::string bytes) {
  if (IsOleContainer(bytes)) return Error{"an encrypted or old-format workbook (OLE container)"};
  auto zip = ZipArchive::Open(std::move(bytes));
  if (!zip) return zip.error();
  auto impl = std::make_unique<Impl>(std::move(zip).value());
  const ZipArchive& z = impl->zip;

  std::string workbook_part;
  if (z.Has("_rels/.rels")) {
    RelationshipsReader root("");
    if (Status s = ParsePart(z, "_rels/.rels", root); !s) return s.error();
    if (const Relationship* rel = FindByType(root, "/officeDocument")) workbook_part = ExistingPart(z, rel->target);
  }
  if (workbook_part.empty() && z.Has("xl/workbook.xml")) workbook_part = "xl/workbook.xml";
  if (workbook_part.empty()) return Error{"package holds no workbook part"};

  WorkbookPartReader book;
  if (Status s = ParsePart(z, workbook_part, book); !s) return s.error();
  impl->date1904 = book.date1904;

  const std::string dir = DirOf(workbook_part);
  RelationshipsReader rels(dir);
  const std::string rels_part = dir + "_rels/" + workbook_part.substr(dir.size()) + ".rels";
  if (z.Has(rels_part)) {
    if (Status s = ParsePart(z, rels_part, rels); !s) return s.error();
  }
  for (size_t i = 0; i < book.names.size(); ++i) {
    auto rel = rels.by_id.find(book.rel_ids[i]);
    impl->sheet_parts.push_back(rel == rels.by_id.end() ? std::string() : ExistingPart(z, rel->second.target));
  }
  impl->sheet_names = std::move(book.names);

  auto part_for = [&](std::string_view type_suffix, const char* usual_name) {
    if (const Relationship* rel = FindByType(rels, type_suffix)) return ExistingPart(z, rel->target);
    std::string usual = dir + usual_name;
    return z.Has(usual) ? usual : std::string();
  };
  if (std::string part = part_for("/sharedStrings", "sharedStrings.xml"); !part.empty()) {
    SharedStringsReader strings;
    if (Status s = ParsePart(z, part, strings); !s) return s.error();
    impl->shared_strings = std::move(strings.strings);
  }
  if (std::string part = part_for("/styles", "styles.xml"); !part.empty()) {
    StylesReader styles;
    if (Status s = ParsePart(z, part, styles); !s) return s.error();
    impl->styles = std::move(styles.styles);
  }
  return Workbook(std::move(impl));
}

const std::vector<std::string>& Workbook::SheetNames() const { return impl_->sheet_names; }

Result<std::vector<Row>> Workbook::ReadRows(const std::string& sheet, const SheetLimits& limits) const {
  try {
    size_t i = 0;
    while (i < impl_->sheet_names.size() && impl_->sheet_names[i] != sheet) ++i;
    if (i == impl_->sheet_names.size()) return Error{"no sheet named " + sheet};
    const std::string& part = impl_->sheet_parts[i];
    if (part.empty()) return Error{"sheet " + sheet + " has no worksheet part"};
    SheetReader reader(impl_->shared_strings, impl_->styles, impl_->date1904, limits);
    if (Status s = ParsePart(impl_->zip, part, reader); !s) return s.error();
    return reader.TakeRows();
  } catch (const std::exception& e) {
    return Error{std::string("cannot read sheet: ") + e.what()};
  }
}

}  // namespace crm::formats
