// Any request through the node's whole task dispatch, run by its real task services over a data
// folder of its own: nothing crashes, and every answer is a packet the client can read, within
// the node's cap on answers. The first byte chooses how the rest is used: as the raw request
// image, or as the goods of a request that carries a valid header (client or operator
// credentials, a task id from the byte), so that the fuzzer reaches every handler.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "middleware/formats/PacketFraming.h"
#include "middleware/protocol/ClientDefaults.h"
#include "middleware/protocol/WireIds.h"
#include "node/core/NodeLog.h"
#include "node/server/TaskDispatcher.h"

namespace {

using namespace ferrolin;

// Every task the node answers, and one it does not.
constexpr TTaskId kTaskIds[] = {TTaskId::SetConnectionStrProp,
                                TTaskId::ClearConnectionStrProp,
                                TTaskId::SetConnectionRoleId,
                                TTaskId::ClearConnectionRoleId,
                                TTaskId::ExecuteSQL,
                                TTaskId::QueryDataset,
                                TTaskId::PluginCall,
                                TTaskId::FileSize,
                                TTaskId::FileBlock,
                                TTaskId::PushNotice,
                                static_cast<TTaskId>(4242)};

class TFuzzNode final : public TNodeServices {
 public:
  TFuzzNode() {
    char dir[] = "/tmp/fuzz-task-dispatch-XXXXXX";
    settings_.DataDir = mkdtemp(dir);
    settings_.SqlTimeLimitSeconds = 1;
    // Every input may reach the statements, never the budget of a minute.
    settings_.SqlTasksPerMinute = settings_.SqlRowsPerMinute = 1 << 30;
    settings_.Operators["operator"] = "operator-password";
    const std::filesystem::path files = std::filesystem::path(settings_.DataDir) / "files";
    std::filesystem::create_directories(files / "upgradefiles");
    std::ofstream(files / "upgradefiles" / "qntupgrade.ini") << "[ver]\r\nvernumber=2.33\r\n";
    std::ofstream(files / "block.bin", std::ios::binary) << std::string(20000, 'b');
    connections_.Add(1, "127.0.0.1:1");
    connections_.SignIn(1, "admin", 77, 78);
  }

  const TNodeSettings& Settings() const override { return settings_; }
  TConnectionTable& Connections() override { return connections_; }
  int PushNotice(const TNotice&) override { return 0; }

 private:
  TNodeSettings settings_;
  TConnectionTable connections_;
};

TTaskDispatcher& Dispatcher() {
  static TFuzzNode node;
  static TSignInThrottle throttle;
  static TTaskDispatcher* dispatcher = [] {
    SetNodeLogEnabled(false);
    auto* made = new TTaskDispatcher(node, throttle);
    if (!made->Open().empty()) std::abort();
    return made;
  }();
  return *dispatcher;
}

// The goods of `body` under a valid header, or the body itself when it is no parcel image.
std::string WithHeader(std::uint8_t choice, const std::string& body) {
  TKvParcel request;
  request.SetCipherKey(kClientTransferKey);
  if (!request.LoadFromBuffer(body)) return body;
  request.PutEncryptedGoods("SystemFlag", "Task_Request");
  if (choice & 0x80) {
    request.PutEncryptedGoods("_Admin_Id", "operator");
    request.PutEncryptedGoods("_Admin_Password", "operator-password");
  } else if (choice & 0x40) {
    request.PutInt64Goods("SessionId", 77);
  } else {
    request.PutEncryptedGoods("_Admin_Id", kClientUserId);
    request.PutEncryptedGoods("_Admin_Password", kClientPassword);
  }
  request.PutIntegerGoods("TaskId", ToWire(kTaskIds[(choice & 0x3F) % std::size(kTaskIds)]));
  // Enciphered names the services check first, unless the input brings its own.
  if (!request.GoodsExists("DatabaseId")) request.PutEncryptedGoods("DatabaseId", "ferrolin");
  if (!request.GoodsExists("PluginId")) request.PutEncryptedGoods("PluginId", "RemoteIniFile");
  std::string image;
  request.SaveToPacket(image);
  TPacketCutter cutter(kTaskChannelLimits);
  cutter.Feed(image);
  cutter.Next(image);
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string image = data[0] == 0xFF ? body : WithHeader(data[0], body);
  const std::string packet = Dispatcher().Answer(image, "127.0.0.9:4000");
  if (packet.size() > TTaskDispatcher::kMaxAnswer) std::abort();
  TPacketCutter cutter(kTaskChannelLimits);
  cutter.Feed(packet);
  std::string answer;
  TKvParcel parcel;
  if (cutter.Next(answer) != TPacketCutter::TCutResult::Packet || !parcel.LoadFromBuffer(answer) ||
      !parcel.GoodsExists("ProcessResult")) {
    std::abort();
  }
  return 0;
}
