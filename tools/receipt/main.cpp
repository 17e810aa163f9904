// orbika-receipt: runs a receipt document through the print pipeline (size limit, decoding,
// validation, layout, ESC/POS encoding) and writes the picture and the printer bytes to files
// instead of a printer.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "render/png.h"
#include "render/receipt.h"

namespace {

constexpr int kUsageError = 2;

constexpr std::string_view kUsage =
    "usage: orbika-receipt [--paper 58|80] [--png FILE] [--escpos FILE] DOCUMENT\n"
    "Runs a receipt document through the print pipeline (size limit, decoding, validation, layout at\n"
    "384 or 576 dots, ESC/POS encoding) and writes the grey picture as PNG and the printer bytes.\n"
    "DOCUMENT is a file or - for standard input; the paper is 80 mm unless given. Without --png and\n"
    "--escpos the document is only checked.\n";

int usage(std::string_view problem) {
  fmt::print(stderr, "orbika-receipt: {}\n{}", problem, kUsage);
  return kUsageError;
}

// Through stdio: iostreams would add their start-up to every run. The tool stands on render and base
// alone, so it opens the files itself, by the names its command line gave in the system's encoding.
orbika::Result<std::string> readInput(const std::string& path) {
  std::FILE* in = stdin;
  if (path != "-" && (in = std::fopen(path.c_str(), "rb")) == nullptr) {
    return orbika::Error::FromErrno(fmt::format("open {}", path), errno);
  }
  std::string bytes;
  char chunk[16384];
  errno = 0;
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) bytes.append(chunk, n);
  const bool failed = std::ferror(in) != 0;
  // A folder opens fine and fails only here, with EISDIR, which says more than a generic I/O error.
  const int err = errno != 0 ? errno : EIO;
  if (in != stdin) std::fclose(in);
  if (!failed) return bytes;
  if (path == "-") return orbika::Error::New("read standard input");
  return orbika::Error::FromErrno(fmt::format("read {}", path), err);
}

orbika::Status writeFile(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return orbika::Error::FromErrno(fmt::format("open {}", path), errno);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int err = errno;
  if (std::fclose(f) != 0 || !written) return orbika::Error::FromErrno(fmt::format("write {}", path), err);
  return orbika::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  int paper = 80;
  std::string pngPath;
  std::string escposPath;
  std::string input;
  bool haveInput = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--paper") {
      const char* v = value();
      if (v == nullptr || (std::string_view(v) != "58" && std::string_view(v) != "80")) {
        return usage("--paper takes 58 or 80");
      }
      paper = std::string_view(v) == "58" ? 58 : 80;
    } else if (arg == "--png" || arg == "--escpos") {
      const char* v = value();
      if (v == nullptr || *v == '\0') return usage(fmt::format("{} takes a file name", arg));
      (arg == "--png" ? pngPath : escposPath) = v;
    } else if (arg == "-h" || arg == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage(fmt::format("unknown option {}", arg));
    } else if (haveInput) {
      return usage("one document at a time");
    } else {
      input = arg;
      haveInput = true;
    }
  }
  if (!haveInput) return usage("no document given");

  const auto fail = [](const orbika::Error& err) {
    fmt::print(stderr, "{}\n", err.Text());
    return 1;
  };
  auto raw = readInput(input);
  if (!raw) return fail(raw.error());
  auto doc = orbika::render::LoadDocument(*raw);
  if (!doc) return fail(doc.error());
  // The printer bytes come band by band; only the picture needs the whole bitmap at once.
  orbika::render::Receipt receipt;
  if (auto s = orbika::render::RenderReceipt(*doc, paper, receipt); !s) return fail(s.error());
  if (!pngPath.empty()) {
    auto picture = orbika::render::Render(*doc, orbika::render::DotsForPaper(paper));
    if (!picture) return fail(picture.error());
    auto png = orbika::render::EncodePNG(*picture, orbika::render::PNGPixels::kGrey);
    if (!png) return fail(orbika::Error::Wrap(fmt::format("write {}", pngPath), png.error()));
    if (auto s = writeFile(pngPath, *png); !s) return fail(s.error());
  }
  if (!escposPath.empty()) {
    if (auto s = writeFile(escposPath, receipt.escpos); !s) return fail(s.error());
  }
  if (pngPath.empty() && escposPath.empty()) {
    fmt::print(stderr,
               "orbika-receipt: the document is good ({} printer bytes); nothing written: give --png FILE or "
               "--escpos FILE\n",
               receipt.escpos.size());
  }
  return 0;
}
