// The text cipher against OpenSSL's Blowfish in ECB mode on the same bytes (our side includes the
// padding and the text encoding); the parcel's build/save and load/read of a task parcel against
// the cryptographic work such a parcel needs when done with OpenSSL, and against copying its bytes.
// Prints each figure, then its ratio to the yardstick measured in the same run.
#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>

#include <cstring>
#include <iostream>
#include <string>

#include "bench/FigureReporter.h"
#include "middleware/formats/KvFish.h"
#include "middleware/formats/KvParcel.h"
#include "middleware/protocol/WireIds.h"

namespace ferrolin {
namespace {

// The one key given to both the text cipher and OpenSSL's key schedule; OpenSSL is told its strlen
// as the key length.
constexpr const char* kKey = "Rv8#pQ2m!Lx7@nW4^tZ9&bK1*hY6$dJ3";

// Deterministic letters only, byte i being 'a' + (i * 7 mod 26): bytes 0 to 4 are "ahovc", and the
// first bytes are the same whatever the size.
std::string Text(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
  return text;
}

// Always appends 1 to 8 bytes, each holding the pad count, so the result is a whole number of
// 8-byte blocks: a 12-byte text gains four bytes of 4, and a 1024-byte one gains a full block of
// eight 8s.
std::string Padded(std::string text) {
  const std::size_t pad = 8 - text.size() % 8;
  text.append(pad, static_cast<char>(pad));
  return text;
}

void KvFishEncrypt(benchmark::State& state) {
  TKvFish fish;
  fish.SetKey(kKey);
  const std::string plain = Text(state.range(0));
  // The key is set once outside the loop, so only EncryptString is timed; bytes processed counts
  // the unpadded size, as the OpenSSL side does, so both throughputs rest on the same length.
  for (auto _ : state) benchmark::DoNotOptimize(fish.EncryptString(plain));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void KvFishDecrypt(benchmark::State& state) {
  TKvFish fish;
  fish.SetKey(kKey);
  // Enciphered once before the loop, so the loop times DecryptString alone.
  const std::string cipher = fish.EncryptString(Text(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fish.DecryptString(cipher));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void OpenSslEcb(benchmark::State& state, int direction) {
  BF_KEY key;
  BF_set_key(&key, static_cast<int>(std::strlen(kKey)),
             reinterpret_cast<const unsigned char*>(kKey));
  // Padding happens here, outside the timed loop, while our side pays for its own: 1024 bytes
  // become 1032, or 129 blocks per iteration.
  const std::string in = Padded(Text(state.range(0)));
  std::string out(in.size(), '\0');
  for (auto _ : state) {
    // ECB chains nothing between blocks, so each 8-byte block goes through its own call.
    for (std::size_t i = 0; i < in.size(); i += 8) {
      BF_ecb_encrypt(reinterpret_cast<const unsigned char*>(in.data() + i),
                     reinterpret_cast<unsigned char*>(out.data() + i), &key, direction);
    }
    // Marks the output as used so that the block loop is not dropped.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void OpenSslEncrypt(benchmark::State& state) {
  OpenSslEcb(state, BF_ENCRYPT);
}
void OpenSslDecrypt(benchmark::State& state) {
  OpenSslEcb(state, BF_DECRYPT);
}

// The goods of a remote query as the accessor sends it: the task request header and ten goods.
void BuildTaskParcel(TKvParcel& parcel) {
  // The key is set before any encrypted goods are put; the load benchmark sets the same key to
  // read them back.
  parcel.SetCipherKey("4711081512345");
  parcel.PutEncryptedGoods("SystemFlag", "Task_Request");
  parcel.PutEncryptedGoods("RequestUserId", "operator@UserNode01");
  parcel.PutInt64Goods("SessionId", 1234567890123);
  parcel.PutIntegerGoods("TaskId", ToWire(TTaskId::QueryDataset));
  parcel.PutEncryptedGoods("DatabaseId", "FreightDb");
  parcel.PutWideStringGoods(
      "SqlCommand", u"select top 1 * from Table_installation where ComputerCode = 'PC-0042'");
  parcel.PutBooleanGoods("EnableBCD", false);
  parcel.PutBooleanGoods("IsAdoFormat", true);
  parcel.PutBooleanGoods("IsUnicode", true);
  parcel.PutIntegerGoods("IsolationLevel", 4);
}

// Built once and used as fixed input by the load and copy benchmarks.
std::string TaskPacket() {
  TKvParcel parcel;
  BuildTaskParcel(parcel);
  std::string packet;
  parcel.SaveToPacket(packet);
  return packet;
}

void ParcelBuildAndSaveToPacket(benchmark::State& state) {
  std::string packet;
  for (auto _ : state) {
    // A fresh parcel each round, so every iteration pays for putting all ten goods as well as the
    // save.
    TKvParcel parcel;
    BuildTaskParcel(parcel);
    parcel.SaveToPacket(packet);
    benchmark::DoNotOptimize(packet.data());
  }
}

void ParcelLoadAndReadEveryGoods(benchmark::State& state) {
  const std::string packet = TaskPacket();
  // LoadFromBuffer gets only the bytes after the first '\r'; with no '\r', npos + 1 wraps to 0 and
  // the whole packet is kept.
  const std::string image = packet.substr(packet.find('\r') + 1);
  for (auto _ : state) {
    TKvParcel parcel;
    parcel.SetCipherKey("4711081512345");
    parcel.LoadFromBuffer(image);
    benchmark::DoNotOptimize(parcel.GetDecryptedGoods("SystemFlag"));
    benchmark::DoNotOptimize(parcel.GetDecryptedGoods("RequestUserId"));
    benchmark::DoNotOptimize(parcel.GetInt64Goods("SessionId"));
    benchmark::DoNotOptimize(parcel.GetIntegerGoods("TaskId"));
    benchmark::DoNotOptimize(parcel.GetDecryptedGoods("DatabaseId"));
    benchmark::DoNotOptimize(parcel.GetWideStringGoods("SqlCommand"));
    benchmark::DoNotOptimize(parcel.GetBooleanGoods("EnableBCD"));
    benchmark::DoNotOptimize(parcel.GetBooleanGoods("IsAdoFormat"));
    benchmark::DoNotOptimize(parcel.GetBooleanGoods("IsUnicode"));
    benchmark::DoNotOptimize(parcel.GetIntegerGoods("IsolationLevel"));
  }
}

// The cryptographic floor of a task parcel done with OpenSSL: one key schedule and the three
// enciphered texts, padded.
void OpenSslParcelCrypto(benchmark::State& state) {
  const std::string key = "4711081512345";
  const std::string texts[] = {Padded("Task_Request"), Padded("operator@UserNode01"),
                               Padded("FreightDb")};
  unsigned char out[32];
  for (auto _ : state) {
    // The key schedule is inside the loop because each parcel sets its key once; the three texts,
    // 12, 19 and 9 bytes long, pad to 16, 24 and 16, so the 32-byte out holds the largest.
    BF_KEY schedule;
    BF_set_key(&schedule, static_cast<int>(key.size()),
               reinterpret_cast<const unsigned char*>(key.data()));
    for (const auto& text : texts) {
      for (std::size_t i = 0; i < text.size(); i += 8) {
        BF_ecb_encrypt(reinterpret_cast<const unsigned char*>(text.data() + i), out + i, &schedule,
                       BF_ENCRYPT);
      }
      benchmark::DoNotOptimize(out);
    }
  }
}

void CopyPacketBytes(benchmark::State& state) {
  const std::string packet = TaskPacket();
  for (auto _ : state) {
    // The whole packet copied, with no encoding or cipher work: the floor of merely moving its
    // bytes.
    std::string copy = packet;
    benchmark::DoNotOptimize(copy.data());
  }
}

// Each Arg becomes range(0) and the suffix of the run's name, as in "KvFishEncrypt/1024", which
// PrintRatios rebuilds to pair the figures.
BENCHMARK(KvFishEncrypt)->Arg(1024)->Arg(65536);
BENCHMARK(OpenSslEncrypt)->Arg(1024)->Arg(65536);
BENCHMARK(KvFishDecrypt)->Arg(1024)->Arg(65536);
BENCHMARK(OpenSslDecrypt)->Arg(1024)->Arg(65536);
BENCHMARK(ParcelBuildAndSaveToPacket);
BENCHMARK(ParcelLoadAndReadEveryGoods);
BENCHMARK(OpenSslParcelCrypto);
BENCHMARK(CopyPacketBytes);

// CPU time: the build machine is shared, and wall time mostly measures the neighbours.
void PrintRatios(const TFigureReporter& figures) {
  std::cout << "\nRatios of CPU time, ours / yardstick (below 1: ours is faster):\n";
  for (const char* size : {"1024", "65536"}) {
    figures.PrintRatio(std::string("KvFishEncrypt/") + size, std::string("OpenSslEncrypt/") + size);
    figures.PrintRatio(std::string("KvFishDecrypt/") + size, std::string("OpenSslDecrypt/") + size);
  }
  // Both parcel directions are set against the same two yardsticks, the OpenSSL crypto floor and
  // the plain copy.
  figures.PrintRatio("ParcelBuildAndSaveToPacket", "OpenSslParcelCrypto");
  figures.PrintRatio("ParcelLoadAndReadEveryGoods", "OpenSslParcelCrypto");
  figures.PrintRatio("ParcelBuildAndSaveToPacket", "CopyPacketBytes");
  figures.PrintRatio("ParcelLoadAndReadEveryGoods", "CopyPacketBytes");
}

}  // namespace
}  // namespace ferrolin

int main(int argc, char** argv) {
  using ferrolin::TFigureReporter;
  // The reporter keeps CPU times, the clock the ratios are taken in; the lambda that prints them
  // is handed to RunBenchmarks along with it.
  TFigureReporter reporter(TFigureReporter::TClock::Cpu);
  return ferrolin::RunBenchmarks(argc, argv, reporter, [&] { ferrolin::PrintRatios(reporter); });
}
