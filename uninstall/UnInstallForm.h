// Tfrm_uninstall: the uninstaller's one window. It names the product (its title) in its caption and
// labels, and on "卸载(&U)" runs the uninstall steps and reports completion; "取消(&C)" or closing
// the window deletes nothing.
//
// Main (GUI) thread only. The steps run on it without dispatching messages, as the window has
// nothing else to do meanwhile; the progress bar is repainted as they go.
#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "uninstall/UninstallSteps.h"

class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;

namespace ferrolin {

class Tfrm_uninstall : public QWidget {
  Q_OBJECT

 public:
  Tfrm_uninstall(TUninstallContext context, std::string title, QWidget* parent = nullptr);

  // Loads the log when it exists (a missing log leaves FLogItems empty). False, with the reason in
  // `error`, when it exists but cannot be read.
  bool LoadLog(std::string& error);
  // Replaces every "%s" in every label's caption by the title.
  void FillLabelCaptions();
  // A label's caption (what it shows, with "&" marking the underlined letter).
  static QString Caption(const QLabel* label);

  const std::vector<std::string>& LogItems() const { return FLogItems; }
  // The entries the last uninstall refused to delete.
  const std::vector<std::string>& RefusedEntries() const { return refused_; }

  void btPreClick();
  void btNextClick();

 private:
  void CreateControls();

  TUninstallContext context_;
  std::string title_;
  std::vector<std::string> FLogItems;
  std::vector<std::string> refused_;

  QLabel* Image5 = nullptr;
  QLabel* Label20 = nullptr;
  QLabel* Label21 = nullptr;
  QLabel* Label1 = nullptr;
  QProgressBar* ProgressBar1 = nullptr;
  QFrame* Bevel1 = nullptr;
  QPushButton* btPre = nullptr;
  QPushButton* btNext = nullptr;
};

}  // namespace ferrolin
