// Qt's own texts in Chinese, for the client and the uninstaller alike.
#pragma once

namespace ferrolin {

// Qt's own texts (dialog buttons and the like) in Chinese, from Qt's "qtbase_zh_CN" catalogue, for
// the application's life; false when the catalogue cannot be loaded.
bool LoadQtTranslations();

}  // namespace ferrolin
