// The multipart/form-data reader. The input is either a Content-Type line
// and a raw body, or a form that this target writes itself from the input.
// Properties:
//  - no temporary file outlives the form, whether the parse worked or not;
//  - a body held in memory and the same body spooled to a file read alike;
//  - files report their size truthfully, file names hold no directory part,
//    and the part limit holds;
//  - a well-formed form written here reads back as exactly its parts, or
//    fails only for having more parts than allowed.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "check.hpp"
#include "http/multipart.hpp"

namespace {

using namespace crm;
using namespace crm::http;

// Never destroyed: the exit handler that removes it runs after static destructors.
const std::string& TempDir() {
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/crm-fuzz-multipart-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (d == nullptr) std::abort();
    auto* s = new std::string(d);
    std::atexit([] { std::filesystem::remove_all(TempDir()); });
    return s;
  }();
  return *dir;
}

bool DirEmpty(const std::string& dir) {
  return std::filesystem::directory_iterator(dir) == std::filesystem::directory_iterator();
}

struct Part {
  std::string name, fileName, content;
};

// What a form reads to, in a form that compares.
struct Outcome {
  bool ok = false;
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<Part> files;
};

Outcome Read(const Request& req, const MultipartLimits& limits) {
  Outcome out;
  {
    auto form = ParseMultipartForm(req, limits);
    if (form) {
      out.ok = true;
      out.values = form->Values();
      FUZZ_CHECK(form->Values().size() + form->Files().size() <= limits.maxParts);
      uint64_t inMemory = 0;
      for (const MultipartFile& f : form->Files()) {
        // The last element of the name as sent; a name of slashes alone keeps one.
        FUZZ_CHECK(!f.fileName.empty() && (f.fileName == "/" || f.fileName.find('/') == std::string::npos));
        auto all = f.ReadAll();
        FUZZ_CHECK(all.ok());
        FUZZ_CHECK(all->size() == f.size);
        if (f.InMemory()) inMemory += f.size;
        out.files.push_back({f.field, f.fileName, std::move(*all)});
      }
      FUZZ_CHECK(inMemory <= limits.maxFileMemory);
    }
  }
  FUZZ_CHECK(DirEmpty(limits.tempDir));
  return out;
}

bool Same(const Outcome& a, const Outcome& b) {
  if (a.ok != b.ok || a.values != b.values || a.files.size() != b.files.size()) return false;
  for (size_t i = 0; i < a.files.size(); ++i) {
    if (a.files[i].name != b.files[i].name || a.files[i].fileName != b.files[i].fileName ||
        a.files[i].content != b.files[i].content) {
      return false;
    }
  }
  return true;
}

// The same request with its body spooled to a file, as large uploads are.
Outcome ReadSpooled(const Request& req, const MultipartLimits& limits) {
  const std::string path = TempDir() + "-body";
  std::ofstream(path, std::ios::binary) << req.body;
  Request spooled = req;
  spooled.body.clear();
  spooled.bodyFile = path;
  Outcome out = Read(spooled, limits);
  ::unlink(path.c_str());
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  MultipartLimits limits;
  limits.tempDir = TempDir();
  limits.maxFileMemory = in.ConsumeIntegralInRange<uint64_t>(0, 256);
  limits.maxParts = in.ConsumeIntegralInRange<size_t>(1, 16);
  limits.maxHeaderLines = in.ConsumeIntegralInRange<size_t>(1, 64);

  Request req;
  req.method = "POST";
  if (in.ConsumeBool()) {
    // Raw: the first line is the Content-Type, the rest the body.
    std::string rest = in.ConsumeRemainingBytesAsString();
    const size_t nl = rest.find('\n');
    req.headers.Add("Content-Type", rest.substr(0, nl));
    req.body = nl == std::string::npos ? std::string() : rest.substr(nl + 1);
    const Outcome a = Read(req, limits);
    const Outcome b = ReadSpooled(req, limits);
    FUZZ_CHECK(Same(a, b));
    return 0;
  }

  // A well-formed form of our own.
  std::string boundary = in.ConsumeRandomLengthString(70);
  for (char& c : boundary) {
    static constexpr std::string_view kSafe =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz'()+_-.";
    c = kSafe[static_cast<unsigned char>(c) % kSafe.size()];
  }
  if (boundary.empty()) boundary = "b";
  std::vector<Part> parts;
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, 20);
  for (size_t i = 0; i < n; ++i) {
    Part p;
    p.name = in.ConsumeRandomLengthString(12);
    p.fileName = in.ConsumeBool() ? in.ConsumeRandomLengthString(16) : std::string();
    p.content = in.ConsumeRandomLengthString(300);
    // Line breaks cannot stand in a header; a name must be there to count.
    for (std::string* s : {&p.name, &p.fileName}) {
      std::erase_if(*s, [](char c) { return c == '\r' || c == '\n'; });
    }
    if (p.name.empty()) p.name = "f";
    parts.push_back(std::move(p));
  }
  const std::string delimiter = "--" + boundary;
  std::string body = in.ConsumeBool() ? "preamble\r\n" : "";
  for (const Part& p : parts) {
    // A sender must pick a boundary that its content does not hold.
    if (p.content.find(delimiter) != std::string::npos) return 0;
    body += delimiter + "\r\nContent-Disposition: form-data; name=" + Quote(p.name);
    if (!p.fileName.empty()) body += "; filename=" + Quote(p.fileName);
    body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
  }
  body += delimiter + "--\r\n";
  req.headers.Add("Content-Type", "multipart/form-data; boundary=" + Quote(boundary));
  req.body = body;

  MultipartLimits roomy = limits;
  roomy.maxHeaderLines = 1000;
  const Outcome got = Read(req, roomy);
  if (parts.size() > roomy.maxParts) {
    FUZZ_CHECK(!got.ok);
    return 0;
  }
  FUZZ_CHECK(got.ok);
  Outcome want;
  want.ok = true;
  for (const Part& p : parts) {
    std::string base = p.fileName;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base != "/" && base.find('/') != std::string::npos) base = base.substr(base.rfind('/') + 1);
    if (p.fileName.empty()) {
      want.values.emplace_back(p.name, p.content);
    } else {
      want.files.push_back({p.name, base, p.content});
    }
  }
  FUZZ_CHECK(Same(got, want));
  FUZZ_CHECK(Same(ReadSpooled(req, roomy), want));
  return 0;
}
