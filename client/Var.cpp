/*
 * Defines the client's shared globals and the small routines every window uses. The readers turn
 * sections [hosts] and [server] of the settings into plain structs, with loopback defaults when a
 * key is missing. The other helpers quote text for remote statements, format the version, read the
 * installation's registry id, wait while the message loop keeps running, and open addresses
 * through the shell.
 */
#include "client/Var.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QUrl>
#include <charconv>
#include <chrono>

#include "platform/MessageLoop.h"
#include "platform/RegistryStore.h"
#include "platform/ShellOpen.h"

namespace ferrolin {

QString AppDir;
QString UrlHome, UrlFreight, UrlRadar, UrlGlobalAgent, UrlNavigation, UrlMember;
QString ComputerCode;
QString IpAddress, IpProvince, IpCity;
QString InstallType;
QString TgId;
QString ClientErrorCode, ClientErrorText;
bool ShownFromTray = false;
std::unique_ptr<TIniFile> SettingsFile;

THosts ReadHosts(const TIniFile& settings) {
  // Each key falls back to its own loopback port, so a missing key still gives a usable host.
  const auto host = [&](const char* key, const char* loopback) {
    return QString::fromStdString(settings.ReadString("hosts", key, loopback));
  };
  return {host("portal", "127.0.0.1:8360"),  host("forum", "127.0.0.1:8361"),
          host("product", "127.0.0.1:8362"), host("site", "127.0.0.1:8363"),
          host("webchat", "127.0.0.1:8364"), host("route", "127.0.0.1:8365"),
          host("geo", "127.0.0.1:8366")};
}

TServerSettings ReadServerSettings(const TIniFile& settings) {
  // A value that is not a whole number is handed on as 0, which the connection refuses as a port.
  const auto number = [&](const char* key, int def) {
    // The struct's default goes in as text, so a missing key yields that default.
    const std::string text = settings.ReadString("server", key, std::to_string(def));
    int value = 0;
    // from_chars must succeed and consume the whole text: "5880" gives 5880, while "5880 ",
    // "+5880", "58x" or a number too large for int give 0.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
  };
  TServerSettings server;
  server.Address = settings.ReadString("server", "address", "127.0.0.1");
  // A missing key keeps the struct's default, "china".
  server.UserNodeId = settings.ReadString("server", "user_node_id", server.UserNodeId);
  server.AddressingPort = number("addressing_port", server.AddressingPort);
  server.MessagePort = number("message_port", server.MessagePort);
  server.TaskPort = number("task_port", server.TaskPort);
  return server;
}

// For example, it's becomes 'it''s'.
QString Q(const QString& value) {
  QString quoted = value;
  quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
  return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString ClientVersionText() {
  // Uses the default locale with the shortest form: 2.32 shows as "2,32" where the decimal
  // separator is a comma.
  return QLocale().toString(ClientVersion, 'g', QLocale::FloatingPointShortest);
}

QString ReadTgId() {
  const auto key = RegistryStore().OpenKey(RegistryHive::CurrentUser, "Software\\kbr", false);
  std::string id;
  // A missing key, a failed read or a value that is not text all give an empty id.
  if (!key || key->ReadString("id", id) != RegistryStatus::Ok) return {};
  return QString::fromStdString(id);
}

void DelayMs(int ms) {
  // The predicate never becomes true, so the wait always lasts the full `ms`.
  MessageLoop::Current()->WaitFor(std::chrono::milliseconds(ms), [] { return false; });
}

void RunHidden(const QString& target) {
  ShellOpen(target.toStdString());
}

bool OpenWebAddress(const QString& address) {
  const QString trimmed = address.trimmed();
  if (trimmed.isEmpty()) return false;
  const QUrl url(trimmed, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty()) {
    qWarning() << "Refused to open" << address << "(not an http or https address)";
    return false;
  }
  RunHidden(trimmed);
  return true;
}

bool LoadQtTranslations() {
  // Parented to the application so it lives as long as the application; on a failed load it is
  // deleted and never installed.
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load(QStringLiteral("qtbase_zh_CN"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

}  // namespace ferrolin
