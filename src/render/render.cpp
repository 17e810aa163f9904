#include "render/render.h"

#include <climits>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "render/faces.h"
#include "render/layout.h"

namespace orbika::render {
namespace {

constexpr int kMargin = 4;
constexpr int kTop = 6;
constexpr int kBottom = 6;
constexpr int kSepHeight = 16;
constexpr int kSepRule = 6;
constexpr int kDash = 6;
constexpr int kColumnGap = 22;
// Far wider than any receipt printer; it keeps a bad width from asking for gigabytes.
constexpr int kMaxWidth = 8192;

// One deferred drawing step: tokens [begin, end) of the layout, or a dashed rule at row y.
struct DrawOp {
  Face* face;
  int x;
  int y;
  std::uint32_t begin;
  std::uint32_t end;
  bool rule;
};

// The rows [top, bottom) that a DrawOp darkens and, for finding the ops of a band in one pass, the
// largest bottom of the ops up to it and the smallest top of the ops from it on.
struct InkRows {
  int top;
  int bottom;
  int bottomSoFar;
  int topFromHere;
};

// Working memory of the one render that holds the font lock, kept for the next one.
struct RenderScratch {
  LayoutScratch layout;
  std::vector<DrawOp> ops;
  std::vector<InkRows> ink;  // per op, for banded renders
};

RenderScratch& scratch() {
  static RenderScratch s;
  return s;
}

Face& faceFor(FaceSet& faces, const Block& b) {
  const bool large = b.Size == "large";
  if (large) return b.Bold ? *faces.largeBold : *faces.large;
  return b.Bold ? *faces.bold : *faces.normal;
}

// Appends the steps of every block; fails once the layout passes kMaxLayoutY.
Result<int> layOut(const Document& doc, int width, FaceSet& faces, RenderScratch& s) {
  auto& tokens = s.layout.tokens;
  const auto textStep = [&s](Face& f, int x, int y, std::uint32_t begin, std::uint32_t end) {
    s.ops.push_back(DrawOp{&f, x, y, begin, end, false});
  };
  int y = kTop;
  for (const Block& b : doc.Blocks) {
    if (b.T == "text") {
      Face& f = faceFor(faces, b);
      wrapInto(f, b.Text, width - 2 * kMargin, s.layout);
      for (const Line& line : s.layout.lines) {
        int x = kMargin;
        if (b.Align == "right") {
          x = width - line.width - kMargin;
        } else if (b.Align == "center") {
          x = (width - line.width - 2 * kMargin) / 2 + kMargin;
        }
        textStep(f, x, y + f.ascent(), line.begin, line.end);
        y += f.lineHeight();
      }
    } else if (b.T == "row") {
      Face& f = faceFor(faces, b);
      const Token right = measure(f, b.Right);
      const auto rightAt = static_cast<std::uint32_t>(tokens.size());
      tokens.push_back(right);
      const int w = width - right.width;
      if (w - kColumnGap < (width - 2 * kMargin) / 3) {
        wrapInto(f, b.Left, width - 2 * kMargin, s.layout);
        for (const Line& line : s.layout.lines) {
          textStep(f, kMargin, y + f.ascent(), line.begin, line.end);
          y += f.lineHeight();
        }
        textStep(f, w - kMargin, y + f.ascent(), rightAt, rightAt + 1);
        y += f.lineHeight();
      } else {
        wrapInto(f, b.Left, w - kColumnGap, s.layout);
        if (s.layout.lines.empty()) s.layout.lines.push_back(Line{rightAt, rightAt, 0});
        for (std::size_t k = 0; k < s.layout.lines.size(); ++k) {
          const Line& line = s.layout.lines[k];
          textStep(f, kMargin, y + f.ascent(), line.begin, line.end);
          if (k == 0) textStep(f, w - kMargin, y + f.ascent(), rightAt, rightAt + 1);
          y += f.lineHeight();
        }
      }
    } else if (b.T == "sep") {
      s.ops.push_back(DrawOp{nullptr, 0, y + kSepRule, 0, 0, true});
      y += kSepHeight;
    } else if (b.T == "feed") {
      y += faces.normal->lineHeight();
    }
    if (y > kMaxLayoutY) return Error::New("document is too long");
  }
  return y;
}

void drawRule(Bitmap& bm, int y) {
  for (int r = std::max(y, 0); r < y + 2 && r < bm.height(); ++r) {
    std::uint8_t* row = bm.row(r);
    for (int x = kMargin; x <= bm.width() - kMargin - 1; ++x) {
      if ((x / kDash) % 2 == 0) row[x] = 0;
    }
  }
}

// blackOver on kGlyphPitch pixels at once.
inline void compositeBlock(std::uint8_t* __restrict dst, const std::uint8_t* __restrict coverage) {
#if defined(__SSE2__)
  static_assert(kGlyphPitch == 16);
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = _mm_set1_epi16(128);
  const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
  const __m128i keep = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coverage)), _mm_set1_epi8(-1));
  __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi8(keep, zero)), half);
  __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi8(keep, zero)), half);
  lo = _mm_srli_epi16(_mm_add_epi16(lo, _mm_srli_epi16(lo, 8)), 8);
  hi = _mm_srli_epi16(_mm_add_epi16(hi, _mm_srli_epi16(hi, 8)), 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(lo, hi));
