/*
 * Opens an .xlsx package and turns its worksheets into rows of texts. The opening functions end in
 * Open, which follows relationships from the package root to the workbook part and from there to
 * the shared strings, the styles and the sheets. Each XML part is streamed by ParsePart into a
 * small handler that keeps only what is needed later. Open stores the results in Impl, but leaves
 * the sheets themselves unparsed: ReadRows streams one sheet per call through a new SheetReader,
 * which draws on the stored strings, styles and date system. Problems come back as Error results,
 * and exceptions thrown underneath are turned into them.
 */
#include "formats/workbook.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>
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
  // The cast matters where char is signed: the byte 0xD0 would then compare as -48 and not match
  // 208.
  for (size_t i = 0; i < sizeof kMagic; ++i)
    if (static_cast<unsigned char>(bytes[i]) != kMagic[i]) return false;
  return true;
}

// The slash is kept so that callers can append a name directly: "xl/workbook.xml" gives "xl/", and
// a part at the package root gives "".
std::string DirOf(std::string_view part) {
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// The part a relationship target names: absolute targets start at the
// package root, relative ones at the source part's folder; "." and ".." are
// resolved.
std::string ResolveTarget(std::string_view baseDir, std::string_view target) {
  std::string joined = !target.empty() && target.front() == '/' ? std::string(target.substr(1))
                                                               : std::string(baseDir) + std::string(target);
  // Works as a stack of path pieces: with base "xl/" and target "../a/./b.xml", "xl" is pushed,
  // ".." pops it, "." is skipped, and the result is "a/b.xml".
  std::vector<std::string> parts;
  size_t start = 0;
  // When the path ends in a slash or is empty, the last pass sees start equal to the size and
  // yields an empty piece, which is dropped below. The step to end + 1 then ends the loop.
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string piece = joined.substr(start, end - start);
    if (piece == "..") {
      // A ".." with nothing left to pop is ignored, so a target cannot climb above the package
      // root.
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

// Turns "my%20sheet.xml" into "my sheet.xml". A '%' with fewer than two characters after it is
// copied as it stands, as in "100%".
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      // Both characters have to be consumed: for "%2G" the conversion succeeds after the "2"
      // alone, and the pointer check is what rejects it.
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

// Collects one relationships part in two forms: by id, for the sheets that refer to one, and in
// document order, for lookups by type. The base folder must be empty or end in a slash, because
// targets are appended to it. The limits are held by reference and have to outlive the reader.
class RelationshipsReader : public XmlHandler {
 public:
  RelationshipsReader(std::string baseDir, const WorkbookLimits& limits)
      : baseDir_(std::move(baseDir)), limits_(limits) {}
  void StartElement(std::string_view name, const XmlAttributes& attrs) override {
    if (name != "Relationship") return;
    auto id = attrs.Get("Id");
    auto target = attrs.Get("Target");
    if (!id || !target) return;
    if (inOrder.size() >= limits_.maxRelationships) {
      return Fail("more than " + std::to_string(limits_.maxRelationships) + " relationships");
    }
    // No part of a package the directory limit allows has a name this long:
    // such a relationship leads nowhere and is not kept.
    const size_t max = limits_.maxNameBytes;
    if (id->size() > max || target->size() > max || attrs.Get("Type").value_or("").size() > max) return;
    Relationship rel;
    rel.type = std::string(attrs.Get("Type").value_or(""));
    // An external target is not a part of the package. Its name stays empty, which ExistingPart
    // answers with "no part".
    if (attrs.Get("TargetMode").value_or("") != "External") rel.target = ResolveTarget(baseDir_, *target);
    // With a repeated id, emplace keeps the first relationship in the map, while the ordered list
    // takes both. The map gets a copy because the original is moved into the list on the next
    // line.
    byId.emplace(std::string(*id), rel);
    inOrder.push_back(std::move(rel));
  }
  void EndElement(std::string_view) override {}

  std::unordered_map<std::string, Relationship> byId;
  std::vector<Relationship> inOrder;

 private:
  std::string baseDir_;
  const WorkbookLimits& limits_;
};

// The namespaces of the workbook part's own elements, in transitional and in
// strict OOXML. Extensions (inside extLst) reuse local names such as
// workbookPr in namespaces of their own, and must not be taken for them.
bool IsMainNamespace(std::string_view ns) {
  return ns == "http://schemas.openxmlformats.org/spreadsheetml/2006/main" ||
         ns == "http://purl.oclc.org/ooxml/spreadsheetml/main";
}

// Reads the date system and the sheet list from the workbook part. The two lists run in parallel:
// relIds[i] belongs to names[i], so an entry has to be added to both or to neither.
class WorkbookPartReader : public XmlHandler {
 public:
  explicit WorkbookPartReader(const WorkbookLimits& limits) : limits_(limits) {}
  void StartElement(std::string_view name, const XmlAttributes& attrs) override {
    if (name == "workbookPr") {
      if (!IsMainNamespace(ElementNamespace())) return;
      auto v = attrs.Get("date1904").value_or("");
      date1904 = v == "1" || v == "true";
    } else if (name == "sheets") {
      inSheets_ = true;
    } else if (name == "sheet" && inSheets_) {
      auto sheetName = attrs.Get("name");
      if (!sheetName) return Fail("sheet without a name");
      if (names.size() >= limits_.maxSheets) return Fail("more than " + std::to_string(limits_.maxSheets) + " sheets");
      // A sheet without a relationship id is kept with an empty one, so its name still shows in
      // the list even if no part is found for it.
      const std::string_view relId = attrs.Get("id").value_or("");
      if (sheetName->size() > limits_.maxNameBytes || relId.size() > limits_.maxNameBytes) {
        return Fail("sheet name or relationship id too long");
      }
      names.emplace_back(*sheetName);
      relIds.emplace_back(relId);
    }
  }
  void EndElement(std::string_view name) override {
    if (name == "sheets") inSheets_ = false;
  }

  bool date1904 = false;
  std::vector<std::string> names;
  std::vector<std::string> relIds;

 private:
  const WorkbookLimits& limits_;
  bool inSheets_ = false;
};

// Collects custom format codes by id, and the format id of each entry in cellXfs by position. The
// depth counter restricts both lists to direct children of the root element, and xf elements in
// other lists, such as cellStyleXfs, are passed over because inXfs_ is set by cellXfs alone.
class StylesReader : public XmlHandler {
 public:
  explicit StylesReader(const WorkbookLimits& limits) : limits_(limits) {}
  void StartElement(std::string_view name, const XmlAttributes& attrs) override {
    ++depth_;
    if (name == "numFmts" && depth_ == 2) {
      inFormats_ = true;
    } else if (name == "numFmt" && inFormats_) {
      auto id = attrs.Get("numFmtId");
      auto code = attrs.Get("formatCode");
      int n = 0;
      if (!id || !code || std::from_chars(id->data(), id->data() + id->size(), n).ec != std::errc()) return;
      // The count is raised before the test, so with a limit of 4096 the 4096th format is accepted
      // and the 4097th fails.
      if (++formats_ > limits_.maxNumberFormats) return Fail("too many number formats");
      // Adds up the length of each code as it arrives, including codes that replace an earlier one
      // with the same id, so the sum can exceed what is stored.
      formatBytes_ += code->size();
      if (code->size() > limits_.maxFormatCodeBytes || formatBytes_ > limits_.maxFormatTextBytes) {
        return Fail("number format codes too long");
      }
      // A later code for the same id replaces the earlier one.
      styles.custom[n] = std::string(*code);
    } else if (name == "cellXfs" && depth_ == 2) {
      inXfs_ = true;
    } else if (name == "xf" && inXfs_) {
      if (styles.formatIds.size() >= limits_.maxStyles) return Fail("too many cell styles");
      int n = 0;
      if (auto id = attrs.Get("numFmtId")) {
        if (std::from_chars(id->data(), id->data() + id->size(), n).ec != std::errc()) n = 0;
      }
      // Pushed even when the format id is missing or unreadable, with 0 in its place. Cells refer
      // to styles by position, so skipping an entry would shift the formats of the ones after it.
      styles.formatIds.push_back(n);
    }
  }
  void EndElement(std::string_view name) override {
    --depth_;
    if (name == "numFmts") inFormats_ = false;
    if (name == "cellXfs") inXfs_ = false;
  }

  CellStyles styles;

 private:
  const WorkbookLimits& limits_;
  int depth_ = 0;
  bool inFormats_ = false, inXfs_ = false;
  size_t formats_ = 0, formatBytes_ = 0;
};

// Streams a part from the archive through a new parser into the handler, piece by piece, so the
// inflated XML is never held here as a whole. Finish runs only once all pieces were read without
// error. Messages get the part's name in front, since one opening goes through several parts.
Status ParsePart(const ZipArchive& zip, const std::string& part, XmlHandler& handler, const XmlLimits& limits) {
  XmlParser parser(handler, limits);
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
  // The literal name is tried first, so an entry whose own name contains a percent sequence is
  // found before its decoded form.
  if (zip.Has(target)) return target;
  std::string decoded = PercentDecode(target);
  if (zip.Has(decoded)) return decoded;
  return {};
}

// Matches the end of the type, because transitional and strict OOXML use different URI prefixes
// for the same kind of relationship. The first match in document order wins. The pointer leads
// into the reader's list and is valid only while that list is unchanged.
const Relationship* FindByType(const RelationshipsReader& rels, std::string_view typeSuffix) {
  for (const auto& rel : rels.inOrder)
    if (rel.type.ends_with(typeSuffix)) return &rel;
  return nullptr;
}

// The first bytes of a file part, for the container check.
std::string ReadHead(const std::string& path, uint64_t offset, uint64_t length) {
  // Eight bytes are what IsOleContainer compares; a shorter range gives a shorter text, which it
  // rejects.
  std::string head(static_cast<size_t>(std::min<uint64_t>(length, 8)), '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A failure here is not reported: an empty head simply does not match the container check, and
  // the result of opening the archive decides.
  if (fd < 0) return {};
  const ssize_t n = ::pread(fd, head.data(), head.size(), static_cast<off_t>(offset));
  ::close(fd);
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return head;
}

}  // namespace

// What an open workbook keeps between calls. Open fills it, and ReadRows reads it. sheetParts[i]
// belongs to sheetNames[i].
struct Workbook::Impl {
  explicit Impl(ZipArchive z) : zip(std::move(z)) {}
  ZipArchive zip;
  XmlLimits xml;
  std::vector<std::string> sheetNames;
  std::vector<std::string> sheetParts;  // "" when the sheet has no worksheet part
  bool date1904 = false;
  SharedStrings sharedStrings;
  CellStyles styles;
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defined here, where Impl is complete, because destroying the unique_ptr
// needs the full type. A moved-from workbook has no Impl left, so it may only be assigned to or
// destroyed.
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

Result<Workbook> Workbook::OpenFile(const std::string& path, const WorkbookLimits& limits) {
  struct stat st;
  // Only regular files pass, since the size from stat is used as the length of the package.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Error{"cannot open " + path};
  return OpenFile(path, 0, static_cast<uint64_t>(st.st_size), limits);
}

Result<Workbook> Workbook::OpenFile(const std::string& path, uint64_t offset, uint64_t length,
                                    const WorkbookLimits& limits) {
  try {
    const std::string head = ReadHead(path, offset, length);
    return Open(ZipArchive::OpenFile(path, offset, length, limits.zip), head, limits);
  } catch (const std::exception& e) {
    return Error{std::string("cannot read workbook: ") + e.what()};
  }
}

Result<Workbook> Workbook::OpenBytes(std::string_view bytes, const WorkbookLimits& limits) {
  try {
    // The archive gets its own copy; the caller's bytes are used beyond that only as the head,
    // during this call.
    return Open(ZipArchive::Open(std::string(bytes), limits.zip), bytes, limits);
  } catch (const std::exception& e) {
    return Error{std::string("cannot read workbook: ") + e.what()};
  }
}

Result<Workbook> Workbook::OpenView(std::string_view bytes, const WorkbookLimits& limits) {
  try {
    return Open(ZipArchive::OpenView(bytes, limits.zip), bytes, limits);
  } catch (const std::exception& e) {
    return Error{std::string("cannot read workbook: ") + e.what()};
  }
}

Result<Workbook> Workbook::Open(Result<ZipArchive> zip, std::string_view head, const WorkbookLimits& limits) {
  // Checked before the archive's own result, so that a password-protected or old workbook gets
  // this message instead of a general complaint about the zip.
  if (IsOleContainer(head)) return Error{"an encrypted or old-format workbook (OLE container)"};
  if (!zip) return zip.error();
  auto impl = std::make_unique<Impl>(std::move(zip).value());
  impl->xml = limits.xml;
  const ZipArchive& z = impl->zip;

  std::string workbookPart;
  if (z.Has("_rels/.rels")) {
    RelationshipsReader root("", limits);
    if (Status s = ParsePart(z, "_rels/.rels", root, limits.xml); !s) return s.error();
    if (const Relationship* rel = FindByType(root, "/officeDocument")) workbookPart = ExistingPart(z, rel->target);
  }
  // Also reached when the root relationships exist but name no workbook part that the package
  // holds.
  if (workbookPart.empty() && z.Has("xl/workbook.xml")) workbookPart = "xl/workbook.xml";
  if (workbookPart.empty()) return Error{"package holds no workbook part"};

  const std::string dir = DirOf(workbookPart);
  RelationshipsReader rels(dir, limits);
  // For "xl/workbook.xml" this is "xl/_rels/workbook.xml.rels".
  const std::string relsPart = dir + "_rels/" + workbookPart.substr(dir.size()) + ".rels";
  if (z.Has(relsPart)) {
    if (Status s = ParsePart(z, relsPart, rels, limits.xml); !s) return s.error();
  }
  // The usual name is a fallback only when no relationship of the type exists. If there is one but
  // its part is absent, the result is empty and the workbook is read without that part.
  auto partFor = [&](std::string_view typeSuffix, const char* usualName) {
    if (const Relationship* rel = FindByType(rels, typeSuffix)) return ExistingPart(z, rel->target);
    std::string usual = dir + usualName;
    return z.Has(usual) ? usual : std::string();
  };
  const std::string stringsPart = partFor("/sharedStrings", "sharedStrings.xml");
  const std::string stylesPart = partFor("/styles", "styles.xml");
  // Each part plays one role: a package naming one large entry as workbook,
  // shared strings, styles and sheet would have it inflated for each, so it
  // is refused before the parts are read.
  const std::string roles[] = {"_rels/.rels", relsPart, workbookPart, stringsPart, stylesPart};
  auto playsARole = [&](const std::string& part, size_t before) {
    for (size_t i = 0; i < before; ++i) {
      if (z.SameEntry(part, roles[i])) return true;
    }
    return false;
  };
  // Starts at 1 because the first role has nothing before it to be compared with.
  for (size_t i = 1; i < std::size(roles); ++i) {
    if (playsARole(roles[i], i)) return Error{"part " + roles[i] + " serves more than one purpose in the package"};
  }

  WorkbookPartReader book(limits);
  if (Status s = ParsePart(z, workbookPart, book, limits.xml); !s) return s.error();
  impl->date1904 = book.date1904;
  // Adds one entry per sheet, an empty one where no part is found, so that the positions keep
  // matching the names. Such a sheet is listed, and ReadRows reports it when it is asked for.
  for (size_t i = 0; i < book.names.size(); ++i) {
    auto rel = rels.byId.find(book.relIds[i]);
    std::string part = rel == rels.byId.end() ? std::string() : ExistingPart(z, rel->second.target);
    if (!part.empty() && playsARole(part, std::size(roles))) {
      return Error{"part " + part + " serves more than one purpose in the package"};
    }
    impl->sheetParts.push_back(std::move(part));
  }
  impl->sheetNames = std::move(book.names);

  if (!stringsPart.empty()) {
    SharedStringsReader strings(limits.sharedStrings, z.SizeOf(stringsPart));
    if (Status s = ParsePart(z, stringsPart, strings, limits.xml); !s) return s.error();
    impl->sharedStrings = strings.Take();
  }
  if (!stylesPart.empty()) {
    StylesReader styles(limits);
    if (Status s = ParsePart(z, stylesPart, styles, limits.xml); !s) return s.error();
    impl->styles = std::move(styles.styles);
  }
  return Workbook(std::move(impl));
}

const std::vector<std::string>& Workbook::SheetNames() const { return impl_->sheetNames; }

bool Workbook::Date1904() const { return impl_->date1904; }

Result<std::vector<Row>> Workbook::ReadRows(const std::string& sheet, const SheetLimits& limits,
                                            long* failedRow) const {
  // Cleared first, so that failures before parsing, such as an unknown sheet name, leave 0.
  if (failedRow != nullptr) *failedRow = 0;
  try {
    size_t i = 0;
    while (i < impl_->sheetNames.size() && impl_->sheetNames[i] != sheet) ++i;
    // The search stops at the first exact match, so of two sheets with the same name the earlier
    // one is read.
    if (i == impl_->sheetNames.size()) return Error{"no sheet named " + sheet};
    const std::string& part = impl_->sheetParts[i];
    if (part.empty()) return Error{"sheet " + sheet + " has no worksheet part"};
    // A new reader for each call, so no state carries over from one read to the next. It refers to
    // the strings and styles in Impl rather than copying them.
    SheetReader reader(impl_->sharedStrings, impl_->styles, impl_->date1904, limits);
    if (Status s = ParsePart(impl_->zip, part, reader, impl_->xml); !s) {
      if (failedRow != nullptr) *failedRow = reader.CurrentRow();
      return s.error();
    }
    return reader.TakeRows();
  } catch (const std::exception& e) {
    return Error{std::string("cannot read sheet: ") + e.what()};
  }
}

}  // namespace crm::formats
