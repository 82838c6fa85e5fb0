// The update feed's reader: expat reads the document in one pass, so the time grows with the
// feed's length alone, and every entity and character reference is decoded exactly once by the
// parser. A feed that declares a document type (and with it entities of its own, which could
// expand without bound or name outside files) is refused as a whole. Beside the encodings the
// parser reads itself (UTF-8, UTF-16, ISO-8859-1, US-ASCII), a feed may be in any encoding of one
// byte a character that the C library converts (windows-1252, ISO-8859-15, KOI8-R, ...).
#include <expat.h>

#include <cctype>
#include <climits>
#include <memory>
#include <string>

#include "platform/text/single_byte_encoding.h"
#include "shell/update_checker.h"

namespace {

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool isVersionText(const std::string& v) {
  if (v.empty() || v.size() > 32 || !std::isdigit(static_cast<unsigned char>(v[0]))) return false;
  for (char c : v)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  return true;
}

struct FeedReader {
  XML_Parser parser = nullptr;
  std::optional<FeedItem> best;
  int itemDepth = 0;   // elements open inside the current <item>; 0: outside every item
  int fieldDepth = 0;  // elements open inside the field being read; 0: none is being read
  std::string* field = nullptr;
  bool seen[3] = {false, false, false};  // the first title, version and link of an item count
  FeedItem item;
  std::string refused;

  void stop(std::string why) {
    if (refused.empty()) refused = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }

  void start(const std::string& name) {
    if (itemDepth == 0) {
      if (name == "item") {
        itemDepth = 1;
        item = FeedItem{};
        seen[0] = seen[1] = seen[2] = false;
      }
      return;
    }
    ++itemDepth;
    if (field) {
      ++fieldDepth;
      return;
    }
    static const char* const kFields[3] = {"title", "version", "link"};
    std::string* targets[3] = {&item.title, &item.version, &item.link};
    for (int i = 0; i < 3; ++i)
      if (name == kFields[i] && !seen[i]) {
        seen[i] = true;
        field = targets[i];
        fieldDepth = 1;
      }
  }

  void end() {
    if (itemDepth == 0) return;
    if (field && --fieldDepth == 0) {
      *field = trim(*field);
      field = nullptr;
    }
    if (--itemDepth == 0 && isVersionText(item.version) && (!best || compareVersions(item.version, best->version) > 0))
      best = item;
  }
};

// The parser asks for an encoding it does not know by the name the document declares: a table of
// one code point a byte serves it when the C library has one. The parser itself checks that the
// table keeps the bytes of XML's own characters where ASCII has them.
int singleByteEncoding(void*, const XML_Char* name, XML_Encoding* info) {
  const auto table = platform::singleByteTable(name);
  if (!table) return XML_STATUS_ERROR;
  for (size_t byte = 0; byte < table->size(); ++byte) info->map[byte] = (*table)[byte];
  info->data = nullptr;
  info->convert = nullptr;
  info->release = nullptr;
  return XML_STATUS_OK;
}

}  // namespace

platform::Result<std::optional<FeedItem>> readFeed(const std::string& feed) {
  // The document says how it is encoded (its declaration, else a byte-order mark, else UTF-8); the
  // text comes out in UTF-8 whatever it was.
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr), XML_ParserFree);
  if (!parser) {
    return platform::dataError("the feed cannot be read (out of memory)");
  }
  FeedReader reader;
  reader.parser = parser.get();
  XML_SetUserData(parser.get(), &reader);
  XML_SetUnknownEncodingHandler(parser.get(), singleByteEncoding, nullptr);
  // No outside entity is ever read, and a document type is not accepted at all.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetStartDoctypeDeclHandler(parser.get(), [](void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<FeedReader*>(user)->stop("the feed declares a document type");
  });
  XML_SetEntityDeclHandler(parser.get(), [](void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                            const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<FeedReader*>(user)->stop("the feed declares an entity");
  });
  XML_SetElementHandler(
      parser.get(),
      [](void* user, const XML_Char* name, const XML_Char**) { static_cast<FeedReader*>(user)->start(name); },
      [](void* user, const XML_Char*) { static_cast<FeedReader*>(user)->end(); });
  XML_SetCharacterDataHandler(parser.get(), [](void* user, const XML_Char* text, int length) {
    auto* r = static_cast<FeedReader*>(user);
    if (r->field) r->field->append(text, static_cast<size_t>(length));
  });
  if (feed.size() > static_cast<size_t>(INT_MAX)) {
    return platform::dataError("the feed is too large", platform::DataErrorCode::OutOfRange);
  }
  if (XML_Parse(parser.get(), feed.data(), static_cast<int>(feed.size()), XML_TRUE) != XML_STATUS_OK) {
    return platform::dataError(!reader.refused.empty()
                                   ? reader.refused
                                   : "the feed is not well-formed XML (line " +
                                         std::to_string(XML_GetCurrentLineNumber(parser.get())) + ": " +
                                         XML_ErrorString(XML_GetErrorCode(parser.get())) + ")");
  }
  return std::move(reader.best);
}

std::optional<FeedItem> newestFeedItem(const std::string& feed) { return readFeed(feed).valueOr(std::nullopt); }