#else
  for (int i = 0; i < kGlyphPitch; ++i) dst[i] = blackOver(dst[i], coverage[i]);
#endif
}

// Black through the glyph's coverage over what is there: dst × (255 − coverage) / 255, rounded.
void blit(Bitmap& bm, Face& f, GlyphIndex g, int penX, int baseline) {
  const GlyphImage img = f.image(g);
  if (img.width == 0) return;
  const int x0 = penX + img.left;
  const int y0 = baseline - img.top;
  const int cx0 = std::max(x0, 0);
  const int cx1 = std::min(x0 + img.width, bm.width());
  const int cy0 = std::max(y0, 0);
  const int cy1 = std::min(y0 + img.rows, bm.height());
  if (cx0 >= cx1 || cy0 >= cy1) return;
  const std::uint8_t* src = f.pixels(img) + static_cast<std::size_t>(cy0 - y0) * img.pitch + (cx0 - x0);
  if (cx0 == x0 && cx1 == x0 + img.width) {
    // Whole padded rows: the padding has coverage 0 and leaves what it touches unchanged, and
    // past the last row lies the bitmap's slack.
    for (int y = cy0; y < cy1; ++y, src += img.pitch) {
      std::uint8_t* dst = bm.row(y) + cx0;
      for (int i = 0; i < img.pitch; i += kGlyphPitch) compositeBlock(dst + i, src + i);
    }
    return;
  }
  const int n = cx1 - cx0;
  for (int y = cy0; y < cy1; ++y, src += img.pitch) {
    std::uint8_t* dst = bm.row(y) + cx0;
    for (int i = 0; i < n; ++i) dst[i] = blackOver(dst[i], src[i]);
  }
}

// Calls use(glyph) for the glyphs of a text op in order: its tokens' with a space between two.
template <class Use>
void forEachGlyph(const DrawOp& op, const Token* tokens, Use use) {
  Face& f = *op.face;
  const GlyphIndex space = f.glyph(U' ');
  for (std::uint32_t i = op.begin; i < op.end; ++i) {
    if (i > op.begin) use(space);
    const std::string_view text = tokens[i].text;
    for (std::size_t at = 0; at < text.size();) use(f.glyph(nextRune(text, at)));
  }
}

void drawText(Bitmap& bm, const DrawOp& op, const Token* tokens, int baseline) {
  Face& f = *op.face;
  int pen = op.x;
  bool first = true;
  GlyphIndex prev = 0;
  forEachGlyph(op, tokens, [&](GlyphIndex g) {
    if (!first) pen += f.kern(prev, g);
    blit(bm, f, g, pen, baseline);
    pen += f.advance(g);
    prev = g;
    first = false;
  });
}

// Draws an op with row `top` of the picture at row 0 of `bm`.
void drawOp(Bitmap& bm, const DrawOp& op, const Token* tokens, int top) {
  if (op.rule) {
    drawRule(bm, op.y - top);
  } else {
    drawText(bm, op, tokens, op.y - top);
  }
}

