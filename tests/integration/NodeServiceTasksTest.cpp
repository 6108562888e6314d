// The node's service tasks as raw parcels over loopback: file size and blocks, the INI plug-in and
// remote SQL, with their refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "middleware/formats/PackStream.h"
#include "middleware/protocol/WireIds.h"
#include "platform/CodePage.h"
#include "tests/integration/NodeProcess.h"

namespace ferrolin::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh node with its own data folder. SetUp lays out the served files before the
// node starts, and each helper below builds one request and reads its single answer over a new
// task connection.
class NodeServiceTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The served files sit under files/upgradefiles, and a request name such as
    // upgradefiles\new.bin reaches files/upgradefiles/new.bin, so secret.txt at the top of the
    // data folder lies outside the served area.
    fs::create_directories(fs::path(node.DataDir) / "files" / "upgradefiles");
    content_.resize(20000);
    // Bytes follow i*31 + i/97, cut to a char. Without the i/97 term the pattern would repeat
    // every 256 bytes, and the blocks at 8192 and 16384 would be equal. There i/97 is 84 and 168,
    // so a block read from the wrong offset does not match. Example: i=100 gives 3100+1=3101,
    // which is 29 as a byte.
    for (std::size_t i = 0; i < content_.size(); ++i)
      content_[i] = static_cast<char>(i * 31 + i / 97);
    Write("files/upgradefiles/new.bin", content_);
    // CRLF line ends. The plug-in test reads vernumber from section ver and expects 2.33.
    Write("files/upgradefiles/qntupgrade.ini", "[ver]\r\nvernumber=2.33\r\n");
    // No valid name reaches this file; the refusal test aims at it through .. and absolute paths.
    Write("secret.txt", "not served");
    // An ASSERT in SetUp stops the test before its body runs when the node does not come up.
    ASSERT_TRUE(node.Start()) << "ferrolin-node did not come up";
  }

  // Sanitizer builds of the node report into its log; a report fails the test.
  void TearDown() override {
    node.Stop();
    EXPECT_EQ(node.SanitizerReport(), "");
  }

  void Write(const std::string& name, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before node.Start().
    std::ofstream(fs::path(node.DataDir) / name, std::ios::binary) << bytes;
  }

  // Every task request carries these fields. The cipher key is set first, so the enciphered goods
  // that follow use the transfer key the node shares.
  static void Header(TKvParcel& p, TTaskId taskId) {
    p.SetCipherKey(kTransferKey);
    p.PutEncryptedGoods("SystemFlag", "Task_Request");
    p.PutEncryptedGoods("RequestUserId", "admin@Abs_Root_Node");
    p.PutEncryptedGoods("_Admin_Id", "admin");
    p.PutEncryptedGoods("_Admin_Password", kAdminPassword);
    p.PutIntegerGoods("TaskId", ToWire(taskId));
  }

  void Task(TKvParcel& request, TKvParcel& answer) {
    // Each task gets a fresh connection with the task channel's packet limits. A failing ASSERT
    // here returns from this helper only, so the caller goes on with an empty answer and its own
    // expectations then fail.
    TRawPeer peer(kTaskChannelLimits);
    ASSERT_TRUE(peer.Connect(node.TaskPort));
    ASSERT_TRUE(peer.SendParcel(request));
    ASSERT_TRUE(peer.Receive(answer, kTransferKey));
  }

  // FileBlock asks for `size` bytes from `offset`. With `compressed`, BlockData comes back as a
  // GZIP stream that the caller unpacks.
  void Block(const std::string& name, std::int64_t offset, int size, bool compressed,
             TKvParcel& answer) {
    TKvParcel request;
    Header(request, TTaskId::FileBlock);
    // The name travels as a wide string converted from UTF-8.
    request.PutWideStringGoods("FileName", Utf8ToWide(name));
    request.PutIntegerGoods("BlockSize", size);
    request.PutInt64Goods("BlockOffset", offset);
    request.PutBooleanGoods("IsCompressed", compressed);
    Task(request, answer);
  }

  // Calls the INI plug-in; the unpacked result parcel lands in `result`.
  void Plugin(const std::string& pluginId, int function, const std::u16string& file,
              TKvParcel& answer, TKvParcel& result) {
    // The inner parcel names the module, the function and the INI key to read. Its saved image is
    // GZIP-packed into InParcelStream of the outer task request.
    TKvParcel inner;
    inner.PutWideStringGoods("ModuleType", u"Public");
    inner.PutWideStringGoods("ModuleName", u"RemoteIniFile");
    inner.PutIntegerGoods("FunctionId", function);
    inner.PutWideStringGoods("IniFileName", file);
    inner.PutWideStringGoods("SectionName", u"ver");
    inner.PutWideStringGoods("KeyName", u"vernumber");
    inner.PutWideStringGoods("DefaultValue", u"0");
    TMemoryStream image, packed;
    ASSERT_TRUE(inner.SaveToStream(image));
    // Rewound so that PackStream reads the whole saved image from its start.
    image.Seek(0);
    ASSERT_TRUE(PackStream("GZIP", image, packed));
    TKvParcel request;
    Header(request, TTaskId::PluginCall);
    request.PutEncryptedGoods("PluginId", pluginId);
    request.PutEncryptedGoods("PluginPassword", "");
    request.PutStreamGoods("InParcelStream", &packed);
    Task(request, answer);
    TMemoryStream out, plain;
    // When OutParcelStream is empty, `result` is left untouched; the refusal loop checks this with
    // GoodsCount().
    answer.GetStreamGoods("OutParcelStream", out);
    if (out.Size() > 0) {
      ASSERT_TRUE(UnpackStream("GZIP", out, plain));
      plain.Seek(0);
      ASSERT_TRUE(result.LoadFromStream(&plain));
    }
  }

  // With asOperator, the operator's id and password from the node's first start are put again
  // under the names that Header already used.
  void Sql(TTaskId taskId, const std::string& database, const std::u16string& sql,
           TKvParcel& answer, bool asOperator = false) {
    TKvParcel request;
    Header(request, taskId);
    if (asOperator) {
      const auto [id, password] = node.OperatorCredentials();
      request.PutEncryptedGoods("_Admin_Id", id);
      request.PutEncryptedGoods("_Admin_Password", password);
    }
    request.PutEncryptedGoods("DatabaseId", database);
    // The name of the command's goods differs in case between tasks: SQLCommand for ExecuteSQL,
    // SqlCommand for the others.
    request.PutWideStringGoods(taskId == TTaskId::ExecuteSQL ? "SQLCommand" : "SqlCommand", sql);
    Task(request, answer);
  }

  TNodeProcess node;
  std::string content_;
};

