// A receipt preview as the agent makes one for the page: the kept document decoded and validated
// again, drawn at 576 dots, its printer's dots encoded as a 1-bit PNG and put in a data URL.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/base64.h"
#include "render/png.h"
#include "render/receipt.h"

namespace {

using namespace orbika::render;

std::string load(const char* name) {
  const std::string path = std::string(ORBIKA_BENCH_DATA) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fmt::print(stderr, "cannot open {}\n", path);
    std::abort();
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_ReceiptPreview(benchmark::State& state) {
  const std::string raw = load("receipt.json");
  std::size_t pngBytes = 0;
  for (auto _ : state) {
    auto doc = LoadDocument(raw);
    if (!doc) {
      state.SkipWithError(doc.error().Text().c_str());
      return;
    }
    auto png = ReceiptPNG(*doc, 80);
    if (!png) {
      state.SkipWithError(png.error().Text().c_str());
      return;
    }
    pngBytes = png->size();
    std::string url = "data:image/png;base64," + orbika::Base64(*png);
    benchmark::DoNotOptimize(url.data());
  }
  state.counters["png_bytes"] = static_cast<double>(pngBytes);
}

BENCHMARK(BM_ReceiptPreview)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
