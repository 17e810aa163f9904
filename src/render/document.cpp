/*
 * Turns receipt documents from JSON into blocks and back, and checks them against fixed limits.
 * Decoding only fills the fields; Validate is the separate step that rejects bad blocks and also
 * rewrites their texts without control characters. It must therefore run on a document that can be
 * changed, before anything relies on its contents.
 */
#include "render/document.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace orbika::render {
namespace {

constexpr std::size_t kMaxBlocks = 400;
constexpr std::size_t kMaxTextRunes = 500;

bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Valid UTF-8 of at most kMaxTextRunes code points.
bool textOK(std::string_view s) {
  if (!utf8::IsValid(s)) return false;
  std::size_t runes = 0;
  // Continuation bytes look like 10xxxxxx and are not counted, so "é" (C3 A9) adds one.
  for (char c : s) runes += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return runes <= kMaxTextRunes;
}

// Control characters are single bytes below 0x80 or the two-byte forms C2 80 to C2 9F.
bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // After C2, valid UTF-8 has only 80 to BF, so the upper bound is enough: C2 85 is a control,
    // C2 A0 a no-break space. This relies on textOK having passed the string first.
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// Text without controls is left untouched. Otherwise a cleaned copy is built, and it replaces the
// string only after the loop, because the loop reads through a view of the old one. A tab between
// "a" and "b" gives "a b"; a bell there gives "ab".
void cleanText(std::string& s) {
  if (!hasControl(s)) return;
  std::string out;
  out.reserve(s.size());
  std::string_view rest = s;
  while (!rest.empty()) {
    const utf8::Rune r = utf8::Decode(rest);
    if (const auto c = clean(r.value)) {
      if (*c == r.value) {
        out.append(rest.substr(0, r.size));
      } else {
        utf8::Append(out, *c);
      }
    }
    rest.remove_prefix(r.size);
  }
  s = std::move(out);
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

}  // namespace

// Found by the JSON readers through argument-dependent lookup.
Status Read(const json::Json& value, Block& out) {
  return json::ReadFields(value, {json::Bind("t", out.T), json::Bind("text", out.Text), json::Bind("left", out.Left),
                                  json::Bind("right", out.Right), json::Bind("align", out.Align),
                                  json::Bind("bold", out.Bold), json::Bind("size", out.Size)});
}

Status Read(const json::Json& value, Document& out) {
  return json::ReadFields(value, {json::Bind("v", out.V), json::Bind("blocks", out.Blocks),
                                  json::Bind("drawer", out.Drawer), json::Bind("cut", out.Cut)});
}

Result<Document> DecodeDocument(std::string_view json) {
  Document doc;
  if (auto s = json::Decode(json, doc); !s) return s.error();
  return doc;
}

std::string EncodeDocument(const Document& doc) {
  // Made an array up front, so a document without blocks still writes an empty list.
  json::Json blocks = json::Json::array();
  for (const Block& b : doc.Blocks) {
    json::Json o = json::Json::object();
    o["t"] = b.T;
    json::PutUnlessEmpty(o, "text", b.Text);
    json::PutUnlessEmpty(o, "left", b.Left);
    json::PutUnlessEmpty(o, "right", b.Right);
    json::PutUnlessEmpty(o, "align", b.Align);
    json::PutUnlessEmpty(o, "bold", b.Bold);
    json::PutUnlessEmpty(o, "size", b.Size);
    blocks.push_back(std::move(o));
  }
  json::Json o = json::Json::object();
  o["v"] = doc.V;
  o["blocks"] = std::move(blocks);
  o["drawer"] = doc.Drawer;
  o["cut"] = doc.Cut;
  return json::Dump(o);
}

std::optional<char32_t> clean(char32_t r) {
  // Tested before isControl, which would drop these three and run the words around them together.
  // Each is replaced on its own, so "\r\n" becomes two spaces.
  if (r == '\t' || r == '\n' || r == '\r') return U' ';
  if (isControl(r)) return std::nullopt;
  return r;
}

// Stops at the first fault and names the block by its index from 0. Blocks before the faulty one
// have been cleaned by then, so a failed call may leave the document partly changed.
Status Document::Validate() {
  if (V != 1) return Error::New(fmt::format("unsupported document version {}", V));
  if (Blocks.empty() || Blocks.size() > kMaxBlocks) return Error::New("invalid number of blocks");
  for (std::size_t i = 0; i < Blocks.size(); ++i) {
    Block& b = Blocks[i];
    if (!oneOf(b.T, {"text", "row", "sep", "feed"})) {
      return Error::New(fmt::format("block {}: unknown type {}", i, Quote(b.T)));
    }
    if (!oneOf(b.Align, {"", "left", "right", "center"})) return Error::New(fmt::format("block {}: bad align", i));
    if (!oneOf(b.Size, {"", "normal", "large"})) return Error::New(fmt::format("block {}: bad size", i));
    // Lengths are checked before cleaning, so control characters that are about to be dropped
    // still count towards the 500. Cleaning never adds code points, so the limit holds afterwards.
    if (!textOK(b.Text) || !textOK(b.Left) || !textOK(b.Right)) {
      return Error::New(fmt::format("block {}: bad text", i));
    }
    cleanText(b.Text);
    cleanText(b.Left);
    cleanText(b.Right);
  }
  return Ok();
}

}  // namespace orbika::render