TEST_F(NodeServiceTasksTest, FileSizeAndBlocksPlainAndCompressed) {
  TKvParcel request, answer;
  Header(request, TTaskId::FileSize);
  request.PutWideStringGoods("FileName", u"upgradefiles\\new.bin");
  Task(request, answer);
  ASSERT_TRUE(answer.GetBooleanGoods("ProcessResult"));
  // The type is checked as well as the value: the size must come as a 64-bit integer.
  EXPECT_EQ(answer.GoodsType("FileSize"), gtInt64);
  EXPECT_EQ(answer.GetInt64Goods("FileSize"), 20000);

  TKvParcel last;
  // This asks for 8192 bytes from offset 16384 of a 20000-byte file, so only the 3616 bytes up to
  // the end come back.
  Block("upgradefiles\\new.bin", 16384, 8192, false, last);
  ASSERT_TRUE(last.GetBooleanGoods("ProcessResult"));
  EXPECT_EQ(last.GetBinaryGoods("BlockData"), content_.substr(16384));

  TKvParcel packed;
  // Forward slashes work as well as backslashes. The compressed block is the middle one, bytes
  // 8192 to 16383.
  Block("upgradefiles/new.bin", 8192, 8192, true, packed);
  ASSERT_TRUE(packed.GetBooleanGoods("ProcessResult"));
  TMemoryStream in, out;
  packed.GetStreamGoods("BlockData", in);
  ASSERT_TRUE(UnpackStream("GZIP", in, out));
  EXPECT_EQ(out.Bytes(), content_.substr(8192, 8192));
}

// The first three names leave the served area and share one code. A missing file has its own code.
// An offset at the end of the file (20000) and a zero size share a third. Every refusal carries no
// BlockData and a non-empty ErrorText.
TEST_F(NodeServiceTasksTest, NamesOutsideTheAreaAndBadRangesAreRefused) {
  const struct {
    std::string name;
    std::int64_t offset;
    int size;
    std::string code;
  } cases[] = {
      {"..\\secret.txt", 0, 10, "0903301"},
      {"upgradefiles\\..\\..\\secret.txt", 0, 10, "0903301"},
      {"/etc/passwd", 0, 10, "0903301"},
      {"upgradefiles\\missing.bin", 0, 10, "0903302"},
      {"upgradefiles\\new.bin", 20000, 10, "0903501"},
      {"upgradefiles\\new.bin", 0, 0, "0903501"},
  };
  for (const auto& c : cases) {
    TKvParcel answer;
    Block(c.name, c.offset, c.size, false, answer);
    EXPECT_FALSE(answer.GetBooleanGoods("ProcessResult")) << c.name;
    EXPECT_FALSE(answer.GoodsExists("BlockData")) << c.name;
    EXPECT_EQ(answer.GetDecryptedGoods("ErrorCode"), c.code) << c.name;
    EXPECT_FALSE(answer.GetDecryptedGoods("ErrorText").empty()) << c.name;
  }
}

