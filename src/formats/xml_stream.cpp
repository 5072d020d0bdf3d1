/*
 * Feeds XML in pieces through expat and passes elements and text to an XmlHandler, with nesting,
 * namespace declarations and memory bounded. Feed and Finish go through Impl::Parse, which names
 * the memory budget for this thread and runs expat; expat calls the static On... functions, which
 * update depth and namespace scope around the handler's callbacks. A failure recorded in the
 * handler is shared state: it stops the parse and becomes the error returned. Once a parse has
 * failed or finished, further input is refused.
 */
#include "formats/xml_stream.hpp"

#include <expat.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace crm::formats {

namespace {

// The result is a view into the name: "x:row" gives "row", and a name without a colon comes back
// whole.
std::string_view LocalName(const char* name) {
  std::string_view n(name);
  size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// ------------------------------------------------------------ memory budget
// expat takes allocation functions without a context, so each block carries
// the budget it was charged to in a header, and a new block is charged to the
// budget of the parser that is running on this thread (every call into expat
// names it first).
struct MemoryBudget {
  size_t limit = 0;
  size_t used = 0;
  size_t peak = 0;
  bool exceeded = false;
};

// The alignment rounds the header's size up, so the memory right after it suits any ordinary type,
// as malloc's own result would.
struct alignas(alignof(std::max_align_t)) BlockHeader {
  MemoryBudget* budget;
  size_t size;
};

thread_local MemoryBudget* tBudget = nullptr;

// Restores the previous budget rather than null, so scopes can nest when a callback runs another
// parser on the same thread.
class BudgetScope {
 public:
  explicit BudgetScope(MemoryBudget* budget) : saved_(std::exchange(tBudget, budget)) {}
  ~BudgetScope() { tBudget = saved_; }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  MemoryBudget* saved_;
};

// Moves a block's charge from oldSize to newSize; a refusal leaves `used` untouched. With limit
// 100 and used 90, growing a block from 20 to 35 needs 15 and is refused, while growing it to 30
// brings `used` to exactly 100. Without a budget nothing is counted.
bool Charge(MemoryBudget* b, size_t oldSize, size_t newSize) {
  if (b == nullptr) return true;
  if (newSize > oldSize && newSize - oldSize > b->limit - b->used) {
    b->exceeded = true;
    return false;
  }
  b->used = b->used - oldSize + newSize;
  if (b->used > b->peak) b->peak = b->used;
  return true;
}

void* BudgetMalloc(size_t size) {
  MemoryBudget* b = tBudget;
  if (size > SIZE_MAX - sizeof(BlockHeader) || !Charge(b, 0, size)) return nullptr;
  auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (h == nullptr) {
    Charge(b, size, 0);
    return nullptr;
  }
  h->budget = b;
  h->size = size;
  return h + 1;
}

// The charge goes back to the budget in the header, whichever budget is current on this thread.
void BudgetFree(void* p) {
  if (p == nullptr) return;
  auto* h = static_cast<BlockHeader*>(p) - 1;
  Charge(h->budget, h->size, 0);
  std::free(h);
}

void* BudgetRealloc(void* p, size_t size) {
  if (p == nullptr) return BudgetMalloc(size);
  auto* h = static_cast<BlockHeader*>(p) - 1;
  MemoryBudget* b = h->budget;
  const size_t old = h->size;
  if (size > SIZE_MAX - sizeof(BlockHeader) || !Charge(b, old, size)) return nullptr;
  auto* moved = static_cast<BlockHeader*>(std::realloc(h, sizeof(BlockHeader) + size));
  if (moved == nullptr) {
    // A failed realloc leaves the old block alive, so its old charge is put back.
    Charge(b, size, old);
    return nullptr;
  }
  moved->size = size;
  return moved + 1;
}

const XML_Memory_Handling_Suite kBudgetSuite = {&BudgetMalloc, &BudgetRealloc, &BudgetFree};

}  // namespace

// ------------------------------------------------------------ namespaces
// The declarations in scope, innermost last; only what is needed to tell the
// namespace of an element, within a byte budget.
class XmlNamespaceScope {
 public:
  explicit XmlNamespaceScope(size_t maxBytes) : maxBytes_(maxBytes) {}

