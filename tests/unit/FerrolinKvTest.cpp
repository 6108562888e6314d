// ferrolin-kv's encoding commands, run as a separate program with files for its standard streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "middleware/formats/KvParcel.h"

// The spawned tool gets this process's environment, so the code page variable unset in SetUp is
// unset for the tool too.
extern char** environ;

namespace ferrolin {
namespace {

using namespace std::string_literals;

// Exit stays -1 when the program could not be started. Otherwise it holds the exit status, or 128
// plus the signal number when a signal ended the program.
struct TRun {
  int Exit = -1;
  std::string Out;
  std::string Err;
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Binary mode lets inputs with NUL or CR bytes reach the tool unchanged.
void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class FerrolinKvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the variable unset the tool uses the default ANSI code page, which CodePageTest shows
    // is 936.
    unsetenv("FERROLIN_ANSI_CODEPAGE");
    dir_ =
        std::filesystem::temp_directory_path() / ("ferrolin-kv-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the tool with args placed after the program path. input is written to a file used as
  // stdin, and stdout and stderr go to files that are read back after the tool exits. Each call
  // overwrites all three files.
  TRun Run(std::vector<std::string> args, std::string_view input = "") {
    WriteFile(dir_ / "in", input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions redirect descriptors 0, 1 and 2 in the child only. This process's own streams
    // are untouched.
    posix_spawn_file_actions_addopen(&actions, 0, (dir_ / "in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // FERROLIN_BINARY_DIR is a string literal joined to the tool's path at compile time.
    const std::string program = FERROLIN_BINARY_DIR "/tools/ferrolin-kv";
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    // argv points into the strings in args, so args must stay alive until the spawn. The list ends
    // with a null pointer.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    TRun run;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.Out = ReadFile(dir_ / "out");
    run.Err = ReadFile(dir_ / "err");
    return run;
  }

  std::filesystem::path dir_;
};

TEST_F(FerrolinKvTest, CipherCommands) {
  // Without --key the tool uses its built-in key. The output has no line end.
  EXPECT_EQ(Run({"encrypt"}, "admin").Out, "z5Xd2L1ufoY");
  EXPECT_EQ(Run({"encrypt", "--key", "1234567890123"}, "password01").Out, "06d06Qb88QmHdHeUGH74fI");
  // The key can be given as a separate argument or after '='. A CRLF after the cipher text in the
  // input is ignored.
  EXPECT_EQ(Run({"decrypt", "--key=1234567890123"}, "06d06Qb88QmHdHeUGH74fI\r\n").Out,
            "password01");
  const std::string binary = "\0\x01\xFF"s + std::string(100, 'x');
  // Bytes including NUL and 0xFF survive an encrypt and decrypt round trip.
  EXPECT_EQ(Run({"decrypt"}, Run({"encrypt"}, binary).Out).Out, binary);

  // The tool's Base64 reading rejects this input with exit 1 and names the invalid character in
  // its message.
  const TRun bad = Run({"decrypt"}, "z5Xd2L1u/oY");
  EXPECT_EQ(bad.Exit, 1);
  EXPECT_NE(bad.Err.find("Blowfish: Error converting from Base64 - invalid character"),
            std::string::npos);
  // 57 bytes is one over the key limit. A bad key exits 2, not 1.
  const TRun badKey = Run({"encrypt", "--key", std::string(57, 'k')}, "x");
  EXPECT_EQ(badKey.Exit, 2);
  EXPECT_NE(badKey.Err.find("Blowfish: Key must be between 1 and 56 bytes"), std::string::npos);
}

TEST_F(FerrolinKvTest, CodecCommandsRoundTripAndRejectGarbage) {
  std::string data;
  // Builds 50000 bytes: where i mod 251 is below 100 the byte is 'a', otherwise it is i mod 251.
  // For example, i = 99 gives 'a' and i = 100 gives byte 100. The long runs of 'a' make the data
  // compressible.
  for (int i = 0; i < 50000; ++i) data.push_back(static_cast<char>(i % 251 < 100 ? 'a' : i % 251));
  for (const auto& [pack, unpack] :
       {std::pair{"lzo-pack", "lzo-unpack"}, {"gzip-pack", "gzip-unpack"}}) {
    SCOPED_TRACE(pack);
    const TRun packed = Run({pack}, data);
    ASSERT_EQ(packed.Exit, 0);
    // Packed output must be smaller than the input and unpack back exactly. Garbage input must
    // exit 1, with empty stdout and some message on stderr.
    EXPECT_LT(packed.Out.size(), data.size());
    EXPECT_EQ(Run({unpack}, packed.Out).Out, data);
    const TRun garbage = Run({unpack}, "definitely not compressed");
    EXPECT_EQ(garbage.Exit, 1);
    EXPECT_EQ(garbage.Out, "");
    EXPECT_FALSE(garbage.Err.empty());
  }
}

TEST_F(FerrolinKvTest, ParcelBuildWritesTheParcelsImageOrPacket) {
  // The packet must match what TKvParcel::SaveToPacket gives for the same single goods.
  const TRun packet =
      Run({"parcel-build", "--packet"}, R"([{"name": "TaskId", "type": "integer", "value": 107}])");
  ASSERT_EQ(packet.Exit, 0) << packet.Err;
  TKvParcel expected;
  expected.PutIntegerGoods("TaskId", 107);
  std::string expectedPacket;
  expected.SaveToPacket(expectedPacket);
  EXPECT_EQ(packet.Out, expectedPacket);
  EXPECT_EQ(packet.Out.substr(0, 3), "52\r");
  // An empty array builds an image of eight zero bytes.
  EXPECT_EQ(Run({"parcel-build"}, "[]").Out, std::string(8, '\0'));
}

// One goods of each type the build accepts, including an int64 given as a string, hex-prefixed
// bytes, a widestring with a lone surrogate, a widestring with its own code page, and an encrypted
// value.
constexpr const char* kEveryType = R"([
  {"name": "TaskId", "type": "integer", "value": -107},
  {"name": "SessionId", "type": "int64", "value": "9223372036854775807"},
  {"name": "flag", "type": "boolean", "value": true},
  {"name": "sql", "type": "string", "value": "select 1"},
  {"name": "bytes", "type": "string", "value": "hex:00ff"},
  {"name": "title", "type": "widestring", "value": "\u4f60\u597d \ud83d\ude00 \ud800"},
  {"name": "w1252", "type": "widestring", "value": "caf\u00e9", "codepage": 1252},
  {"name": "blob", "type": "binary", "value": "hex:DEADbeef"},
  {"name": "UserId", "type": "encrypted", "value": "admin"}
])";

TEST_F(FerrolinKvTest, ParcelDumpListsEveryGoodsAndBuildsBackTheSameBytes) {
  // The image is loaded back with the same key to check each value. The w1252 goods is read with
  // the binary getter, and only its first four bytes are compared.
  const TRun image = Run({"parcel-build", "--key", "4711"}, kEveryType);
  ASSERT_EQ(image.Exit, 0) << image.Err;
  TKvParcel parcel;
  parcel.SetCipherKey("4711");
  ASSERT_TRUE(parcel.LoadFromBuffer(image.Out));
  EXPECT_EQ(parcel.GetIntegerGoods("TaskId"), -107);
  EXPECT_EQ(parcel.GetInt64Goods("SessionId"), INT64_MAX);
  EXPECT_EQ(parcel.GetStringGoods("bytes"), "\0\xFF"s);
  EXPECT_EQ(parcel.GetWideStringGoods("title"), u"\u4F60\u597D \U0001F600 \xD800");
  EXPECT_EQ(parcel.GetBinaryGoods("w1252").substr(0, 4), "04E4");
  EXPECT_EQ(parcel.GetDecryptedGoods("UserId"), "admin");

  // --decrypt names the goods to show in decrypted form. Strings and decrypted values dump as hex,
  // while widestrings dump as JSON text that keeps the lone surrogate as an escape.
  const TRun dump = Run({"parcel-dump", "--key", "4711", "--decrypt", "UserId"}, image.Out);
  ASSERT_EQ(dump.Exit, 0) << dump.Err;
  EXPECT_NE(dump.Out.find(R"({"name": "sql", "type": "string", "value": "hex:73656c6563742031"})"),
            std::string::npos);
  EXPECT_NE(dump.Out.find(R"({"name": "UserId", "type": "encrypted", "value": "hex:61646d696e"})"),
            std::string::npos);
  EXPECT_NE(dump.Out.find(R"("value": "你好 😀 \ud800"})"), std::string::npos);
  // Building the dump again with the same key must give the image byte for byte.
  EXPECT_EQ(Run({"parcel-build", "--key", "4711"}, dump.Out).Out, image.Out);

  // A packet dumps the same; without --decrypt the cipher text shows as a string.
  const TRun fromPacket =
      Run({"parcel-dump"}, Run({"parcel-build", "--packet", "--key", "4711"}, kEveryType).Out);
  EXPECT_NE(fromPacket.Out.find(R"({"name": "UserId", "type": "string", "value": "hex:)"),
            std::string::npos);
}

TEST_F(FerrolinKvTest, ParcelBuildRejectsBadGoods) {
  // Each row pairs bad input with text its error must contain, and every row must exit 1 with
  // empty stdout. Among the rows are a name that differs from an earlier one only in case
  // ("twice") and a 31-byte name, which is over the limit the message names.
  const std::pair<std::string, std::string> cases[] = {
      {"[{'name': 'a', 'type': 'integer', 'value': 1}]", "not JSON"},
      {R"({"name": "a"})", "JSON array"},
      {R"([{"name": "a", "type": "float", "value": 1}])", "unknown type"},
      {R"([{"name": "a", "type": "integer", "value": 2147483648}])", "32-bit integer"},
      {R"([{"name": "a", "type": "integer", "value": 1.5}])", "32-bit integer"},
      {R"([{"name": "a", "type": "binary", "value": "plain"}])", "hex:"},
      {R"([{"name": "a", "type": "string", "value": "hex:abc"}])", "hex:"},
      {R"([{"name": "a", "type": "boolean", "value": 1}])", "true or false"},
      {R"([{"name": "a", "type": "integer", "value": 1}, {"name": "A", "type": "integer", "value": 2}])",
       "twice"},
      {R"([{"name": "0123456789012345678901234567890", "type": "integer", "value": 1}])",
       "29 bytes"},
      {R"([{"name": "a", "type": "integer", "value": 1, "extra": 0}])", "unknown member"},
      {R"([{"name": "a", "type": "integer", "value": 1}] x)", "not JSON"},
  };
  for (const auto& [input, message] : cases) {
    const TRun run = Run({"parcel-build"}, input);
    EXPECT_EQ(run.Exit, 1) << input;
    EXPECT_EQ(run.Out, "") << input;
    EXPECT_NE(run.Err.find(message), std::string::npos) << input << " -> " << run.Err;
  }
}

TEST_F(FerrolinKvTest, ParcelDumpShowsMalformedGoodsRawAndRejectsNonImages) {
  // One integer record claiming two bytes, one record of an unknown type.
  std::string image = "\x02\0\0\0\x05\0\0\0"s;
  image += std::string("odd") + std::string(27, ' ') + "\x01\x63" + "\x02\0\0\0\x03\0\0\0"s;
  image += std::string("short") + std::string(25, ' ') + "\x01\x06" + "\0\0\0\0\x02\0\0\0"s;
  image += "\x01\x02\x0a\x0b\x0c";
  // Both malformed records are kept in the dump as raw entries, with their code and value bytes,
  // and the dump exits 0.
  const TRun dump = Run({"parcel-dump"}, image);
  ASSERT_EQ(dump.Exit, 0) << dump.Err;
  EXPECT_NE(dump.Out.find(R"({"name": "short", "type": "raw", "code": 6, "value": "hex:0102"})"),
            std::string::npos)
      << dump.Out;
  EXPECT_NE(dump.Out.find(R"({"name": "odd", "type": "raw", "code": 99, "value": "hex:0a0b0c"})"),
            std::string::npos);
  // parcel-build does not accept raw entries, so a dump holding malformed goods does not build
  // back.
  EXPECT_EQ(Run({"parcel-build"}, dump.Out).Exit, 1);

  // Inputs that are neither an image nor a packet exit 1 with empty stdout.
  for (const std::string& bad : {"\x01\0\0\0"s, "\x81\0\0\0\0\0\0\0"s, "60\r\0\0\0\0\0\0\0\0"s}) {
    const TRun run = Run({"parcel-dump"}, bad);
    EXPECT_EQ(run.Exit, 1);
    EXPECT_EQ(run.Out, "");
  }
  // Naming a goods for --decrypt that the parcel lacks fails. The same empty packet without that
  // option dumps as an empty array.
  EXPECT_EQ(Run({"parcel-dump", "--decrypt", "none"}, "8\r\0\0\0\0\0\0\0\0"s).Exit, 1);
  EXPECT_EQ(Run({"parcel-dump"}, "8\r\0\0\0\0\0\0\0\0"s).Out, "[]\n");
}

TEST_F(FerrolinKvTest, JsonCheckPrintsModulesOrTheReadersError) {
  // The module file uses relaxed JSON: bare keys, single quotes, '=' in place of ':', and trailing
  // commas. The check accepts all of it.
  WriteFile(dir_ / "config.mcf",
            "{ModuleList: [{'FileName': 'Tarvello.exe', FileType = 'exe', FileVersion: 2.33,},]}");
  const TRun good = Run({"json-check", (dir_ / "config.mcf").string()});
  EXPECT_EQ(good.Exit, 0) << good.Err;
  EXPECT_EQ(good.Out, "1 module(s)\n1: FileName=Tarvello.exe FileType=exe FileVersion=2.33\n");

  WriteFile(dir_ / "broken.mcf", R"({"ModuleList": [{"FileName": "a")");
  const TRun broken = Run({"json-check", (dir_ / "broken.mcf").string()});
  EXPECT_EQ(broken.Exit, 1);
  // For text that is cut short, the reader's error mentions a position. A missing file exits 1 and
  // a missing argument exits 2.
  EXPECT_NE(broken.Err.find("position"), std::string::npos) << broken.Err;
  EXPECT_EQ(Run({"json-check", (dir_ / "missing.mcf").string()}).Exit, 1);
  EXPECT_EQ(Run({"json-check"}).Exit, 2);
}

TEST_F(FerrolinKvTest, HelpForTheProgramAndEachCommand) {
  const TRun help = Run({"--help"});
  EXPECT_EQ(help.Exit, 0);
  // Every command must appear in the program's help and also answer --help itself.
  for (const char* command : {"encrypt", "decrypt", "lzo-pack", "lzo-unpack", "gzip-pack",
                              "gzip-unpack", "parcel-build", "parcel-dump", "json-check"}) {
    EXPECT_NE(help.Out.find(command), std::string::npos) << command;
    const TRun own = Run({command, "--help"});
    EXPECT_EQ(own.Exit, 0) << command;
    // rfind from position 0 is a starts-with test: the command's help must begin with its own
    // usage line.
    EXPECT_EQ(own.Out.rfind("Usage: ferrolin-kv "s + command, 0), 0u) << own.Out;
  }
  // An unknown command and an empty command line both exit 2.
  EXPECT_EQ(Run({"no-such-command"}).Exit, 2);
  EXPECT_EQ(Run({}).Exit, 2);
}

}  // namespace
}  // namespace ferrolin
