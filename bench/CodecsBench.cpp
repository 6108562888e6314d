// The LZO and gzip codecs against calling liblzo2 and zlib directly on the same 1 MiB inputs: a
// generated portal page and a generated query result in the persisted-recordset format. After the
// runs, each codec operation prints its CPU time as a ratio to its yardstick (goal: at most 1.10);
// CPU time because the machine is shared. Both sides allocate their output, as any caller must.
#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/FigureReporter.h"
#include "middleware/formats/GzipStream.h"
#include "middleware/formats/LzoStream.h"
#include "middleware/formats/Recordset.h"

namespace ferrolin {
namespace {

// One MiB: each input is cut to exactly this length, and SetBytes counts it as the bytes handled
// per iteration.
constexpr std::size_t kSize = 1 << 20;

// Builds a rate-table page by appending generated rows until it reaches kSize, then truncates it,
// so the last row may end mid-tag; the fixed seed gives the same page in every run, so our codec
// and the raw library see identical bytes.
std::string HtmlPage() {
  static const char* kPorts[] = {"SHANGHAI",    "NINGBO",    "SHENZHEN", "ROTTERDAM", "HAMBURG",
                                 "LOS ANGELES", "SINGAPORE", "ANTWERP",  "BUSAN",     "DUBAI"};
  std::mt19937 random(20261212);
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>运价查询</title>"
      "<link rel=\"stylesheet\" href=\"/brandolv2/css/main.css\"></head><body>"
      "<table class=\"rates\"><thead><tr><th>起运港</th><th>目的港</th><th>20GP</th>"
      "<th>40GP</th><th>40HQ</th><th>船公司</th><th>有效期</th></tr></thead><tbody>\n";
  while (page.size() < kSize) {
    page += "<tr class=\"row" + std::to_string(random() % 2) + "\"><td>" + kPorts[random() % 10] +
            "</td><td>" + kPorts[random() % 10] + "</td><td>" +
            std::to_string(300 + random() % 3000) + "</td><td>" +
            std::to_string(600 + random() % 5000) + "</td><td>" +
            std::to_string(650 + random() % 5200) +
            "</td><td><a href=\"/brandolv2/pages/carrier.jsp?id=" + std::to_string(random() % 400) +
            "\">CARRIER " + std::to_string(random() % 40) + "</a></td><td>2026-12-" +
            std::to_string(10 + random() % 20) + "</td></tr>\n";
  }
  page.resize(kSize);
  return page;
}

// Builds a recordset of 20,000 rows in seven fields, id typed int and the rest string, and
// serializes it with RecordsetToXml; the fixed seed makes it the same in every run.
std::string DatabaseResult() {
  std::mt19937 random(7);
  TRecordset rs;
  for (const char* name : {"id", "computercode", "ip", "province", "city", "version", "logtime"}) {
    TRecordsetField field;
    field.Name = name;
    field.DataType = std::string(name) == "id" ? "int" : "string";
    rs.AddField(field);
  }
  // The loop ends on RecordCount, not on id, so it stops once the 20,000th row is appended.
  for (int id = 1; rs.RecordCount() < 20000; ++id) {
    char mac[32];
    // Twelve hex digits: eight from one draw and four from the low 16 bits of another; the 32-byte
    // buffer leaves ample room.
    std::snprintf(mac, sizeof mac, "%08X%04X", unsigned(random()), unsigned(random() & 0xFFFF));
    rs.AppendRow(
        {std::to_string(id), std::string(mac),
         std::to_string(random() % 223 + 1) + "." + std::to_string(random() % 256) + ".0.1", "浙江",
         random() % 2 ? "宁波" : "杭州", "2.32",
         "2026-12-" + std::to_string(10 + random() % 20) + "T0" + std::to_string(random() % 10) +
             ":1" + std::to_string(random() % 10) + ":00"});
  }
  std::string xml = RecordsetToXml(rs);
  while (xml.size() < kSize) xml += xml;
  xml.resize(kSize);
  return xml;
}

// Both inputs are built once, on the first call, and shared by every benchmark; 0 picks the page,
// any other value the recordset.
const std::string& Input(int which) {
  static const std::string html = HtmlPage(), db = DatabaseResult();
  return which == 0 ? html : db;
}

const char* InputName(int which) {
  return which == 0 ? "html" : "db";
}

// Called after the loop, so iterations() is the final count; the label shows which input a /0 or
// /1 run used.
void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kSize));
  state.SetLabel(InputName(int(state.range(0))));
}

