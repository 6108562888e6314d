// The client's [server] settings as confing.ini gives them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/ClientSettings.h"

namespace ferrolin {
namespace {

namespace fs = std::filesystem;

// One table row: the ini text written to disk and the settings expected from it. Name labels the
// row in failure output.
struct TServerCase {
  const char* Name;
  const char* Ini;
  std::string Address;
  std::string UserNodeId;
  int AddressingPort, MessagePort, TaskPort;
};

TEST(ClientSettingsTest, ReadsTheServerSection) {
  const TServerCase cases[] = {
      {"no file section", "", "127.0.0.1", "china", 5880, 5882, 5881},
      {"a single node", "[server]\r\naddress=10.0.0.5\r\nmessage_port=6882\r\n", "10.0.0.5",
       "china", 5880, 6882, 5881},
      {"a cluster's client", "[Server]\r\naddress=10.0.0.1\r\nUser_Node_Id = node\r\n", "10.0.0.1",
       "node", 5880, 5882, 5881},
      {"ports that are no numbers", "[server]\r\naddressing_port=58x\r\ntask_port=\r\n",
       "127.0.0.1", "china", 0, 5882, 0},
      {"another section's id", "[hosts]\r\nuser_node_id=node\r\n", "127.0.0.1", "china", 5880, 5882,
       5881},
  };
  const fs::path path =
      fs::temp_directory_path() / ("client-settings-" + std::to_string(::getpid()) + ".ini");
  for (const TServerCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Binary mode keeps the CRLF line ends. Every row overwrites the same file.
    std::ofstream(path, std::ios::binary) << c.Ini;
    const TServerSettings server = ReadServerSettings(TIniFile(path.string()));
    EXPECT_EQ(server.Address, c.Address);
    EXPECT_EQ(server.UserNodeId, c.UserNodeId);
    EXPECT_EQ(server.AddressingPort, c.AddressingPort);
    EXPECT_EQ(server.MessagePort, c.MessagePort);
    EXPECT_EQ(server.TaskPort, c.TaskPort);
  }
  fs::remove(path);
}

}  // namespace
}  // namespace ferrolin