TEST_F(NodeServiceTasksTest, IniPluginReadsAndProbes) {
  TKvParcel answer, result;
  // Function 7 returns the value of ver/vernumber in the inner result's StringValue. The outer
  // ProcessResult only says that the call was made.
  Plugin("RemoteIniFile", 7, u"upgradefiles\\qntupgrade.ini", answer, result);
  ASSERT_TRUE(answer.GetBooleanGoods("ProcessResult"));
  EXPECT_TRUE(result.GetBooleanGoods("ProcessResult"));
  EXPECT_EQ(result.GetWideStringGoods("StringValue"), u"2.33");

  TKvParcel probeAnswer, probe;
  // Function 1 on a missing file: the outer call succeeds, while the inner result carries
  // ProcessResult false.
  Plugin("RemoteIniFile", 1, u"upgradefiles\\missing.ini", probeAnswer, probe);
  ASSERT_TRUE(probeAnswer.GetBooleanGoods("ProcessResult"));
  EXPECT_TRUE(probe.GoodsExists("ProcessResult"));
  EXPECT_FALSE(probe.GetBooleanGoods("ProcessResult"));

  // An unknown plug-in id and an unknown function id are both refused at the outer level, with an
  // ErrorText and no result parcel.
  for (const auto& [plugin, function] :
       {std::pair{"OtherPlugin", 7}, std::pair{"RemoteIniFile", 99}}) {
    TKvParcel refused, none;
    Plugin(plugin, function, u"upgradefiles\\qntupgrade.ini", refused, none);
    EXPECT_FALSE(refused.GetBooleanGoods("ProcessResult")) << plugin << function;
    EXPECT_FALSE(refused.GetDecryptedGoods("ErrorText").empty());
    EXPECT_EQ(none.GoodsCount(), 0u);
  }
}

TEST_F(NodeServiceTasksTest, SqlCommandsAndQueriesWithTheirErrors) {
  TKvParcel inserted;
  // The inserted row's zxf holds non-ASCII text, which must survive the wide-string trip into the
  // database and back out.
  Sql(TTaskId::ExecuteSQL, "ferrolin",
      u"insert into Table_installation(Computer,installation_time,ip,pro,city,ver,oss,tgid,"
      u"install_type,computer_code,mac,login_end_time,login_count,zxf) values('pc',getdate(),"
      u"'1.2.3.4','p','c','2.32','os','tg','t','PC-1','mac',getdate(),1,'在线')",
      inserted);
  ASSERT_TRUE(inserted.GetBooleanGoods("ProcessResult")) << inserted.GetDecryptedGoods("ErrorText");
  EXPECT_EQ(inserted.GetIntegerGoods("RecordsAffected"), 1);

  TKvParcel queried;
  // The rows are read back as the operator, and the gzip-packed dataset in the answer is decoded
  // by AnswerRecords.
  Sql(TTaskId::QueryDataset, "ferrolin",
      u"select computer_code, login_count, zxf, login_end_time from Table_installation", queried,
      true);
  ASSERT_TRUE(queried.GetBooleanGoods("ProcessResult")) << queried.GetDecryptedGoods("ErrorText");
  const auto rows = AnswerRecords(queried);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->RecordCount(), 1u);
  EXPECT_EQ(rows->Value(0, "computer_code"), "PC-1");
  EXPECT_EQ(rows->AsInteger(0, rows->FieldIndex("login_count")), 1);
  EXPECT_EQ(rows->Value(0, "zxf"), "在线");
  // Index 3 is login_end_time, the fourth selected column, and it must be typed dateTime.
  EXPECT_EQ(rows->Fields()[3].DataType, "dateTime");

  // Another database, a broken statement: the error pair, enciphered.
  TKvParcel otherDatabase, broken;
  // A statement against database id "other" gets a different code from the broken statement below.
  Sql(TTaskId::ExecuteSQL, "other",
      u"update Table_installation set zxf='下线' where computer_code='PC-1'", otherDatabase);
  EXPECT_FALSE(otherDatabase.GetBooleanGoods("ProcessResult"));
  EXPECT_EQ(otherDatabase.GetDecryptedGoods("ErrorCode"), "0910701");
  Sql(TTaskId::QueryDataset, "ferrolin", u"select * from Table_nothing", broken, true);
  EXPECT_FALSE(broken.GetBooleanGoods("ProcessResult"));
  EXPECT_EQ(broken.GetDecryptedGoods("ErrorCode"), "0910702");
  // The error text names the missing table.
  EXPECT_NE(broken.GetDecryptedGoods("ErrorText").find("Table_nothing"), std::string::npos);
}

}  // namespace
}  // namespace ferrolin::testing