// --- LZO

void BM_LzoPack(benchmark::State& state) {
  // The source is built outside the loop; only packing into a fresh dest each pass is timed.
  TMemoryStream source(Input(int(state.range(0))));
  for (auto _ : state) {
    TMemoryStream dest;
    benchmark::DoNotOptimize(LzoPackStream(source, dest));
  }
  SetBytes(state);
}

void BM_RawLzoPack(benchmark::State& state) {
  const std::string& in = Input(int(state.range(0)));
  // Work memory lzo1x_1_compress needs, allocated once outside the loop.
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
  for (auto _ : state) {
    // size goes in as the output room and comes back as the packed length, so it is reset each
    // pass; the room exceeds the input so output that grows still fits.
    lzo_uint size = kSize + kSize / 16 + 67;
    // Allocated each pass, as our side allocates a fresh TMemoryStream.
    const std::unique_ptr<unsigned char[]> out(new unsigned char[size]);
    benchmark::DoNotOptimize(lzo1x_1_compress(reinterpret_cast<const unsigned char*>(in.data()),
                                              in.size(), out.get(), &size, work.data()));
  }
  SetBytes(state);
}

void BM_LzoUnpack(benchmark::State& state) {
  TMemoryStream source(Input(int(state.range(0)))), packed;
  // Packed once before the loop, so only unpacking is timed.
  LzoPackStream(source, packed);
  for (auto _ : state) {
    TMemoryStream dest;
    benchmark::DoNotOptimize(LzoUnpackStream(packed, dest));
  }
  SetBytes(state);
}

void BM_RawLzoUnpack(benchmark::State& state) {
  const std::string& in = Input(int(state.range(0)));
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS), packed(kSize + kSize / 16 + 67);
  lzo_uint packed_size = packed.size();
  // Packed with liblzo itself, so the yardstick unpacks its own output; packed_size comes back as
  // the packed length.
  lzo1x_1_compress(reinterpret_cast<const unsigned char*>(in.data()), in.size(), packed.data(),
                   &packed_size, work.data());
  for (auto _ : state) {
    lzo_uint size = kSize;
    const std::unique_ptr<unsigned char[]> out(new unsigned char[size]);
    // The checked decompressor, given kSize as room for the 1 MiB output.
    benchmark::DoNotOptimize(
        lzo1x_decompress_safe(packed.data(), packed_size, out.get(), &size, nullptr));
  }
  SetBytes(state);
}

// --- gzip

void BM_GzipPack(benchmark::State& state) {
  TMemoryStream source(Input(int(state.range(0))));
  for (auto _ : state) {
    TMemoryStream dest;
    // Rewinds the shared source so each pass packs the whole input from its start.
    source.Seek(0);
    GzipPackStream(source, dest);
    benchmark::DoNotOptimize(dest.Size());
  }
  SetBytes(state);
}

void BM_RawGzipPack(benchmark::State& state) {
  const std::string& in = Input(int(state.range(0)));
  for (auto _ : state) {
    // compressBound plus a margin, allocated each pass like our side's output.
    std::vector<unsigned char> out(compressBound(kSize) + 32);
    z_stream z{};
    // The negative window size selects raw deflate with no zlib wrapper; the separate crc32 below
    // adds the checksum a gzip member carries, so both sides do like work.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    // A single Z_FINISH call on the whole input; the output buffer is large enough for one call to
    // finish.
    deflate(&z, Z_FINISH);
    deflateEnd(&z);
    benchmark::DoNotOptimize(crc32(0, reinterpret_cast<const Bytef*>(in.data()), uInt(in.size())));
  }
  SetBytes(state);
}

