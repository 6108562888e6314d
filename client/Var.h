// The client's shared globals and small routines (the unit every window of the client uses).
//
// Thread contract: the globals are written on the main thread during start-up (FormCreate) and read
// afterwards; IpAddress/IpProvince/IpCity and the client error pair are written by the sign-in
// worker.
#pragma once

#include <QString>
#include <memory>
#include <string>

#include "platform/IniFile.h"

namespace ferrolin {

// The product name: application title, instance name, main window caption, default title label.
// Both set by the build.
inline const QString ProductName = QStringLiteral(FERROLIN_PRODUCT_NAME);
inline constexpr double ClientVersion = FERROLIN_CLIENT_VERSION;
// The database every remote statement of the client targets.
inline const QString TargetDatabaseId = QStringLiteral("ferrolin");

extern QString AppDir;  // the executable's folder, with trailing "/"
extern QString UrlHome, UrlFreight, UrlRadar, UrlGlobalAgent, UrlNavigation, UrlMember;
extern QString ComputerCode;
extern QString IpAddress, IpProvince, IpCity;
extern QString InstallType;
extern QString TgId;
extern QString ClientErrorCode, ClientErrorText;
extern bool ShownFromTray;
extern std::unique_ptr<TIniFile> SettingsFile;  // confing.ini, open for the program's life

// The hosts ("host" or "host:port") of the outside web sites, from section [hosts] of confing.ini.
// They default to loopback, so one machine can run the whole system:
//   portal=127.0.0.1:8360  forum=127.0.0.1:8361  product=127.0.0.1:8362  site=127.0.0.1:8363
//   webchat=127.0.0.1:8364 route=127.0.0.1:8365  geo=127.0.0.1:8366
struct THosts {
  QString Portal;   // the freight portal: every tab's page
  QString Forum;    // the maker's forum
  QString Product;  // the product's web site
  QString Site;     // the maker's main web site
  QString WebChat;  // the outside web-chat service
  QString Route;    // the outside routing service
  QString Geo;      // the outside IP geolocation service
};
THosts ReadHosts(const TIniFile& settings);

// Where the client finds its middleware node, from section [server] of confing.ini (defaults:
// address=127.0.0.1 addressing_port=5880 message_port=5882 task_port=5881 user_node_id=china).
// The address is the root's; it serves as the user node's too while the user node id is the
// root's ("china"), otherwise the root's addressing names the user node.
struct TServerSettings {
  std::string Address;
  std::string UserNodeId = "china";
  int AddressingPort = 5880;
  int MessagePort = 5882;
  int TaskPort = 5881;
};
TServerSettings ReadServerSettings(const TIniFile& settings);

// A text literal of a remote statement: `value` in single quotes, inner single quotes doubled.
QString Q(const QString& value);

// The version number as text with the user's decimal separator ("2.32").
QString ClientVersionText();
// The machine-wide computer code (ComputerCode.h says where it comes from).
QString ReadComputerCode();

// The value "id" of HKEY_CURRENT_USER\Software\kbr (written by the installation); empty when the
// key or the value is missing or the value is not a text.
QString ReadTgId();

// Waits `ms` milliseconds while the calling thread's message loop keeps running.
void DelayMs(int ms);
// The shell's "open" of a file or address, hidden; the result is not examined.
void RunHidden(const QString& target);
// Opens a web address that came from outside (a pushed notice, a page) in the user's browser.
// Only http and https addresses open; anything else (files, batches, other schemes) is refused
// and logged, since the shell would run it. Blank text does nothing. True when it opened.
bool OpenWebAddress(const QString& address);

// Qt's own texts (dialog buttons and the like) in Chinese, from Qt's "qtbase_zh_CN" catalogue, for
// the application's life; false when the catalogue cannot be loaded.
bool LoadQtTranslations();

}  // namespace ferrolin