  // Takes the element's declarations into scope; false when over budget.
  bool Enter(const char** atts) {
    // One frame per element, even without declarations, so that each Leave matches one Enter.
    frames_.push_back(decls_.size());
    for (const char** a = atts; a != nullptr && a[0] != nullptr; a += 2) {
      std::string_view name(a[0]);
      if (!name.starts_with("xmlns")) continue;
      std::string_view prefix;
      if (name.size() > 5) {
        // A name such as "xmlnsfoo" is an ordinary attribute; plain "xmlns" declares the default
        // namespace, kept under the empty prefix.
        if (name[5] != ':') continue;
        prefix = name.substr(6);
      }
      std::string_view uri(a[1]);
      bytes_ += prefix.size() + uri.size();
      if (bytes_ > maxBytes_) return false;
      decls_.emplace_back(std::string(prefix), std::string(uri));
    }
    return true;
  }

  void Leave() {
    if (frames_.empty()) return;
    while (decls_.size() > frames_.back()) {
      bytes_ -= decls_.back().first.size() + decls_.back().second.size();
      decls_.pop_back();
    }
    frames_.pop_back();
  }

  std::string_view Resolve(const char* qualified) const {
    std::string_view q(qualified);
    const size_t colon = q.find(':');
    const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : q.substr(0, colon);
    // Searching from the innermost declaration lets an inner one hide an outer one with the same
    // prefix.
    for (auto it = decls_.rbegin(); it != decls_.rend(); ++it) {
      if (it->first == prefix) return it->second;
    }
    return {};
  }

 private:
  size_t maxBytes_;
  size_t bytes_ = 0;
  std::vector<std::pair<std::string, std::string>> decls_;
  std::vector<size_t> frames_;  // declarations before each open element
};

// The view points into the scope's own strings, which later elements may move or drop: copy it to
// keep it beyond the callback.
std::string_view XmlHandler::ElementNamespace() const {
  if (scope_ == nullptr || element_ == nullptr) return {};
  return scope_->Resolve(element_);
}

// When two attributes share a local name, the first in document order wins.
std::optional<std::string_view> XmlAttributes::Get(std::string_view localName) const {
  for (const char** a = pairs_; a != nullptr && a[0] != nullptr; a += 2) {
    if (LocalName(a[0]) == localName) return std::string_view(a[1]);
  }
  return std::nullopt;
}

struct XmlParser::Impl {
  explicit Impl(const XmlLimits& l) : limits(l), scope(l.maxNamespaceBytes) { budget.limit = l.maxMemory; }

  XmlLimits limits;
  MemoryBudget budget;
  XmlNamespaceScope scope;
  XML_Parser parser = nullptr;
  XmlHandler* handler = nullptr;
  size_t depth = 0;
  bool finished = false;

  // The message is recorded before stopping, since Parse reads it once expat returns. XML_FALSE
  // makes the stop final, not a pause.
  void Stop(std::string message) {
    handler->Fail(std::move(message));
    XML_StopParser(parser, XML_FALSE);
  }
  void StopIfFailed() {
    if (handler->Failure()) XML_StopParser(parser, XML_FALSE);
  }