void BM_GzipUnpack(benchmark::State& state) {
  TMemoryStream source(Input(int(state.range(0)))), packed;
  GzipPackStream(source, packed);
  for (auto _ : state) {
    TMemoryStream dest;
    // Rewinds packed, which the previous pass read to its end.
    packed.Seek(0);
    GzipUnpackStream(packed, dest);
    benchmark::DoNotOptimize(dest.Size());
  }
  SetBytes(state);
}

void BM_RawGzipUnpack(benchmark::State& state) {
  TMemoryStream source(Input(int(state.range(0)))), packed;
  GzipPackStream(source, packed);
  for (auto _ : state) {
    const std::unique_ptr<unsigned char[]> out(new unsigned char[kSize]);
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    // Skips the first 10 bytes, the fixed gzip header, and inflates the raw deflate data after it;
    // the trailer left in avail_in is not read once the stream ends.
    z.next_in = reinterpret_cast<Bytef*>(packed.MutableBytes().data() + 10);
    z.avail_in = uInt(packed.Size() - 10);
    z.next_out = out.get();
    z.avail_out = uInt(kSize);
    inflate(&z, Z_FINISH);
    inflateEnd(&z);
    // CRC over the whole output, as a gzip reader computes to check the trailer.
    benchmark::DoNotOptimize(crc32(0, out.get(), uInt(kSize)));
  }
  SetBytes(state);
}

// DenseRange(0, 1) runs each benchmark on both inputs under the suffixes /0 and /1, the names
// PrintRatios looks up.
BENCHMARK(BM_LzoPack)->DenseRange(0, 1);
BENCHMARK(BM_RawLzoPack)->DenseRange(0, 1);
BENCHMARK(BM_LzoUnpack)->DenseRange(0, 1);
BENCHMARK(BM_RawLzoUnpack)->DenseRange(0, 1);
BENCHMARK(BM_GzipPack)->DenseRange(0, 1);
BENCHMARK(BM_RawGzipPack)->DenseRange(0, 1);
BENCHMARK(BM_GzipUnpack)->DenseRange(0, 1);
BENCHMARK(BM_RawGzipUnpack)->DenseRange(0, 1);

void PrintRatios(const TFigureReporter& figures) {
  std::printf("\nOverhead against the libraries called directly (goal: ratio <= 1.10)\n");
  for (const char* op : {"LzoPack", "LzoUnpack", "GzipPack", "GzipUnpack"}) {
    for (int input = 0; input < 2; ++input) {
      const std::string suffix = "/" + std::to_string(input);
      const auto ours = figures.Time("BM_" + std::string(op) + suffix);
      const auto raw = figures.Time("BM_Raw" + std::string(op) + suffix);
      // A pair with a side missing, such as one left out by a command-line filter, prints nothing.
      if (!ours || !raw) continue;
      // Times are kept in the default nanosecond unit, so dividing by 1e3 prints microseconds.
      std::printf("%-10s %-4s ours %9.1f us  raw %9.1f us  ratio %.3f\n", op, InputName(input),
                  *ours / 1e3, *raw / 1e3, *ours / *raw);
    }
  }
}

}  // namespace
}  // namespace ferrolin

int main(int argc, char** argv) {
  using ferrolin::TFigureReporter;
  // Cpu makes Keep store each run's CPU time, which Time then returns.
  TFigureReporter reporter(TFigureReporter::TClock::Cpu);
  return ferrolin::RunBenchmarks(argc, argv, reporter, [&] { ferrolin::PrintRatios(reporter); });
}
