#include "platform/MessageBox.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include <QMessageBox>

#include "common/Report.h"

namespace vork3 {

namespace {

TMessageBoxHook MessageBoxHook;
// Boxes being shown, innermost last: a box's modal loop can show another one.
std::vector<QMessageBox*> ActiveBoxes;
// Set by EndMessageBoxes: from then on reports go to standard error only.
bool BoxesEnded = false;

}  // namespace

TMessageBoxHook SetMessageBoxHook(TMessageBoxHook hook) {
  return std::exchange(MessageBoxHook, std::move(hook));
}

void ShowMessageBox(const std::string& text) {
  Report(text);
  std::fflush(stderr);
  if (MessageBoxHook) {
    MessageBoxHook(text);
    return;
  }
  if (BoxesEnded) return;
  QMessageBox box(QMessageBox::NoIcon, QStringLiteral("vork3"), QString::fromStdString(text),
                  QMessageBox::Ok);
  ActiveBoxes.push_back(&box);
  box.exec();
  ActiveBoxes.erase(std::find(ActiveBoxes.begin(), ActiveBoxes.end(), &box));
}

bool EndMessageBoxes() {
  BoxesEnded = true;
  for (QMessageBox* box : ActiveBoxes)
    box->done(QMessageBox::Ok);
  return !ActiveBoxes.empty();
}

void ResumeMessageBoxes() {
  BoxesEnded = false;
}

}  // namespace vork3