  static void OnStart(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* self = static_cast<Impl*>(data);
    // expat may still deliver a callback after being stopped, such as the end of an empty element;
    // the handler must not see it.
    if (self->handler->Failure()) return;
    if (++self->depth > self->limits.maxDepth) {
      return self->Stop("elements nested deeper than " + std::to_string(self->limits.maxDepth));
    }
    if (!self->scope.Enter(atts)) return self->Stop("too many namespace declarations");
    // Set after Enter, so that declarations on the element itself already apply to its own name.
    self->handler->element_ = name;
    self->handler->StartElement(LocalName(name), XmlAttributes(atts));
    self->handler->element_ = nullptr;
    self->StopIfFailed();
  }
  static void OnEnd(void* data, const XML_Char* name) {
    auto* self = static_cast<Impl*>(data);
    if (self->handler->Failure()) return;
    self->handler->element_ = name;
    self->handler->EndElement(LocalName(name));
    self->handler->element_ = nullptr;
    // Leaves only after EndElement, which may still ask for the namespace.
    self->scope.Leave();
    --self->depth;
    self->StopIfFailed();
  }
  // expat may split one run of text over several calls, so a handler has to join the pieces
  // itself.
  static void OnText(void* data, const XML_Char* s, int len) {
    auto* self = static_cast<Impl*>(data);
    if (self->handler->Failure()) return;
    self->handler->Text(std::string_view(s, static_cast<size_t>(len)));
    self->StopIfFailed();
  }
  static void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Impl*>(data)->Stop("document type declarations are not accepted");
  }
  static void OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                           const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Impl*>(data)->Stop("entity declarations are not accepted");
  }

  Status Parse(const char* data, size_t len, bool final) {
    if (finished) return Error{"XML document already ended"};
    BudgetScope inBudget(&budget);
    if (XML_Parse(parser, data, static_cast<int>(len), final ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      finished = true;
      // The most specific cause comes first: expat itself would report a handler's stop merely as
      // an abort, and a refused allocation as lack of memory.
      if (handler->Failure()) return Error{*handler->Failure()};
      if (budget.exceeded) {
        return Error{"XML document needs more than " + std::to_string(limits.maxMemory) + " bytes to read"};
      }
      return Error{std::string("malformed XML at line ") + std::to_string(XML_GetCurrentLineNumber(parser)) +
                   ": " + XML_ErrorString(XML_GetErrorCode(parser))};
    }
    if (final) finished = true;
    return {};
  }
};

// The handler must outlive the parser, whose destructor writes to it. If expat cannot be created,
// Feed and Finish report it.
XmlParser::XmlParser(XmlHandler& handler, const XmlLimits& limits) : impl_(std::make_unique<Impl>(limits)) {
  impl_->handler = &handler;
  handler.scope_ = &impl_->scope;
  BudgetScope inBudget(&impl_->budget);
  // The encoding given here overrides the document's own declaration. No namespace handling is
  // asked of expat, so names arrive with their prefixes, as XmlNamespaceScope needs.
  impl_->parser = XML_ParserCreate_MM("UTF-8", &kBudgetSuite, nullptr);
  if (impl_->parser == nullptr) return;
  XML_SetUserData(impl_->parser, impl_.get());
  XML_SetElementHandler(impl_->parser, &Impl::OnStart, &Impl::OnEnd);
  XML_SetCharacterDataHandler(impl_->parser, &Impl::OnText);
  XML_SetStartDoctypeDeclHandler(impl_->parser, &Impl::OnDoctype);
  XML_SetEntityDeclHandler(impl_->parser, &Impl::OnEntityDecl);
  XML_SetParamEntityParsing(impl_->parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlParser::~XmlParser() {
  impl_->handler->scope_ = nullptr;
  if (impl_->parser != nullptr) {
    BudgetScope inBudget(&impl_->budget);
    XML_ParserFree(impl_->parser);
  }
}

Status XmlParser::Feed(std::string_view piece) {
  if (impl_->parser == nullptr) return Error{"cannot create XML parser"};
  // expat takes int lengths: hand over very large pieces in slices.
  constexpr size_t kMax = 1 << 24;
  // A 40 MiB piece goes in as two slices of 16 MiB, then the remaining 8 MiB below.
  while (piece.size() > kMax) {
    if (Status s = impl_->Parse(piece.data(), kMax, false); !s) return s;
    piece.remove_prefix(kMax);
  }
  return impl_->Parse(piece.data(), piece.size(), false);
}

Status XmlParser::Finish() {
  if (impl_->parser == nullptr) return Error{"cannot create XML parser"};
  // An empty final call lets expat notice a document that stops too early, such as one with an
  // unclosed element.
  return impl_->Parse("", 0, true);
}

size_t XmlParser::PeakMemory() const { return impl_->budget.peak; }

Status ParseXml(std::string_view document, XmlHandler& handler, const XmlLimits& limits) {
  XmlParser parser(handler, limits);
  if (Status s = parser.Feed(document); !s) return s;
  return parser.Finish();
}

}  // namespace crm::formats
