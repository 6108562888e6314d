// The product's name and version as the build sets them, and the database the client's remote
// statements target.
#pragma once

#include <QLocale>
#include <QString>

namespace ferrolin {

// The product name: application title, instance name, main window caption, default title label.
// Both set by the build.
inline const QString ProductName = QStringLiteral(FERROLIN_PRODUCT_NAME);
inline constexpr double ClientVersion = FERROLIN_CLIENT_VERSION;
// The database every remote statement of the client targets.
inline const QString TargetDatabaseId = QStringLiteral("ferrolin");

// The version number as text with the user's decimal separator ("2.32").
inline QString ClientVersionText() {
  return QLocale().toString(ClientVersion, 'g', QLocale::FloatingPointShortest);
}

}  // namespace ferrolin