// The rows an op darkens, from its glyphs' images around the baseline; none for one without ink.
InkRows inkRowsOf(const DrawOp& op, const Token* tokens) {
  if (op.rule) return {op.y, op.y + 2, 0, 0};
  InkRows r{INT_MAX, INT_MIN, 0, 0};
  forEachGlyph(op, tokens, [&](GlyphIndex g) {
    const GlyphImage img = op.face->image(g);
    if (img.width == 0) return;
    r.top = std::min(r.top, op.y - img.top);
    r.bottom = std::max(r.bottom, op.y - img.top + img.rows);
  });
  return r;
}

void measureInk(RenderScratch& s) {
  s.ink.clear();
  int bottom = INT_MIN;
  for (const DrawOp& op : s.ops) {
    InkRows r = inkRowsOf(op, s.layout.tokens.data());
    bottom = std::max(bottom, r.bottom);
    r.bottomSoFar = bottom;
    s.ink.push_back(r);
  }
  int top = INT_MAX;
  for (auto r = s.ink.rbegin(); r != s.ink.rend(); ++r) {
    top = std::min(top, r->top);
    r->topFromHere = top;
  }
}

}  // namespace

void Bitmap::reset(int width, int height, std::uint8_t value) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  const std::size_t size = stride() * static_cast<std::size_t>(height_);
  if (size > capacity_) {
    // Not value-initialised: every byte is written just below.
    data_.reset(new std::uint8_t[size + kSlack]);
    capacity_ = size;
  }
  if (size > 0) std::memset(data_.get(), value, size);
}

namespace {

// Lays the document out and hands the drawing steps and the bitmap height to `use`, all under the
// font lock, which the steps' faces need until they are drawn.
template <class Use>
auto WithLayout(const Document& doc, int width, Use use) -> decltype(use(scratch(), 0)) {
  if (width < 1 || width > kMaxWidth) return Error::New("invalid bitmap width");
  auto faces = facesFor(width);
  if (!faces) return faces.error();

  std::lock_guard lock(fontLock());
  RenderScratch& s = scratch();
  s.layout.clear();
  s.ops.clear();
  auto height = layOut(doc, width, **faces, s);
  if (!height) return height.error();
  return use(s, *height + kBottom);
}

}  // namespace

Status Render(const Document& doc, int width, Bitmap& out) {
  return WithLayout(doc, width, [&](const RenderScratch& s, int height) -> Status {
    out.reset(width, height, 255);
    for (const DrawOp& op : s.ops) drawOp(out, op, s.layout.tokens.data(), 0);
    return Ok();
  });
}

Status RenderBands(const Document& doc, int width, int bandRows, Bitmap& band, BandSink& sink) {
  if (bandRows < 1) return Error::New("invalid band height");
  return WithLayout(doc, width, [&](RenderScratch& s, int height) -> Status {
    measureInk(s);
    sink.begin(width, height);
    // Ops before `first` end above the band; the walk stops where no later op starts inside it.
    // Overlapping ops are drawn in layout order, as Render draws them, which keeps the pixels equal.
    std::size_t first = 0;
    for (int top = 0; top < height; top += bandRows) {
      const int bottom = std::min(top + bandRows, height);
      band.reset(width, bottom - top, 255);
      while (first < s.ink.size() && s.ink[first].bottomSoFar <= top) ++first;
      for (std::size_t i = first; i < s.ink.size() && s.ink[i].topFromHere < bottom; ++i) {
        if (s.ink[i].top < bottom && s.ink[i].bottom > top) drawOp(band, s.ops[i], s.layout.tokens.data(), top);
      }
      sink.band(band);
    }
    return Ok();
  });
}

Result<Layout> LayOut(const Document& doc, int width) {
  return WithLayout(doc, width, [](const RenderScratch& s, int height) -> Result<Layout> {
    Layout out{{}, height};
    for (const DrawOp& op : s.ops) {
      DrawStep step{op.face, op.x, op.y, "", op.rule};
      for (std::uint32_t i = op.begin; i < op.end; ++i) {
        if (i > op.begin) step.text += ' ';
        step.text += s.layout.tokens[i].text;
      }
      out.steps.push_back(std::move(step));
    }
    return out;
  });
}

Result<Bitmap> Render(const Document& doc, int width) {
  Bitmap bm;
  if (auto s = Render(doc, width, bm); !s) return s.error();
  return bm;
}

}  // namespace orbika::render
