// The receipt pipeline warm, as the agent runs it for every job: decoding and validation, layout
// and drawing, ESC/POS encoding, with the faces made and the buffers kept between receipts.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/base64.h"
#include "render/escpos.h"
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

double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void pipeline(benchmark::State& state, const char* file) {
  const std::string raw = load(file);
  Receipt receipt;
  if (auto s = PrepareReceipt(raw, 80, receipt); !s) {
    state.SkipWithError(s.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto s = PrepareReceipt(raw, 80, receipt);
    benchmark::DoNotOptimize(receipt.escpos.data());
  }
  if (auto layout = LayOut(*LoadDocument(raw), DotsForPaper(80))) state.counters["rows"] = layout->height;
  state.counters["bytes_out"] = static_cast<double>(receipt.escpos.size());
  state.counters["peak_rss_MiB"] = peakRssMiB();
}

void BM_Receipt(benchmark::State& state) { pipeline(state, "receipt.json"); }
void BM_TallestReceipt(benchmark::State& state) { pipeline(state, "tallest.json"); }

// The stages of BM_Receipt one by one, on the whole picture instead of bands, for finding where the
// time goes.
void BM_ReceiptDecodeValidate(benchmark::State& state) {
  const std::string raw = load("receipt.json");
  for (auto _ : state) {
    auto doc = LoadDocument(raw);
    benchmark::DoNotOptimize(doc);
  }
}

void BM_ReceiptRender(benchmark::State& state) {
  const auto doc = LoadDocument(load("receipt.json"));
  Bitmap bm;
  for (auto _ : state) {
    auto s = Render(*doc, 576, bm);
    benchmark::DoNotOptimize(bm.bytes().data());
  }
}

void BM_ReceiptEncode(benchmark::State& state) {
  const auto doc = LoadDocument(load("receipt.json"));
  Bitmap bm;
  if (!Render(*doc, 576, bm)) return;
  std::string out;
  for (auto _ : state) {
    Encode(bm, *doc, out);
    benchmark::DoNotOptimize(out.data());
  }
}

// A receipt preview as the agent makes one for the page: the kept document decoded and validated
// again, drawn at 576 dots, its printer's dots encoded as a 1-bit PNG and put in a data URL.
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

BENCHMARK(BM_Receipt)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_ReceiptDecodeValidate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceiptRender)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceiptEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TallestReceipt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiptPreview)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
